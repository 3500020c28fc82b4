// depth: side tables, the joined table, the snapshots through the host's simulated broker, and
// exact books through a stand-in broker whose depth record the test fills. Every ending of a
// run (normal, warm-up give-up, error, cancellation at any wait) closes the subscription.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/quotes/depth.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "quorvex/host/fake_broker.hpp"

namespace quorvex::test {
namespace {

using cmds::quotes::becomeDepth;
using cmds::quotes::depthPriceText;
using cmds::quotes::depthSizeText;
using cmds::quotes::IOpDepth;
using cmds::quotes::joinDepthSides;
using hobkit::frame::col2;
using hobkit::frame::Frame;

// One row of a broker's book. Fields other than these three keep the record's defaults, and tests
// that look only at prices or sizes may leave the maker out.
ib::DepthLevel level(double price, double size, std::string maker = "") {
  ib::DepthLevel lv;
  lv.price = price;
  lv.size = size;
  lv.marketMaker = std::move(maker);
  return lv;
}

// ---------------------------------------------------------------- number text

TEST(DepthText, PricesAreExactDecimalsRoundedHalfEvenToTheContractsDecimals) {
  struct Case {
    double price;
    int decimals;
    const char* want;
  };
  // 0.125 is exact in binary, a true tie, and goes to the even 0.12; 412.5 and 413.5 go to 412 and
  // 414 for the same reason. 1.005 is no tie: the nearest double lies just below it, so it becomes
  // 1.00.
  const Case cases[] = {
      {412.5, 2, "412.50"}, {100.0, 2, "100.00"}, {12000.5, 2, "12,000.50"}, {0.125, 2, "0.12"},
      {1.005, 2, "1.00"},   {412.5, 0, "412"},    {413.5, 0, "414"},        {1.23456, 5, "1.23456"},
      {0.1, 2, "0.10"},     {1234567.0, 1, "1,234,567.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " with " + std::to_string(c.decimals));
    EXPECT_EQ(depthPriceText(c.price, c.decimals), c.want);
  }
}

TEST(DepthText, SizesRoundToEightPlacesInTheShortestGroupedForm) {
  struct Case {
    Value size;
    const char* want;
  };
  // The kind of number decides the form: the integer 1500 is written "1,500" and the double 1500.0
  // "1,500.0". A double that rounds to a whole number keeps its ".0" as well, so 2.000000001
  // becomes "2.0".
  const Case cases[] = {
      {Value(1500), "1,500"},          {Value(0), "0"},         {Value(1500.25), "1,500.25"},
      {Value(1500.0), "1,500.0"},      {Value(0.123456789), "0.12345679"},
      {Value(2.000000001), "2.0"},     {Value(1234567.5), "1,234,567.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(depthSizeText(c.size), c.want) << c.size.dump();
}

// ---------------------------------------------------------------- side tables

TEST(DepthTable, ASideGroupsByPriceSortsAndAddsItsTotal) {
  // Bids list the highest price first; two makers at 100.5 make one row.
  const std::vector<ib::DepthLevel> bids = {level(100.5, 700, "NSDQ"), level(100.75, 300, "ARCA"),
                                            level(100.5, 800, "BATS"), level(100.25, 100, "IEX")};
  // The second argument is true for asks and false for bids and sets the sort direction; the third
  // is the number of price decimals. The row at 100.50 adds 700 and 800 to 1,500, with its makers
  // in the order they came, and the total is 300 + 1,500 + 100 = 1,900.
  Frame fixed = becomeDepth(bids, false, 2);
  EXPECT_EQ(fixed.columns(), (std::vector<std::string>{"price", "size", "xchanges", "marketMaker"}));
  EXPECT_EQ(fixed.labels(), (std::vector<Value>{0, 1, 2, "sum"}));
  EXPECT_EQ(fixed.toRecords(), Value::parse(R"([
      {"price": "100.75", "size": "300", "xchanges": 1, "marketMaker": ["ARCA"]},
      {"price": "100.50", "size": "1,500", "xchanges": 2, "marketMaker": ["NSDQ", "BATS"]},
      {"price": "100.25", "size": "100", "xchanges": 1, "marketMaker": ["IEX"]},
      {"price": null, "size": "1,900", "xchanges": null, "marketMaker": null}])"));

  // Asks list the lowest price first.
  Frame asks = becomeDepth({level(101, 5, "X"), level(100.9, 7, "Y")}, true, 2);
  // The closing null belongs to the total row, which has a size but no price.
  EXPECT_EQ(asks.column("price"), (std::vector<Value>{"100.90", "101.00", nullptr}));

  // A column holding a non-whole size writes its whole values with ".0", its total too.
  Frame mixed = becomeDepth({level(10, 1500.25), level(11, 1500)}, true, 0);
  EXPECT_EQ(mixed.column("size"), (std::vector<Value>{"1,500.25", "1,500.0", "3,000.25"}));
  EXPECT_EQ(mixed.column("price"), (std::vector<Value>{"10", "11", nullptr}));

  // An empty side: one row, one column, the number 0.
  Frame empty = becomeDepth({}, true, 2);
  // An empty side has no "sum" row either, so a joined table shows the missing-cell value in its
  // total.
  EXPECT_EQ(empty.columns(), (std::vector<std::string>{"size"}));
  EXPECT_EQ(empty.toRecords(), Value::parse(R"([{"size": 0}])"));
}

TEST(DepthTable, TheJoinedTableMatchesRowsByLabelAndFillsMissingCellsWithMinusOne) {
  // The bids make two price rows and the asks one, so label 1 exists on the bid side alone while
  // "sum" exists on both. Matching by position would put the asks' total beside the bids' second
  // price.
  Frame bids = becomeDepth({level(100.5, 700, "A"), level(100.5, 800, "B"), level(100.25, 100, "C")}, false, 2);
  Frame asks = becomeDepth({level(101, 5, "X")}, true, 2);
  Frame both = joinDepthSides(bids, asks);
  const std::vector<std::string> cols = {col2("Bids", "price"), col2("Bids", "size"), col2("Bids", "xchanges"),
                                         col2("Bids", "marketMaker"), col2("Asks", "price"), col2("Asks", "size"),
                                         col2("Asks", "xchanges"), col2("Asks", "marketMaker")};
  EXPECT_EQ(both.columns(), cols);
  EXPECT_EQ(both.labels(), (std::vector<Value>{0, 1, "sum"}));
  EXPECT_EQ(both.record(1), Value::parse(R"({"Bids\u001fprice": "100.25", "Bids\u001fsize": "100",
      "Bids\u001fxchanges": 1, "Bids\u001fmarketMaker": ["C"], "Asks\u001fprice": -1, "Asks\u001fsize": -1,
      "Asks\u001fxchanges": -1, "Asks\u001fmarketMaker": -1})"));
  // The total row's price, count and makers are null in each side table and become -1 here, just
  // like cells of a row that one side lacks. Only the sizes, 700 + 800 + 100 = 1,600 and 5, are
  // left.
  EXPECT_EQ(both.record(2), Value::parse(R"({"Bids\u001fprice": -1, "Bids\u001fsize": "1,600",
      "Bids\u001fxchanges": -1, "Bids\u001fmarketMaker": -1, "Asks\u001fprice": -1, "Asks\u001fsize": "5",
      "Asks\u001fxchanges": -1, "Asks\u001fmarketMaker": -1})"));
  const std::string text = both.render();
  EXPECT_EQ(text.substr(0, text.find('\n')).find("Bids"), 5u) << text;
  EXPECT_NE(text.find("['A', 'B']"), std::string::npos) << text;

  // The side with more rows keeps all of them; the price rows stay ahead of the totals.
  Frame flipped = joinDepthSides(asks, bids);
  EXPECT_EQ(flipped.labels(), (std::vector<Value>{0, 1, "sum"}));
  EXPECT_EQ(flipped.at(1, col2("Bids", "price")), -1);
  EXPECT_EQ(flipped.at(1, col2("Asks", "price")), "100.25");

  // An empty side keeps its one column: 0 in row 0, -1 below.
  Frame bidsOnly = joinDepthSides(bids, becomeDepth({}, true, 2));
  EXPECT_EQ(bidsOnly.columns().back(), col2("Asks", "size"));
  // The three cells are for the labels 0, 1 and "sum", which come from the bids.
  EXPECT_EQ(bidsOnly.column(col2("Asks", "size")), (std::vector<Value>{0, -1, -1}));
}

// ---------------------------------------------------------------- runs

// A broker whose depth record the test fills; it counts the subscriptions it opens and ends.
class BookBroker : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  // Each request is answered with this same record, so what a test writes into it during a wait is
  // what the run reads next.
  ib::TickerPtr book = std::make_shared<ib::BrokerTicker>();
  bool giveNoRecord = false;
  struct Request {
    ib::Contract contract;
    int rows;
    bool smart;
  };
  std::vector<Request> requests;
  int cancels = 0;

  // The request is noted before the answer is chosen, so one that is answered with null counts
  // too.
  ib::TickerPtr reqMktDepth(const ib::Contract& c, int rows, bool smart) override {
    requests.push_back({c, rows, smart});
    return giveNoRecord ? nullptr : book;
  }
  // The run has to cancel with the same smart flag it subscribed with. A wrong flag fails the test
  // but is still counted, so the cancel count stays exact.
  bool cancelMktDepth(const ib::Contract&, bool smart) override {
    EXPECT_TRUE(smart);
    ++cancels;
    return true;
  }
};

// The command with its waits recorded; the wait numbered `holdAt` (from 1) lasts an hour so a
// test can cancel the task there, every other wait is 0. `onWait` changes the book.
class ScriptedDepth : public IOpDepth {
 public:
  using IOpDepth::Wait;
  // Every wait in the order it began. The size after adding one is that wait's number, counted
  // from 1, so the default holdAt of 0 matches none.
  std::vector<Wait> waits;
  std::size_t holdAt = 0;
  std::function<void(Wait, std::size_t)> onWait;

 protected:
  boost::asio::awaitable<void> pause(Wait which) override {
    waits.push_back(which);
    if (onWait) onWait(which, waits.size());
    pauses = Pauses{std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0)};
    if (waits.size() == holdAt) pauses.warmupCheck = pauses.warmupRetry = pauses.betweenSnapshots = std::chrono::hours(1);
    co_await IOpDepth::pause(which);
  }
};

// Tests reach the command in two ways. run() goes through the dispatcher to the simulated broker;
// drive() starts a ScriptedDepth on the same host state but with the BookBroker below, whose book
// and cancel count the test controls.
class DepthTest : public QuotesTest {
 protected:
  using Wait = ScriptedDepth::Wait;

  // The default pauses are shared by all depth commands, and a test cannot reach the command
  // object that the dispatcher makes for run(). They are therefore zeroed here and put back in
  // TearDown, so later tests see the usual values.
  void SetUp() override {
    saved_ = IOpDepth::defaultPauses();
    IOpDepth::defaultPauses() = IOpDepth::Pauses{std::chrono::microseconds(0), std::chrono::microseconds(0),
                                                 std::chrono::microseconds(0)};
  }
  void TearDown() override { IOpDepth::defaultPauses() = saved_; }

  // A Failure is turned into `failed` plus its result and leaves `error` empty. Whatever else the
  // run throws, a cancellation included, stays in `error`.
  struct Outcome {
    Value result;
    std::exception_ptr error;
    bool failed = false;  // the run ended with a Failure: the line fails, answering `result`
  };
  // Runs the command on the host's loop; with `stop`, cancels the task as soon as the held
  // wait has begun. A Failure is answered as the dispatcher answers it: its report logged, its
  // result the answer, the line failed.
  Outcome drive(ScriptedDepth& cmd, boost::asio::cancellation_signal* stop = nullptr) {
    // These are the links run() works through. The broker is the test's own, while the state and
    // cache are the host's, so symbols are still looked up in the host's quote table.
    cmd.state = &state();
    cmd.ib = &broker;
    cmd.cache = &th->cache();
    Outcome out;
    bool done = false, sent = false;
    // Called once by co_spawn when the run ends, with either an exception or a result. It writes
    // to locals of drive(), which the loop below keeps alive until `done` is set.
    auto finish = [&](std::exception_ptr e, Value v) {
      out.error = e;
      out.result = std::move(v);
      if (e) {
        try {
          // Throwing it again is the way to learn an exception pointer's type. The empty catch-all
          // keeps other errors from leaving the handler; `out.error` already holds them for the
          // test.
          std::rethrow_exception(e);
        } catch (const hobkit::dispatch::Failure& f) {
          if (!f.report().empty()) hobkit::log::write(f.level(), f.report());
          out.error = nullptr;
          out.result = f.result();
          out.failed = true;
        } catch (...) {
        }
      }
      done = true;
    };
    auto& io = th->io();
    if (stop)
      boost::asio::co_spawn(io, cmd.run(), boost::asio::bind_cancellation_slot(stop->slot(), finish));
    else
      boost::asio::co_spawn(io, cmd.run(), finish);
    // A loop that has run out of work counts as stopped and would run nothing more, so it is
    // restarted before each drive.
    io.restart();
    while (!done) {
      // One handler at a time, so that the cancellation check below gets its turn between two
      // steps of the run. A return of 0 means nothing was ready within ten seconds, which also
      // ends a test whose held wait is never cancelled.
      if (io.run_one_for(std::chrono::seconds(10)) == 0) {
        ADD_FAILURE() << "the run stopped making progress";
        break;
      }
      // The size reaches holdAt inside pause(), and the handler returns only once the run is
      // suspended, so the signal arrives while the hour-long timer is pending. `sent` keeps it to
      // a single signal.
      if (stop && !sent && cmd.holdAt && cmd.waits.size() >= cmd.holdAt) {
        sent = true;
        stop->emit(boost::asio::cancellation_type::all);
      }
    }
    return out;
  }

  // Two makers share the bid at 100.5, which tests the grouping: the bids become 1,500 and 300, in
  // total 1,800. The asks are listed highest first, so a result in the right order shows that they
  // were sorted.
  void fillBook() {
    broker.book->domBids = {level(100.5, 700, "NSDQ"), level(100.5, 800, "ARCA"), level(100.25, 300, "BATS")};
    broker.book->domAsks = {level(101, 200, "IEX"), level(100.9, 100, "EDGX")};
  }

  BookBroker broker{th->io()};
  IOpDepth::Pauses saved_;
};

TEST_F(DepthTest, ThreeSnapshotsThroughTheSimulatedBookThenTheSubscriptionEnds) {
  Value r = run("depth aapl");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["count"], 3);
  ASSERT_EQ(r["depth"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Value& rec = r["depth"][i];
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // The keys are collected by iterating over the record, so their order is checked as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"iteration", "total", "symbol", "localSymbol", "bids", "asks"}));
    EXPECT_EQ(rec["iteration"], i + 1);
    EXPECT_EQ(rec["total"], 3);
    EXPECT_EQ(rec["symbol"], "AAPL");
    EXPECT_EQ(rec["bids"].back()["price"], nullptr);  // the total row, last
    EXPECT_EQ(rec["bids"][0]["price"].get<std::string>().find('.'), 3u) << "two decimals";
  }
  EXPECT_EQ(tables.titles(), (std::vector<std::string>{"AAPL :: 1 of 3 :: AAPL Grouped by Price",
                                                       "AAPL :: 2 of 3 :: AAPL Grouped by Price",
                                                       "AAPL :: 3 of 3 :: AAPL Grouped by Price"}));
  // The quote the lookup made live stays; its book is gone.
  auto rec = state().quoteState.get("AAPL");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->ticker->domBids.empty());
  // The simulated broker answers false when there is no depth subscription to cancel, which makes
  // this call a probe for one left open.
  EXPECT_FALSE(th.sim().cancelMktDepth(rec->contract(), true)) << "no depth subscription left";

  // One snapshot; a second count word is ignored.
  EXPECT_EQ(run("depth AAPL 1")["count"], 1);
  EXPECT_EQ(run("depth AAPL 5 9")["count"], 5);
}

TEST_F(DepthTest, CountsOutsideOneTo299AreRefusedBeforeTheRun) {
  // Both values just outside the range, a negative one and a word that is no number get the same
  // message, and no table is shown. The upper bound itself, 299, is run below.
  for (const char* line : {"depth AAPL 0", "depth AAPL 300", "depth AAPL -2", "depth AAPL many"}) {
    log.clear();
    EXPECT_TRUE(run(line).is_null()) << line;
    EXPECT_TRUE(log.contains("the number of snapshots is a whole number from 1 to 299")) << line;
    EXPECT_TRUE(tables.tables().empty());
  }
  EXPECT_EQ(run("depth AAPL 299")["count"], 299);
}

TEST_F(DepthTest, ALookupThatFindsNothingOrFailsIsReportedWithItsDetails) {
  Value r = run("depth nosuch");
  // With no details the logged line still has its brackets, hence the "()" at its end. The error
  // repeats the symbol as it was typed, not upper-cased.
  EXPECT_EQ(r, Value::parse(R"({"error": "No contract found for: nosuch", "details": ""})"));
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"No contract found for: nosuch ()"});

