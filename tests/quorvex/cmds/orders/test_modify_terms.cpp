// The terms a change may set, and the words it is typed in, on every path that changes a working
// order: `modify` with the order named, `modify` with the order chosen at the prompt, and a rule's
// action. Each runs through the console's own dispatcher against the simulated broker.
//
// An order carries only the prices its type uses (a limit order its limit, a stop order its
// stop, a stop limit order both, a midprice order its cap, a market order none): a change of one
// it does not carry is refused with one line saying why, and nothing reaches the broker. Every
// line names a price as it was typed, and a word that names no number is refused, naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::log::Level;
using namespace std::chrono_literals;

// Lets a host's loop run what a line left going (a rule's firing) after the market moves.
void stepAndSettle(TestHost& h) {
  for (int i = 0; i < 3; ++i) {
    h->poll();
    h.sim().step();
  }
  h->io().restart();
  for (int i = 0; i < 20; ++i) h->io().run_one_for(10ms);
  h->poll();
}

// The changes the broker took for a trade, and the refusals it gave for it.
int brokerModifications(const ib::TradePtr& t) {
  int n = 0;
  for (const auto& l : t->log) n += l.message == "Modify";
  return n;
}
int brokerRefusals(const ib::TradePtr& t) {
  int n = 0;
  for (const auto& l : t->log) n += l.errorCode != 0;
  return n;
}

ib::TradePtr tradeById(TestHost& h, std::int64_t id) {
  for (const auto& t : h->broker().trades())
    if (t->order.orderId == id) return t;
  return nullptr;
}

// Answers the prompt of `modify`: the order `id`, and `text` for the question `title`.
void answerPrompt(TestHost& h, std::int64_t id, std::string title, std::string text) {
  h->state().setAsker([id, title, text](std::vector<host::Question> qs) -> boost::asio::awaitable<host::Answers> {
    host::Answers a;
    for (const auto& c : qs.at(0).choices)
      if (std::any_cast<ib::TradePtr>(c.value)->order.orderId == id) a["Current Order"].choice = c.value;
    a[title].text = text;
    co_return a;
  });
}

// The ways a change of a working order is asked for.
enum class Path { named, prompt, rule };
const char* pathName(Path p) { return p == Path::named ? "modify, named" : p == Path::prompt ? "modify, prompt" : "rule"; }

// A term of a change: its word after the order id, its prompt question, its value.
struct Term {
  const char* name;
  const char* prefix;  // "@ ", "- " or "" (a quantity)
  const char* question;
};
const Term kLimit{"limit", "@ ", "New Limit Price"};
const Term kStop{"stop", "- ", "New Stop Price"};
const Term kQuantity{"quantity", "", "New Quantity"};

// Asks for `term` set to `value` on order `id` along `path`; the number of failed lines.
std::size_t askChange(TestHost& h, Path path, std::int64_t id, const Term& term, const std::string& value,
                      Value* answer = nullptr) {
  const std::size_t before = h->dispatch().d.failures();
  const std::string words = fmt::format("{} {}{}", id, term.prefix, value);
  Value got;
  switch (path) {
    case Path::named:
      got = h.run("modify " + words);
      break;
    case Path::prompt:
      answerPrompt(h, id, term.question, value);
      got = h.run("modify");
      break;
    case Path::rule:
      got = h.run("whenrule AAPL last > 0: modify " + words);
      stepAndSettle(h);
      break;
  }
  h->poll();
  if (answer) *answer = got;
  return h->dispatch().d.failures() - before;
}

// AAPL is quoted about 188.06 x 188.09. Each order type rests far from the market: a buy limit
// at 100, a buy stop at 300 (not triggered), a stop limit triggered at 95 with its limit at 100,
// a market order waiting for its parent (a limit at 100) to fill.
struct Working {
  const char* type;  // as the order shows it
  const char* placedBy;  // the `buy` line that places it; empty: placed at the broker
  bool limit, stop;      // the prices it carries
};
const Working kTypes[] = {
    {"LMT", "buy AAPL 10 LMT @ 100", true, false},
    {"LMT Adaptive", "buy AAPL 10 AF @ 100", true, false},
    {"STP LMT", "buy AAPL 10 LMT @ 100 95", true, true},
    {"MIDPRICE", "buy AAPL 10 MIDPRICE @ 100", true, false},
    {"MKT", "", false, false},
    {"STP", "", false, true},
};

