// evict on a test host: positions are made with market orders on the simulated broker, and a
// stand-in for the host's `buy` records the Order Lang lines it is given; the host's own `buy`
// places and refuses the orders of the lines run through the host's dispatcher.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/pytext.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/orders/evict.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "ib/sim/market.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;

std::vector<std::string> g_bought;  // the lines the stand-in buy was given, in the order its runs started

struct IOpEvictBuyStandIn : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpEvictBuyStandIn::words)}; }
  boost::asio::awaitable<Value> run() override {
    g_bought.push_back(fmt::format("{}", fmt::join(words, " ")));
    co_return Value();
  }
};

// A host that hands over its positions with contracts it never qualified (no contract id, no
// local symbol), as a position read from elsewhere may come.
struct IOpEvictUnqualified : cmds::orders::IOpPositionEvict {
  std::vector<host::PositionMatch> matchingPositions(std::optional<double> limit) override {
    auto out = IOpPositionEvict::matchingPositions(limit);
    for (auto& m : out) {
      m.contract.conId = 0;
      m.contract.localSymbol.clear();
    }
    return out;
  }
};

// Puts `cls` under `word`, in the category that holds the word (orders when none does).
void replaceWord(hobkit::dispatch::CmdTable& table, const std::string& word, const hobkit::dispatch::OpClass* cls) {
  for (auto& [category, words] : table)
    if (words.contains(word)) {
      words[word] = cls;
      return;
    }
  table["orders"][word] = cls;
}

class EvictTest : public QuotesTest {
 protected:
  EvictTest() {
    g_bought.clear();
    buy_ = cmds::makeOpClass<IOpEvictBuyStandIn>({"buy"}, "");
    unqualified_ = cmds::makeOpClass<IOpEvictUnqualified>({"evict"}, "");
    hobkit::dispatch::CmdTable table = cmds::CMD_TABLE();
    replaceWord(table, "buy", buy_.get());
    d_ = th.dispatcherOver(table);
    replaceWord(table, "evict", unqualified_.get());
    unqualifiedD_ = th.dispatcherOver(table);
  }

  Value evict(const std::string& text) { return th->wait(d_->runop("evict " + text)); }

  ib::Contract qualified(const ib::Contract& c) {
    ib::Contract q = th.sim().qualifyNow(c);
    EXPECT_NE(q.conId, 0) << ib::describe(c);
    return q;
  }
  ib::Contract stock(const std::string& symbol) { return qualified(ib::Stock(symbol)); }
  // An option of a trading class (any class when empty) a few expirations out, `offset` strikes
  // from the strike nearest the underlying's price: near enough the money to have a bid.
  ib::Contract option(const std::string& underlying, const std::string& secType, const std::string& cls,
                      const std::string& right, int offset) {
    const ib::Contract und = secType == "FUT" ? future()
                             : secType == "IND" ? qualified(ib::Index(underlying))
                                                : stock(underlying);
    const double price = th.sim().market().mark(und);
    auto chains = th->wait(th->broker().reqSecDefOptParamsAsync(underlying, "", secType, 0));
    for (const auto& c : chains) {
      if ((!cls.empty() && c.tradingClass != cls) || c.expirations.size() < 3 || c.strikes.empty()) continue;
      const auto at = static_cast<int>(host::find_nearest(c.strikes, price)) + offset;
      const std::string compact = host::compactOptionSymbol(c.tradingClass, c.expirations[2], right, c.strikes.at(at));
      return qualified(host::contractForName(secType == "FUT" ? "/" + compact : compact));
    }
    ADD_FAILURE() << "no options of " << underlying << " " << cls;
    return {};
  }
  ib::Contract spyOption(const std::string& right, int offset) { return option("SPY", "STK", "SPY", right, offset); }
  ib::Contract future() { return th.sim().market().listedFutures("ES").front(); }
  ib::Contract futuresOption() { return option("ES", "FUT", "", "C", 0); }

  // Holds `qty` of the contract (negative: short) through a market order, and quotes it live
  // unless told not to.
  void hold(const ib::Contract& c, double qty, bool quoted = true) {
    holdPosition(th, c, qty);
    if (::testing::Test::HasFatalFailure()) return;
    if (quoted) {
      state().addQuoteFromContract(c);
      th->poll();
    }
  }