  log.clear();
  // MSFT exists in the simulated market, so this lookup fails because of the connection, and the
  // broker's reason lands in the details.
  th.sim().disconnect();
  r = run("depth MSFT");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["error"], "No contract found for: MSFT");
  EXPECT_EQ(r["details"], "Not connected");
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"No contract found for: MSFT (Not connected)"});
}

TEST_F(DepthTest, TwoMakersAtOnePriceAndTheFoundSymbolReplacesTheTypedOne) {
  fillBook();
  ScriptedDepth cmd;
  cmd.sym = "aapl";
  cmd.count = 2;
  auto out = drive(cmd);
  ASSERT_FALSE(out.error);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(cmd.sym, "AAPL");
  ASSERT_EQ(broker.requests.size(), 1u);
  EXPECT_EQ(broker.requests[0].rows, 55);
  EXPECT_TRUE(broker.requests[0].smart);
  EXPECT_EQ(broker.cancels, 1);
  EXPECT_TRUE(cmd.depthState.empty());
  // The book is full from the start, so there is no warm-up wait at all; two snapshots then need
  // one pause.
  EXPECT_EQ(cmd.waits, std::vector<Wait>{Wait::BetweenSnapshots}) << "a pause between snapshots, none after the last";

  ASSERT_EQ(out.result["count"], 2);
  const Value& first = out.result["depth"][0];
  EXPECT_EQ(first["bids"], Value::parse(R"([
      {"price": "100.50", "size": "1,500", "xchanges": 2, "marketMaker": ["NSDQ", "ARCA"]},
      {"price": "100.25", "size": "300", "xchanges": 1, "marketMaker": ["BATS"]},
      {"price": null, "size": "1,800", "xchanges": null, "marketMaker": null}])"));
  EXPECT_EQ(first["asks"][0]["price"], "100.90");
  ASSERT_EQ(tables.tables().size(), 2u);
  const Frame& shown = tables.tables()[0].frame;
  // Both sides have two price rows here, so row 2 is the total, where the price is always missing.
  EXPECT_EQ(shown.at(2, col2("Asks", "price")), -1) << "the total row";
}