// Places the working order of `w` on a fresh host; its id.
std::int64_t placeWorking(TestHost& h, const Working& w) {
  EXPECT_EQ(h.run("add AAPL")["added"].size(), 1u);
  h->poll();
  if (*w.placedBy) {
    const Value placed = h.run(w.placedBy);
    EXPECT_TRUE(placed.is_object() && placed.contains("orderId")) << placed.dump();
    h->poll();
    return placed.value("orderId", std::int64_t{0});
  }
  const ib::Contract aapl = h.sim().qualifyNow(ib::Stock("AAPL"));
  ib::Order o;
  o.action = "BUY";
  o.totalQuantity = 10;
  o.orderType = w.type;
  if (std::string(w.type) == "MKT") {
    const Value parent = h.run("buy AAPL 10 LMT @ 100");
    o.parentId = parent.value("orderId", std::int64_t{0});
  } else {
    o.auxPrice = 300;
  }
  const ib::TradePtr t = h->broker().placeOrder(aapl, o);
  h->poll();
  return t->order.orderId;
}

// Every order type by every term on every path: a term the type carries is changed ("modified",
// the broker takes it); one it does not carry is refused with one line saying why, the line
// fails where it is the console's own, and the broker is never asked.
TEST(ModifyTerms, ATermTheOrderTypeDoesNotCarryIsRefusedOnEveryPath) {
  hobkit::log::Capture log;
  for (const Path path : {Path::named, Path::prompt, Path::rule}) {
    for (const auto& w : kTypes) {
      for (const Term* term : {&kLimit, &kStop, &kQuantity}) {
        SCOPED_TRACE(fmt::format("{}: {} order, {}", pathName(path), w.type, term->name));
        log.clear();
        TestHost h;
        const std::int64_t id = placeWorking(h, w);
        const ib::TradePtr t = tradeById(h, id);
        ASSERT_TRUE(t && t->isActive()) << ::testing::PrintToString(log.messages());
        ASSERT_EQ(t->order.algoStrategy.empty() ? t->order.orderType : t->order.orderType + " " + t->order.algoStrategy,
                  w.type);
        const ib::Order before = t->order;
        const bool carries = term == &kQuantity || (term == &kLimit ? w.limit : w.stop);
        // A value the order's price grid holds, away from what it has.
        const std::string value = term == &kQuantity ? "20" : "101";

        log.clear();
        Value answer;
        const std::size_t failed = askChange(h, path, id, *term, value, &answer);
        if (carries) {
          EXPECT_EQ(failed, 0u) << ::testing::PrintToString(log.messages());
          if (path == Path::named) {
            EXPECT_EQ(answer["status"], "modified") << answer.dump();
          }
          EXPECT_EQ(brokerModifications(t), 1) << ::testing::PrintToString(log.messages());
          const double now = term == &kQuantity ? t->order.totalQuantity
                             : term == &kLimit  ? t->order.lmtPrice
                                                : t->order.auxPrice;
          EXPECT_EQ(now, term == &kQuantity ? 20.0 : 101.0);
          continue;
        }
        const std::string why =
            term == &kLimit ? "has no limit price (only LMT, STP LMT and MIDPRICE orders have one)"
                            : "has no stop price (only STP and STP LMT orders have one)";
        const std::string said = fmt::format("[AAPL] Order {} not modified: a {} order {}", id, w.type, why);
        // A rule's action is judged against the order as it is when the rule is made: the rule is
        // refused with the same line, named with its action, and never fires.
        const std::string line =
            path == Path::rule
                ? fmt::format("[whenrule] Rule action refused: modify {} {}{}: [modify] {}", id, term->prefix, value, said)
                : said;
        const auto errors = log.messages(Level::error);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), line), 1) << ::testing::PrintToString(log.messages());
        // The console's line fails, the rule's among them.
        EXPECT_EQ(failed, 1u) << ::testing::PrintToString(log.messages());
        if (path == Path::named) {
          EXPECT_EQ(answer, (Value{{"success", false}, {"error", fmt::format("Failed to modify order {}", id)}}));
        }
        if (path == Path::rule) {
          EXPECT_TRUE(h->state().whenruleRuntime->ids().empty()) << "a refused rule stays stored";
          for (const auto& e : errors) EXPECT_EQ(e.find("Rule action failed"), std::string::npos) << e;
        }
        for (const auto& line : log.messages(Level::info)) EXPECT_FALSE(line.starts_with("Updated: ")) << line;
        // Nothing reached the broker.
        EXPECT_EQ(t->order, before);
        EXPECT_EQ(brokerModifications(t), 0);
        EXPECT_EQ(brokerRefusals(t), 0);
        EXPECT_TRUE(t->isActive());
      }
    }
  }
}