  host::ITicker& record(const ib::Contract& c) { return state().quoteState.at(host::lookupKey(c)); }
  // The live delta the quote shows: a value, or no model greeks at all.
  void showDelta(const ib::Contract& c, std::optional<double> delta) {
    auto& greeks = record(c).ticker->modelGreeks;
    if (!delta) {
      greeks.reset();
      return;
    }
    ib::OptionGreeks g;
    g.delta = *delta;
    greeks = g;
  }

  // While alive, the host's clock moves a second for every millisecond the loop runs, so a
  // wait bounded on that clock reaches its bound at once.
  class ClockPump {
   public:
    explicit ClockPump(TestHost& th) : on_(std::make_shared<bool>(true)) {
      auto on = on_;
      auto clock = th.clock();
      asio::co_spawn(
          th->io(),
          [on, clock]() mutable -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (*on) {
              clock.advance(std::chrono::seconds(1));
              timer.expires_after(std::chrono::milliseconds(1));
              co_await timer.async_wait(asio::use_awaitable);
            }
          },
          asio::detached);
    }
    ~ClockPump() { *on_ = false; }

   private:
    std::shared_ptr<bool> on_;
  };

  // Runs `fn` on the loop after `ms` milliseconds.
  void later(int ms, std::function<void()> fn) {
    asio::co_spawn(
        th->io(),
        [ms, fn]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
          co_await timer.async_wait(asio::use_awaitable);
          fn();
        },
        asio::detached);
  }

  std::shared_ptr<const hobkit::dispatch::OpClass> buy_, unqualified_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_, unqualifiedD_;
};

using Lines = std::vector<std::string>;

TEST_F(EvictTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
  hold(stock("AAPL"), 100);
  const std::string qtyRule =
      "accepted values are -1 (the whole position) and whole numbers of shares or contracts from 1 to 10,000,000";
  const std::string deltaRule = "accepted values lie from 0 to 1";
  struct Case {
    const char* words;
    std::string arg;
    std::string word;
    const std::string& rule;
  };
  const Case cases[] = {
      {"AAPL 0", "qty", "0", qtyRule},          {"AAPL -2", "qty", "-2", qtyRule},
      {"AAPL -1.5", "qty", "-1.5", qtyRule},    {"AAPL nan", "qty", "nan", qtyRule},
      {"AAPL all", "qty", "all", qtyRule},      {"AAPL -1 1.5", "delta", "1.5", deltaRule},
      // A part of a share, or an absurd number of them, is no quantity to close.
      {"AAPL 1e-300", "qty", "1e-300", qtyRule}, {"AAPL 0.5", "qty", "0.5", qtyRule},
      {"AAPL -0.5", "qty", "-0.5", qtyRule},     {"AAPL 1e308", "qty", "1e308", qtyRule},
      {"AAPL 10000001", "qty", "10000001", qtyRule}, {"AAPL 30.5", "qty", "30.5", qtyRule},
      {"AAPL -1 -0.1", "delta", "-0.1", deltaRule}, {"AAPL -1 nan", "delta", "nan", deltaRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    EXPECT_TRUE(evict(c.words).is_null());
    const auto errors = messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("[evict] " + c.arg + ": ")) << errors[0];
    EXPECT_TRUE(errors[0].find("'" + c.word + "'") != std::string::npos) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(c.rule)) << errors[0];
  }
  log.clear();
  EXPECT_TRUE(th->wait(d_->runop("evict")).is_null());
  EXPECT_EQ(messages(Level::error).size(), 1u);
  EXPECT_TRUE(log.contains("missing argument 'sym'"));
  EXPECT_TRUE(g_bought.empty());
}

TEST_F(EvictTest, NothingMatchedIsOneErrorLineAndNoOrder) {
  hold(stock("AAPL"), 100);
  for (const char* words : {"NOPE*", "MSFT", "AAPL2"}) {
    SCOPED_TRACE(words);
    log.clear();
    EXPECT_TRUE(evict(words).is_null());
    EXPECT_EQ(messages(Level::error), Lines{fmt::format("No contracts found for: {}", words)});
    EXPECT_TRUE(messages(Level::exception).empty());
  }
  EXPECT_TRUE(g_bought.empty());
  EXPECT_EQ(d_->failures(), 3u);  // each line failed
}