TEST_F(DepthTest, ABidsOnlyBookEndsTheWarmUpAndShowsAnEmptyAskSide) {
  ScriptedDepth cmd;
  cmd.sym = "AAPL";
  cmd.count = 1;
  // The bids arrive while the run waits for its first check.
  cmd.onWait = [&](Wait which, std::size_t) {
    if (which == Wait::WarmupCheck) broker.book->domBids = {level(99.5, 100, "NSDQ")};
  };
  auto out = drive(cmd);
  ASSERT_FALSE(out.error);
  // The run waits once and then looks at the book again. Bids alone are enough to end the warm-up,
  // so neither a retry nor a warning follows.
  EXPECT_EQ(cmd.waits, std::vector<Wait>{Wait::WarmupCheck});
  EXPECT_FALSE(log.contains("Depth not populated"));
  EXPECT_EQ(out.result["depth"][0]["asks"], Value::parse(R"([{"size": 0}])"));
  ASSERT_EQ(tables.tables().size(), 1u);
  // The one bid gives the labels 0 and "sum". The empty ask side fills row 0 with its 0 and has
  // nothing for the total, hence -1.
  EXPECT_EQ(tables.tables()[0].frame.column(col2("Asks", "size")), (std::vector<Value>{0, -1}));
  EXPECT_EQ(broker.cancels, 1);
}