// The broker itself keeps the prices an order does not use: a change that sets a limit order's
// stop, a stop order's limit or a midprice order's stop is refused (error 321), and the order
// works on with its terms.
TEST(ModifyTerms, TheSimulatedBrokerRefusesAChangeOfAPriceTheOrderDoesNotUse) {
  hobkit::log::Capture log;
  struct Case {
    const char* what;
    const char* type;
    double lmt, aux;  // the order as placed
    void (*change)(ib::Order&);
    const char* refusal;
  };
  const Case cases[] = {
      {"a limit order's stop", "LMT", 100, 0, [](ib::Order& o) { o.auxPrice = 195; }, "A LMT order has no stop price: 195"},
      {"a stop order's limit", "STP", 0, 300, [](ib::Order& o) { o.lmtPrice = 101; }, "A STP order has no limit price: 101"},
      {"a midprice order's stop", "MIDPRICE", 100, 0, [](ib::Order& o) { o.auxPrice = 99; },
       "A MIDPRICE order has no stop price: 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHost h;
    const ib::Contract aapl = h.sim().qualifyNow(ib::Stock("AAPL"));
    ib::Order o;
    o.action = "BUY";
    o.totalQuantity = 10;
    o.orderType = c.type;
    o.lmtPrice = c.lmt;
    o.auxPrice = c.aux;
    const ib::TradePtr t = h->broker().placeOrder(aapl, o);
    h->poll();
    ASSERT_TRUE(t->isActive());
    const ib::Order before = t->order;
    ib::Order changed = t->order;
    c.change(changed);
    const host::State::ChangeAnswer answer = h->state().placeChange(aapl, t, changed);
    h->poll();
    EXPECT_EQ(answer.refused, fmt::format("Error 321: {}", c.refusal));
    EXPECT_EQ(t->order, before);
    EXPECT_EQ(brokerModifications(t), 0);
    EXPECT_TRUE(t->isActive());
  }
}

// Every line of a change names a price or quantity as it was typed (the decimal the word names),
// never a rendering of the double nearest it: over-precise prices that move onto the grid, prices
// just under one step, words of many digits, on a stock (steps of 0.01) and on /ES (0.25).
TEST(ModifyTerms, TheLinesNameThePriceAsTyped) {
  hobkit::log::Capture log;
  struct Case {
    const char* placedBy;  // the working order, a `buy` line
    const char* symbol;    // its subject in the lines
    const char* words;     // after the order id
    Level level;
    const char* said;      // after "[SYM] Order N "
  };
  const char* const kMoves = " (on the contract's price grid, never past the price given)";
  const Case cases[] = {
      {"buy AAPL 10 LMT @ 100", "AAPL", "@ 101.2350001", Level::info, "lmtPrice 101.2350001 goes out as 101.23"},
      {"buy AAPL 10 LMT @ 100", "AAPL", "@ 121.1234567891234", Level::info,
       "lmtPrice 121.1234567891234 goes out as 121.12"},
      {"buy AAPL 10 LMT @ 100 95", "AAPL", "- 95.0000001", Level::info, "stop 95.0000001 goes out as 95.01"},
      {"buy AAPL 10 LMT @ 100", "AAPL", "@ 0.0099999", Level::error,
       "not modified: lmtPrice '0.0099999' is less than one price step of the contract (0.01)"},
      {"buy /ES -1 LMT @ 9000", "/ESM4", "@ 9000.2500001", Level::info, "lmtPrice 9000.2500001 goes out as 9000.50"},
      {"buy /ES -1 LMT @ 9000", "/ESM4", "@ 0.2499999", Level::error,
       "not modified: lmtPrice '0.2499999' is less than one price step of the contract (0.25)"},
      {"buy /ES -1 LMT @ 9000", "/ESM4", "@ 9123.1234567891234", Level::info,
       "lmtPrice 9123.1234567891234 goes out as 9123.25"},
  };
  for (const Path path : {Path::named, Path::prompt, Path::rule}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", pathName(path), c.words));
      TestHost h;
      const Value placed = h.run(c.placedBy);
      ASSERT_TRUE(placed.contains("orderId")) << placed.dump();
      const std::int64_t id = placed["orderId"].get<std::int64_t>();
      h->poll();
      const std::string words = c.words;
      const Term& term = words.starts_with("@") ? kLimit : kStop;
      log.clear();
      if (path == Path::rule) {
        // The rule watches the order's own market.
        h.run(fmt::format("whenrule {} last > 0: modify {} {}", placed["symbol"].get<std::string>(), id, words));
        stepAndSettle(h);
      } else {
        askChange(h, path, id, term, words.substr(2));
      }
      std::string line = fmt::format("[{}] Order {} {}{}", c.symbol, id, c.said, c.level == Level::info ? kMoves : "");
      // A refused change refuses the rule as it is made, naming its action.
      if (path == Path::rule && c.level == Level::error)
        line = fmt::format("[whenrule] Rule action refused: modify {} {}: [modify] {}", id, words, line);
      const auto lines = log.messages(c.level);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(log.messages());
    }
  }
}