// The closing line for each kind of contract and quantity: a long position sells, a short one
// buys, the algorithm word follows the kind unless one is typed (as typed).
TEST_F(EvictTest, ClosingLinesByKindQuantityAndWord) {
  const ib::Contract aapl = stock("AAPL"), call = spyOption("C", 0), fut = future(), fop = futuresOption();
  hold(aapl, 100);
  hold(call, -3);
  hold(fut, 1);
  hold(fop, 2);
  const std::string a = "AAPL", c = host::lookupKey(call), f = host::lookupKey(fut), o = host::lookupKey(fop);

  struct Case {
    const char* words;
    Lines bought;
  };
  const Case cases[] = {
      {"*", {a + " -100.0 MIDPRICE", c + " 3.0 AF", f + " -1.0 PRTMKT", o + " -2.0 AF"}},
      {"* -1 0", {a + " -100.0 MIDPRICE", c + " 3.0 AF", f + " -1.0 PRTMKT", o + " -2.0 AF"}},
      {"* -1 0 LMT", {a + " -100.0 LMT", c + " 3.0 LMT", f + " -1.0 LMT", o + " -2.0 LMT"}},
      {"AAPL -1 0 midprice", {a + " -100.0 midprice"}},
      {"AAPL", {a + " -100.0 MIDPRICE"}},
      {"AAPL 30", {a + " -30.0 MIDPRICE"}},
      {"SPY*", {c + " 3.0 AF"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.words);
    g_bought.clear();
    log.clear();
    EXPECT_TRUE(evict(k.words).is_null());
    EXPECT_EQ(g_bought, k.bought);
    EXPECT_TRUE(messages(Level::error).empty());
  }
}

TEST_F(EvictTest, EachOrderIsLoggedWithItsLocalSymbolQuantityAndMidPrice) {
  const ib::Contract aapl = stock("AAPL");
  hold(aapl, 100);
  auto [bid, ask] = *state().currentQuote("AAPL");
  ASSERT_TRUE(bid > 0 && ask > 0);
  evict("AAPL");
  EXPECT_EQ(messages(Level::info),
            Lines{fmt::format("[AAPL] [('AAPL', 100.0, {})] Submitting through spread tracking order automation...",
                              hobkit::pytext::repr((bid + ask) / 2))});

  // A quote whose sides are not known yet passes; the mid price is then NaN and logged so.
  record(aapl).ticker->bid = ib::NaN;
  log.clear();
  g_bought.clear();
  evict("AAPL");
  EXPECT_EQ(messages(Level::info),
            Lines{"[AAPL] [('AAPL', 100.0, nan)] Submitting through spread tracking order automation..."});
  EXPECT_EQ(g_bought, Lines{"AAPL -100.0 MIDPRICE"});
}

// With a threshold of 0.8 a position stays when its live delta reaches it in absolute value.
// A delta not yet known (no model greeks, NaN, 0) is waited for within a bound; still unknown
// at the bound, the position is skipped with a warning instead of being closed blind.
TEST_F(EvictTest, DeltaFilterKeepsPositionsThatReachTheThreshold) {
  struct Case {
    const char* what;
    const char* right;
    int offset;
    std::optional<double> delta;
    bool closed;
    bool unknown;
  };
  const Case cases[] = {
      {"call 0.85", "C", -3, 0.85, true, false},   {"put -0.9", "P", 3, -0.9, true, false},
      {"call 0.5", "C", 0, 0.5, false, false},     {"call exactly 0.8", "C", -2, 0.8, true, false},
      {"put exactly -0.8", "P", 2, -0.8, true, false}, {"put -0.79", "P", 1, -0.79, false, false},
      {"delta NaN", "C", -1, ib::NaN, false, true}, {"delta 0", "C", 1, 0.0, false, true},
      {"no greeks", "C", 2, std::nullopt, false, true},
  };
  Lines closed, warned, unknown;
  for (const auto& c : cases) {
    ib::Contract opt = spyOption(c.right, c.offset);
    hold(opt, 1);
    showDelta(opt, c.delta);
    const std::string key = host::lookupKey(opt);
    if (c.closed) closed.push_back(key + " -1.0 AF");
    if (c.unknown) {
      warned.push_back(fmt::format("[SPY*] Delta of {} still unknown after 3 seconds: not evicting it", key));
      unknown.push_back(key);
    }
  }
  // The failure's report names them once more, for the line as a whole.
  warned.push_back(fmt::format("[SPY*] Not evicted, delta still unknown: {}", fmt::join(unknown, ", ")));
  {
    ClockPump pump(th);
    EXPECT_TRUE(evict("SPY* -1 0.8").is_null());
  }
  EXPECT_EQ(g_bought, closed);
  EXPECT_EQ(messages(Level::warning), warned);
  EXPECT_TRUE(messages(Level::error).empty());
  EXPECT_TRUE(messages(Level::exception).empty());
  // The positions left for an unknown delta fail the line; the others were closed all the same.
  EXPECT_EQ(d_->failures(), 1u);
}

// Under a delta threshold a stock or a future counts with delta 1 a share or a contract (-1
// short): it reaches every threshold and is closed at once, with no wait for model greeks it
// never gets. Only options and futures options wait for theirs. The run is started on the loop
// and the loop is only polled (no timer can run out), so a wait shows as a run not yet ended.
TEST_F(EvictTest, OnlyOptionsWaitForTheirDeltaStocksAndFuturesCountAsOne) {
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT"), fut = future(), call = spyOption("C", 0),
                     fop = futuresOption();
  hold(aapl, 100);  // stocks and futures never get model greeks
  hold(msft, -10);
  hold(fut, 2);
  hold(call, 1);
  hold(fop, 1);
  showDelta(call, 0.3);
  const std::string f = host::lookupKey(fut), o = host::lookupKey(fop);
  const Lines linear{"AAPL -100.0 MIDPRICE", "MSFT 10.0 MIDPRICE", f + " -2.0 PRTMKT"};

  auto start = [&](bool& done) {
    asio::co_spawn(th->io(), d_->runop("evict * -1 0.9"), [&done](std::exception_ptr, Value) { done = true; });
  };
  auto finish = [&](bool& done) {
    while (!done) th->io().run_one();
  };
  auto sorted = [](Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };

  // Every delta at hand: the run ends without waiting; the call (0.3) stays open.
  showDelta(fop, 0.95);
  bool done = false;
  start(done);
  th->poll();
  EXPECT_TRUE(done) << "the run waited";
  finish(done);
  EXPECT_EQ(sorted(g_bought), sorted([&] {
              Lines all = linear;
              all.push_back(o + " -1.0 AF");
              return all;
            }()));
  EXPECT_TRUE(messages(Level::warning).empty());
  EXPECT_TRUE(messages(Level::error).empty());
  EXPECT_TRUE(messages(Level::exception).empty());

  // The futures option's delta not known yet: the run waits for it, and nothing is placed
  // before it comes; once it does, every position that reaches the threshold is closed.
  g_bought.clear();
  log.clear();
  showDelta(fop, std::nullopt);
  done = false;
  start(done);
  th->poll();
  EXPECT_FALSE(done) << "the futures option's delta was not waited for";
  EXPECT_TRUE(g_bought.empty());
  showDelta(fop, -0.92);
  finish(done);
  EXPECT_EQ(sorted(g_bought), sorted([&] {
              Lines all = linear;
              all.push_back(o + " -1.0 AF");
              return all;
            }()));
  EXPECT_TRUE(messages(Level::warning).empty());
  EXPECT_EQ(d_->failures(), 0u);
}

TEST_F(EvictTest, ADeltaThatArrivesDuringTheWaitDecides) {
  const ib::Contract call = spyOption("C", 0);
  hold(call, 2);
  showDelta(call, ib::NaN);
  later(20, [&] { showDelta(call, 0.9); });
  EXPECT_TRUE(evict("SPY* -1 0.8").is_null());
  EXPECT_EQ(g_bought, Lines{host::lookupKey(call) + " -2.0 AF"});
  EXPECT_TRUE(messages(Level::warning).empty());
}

TEST_F(EvictTest, AQuoteRecordThatGoesAwayDuringTheWaitFailsTheRun) {
  const ib::Contract call = spyOption("C", 0);
  hold(call, 2);
  showDelta(call, std::nullopt);
  const std::string key = host::lookupKey(call);
  later(20, [&] { state().quoteState.erase(key); });
  EXPECT_TRUE(evict("SPY* -1 0.8").is_null());
  EXPECT_TRUE(g_bought.empty());
  EXPECT_TRUE(log.contains(fmt::format("[{}] No live quote record to read a delta from", key)));
  EXPECT_EQ(d_->failures(), 1u);
}

// A position without a usable quote ends the run before any order exists, also for the
// positions examined before it.
TEST_F(EvictTest, APositionWithoutBidAndAskFailsTheWholeRun) {
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT");
  hold(aapl, 100);
  hold(msft, 10, /*quoted=*/false);

  EXPECT_TRUE(evict("*").is_null());
  EXPECT_TRUE(log.contains("[*] No live quote for MSFT: add MSFT first; its bid and ask price the order"));

  state().addQuoteFromContract(msft);
  th->poll();
  for (double* side : {&record(msft).ticker->bid, &record(msft).ticker->ask}) {
    const double was = *side;
    *side = 0.0;
    log.clear();
    EXPECT_TRUE(evict("*").is_null());
    EXPECT_TRUE(log.contains("[*] No bid or ask for MSFT yet: ("));
    *side = was;
  }
  EXPECT_TRUE(g_bought.empty());
  EXPECT_EQ(d_->failures(), 3u);
}

// A contract without an id is qualified before its algorithm word is chosen and logged; its
// line keeps the quote key found before.
TEST_F(EvictTest, AnUnqualifiedContractIsQualifiedFirst) {
  const ib::Contract aapl = stock("AAPL"), call = spyOption("C", 0);
  hold(aapl, 100);
  hold(call, 1);
  EXPECT_TRUE(th->wait(unqualifiedD_->runop("evict *")).is_null());
  EXPECT_EQ(g_bought, (Lines{"AAPL -100.0 MIDPRICE", host::lookupKey(call) + " -1.0 AF"}));
  const auto info = messages(Level::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_TRUE(info[0].starts_with("[*] [('AAPL', 100.0, ")) << info[0];
  EXPECT_TRUE(info[1].starts_with(fmt::format("[*] [('{}', 1.0, ", call.localSymbol))) << info[1];
}

// Through the host's own `buy` and broker: a closing order the broker refuses (an option or a
// future kept past its last day, which the broker no longer trades) fails the line with the
// broker's reason, for every kind of contract that expires, and the other positions of the line
// are closed all the same.
TEST_F(EvictTest, AClosingOrderTheBrokerRefusesFailsTheLine) {
  const ib::Contract aapl = stock("AAPL");
  const std::vector<ib::Contract> expiring{spyOption("C", 0), option("SPX", "IND", "SPXW", "P", 0), futuresOption(),
                                           future()};
  hold(aapl, 100);
  for (const auto& c : expiring) hold(c, 2);
  if (::testing::Test::HasFatalFailure()) return;
  // Past the last day of all four.
  for (const auto& c : expiring) ASSERT_LT(c.lastTradeDateOrContractMonth, "20241223") << ib::describe(c);
  th.clock().set(host::Clock::fromEastern(2024, 12, 23, 10, 30));

  for (const auto& c : expiring) {
    const std::string key = host::lookupKey(c);
    SCOPED_TRACE(key);
    log.clear();
    const std::size_t trades = th->broker().trades().size();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run("evict " + key).is_null());
    th->poll();
    const auto all = th->broker().trades();
    ASSERT_EQ(all.size(), trades + 1);
    EXPECT_EQ(all.back()->orderStatus.status, ib::status::Cancelled);
    // The broker's error line, then `buy`'s refusal with its reason, once.
    const auto errors = messages(Level::error);
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(log.messages());
    EXPECT_NE(errors[0].find("The contract has expired"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find(fmt::format("order {} refused: The contract has expired", all.back()->order.orderId)),
              std::string::npos)
        << errors[1];
    EXPECT_TRUE(messages(Level::exception).empty());
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  }

  // All at once: every order goes out, the stock's closes it, and the line fails.
  log.clear();
  const std::size_t trades = th->broker().trades().size();
  const std::size_t failures = th->dispatch().d.failures();
  EXPECT_TRUE(run("evict *").is_null());
  th->poll();
  const auto all = th->broker().trades();
  ASSERT_EQ(all.size(), trades + 1 + expiring.size());
  std::size_t refused = 0;
  for (std::size_t i = trades; i < all.size(); ++i) {
    if (all[i]->contract.conId == aapl.conId) {
      EXPECT_EQ(all[i]->order.action, "SELL");
      EXPECT_TRUE(all[i]->isActive() || all[i]->filled() == 100) << all[i]->orderStatus.status;
    } else {
      refused += all[i]->orderStatus.status == ib::status::Cancelled;
    }
  }
  EXPECT_EQ(refused, expiring.size());
  std::size_t said = 0;
  for (const auto& m : messages(Level::error)) said += m.find(" refused: The contract has expired") != std::string::npos;
  EXPECT_EQ(said, expiring.size()) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
}

// The aliases run the real evict: sell-spx closes the SPX weeklies, evict everything.
TEST_F(EvictTest, AliasesRunEvict) {
  const ib::Contract spxw = option("SPX", "IND", "SPXW", "C", 0);
  hold(spxw, 2);
  hold(stock("AAPL"), 100);
  const std::string w = host::lookupKey(spxw) + " -2.0 AF";
  struct Case {
    const char* alias;
    Lines bought;
  };
  const Case cases[] = {
      {"sell-spx", {w}},
      {"evict", {w, "AAPL -100.0 MIDPRICE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    g_bought.clear();
    Value r = th->wait(d_->runop(std::string("alias ") + c.alias));
    EXPECT_EQ(r.at("results"), Value::array({nullptr}));
    EXPECT_EQ(g_bought, c.bought);
  }
  EXPECT_EQ(d_->failures(), 0u);
}

// Through the console's own dispatcher, `buy` and broker: a quantity that is no whole number of
// shares fails the line with one line naming the word; no order, no fill (and so no fee), the
// position intact.
TEST_F(EvictTest, TheRealLineRefusesAPartOfAShare) {
  const ib::Contract aapl = stock("AAPL");
  hold(aapl, 100);
  const std::size_t before = th->broker().trades().size();
  const std::size_t fills = th->broker().fills().size();
  for (const char* line : {"evict AAPL 1e-300", "evict AAPL 0.5", "evict AAPL 1e308"}) {
    SCOPED_TRACE(line);
    log.clear();
    const std::size_t failuresBefore = th->dispatch().d.failures();
    EXPECT_TRUE(run(line).is_null());
    th->poll();
    const auto errors = messages(Level::error);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(errors[0].starts_with("[evict] qty: '" + std::string(line).substr(11) + "' rejected: ")) << errors[0];
    EXPECT_EQ(th->dispatch().d.failures() - failuresBefore, 1u);
  }
  EXPECT_EQ(th->broker().trades().size(), before);
  EXPECT_EQ(th->broker().fills().size(), fills);
  for (const auto& p : th->broker().portfolio()) {
    if (p.contract.conId == aapl.conId) {
      EXPECT_EQ(p.position, 100);
    }
  }
}

// Through the host's own `buy`: each position gets one closing order on the broker.
TEST_F(EvictTest, TheRealBuyPlacesTheClosingOrders) {
  const ib::Contract aapl = stock("AAPL"), call = spyOption("C", 0);
  hold(aapl, 100);
  hold(call, -3);
  const std::size_t before = th->broker().trades().size();
  EXPECT_TRUE(run("evict *").is_null());
  th->poll();
  const auto trades = th->broker().trades();
  ASSERT_EQ(trades.size(), before + 2);
  struct Placed {
    std::int64_t conId;
    std::string action;
    double quantity;
    bool operator==(const Placed&) const = default;
  };
  std::vector<Placed> placed;
  for (std::size_t i = before; i < trades.size(); ++i)
    placed.push_back({trades[i]->contract.conId, trades[i]->order.action, trades[i]->order.totalQuantity});
  // The runs start together; the broker may receive them in either order.
  std::vector<Placed> want{{aapl.conId, "SELL", 100}, {call.conId, "BUY", 3}};
  auto byId = [](const Placed& a, const Placed& b) { return a.conId < b.conId; };
  std::sort(placed.begin(), placed.end(), byId);
  std::sort(want.begin(), want.end(), byId);
  EXPECT_EQ(placed, want);
  EXPECT_TRUE(messages(Level::exception).empty());
}

}  // namespace
}  // namespace quorvex::test