TEST_F(DepthTest, ABookThatNeverFillsGivesUpAfter21ChecksAndEndsTheSubscription) {
  ScriptedDepth cmd;
  cmd.sym = "AAPL";
  auto out = drive(cmd);
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.result, Value::parse(R"({"error": "Depth not populated in expected time"})"));
  std::vector<std::string> warnings;
  // Each failed check logs one warning with its number, from 1 to 21, so the list proves both the
  // count and the order.
  for (int i = 1; i <= 21; ++i) warnings.push_back("[AAPL] Depth not populated. Failing warm-up check " + std::to_string(i));
  EXPECT_EQ(log.messages(Level::warning), warnings);
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Depth not populated in expected time?"});
  EXPECT_EQ(std::count(cmd.waits.begin(), cmd.waits.end(), Wait::WarmupCheck), 21);
  // A retry wait comes between two checks but not after the last, which gives 20 retries for 21
  // checks.
  EXPECT_EQ(std::count(cmd.waits.begin(), cmd.waits.end(), Wait::WarmupRetry), 20);
  EXPECT_EQ(broker.cancels, 1);
  EXPECT_TRUE(cmd.depthState.empty());
  EXPECT_TRUE(tables.tables().empty());
}

TEST_F(DepthTest, EmptySnapshotsAreLoggedWaitedForAndNotCollected) {
  fillBook();
  ScriptedDepth cmd;
  cmd.sym = "AAPL";
  cmd.count = 3;
  // The book empties after the first snapshot and stays empty.
  cmd.onWait = [&](Wait, std::size_t) {
    // The first wait of this run is the pause after snapshot 1, because a filled book needs no
    // warm-up. Snapshots 2 and 3 therefore find both sides empty.
    broker.book->domBids.clear();
    broker.book->domAsks.clear();
  };
  auto out = drive(cmd);
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.failed) << "one snapshot of the three asked for";
  EXPECT_EQ(out.result["count"], 1);
  EXPECT_EQ(log.messages(Level::error),
            (std::vector<std::string>{"AAPL :: 2 of 3 :: Result Empty...", "AAPL :: 3 of 3 :: Result Empty..."}));
  // After the first snapshot, and after each empty one, the last included.
  EXPECT_EQ(cmd.waits, std::vector<Wait>(3, Wait::BetweenSnapshots));
  EXPECT_EQ(tables.tables().size(), 1u);
  EXPECT_EQ(broker.cancels, 1);
}