// A word that names no number (nan, inf, -nan, abc, an empty word), one beyond any double (1e400)
// and a price prefix without its word are refused by every command that reads a price, a rule's
// order action as the rule is made, naming the word; the console's line fails (a -c run exits
// with 1) and nothing reaches the broker.
TEST(ModifyTerms, APriceWordThatNamesNothingIsRefusedByEveryCommand) {
  hobkit::log::Capture log;
  struct Word {
    const char* typed;  // as on the line
    const char* named;  // as the refusal names it
  };
  const Word words[] = {{"nan", "'nan'"}, {"inf", "'inf'"},   {"-nan", "'-nan'"}, {"1e400", "'1e400'"},
                        {"abc", "'abc'"}, {"\"\"", "''"}, {"", "'@'"}};
  struct Command {
    const char* name;
    const char* line;  // "{id}" the working order, "{w}" the word
  };
  const Command commands[] = {
      {"modify's limit", "modify {id} @ {w}"},
      {"modify's stop", "modify {id} - {w}"},
      {"buy's limit", "buy AAPL 10 LMT @ {w}"},
      {"buy's stop", "buy AAPL 10 LMT @ 100 {w}"},
      {"scale's limit", "scale AAPL 10 LMT @ {w}"},
      // A rule's order action is read as the rule is made.
      {"a rule's modify", "whenrule AAPL last > 0: modify {id} @ {w}"},
      {"a rule's buy", "whenrule AAPL last > 0: buy AAPL 10 LMT @ {w}"},
  };
  for (const auto& c : commands) {
    for (const auto& w : words) {
      const std::string cmd = c.line;
      const bool stopWord = cmd.find("- {w}") != std::string::npos || cmd.find("100 {w}") != std::string::npos;
      // Without a word the prefix itself is named ("'-' without a stop price"); buy's stop has none.
      if (!*w.typed && cmd.find("100 {w}") != std::string::npos) continue;
      const std::string named = !*w.typed && stopWord ? "'-'" : w.named;
      std::string line = fmt::format(fmt::runtime(cmd), fmt::arg("id", 1), fmt::arg("w", w.typed));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      SCOPED_TRACE(line);
      TestHost h;
      const Value working = h.run("buy AAPL 10 LMT @ 100");
      ASSERT_EQ(working.value("orderId", std::int64_t{0}), 1);
      h->poll();
      const ib::TradePtr t = tradeById(h, 1);
      const ib::Order before = t->order;
      log.clear();
      const std::size_t failures = h->dispatch().d.failures();
      h.run(line);
      h->poll();
      EXPECT_EQ(h->dispatch().d.failures(), failures + 1) << ::testing::PrintToString(log.messages());
      bool namedIt = false;
      for (const auto& m : log.messages())
        namedIt = namedIt || m.find(named) != std::string::npos;
      EXPECT_TRUE(namedIt) << named << " in " << ::testing::PrintToString(log.messages());
      EXPECT_EQ(h->broker().trades().size(), 1u);
      EXPECT_EQ(t->order, before);
      EXPECT_EQ(brokerModifications(t), 0);
      // No rule stays to fire later.
      stepAndSettle(h);
      EXPECT_EQ(h->broker().trades().size(), 1u);
      EXPECT_EQ(t->order, before);
    }
  }
}

}  // namespace
}  // namespace quorvex::test
