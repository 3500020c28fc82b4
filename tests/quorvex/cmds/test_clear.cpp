// clear on a test host. The quote list holds stand-in rows (contracts the simulated broker does
// not list, so their quotes never move by themselves) whose bid and ask the test sets; a
// stand-in `rm` records the one text that each run hands it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/text.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/clock.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::log::Level;

// The dispatcher builds the rm object itself, so the tests can reach what it received only through
// a global. Each run adds one entry, so the size counts the runs; a test that calls clear several
// times empties it in between.
std::vector<std::string> g_rm;  // the texts the stand-in rm was given, in order

struct IOpRmStandIn : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpRmStandIn::words)}; }
  boost::asio::awaitable<Value> run() override {
    // A run with no words would still add an empty text, so an empty g_rm proves that rm did not
    // run at all.
    g_rm.push_back(fmt::format("{}", fmt::join(words, " ")));
    co_return Value();
  }
};

using testsupport::kNaN;

// The id also serves as the strike and as the end of the local symbol, so option(11) is the 11
// call named ZZQ11 and different ids give different contracts.
ib::Contract option(std::int64_t id, std::string expiry = "20240419") {
  ib::Contract c = ib::Option("ZZQ", std::move(expiry), static_cast<double>(id), "C");
  c.conId = id;
  c.localSymbol = fmt::format("ZZQ{}", id);
  return c;
}
ib::Contract futuresOption(std::int64_t id, std::string expiry = "20240419") {
  ib::Contract c = ib::FuturesOption("ZZF", std::move(expiry), static_cast<double>(id), "C");
  c.conId = id;
  c.localSymbol = fmt::format("ZZF{}", id);
  return c;
}
ib::Contract stock(std::int64_t id) {
  ib::Contract c = ib::Stock(fmt::format("ZZS{}", id));
  c.conId = id;
  return c;
}
// Sides alternate from BUY, each with ratio 1: {11, 12} buys 11 and sells 12. A leg carries only
// its contract id, so its expiry has to be looked up elsewhere. An empty list gives a bag without
// legs.
ib::Contract spread(std::vector<std::int64_t> legs) {
  std::vector<ib::ComboLegEntry> entries;
  for (std::size_t i = 0; i < legs.size(); ++i)
    entries.push_back({legs[i], 1, i % 2 == 0 ? "BUY" : "SELL", "SMART"});
  return ib::Bag("ZZQ", std::move(entries));
}

// The defaults give both a bid and an ask, so a row written with its contract alone is not one
// that noquote picks.
struct Row {
  ib::Contract contract;
  double bid = 1.0;
  double ask = 1.1;
};

class ClearTest : public HostTest {
 protected:
  // The table is copied by value, so replacing rm affects this fixture's dispatcher alone. The
  // replacement has to come before dispatcherOver, which is handed the finished table. The table
  // holds a bare pointer to the class, which is why rm_ keeps it alive.
  ClearTest() {
    g_rm.clear();
    rm_ = cmds::makeOpClass<IOpRmStandIn>({"rm"}, "");
    hobkit::dispatch::CmdTable table = cmds::CMD_TABLE();
    for (auto& [category, words] : table)
      if (words.contains("rm")) words["rm"] = rm_.get();
    d_ = th.dispatcherOver(table);
  }

  Value clear(const std::string& words) { return th->wait(d_->runop("clear " + words)); }

  // Puts the rows on the quote list, in order (row N is ":N"), with their bid and ask.
  void rows(const std::vector<Row>& rs) {
    // The records are kept from the adding step so that prices can be written after the poll, as
    // the last change before a test runs clear.
    std::vector<host::ITickerPtr> records;
    for (const auto& r : rs) records.push_back(state().addQuoteFromContract(r.contract));
    th->poll();
    for (std::size_t i = 0; i < rs.size(); ++i) {
      records[i]->ticker->bid = rs[i].bid;
      records[i]->ticker->ask = rs[i].ask;
    }
    // A contract that got no row of its own would shift the later positions, and the ":N" texts
    // the tests expect would then name other rows. A failure here leaves only this helper, not the
    // calling test.
    ASSERT_EQ(state().quotesPositional().size(), rs.size());
    // Adding rows may log too; emptying the log lets the tests compare the whole list of messages
    // with what clear wrote.
    log.clear();
  }

  std::vector<std::string> infos() const { return log.messages(Level::info); }