TEST_F(DepthTest, ASpreadIsRefusedWithoutASubscription) {
  run("add AAPL MSFT");
  const auto aapl = state().quoteState.get("AAPL")->contract();
  const auto msft = state().quoteState.get("MSFT")->contract();
  // A bag that buys one stock and sells another. It has no symbol text to type, so the loop below
  // finds its place in the quote list and the command gets it as a row such as ":2".
  const ib::Contract bag = ib::Bag("AAPL", {{aapl.conId, 1, "BUY", "SMART"}, {msft.conId, 1, "SELL", "SMART"}});
  state().addQuoteFromContract(bag);
  const auto& rows = state().quotesPositional();
  std::string row;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].key == host::lookupKey(bag)) row = ":" + std::to_string(i);
  ASSERT_FALSE(row.empty());
  log.clear();
  ScriptedDepth cmd;
  cmd.sym = row;
  auto out = drive(cmd);
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.result, Value::parse(R"({"error": "Market depth does not support spreads"})"));
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Market depth does not support spreads!"});
  // The refusal comes before the subscription is opened, so there is nothing to end and no cancel
  // is expected.
  EXPECT_TRUE(broker.requests.empty());
  EXPECT_EQ(broker.cancels, 0);
}

TEST_F(DepthTest, CancellingTheTaskAtAnyWaitEndsTheSubscription) {
  struct Case {
    const char* name;
    bool filled;
    std::size_t holdAt;
    bool emptiesAfterFirst;
  };
  // With an empty book the waits go check, retry, check, retry, so number 1 is the first check and
  // number 4 the second retry. With a filled book, wait 1 follows the first snapshot and wait 2
  // the empty second one.
  const Case cases[] = {
      {"the first warm-up check", false, 1, false},
      {"a warm-up retry", false, 4, false},
      {"the wait after an empty snapshot", true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one broker and one book, so the count and both sides are cleared first;
    // otherwise a filled book would skip the warm-up that a case wants to stop.
    broker.cancels = 0;
    broker.book->domBids.clear();
    broker.book->domAsks.clear();
    if (c.filled) fillBook();
    ScriptedDepth cmd;
    cmd.sym = "AAPL";
    cmd.count = 3;
    cmd.holdAt = c.holdAt;
    if (c.emptiesAfterFirst)
      cmd.onWait = [&](Wait, std::size_t) {
        broker.book->domBids.clear();
        broker.book->domAsks.clear();
      };
    boost::asio::cancellation_signal stop;
    auto out = drive(cmd, &stop);
    EXPECT_TRUE(hobkit::blocking::isCancellation(out.error)) << "the cancellation goes on to the caller";
    // No further wait begins after the cancelled one, so the run does not retry or take another
    // snapshot.
    EXPECT_EQ(cmd.waits.size(), c.holdAt);
    EXPECT_EQ(broker.cancels, 1);
    EXPECT_TRUE(cmd.depthState.empty());
  }
}

TEST_F(DepthTest, CancellingThePauseBetweenSnapshotsReturnsTheRecordsSoFar) {
  fillBook();
  ScriptedDepth cmd;
  cmd.sym = "AAPL";
  cmd.count = 5;
  // Two snapshots are complete when the second pause begins, so two of the five records come back.
  // Unlike a cancelled warm-up or a cancelled wait after an empty snapshot, this one is caught by
  // the run and ends it with a normal result.
  cmd.holdAt = 2;  // the second pause
  boost::asio::cancellation_signal stop;
  auto out = drive(cmd, &stop);
  ASSERT_FALSE(out.error);
  EXPECT_FALSE(out.failed) << "the console counts a stopped line; the run ends as usual";
  EXPECT_EQ(out.result["count"], 2);
  ASSERT_EQ(out.result["depth"].size(), 2u);
  EXPECT_EQ(out.result["depth"][1]["iteration"], 2);
  EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{"Stopped during sleep!"});
  EXPECT_EQ(broker.cancels, 1);
  EXPECT_TRUE(cmd.depthState.empty());
}

TEST_F(DepthTest, ABrokerThatGivesNoRecordFailsTheRunAndStillEndsTheSubscription) {
  // reqMktDepth now answers null. The run has to end with an error that is not a cancellation, and
  // it still sends its one cancel, because the request itself was made.
  broker.giveNoRecord = true;
  ScriptedDepth cmd;
  cmd.sym = "AAPL";
  auto out = drive(cmd);
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(hobkit::blocking::isCancellation(out.error));
  EXPECT_EQ(broker.cancels, 1);
  EXPECT_TRUE(cmd.waits.empty()) << "no wait on a record that cannot fill";
}

}  // namespace
}  // namespace quorvex::test