  // Declared before d_, so it is destroyed after it: the dispatcher's table points at this class
  // without owning it.
  std::shared_ptr<const hobkit::dispatch::OpClass> rm_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

TEST_F(ClearTest, TheModeWordIsLowerCasedAndAnyOtherWordDoesNothingButSaysWhichAreModes) {
  // Row 0 has no bid and expired the day before the fixture's date, so noquote, opt and exp each
  // find at least one row. Row 1 is the spread that highlow acts on.
  rows({{option(11, "20240409"), kNaN, 1.0}, {spread({11, 12})}});
  // A high that highlow would reset to NaN; finding 5.0 again later shows that the mode did not
  // run.
  state().quotesPositional()[1].record->ticker->high = 5.0;

  // Another word (a typo among them) changes nothing; one error line names the word and the modes.
  for (const char* word : {"all", "opts", "Bogus"}) {
    log.clear();
    EXPECT_TRUE(clear(word).is_null()) << word;
    EXPECT_EQ(log.messages(Level::error),
              std::vector<std::string>{"[clear] '" + hobkit::text::lower(word) +
                                       "' is no mode: use highlow, pnl, noquote, opt (options), exp (expired) "
                                       "[today|tomorrow] or unused"})
        << word;
    // Counts messages of every level, so an extra info or warning line beside the error fails too.
    EXPECT_EQ(log.messages().size(), 1u) << word;
    EXPECT_TRUE(g_rm.empty()) << word;
    EXPECT_EQ(state().quotesPositional()[1].record->ticker->high, 5.0) << word;
  }

  clear("HighLow");
  EXPECT_EQ(infos(), std::vector<std::string>{"Clearing all High/Low values for spreads..."});
  EXPECT_TRUE(std::isnan(state().quotesPositional()[1].record->ticker->high));

  // Both spellings of opt and exp are tried in mixed case. Row 0 qualifies for all three modes, so
  // exactly one rm run shows that the word was recognised.
  for (const char* word : {"OPTIONS", "Opt", "NOQUOTE", "EXPIRED", "Exp"}) {
    g_rm.clear();
    clear(word);
    EXPECT_EQ(g_rm.size(), 1u) << word;
  }
}

TEST_F(ClearTest, NoQuoteSelectsOptionAndSpreadRowsMissingABidOrAnAsk) {
  // One missing side is enough: row 1 lacks the ask and row 4 the bid. Rows 0 and 5 lack prices as
  // well but are stocks, so they stay.
  rows({
      {stock(1), kNaN, kNaN},         // a stock is never selected
      {option(11), 2.0, kNaN},        // a bid but no ask
      {spread({11, 12}), 1.0, 2.0},   // both sides
      {futuresOption(21), 3.0, 3.5},  // both sides
      {futuresOption(22), kNaN, 3.5}, // no bid
      {stock(2), 1.0, kNaN},
  });
  EXPECT_TRUE(clear("noquote").is_null());
  // One entry means both positions went to a single rm run, so the numbers refer to the list as it
  // stood when the rows were picked.
  EXPECT_EQ(g_rm, std::vector<std::string>{":1 :4"});
  EXPECT_EQ(infos(), (std::vector<std::string>{"Clearing quotes without bids...", "Found for removal: :1 :4"}));
}

TEST_F(ClearTest, OptSelectsEveryOptionAndSpreadRowAndRefusesAnExtraWord) {
  rows({{stock(1)}, {option(11)}, {spread({11, 12})}, {stock(2)}, {futuresOption(21)}});
  clear("opt");
  EXPECT_EQ(g_rm, std::vector<std::string>{":1 :2 :4"});
  EXPECT_EQ(infos(), (std::vector<std::string>{"Removing ALL option quotes...", "Found for removal: :1 :2 :4"}));

  // opt removes every option row whatever its expiry, so a date word after it suggests that exp
  // was meant. The command then removes nothing and warns instead.
  for (const char* line : {"opt today", "options 20240410"}) {
    SCOPED_TRACE(line);
    g_rm.clear();
    log.clear();
    clear(line);
    EXPECT_TRUE(g_rm.empty());
    EXPECT_TRUE(infos().empty());
    const auto warnings = log.messages(Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string mode = std::string(line).substr(0, std::string(line).find(' '));
    const std::string extra = std::string(line).substr(mode.size() + 1);
    EXPECT_NE(warnings[0].find(mode), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(extra), std::string::npos) << warnings[0];
    // Neither input line contains "exp", so a match here cannot come from the warning echoing the
    // input; it has to name the other mode.
    EXPECT_NE(warnings[0].find("exp"), std::string::npos) << warnings[0];
  }
}

TEST_F(ClearTest, NothingSelectedSaysSoAndRunsNoRm) {
  // The first stock has no prices, so noquote meets a row without quotes and must still pass it
  // over because of its type.
  rows({{stock(1), kNaN, kNaN}, {stock(2)}});
  for (const char* mode : {"noquote", "opt", "exp"}) {
    log.clear();
    clear(mode);
    EXPECT_TRUE(g_rm.empty()) << mode;
    // Two lines: the mode's own heading, then the notice that nothing was found.
    ASSERT_EQ(infos().size(), 2u) << mode;
    EXPECT_EQ(infos().back(), "No quotes found to remove!") << mode;
  }
}

TEST_F(ClearTest, TheExpiryCutOffMovesAtFourAndWithTodayOrTomorrow) {
  struct Case {
    unsigned hour, minute;
    const char* extra;
    const char* cutoff;
  };
  // Without an extra word the cut-off is the current day until 15:59 and the next day from 16:00.
  // "today" gives 20240411 at either hour, so it does not add a second day after four. "tomorrow"
  // adds one day to the plain cut-off: 20240411 at 10:30, 20240412 at 16:30. An unknown word such
  // as "someday" leaves the plain cut-off.
  const Case cases[] = {
      {10, 30, "", "20240410"},        {15, 59, "", "20240410"},        {16, 0, "", "20240411"},
      {23, 59, "", "20240411"},        {0, 0, "", "20240410"},          {10, 30, "today", "20240411"},
      {10, 30, "TODAY", "20240411"},   {16, 30, "today", "20240411"},   {10, 30, "tomorrow", "20240411"},
      {16, 30, "tomorrow", "20240412"}, {10, 30, "someday", "20240410"},
  };
  // A lone stock is never selected, so the cases can share one list without rm changing it.
  rows({{stock(1)}});
  for (const auto& c : cases) {
    // An empty extra leaves "exp " with a trailing space, which has to count as no extra word.
    const std::string line = fmt::format("exp {}", c.extra);
    SCOPED_TRACE(fmt::format("{:02}:{:02} {}", c.hour, c.minute, line));
    th.clock().set(host::Clock::fromEastern(2024, 4, 10, c.hour, c.minute));
    log.clear();
    clear(line);
    ASSERT_FALSE(infos().empty());
    EXPECT_EQ(infos().front(), fmt::format("Removing EXPIRED option quotes OLDER than {}...", c.cutoff));
  }
}

TEST_F(ClearTest, ExpSelectsOptionsAndSpreadsWithALegBeforeTheCutOff) {
  // The cut-off is 20240410 (10:30 on that day). Legs not on the list are known by id only.
  state().conIdMemo[31] = option(31, "20240409");
  state().conIdMemo[32] = option(32, "20240410");
  state().conIdMemo[33] = option(33, "20240412");
  state().conIdMemo[34] = option(34, "");
  // An option with an empty expiry counts as expired (row 2), but a spread whose leg has an empty
  // expiry does not (row 6). For a spread a single early leg decides: row 4 goes because leg 31
  // ends on 20240409, although leg 32 ends on the cut-off day itself.
  rows({
      {option(11, "20240409")},         // the day before: expired
      {option(12, "20240410")},         // on the day: not
      {option(13, "")},                 // no expiry: counts as expired
      {futuresOption(21, "20240408")},  // expired
      {spread({32, 31})},               // one leg the day before
      {spread({32, 33})},               // all legs on or after the day
      {spread({34})},                   // legs without expiry
      {spread({})},                     // no legs
      {stock(1)},
  });
  clear("exp");
  EXPECT_EQ(g_rm, std::vector<std::string>{":0 :2 :3 :4"});
  EXPECT_EQ(infos(), (std::vector<std::string>{"Removing EXPIRED option quotes OLDER than 20240410...",
                                               "Found for removal: :0 :2 :3 :4"}));
}

TEST_F(ClearTest, UnusedRemovesSingleOptionsThatNoSpreadUsesById) {
  // Option 11 is a leg of the spread and stays; option 12 is in no spread and goes. Id 13 is a leg
  // too, but its row is a stock.
  rows({{option(11)}, {option(12)}, {spread({11, 13})}, {stock(13)}});
  clear("unused");
  // This mode hands rm the contract id, without a colon, where the other modes pass row positions;
  // as a position this row would be ":1".
  EXPECT_EQ(g_rm, std::vector<std::string>{"12"});
  EXPECT_EQ(infos(), (std::vector<std::string>{"[unused] Removing option quotes not used by spreads...",
                                               "Found single contracts not used by spreads: 12"}));
}

TEST_F(ClearTest, UnusedWithNothingToRemoveSaysOnlyItsFirstLine) {
  rows({{option(11)}, {spread({11, 13})}, {stock(13)}});
  clear("unused");
  EXPECT_TRUE(g_rm.empty());
  // Unlike noquote, opt and exp, this mode adds no "No quotes found" line when nothing qualifies.
  EXPECT_EQ(infos(), std::vector<std::string>{"[unused] Removing option quotes not used by spreads..."});
}

TEST_F(ClearTest, PnlDeletesTheAccountFieldsNamingPnlInAnyCase) {
  // The keys hold the text at the end and at the start, in two spellings, so the match must ignore
  // case and look at the whole name.
  state().accountStatus = Value::parse(R"({"NetLiquidation": 1000.0, "UnrealizedPnL": 3.0, "DailyPnL": 2.0,
                                           "pnlRealized": 1.0})");
  clear("pnl");
  EXPECT_EQ(state().accountStatus, Value::parse(R"({"NetLiquidation": 1000.0})"));
  EXPECT_EQ(infos(), std::vector<std::string>{"Clearing PnL account status fields..."});
  EXPECT_TRUE(g_rm.empty());
}

TEST_F(ClearTest, HighLowResetsSpreadRowsOnly) {
  // With no spread on the list the mode still logs its heading, and the stock and option rows keep
  // their values.
  rows({{stock(1)}, {option(11)}});
  for (const auto& row : state().quotesPositional()) {
    row.record->ticker->high = 9.0;
    row.record->ticker->low = 8.0;
  }
  clear("highlow");
  EXPECT_EQ(infos(), std::vector<std::string>{"Clearing all High/Low values for spreads..."});
  for (const auto& row : state().quotesPositional()) {
    EXPECT_EQ(row.record->ticker->high, 9.0);
    EXPECT_EQ(row.record->ticker->low, 8.0);
  }

  // The spread joins only now, so the same command meets a row it must reset beside rows it must
  // leave alone.
  auto bag = state().addQuoteFromContract(spread({11, 12}));
  bag->ticker->high = 9.0;
  bag->ticker->low = 8.0;
  clear("highlow");
  EXPECT_TRUE(std::isnan(bag->ticker->high));
  EXPECT_TRUE(std::isnan(bag->ticker->low));
  EXPECT_EQ(state().quotesPositional()[1].record->ticker->high, 9.0);
}

TEST_F(ClearTest, AnExtraWordChangesNothingInTheOtherModes) {
  // Chosen so that both modes select something: noquote takes row 0 for its missing bid, and
  // unused takes option 12, since 11 is a leg of the spread. Otherwise the comparison below could
  // pass on two empty lists.
  rows({{option(11), kNaN, 1.0}, {option(12)}, {spread({11, 13})}});
  for (const char* mode : {"noquote", "unused"}) {
    g_rm.clear();
    clear(mode);
    const auto plain = g_rm;
    g_rm.clear();
    clear(std::string(mode) + " whatever");
    EXPECT_EQ(g_rm, plain) << mode;
    EXPECT_EQ(g_rm.size(), 1u) << mode;
  }
  state().accountStatus = Value::parse(R"({"DailyPnL": 2.0, "Cash": 1.0})");
  clear("pnl whatever");
  EXPECT_EQ(state().accountStatus, Value::parse(R"({"Cash": 1.0})"));
}

TEST_F(ClearTest, TheRealRmRemovesTheRowsThatWereCounted) {
  rows({{stock(1)}, {option(11), kNaN, kNaN}, {stock(2)}, {option(12)}, {futuresOption(21), 1.0, kNaN}});
  // Through the host's own dispatcher: clear runs the real rm.
  run("clear noquote");
  // noquote picks :1 and :4 of five rows. Were the positions resolved again after each removal,
  // taking :1 first would leave rows :0 to :3 and :4 would find nothing, so three remaining rows
  // show that both were resolved against the full list.
  EXPECT_EQ(state().quoteState.keys().size(), 3u);
  for (const auto& key : state().quoteState.keys()) {
    const auto& c = state().quoteState.at(key).contract();
    EXPECT_TRUE(c.conId == 1 || c.conId == 2 || c.conId == 12) << key;
  }
}

}  // namespace
}  // namespace quorvex::test
