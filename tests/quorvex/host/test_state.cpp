/*
 * Exercises host::State and its QuoteTable against a scripted FakeBroker. Symbols or contracts go
 * in through addQuotes, qualify, positionalQuoteRepopulate or addQuoteFromContract, and the tests
 * read back the result, the entries in quoteState and the ids in conIdMemo. The broker's recorded
 * qualifyCalls and mktDataRequests show whether an answer was remembered or asked for again.
 * Awaitable calls are driven to their end by runAwait on the fixture's loop, so each test reads as
 * a plain sequence of steps.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <random>

#include "hobkit/log.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "support/await.hpp"

namespace fs = std::filesystem;
namespace host = quorvex::host;
using host::Value;
using hosttest::FakeBroker;
using hosttest::known;
using testsupport::runAwait;

namespace {

class StateTest : public ::testing::Test {
 protected:
  // The random suffix gives each test its own directory and so its own cache file. The catalogue
  // is the set of contracts the tests expect the broker to qualify; names such as NOPE are left
  // out so that lookups fail.
  StateTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("qvx-state-" + std::to_string(rd()));
    fs::create_directories(dir);
    cache = std::make_unique<host::Cache>(dir / "cache.sqlite");
    broker.catalogue = {
        known(ib::Stock("AAPL"), 101),
        known(ib::Stock("MSFT"), 202),
        known(ib::Index("VIX", "CBOE"), 301),
        known(ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY"), 501, "SPY   240412C00500000"),
        known(ib::Future("ES", "202506", "CME"), 401, "ESM5"),
    };
  }
  // The state was built on the cache and the broker, so it goes first, and the cache goes before
  // its file is deleted. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~StateTest() override {
    state.reset();
    cache.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Built at the first call, not in the constructor, so a test can put entries in the cache before
  // the state exists. ToolbarStyleComesBackFromTheCache needs that order.
  host::State& st() {
    if (!state) state = std::make_unique<host::State>(ioc.get_executor(), broker, *cache, 7, clock.clock());
    return *state;
  }

  // The result has one slot per symbol, in the order given; a symbol that leads to no contract
  // leaves its slot empty.
  std::vector<std::optional<ib::Contract>> add(std::vector<std::string> syms) {
    return runAwait(ioc, st().addQuotes(std::move(syms)));
  }

  // Declared before the broker, whose initializer takes it; members are initialized in declaration
  // order.
  boost::asio::io_context ioc;
  FakeBroker broker{ioc};
  fs::path dir;
  std::unique_ptr<host::Cache> cache;
  // The same day as the SPY option's expiration in the catalogue, and the day
  // DecimalsAndMultipliers expects from todayText.
  host::ManualClock clock{host::Clock::fromEastern(2024, 4, 12, 10, 0)};
  std::unique_ptr<host::State> state;
};

std::vector<std::string> keysOf(const host::QuoteTable& t) { return t.keys(); }

}  // namespace

TEST(QuoteTable, KeepsInsertionOrderThroughReplaceAndErase) {
  host::QuoteTable t;
  // The records differ only by symbol, and the zero time point is a filler: the table is tested
  // for order and identity.
  auto rec = [](const char* sym) {
    auto tk = std::make_shared<ib::BrokerTicker>();
    tk->contract = ib::Stock(sym);
    return std::make_shared<host::ITicker>(tk, host::Clock::time_point{});
  };
  t.insert("B", rec("B"));
  t.insert("A", rec("A"));
  t.insert("C", rec("C"));
  auto replacement = rec("B2");
  t.insert("B", replacement);  // keeps its place
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(t.get("B"), replacement);
  EXPECT_TRUE(t.erase("A"));
  EXPECT_FALSE(t.erase("A"));
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(t.get("A"), nullptr);
  // The two lookups differ on a missing key: get returns null, at throws.
  EXPECT_THROW(t.at("A"), std::out_of_range);
  EXPECT_EQ(t.at("C").contract().symbol, "C");
  t.insert("A", rec("A"));  // back at the end
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(StateTest, AddQuotesGivesOneEntryPerSymbolAndQualifiesInOneRequest) {
  auto got = add({"AAPL", "NOPE", "SPY240412C00500000", "not a symbol", "aapl"});
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->conId, 101);
  EXPECT_FALSE(got[1]);  // the broker knows no such contract
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(got[2]->conId, 501);
  EXPECT_FALSE(got[3]);  // not readable as a symbol
  ASSERT_TRUE(got[4]);   // the same contract again: still reported
  EXPECT_EQ(got[4]->conId, 101);

  // One qualification request for the batch (the repeated symbol is asked once more in it).
  ASSERT_EQ(broker.qualifyCalls.size(), 1u);
  // Five texts minus the unreadable one: AAPL, NOPE, the option and the second aapl make 4.
  EXPECT_EQ(broker.qualifyCalls[0].size(), 4u);
  // One subscription per contract.
  EXPECT_EQ(broker.mktDataRequests.size(), 2u);
  // NOPE leaves no entry, and "aapl" shares the key AAPL, so five inputs end as two quotes.
  EXPECT_EQ(keysOf(st().quoteState), (std::vector<std::string>{"AAPL", "SPY240412C00500000"}));
  EXPECT_TRUE(st().conIdMemo.contains(101));
  EXPECT_TRUE(st().conIdMemo.contains(501));

  // Adding again reuses the memo and the live record.
  auto again = add({"AAPL"});
  ASSERT_TRUE(again[0]);
  EXPECT_EQ(broker.qualifyCalls.size(), 1u);
  EXPECT_EQ(broker.mktDataRequests.size(), 2u);

  EXPECT_TRUE(add({}).empty());
}

TEST_F(StateTest, PositionalRowsStayPutUntilComplied) {
  add({"AAPL", "MSFT", "VIX"});
  auto& s = st();
  // Rows count from 0 in the order added: AAPL is :0, MSFT :1 and VIX :2.
  EXPECT_EQ(s.quoteResolve(":1").first, "MSFT");
  EXPECT_EQ(s.quoteResolve(":1").second->conId, 202);

  // A removal does not renumber the rows the user sees...
  s.quoteState.erase("AAPL");
  // Were rows counted from quoteState itself, :1 would now be VIX (301). Getting 202 shows that
  // the row list is kept apart from the table, and :0 still names the erased AAPL.
  EXPECT_EQ(s.quoteResolve(":1").second->conId, 202);
  EXPECT_EQ(s.quoteResolve(":0").second->conId, 101);
  // ...until the host brings the list in line.
  s.complyITickersSharedState();
  EXPECT_EQ(s.quoteResolve(":0").second->conId, 202);
  EXPECT_EQ(s.quoteResolve(":1").second->conId, 301);
  // New quotes are appended without moving the others.
  add({"SPY240412C00500000"});
  ASSERT_EQ(s.quotesPositional().size(), 3u);
  EXPECT_EQ(s.quoteResolve(":2").first, "SPY240412C00500000");

  // With three rows, :3 is one past the end. Text without a colon is no row reference, and
  // trailing characters spoil a number, so ":1x" is not read as row 1.
  for (const char* bad : {":3", ":", ":x", ":-1", "AAPL", "", ":1x"}) {
    SCOPED_TRACE(bad);
    auto r = s.quoteResolve(bad);
    EXPECT_FALSE(r.first);
    EXPECT_FALSE(r.second);
  }

  // A row reference is a symbol addQuotes understands.
  auto got = add({":0", ":9"});
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->conId, 202);
  EXPECT_FALSE(got[1]);

  // A row whose quote was removed (the list not yet in line) is quoted again when added.
  auto subscriptions = broker.mktDataRequests.size();
  s.quoteState.erase("MSFT");
  auto back = add({":0"});
  ASSERT_TRUE(back[0]);
  EXPECT_EQ(back[0]->conId, 202);
  EXPECT_TRUE(s.quoteState.contains("MSFT"));
  // Erasing the quote dropped its live record, so bringing it back costs one new subscription,
  // although the contract itself was already known.
  EXPECT_EQ(broker.mktDataRequests.size(), subscriptions + 1);
  ASSERT_EQ(s.quotesPositional().size(), 3u);  // in its old row, not a second one
  EXPECT_EQ(s.quoteResolve(":0").first, "MSFT");
}

TEST_F(StateTest, PositionalQuoteRepopulateResolvesAndMakesLive) {
  add({"AAPL"});
  auto& s = st();
  auto repop = [&](std::string text) { return runAwait(ioc, s.positionalQuoteRepopulate(std::move(text))); };

  // The key that comes back is the upper-case one under which the quote is stored, not the text as
  // typed.
  auto byKey = repop("aapl");
  EXPECT_EQ(byKey.first, "AAPL");
  EXPECT_EQ(byKey.second->conId, 101);

  auto byRow = repop(":0");
  EXPECT_EQ(byRow.second->conId, 101);

  // A contract id of a live quote answers without the broker.
  auto calls = broker.qualifyCalls.size();
  auto byId = repop("101");
  EXPECT_EQ(byId.first, "AAPL");
  EXPECT_EQ(byId.second->conId, 101);
  EXPECT_EQ(broker.qualifyCalls.size(), calls);

  // Anything else is qualified and becomes live.
  auto fresh = repop("msft");
  EXPECT_EQ(fresh.first, "MSFT");
  ASSERT_TRUE(fresh.second);
  EXPECT_TRUE(s.quoteState.contains("MSFT"));
  // Unlike 101 above, 301 is not a live quote yet. It is looked up and then stored under the
  // contract's own key, VIX, not under the number typed.
  auto freshId = repop("301");
  EXPECT_EQ(freshId.first, "VIX");
  EXPECT_TRUE(s.quoteState.contains("VIX"));

  // Nothing found: the text and no contract; nothing added.
  auto none = repop("nope");
  EXPECT_EQ(none.first, "NOPE");
  EXPECT_FALSE(none.second);
  auto unreadable = repop("a b");
  EXPECT_FALSE(unreadable.second);
  // AAPL, MSFT and VIX; the two failed lookups added nothing.
  EXPECT_EQ(s.quoteState.size(), 3u);
}

TEST_F(StateTest, QualifyRemembersAndCanAskAgain) {
  auto& s = st();
  auto q = [&](std::vector<ib::Contract> cs, bool overwrite = false) {
    return runAwait(ioc, s.qualify(std::move(cs), overwrite));
  };
  auto first = q({ib::Stock("AAPL"), ib::Stock("NOPE"), ib::Future("ES", "202506")});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->conId, 101);
  EXPECT_FALSE(first[1]);
  // The request gave no exchange and no local symbol; ESM5 comes from the catalogue entry, so the
  // result is the broker's contract and not the one passed in.
  EXPECT_EQ(first[2]->localSymbol, "ESM5");
  EXPECT_EQ(broker.qualifyCalls.size(), 1u);

  // Remembered: by description and by contract id.
  auto second = q({ib::Stock("AAPL"), ib::ContractById(401)});
  // 401 was never asked for by id. It is known because the first call qualified the ES future.
  EXPECT_EQ(second[0]->conId, 101);
  EXPECT_EQ(second[1]->symbol, "ES");
  EXPECT_EQ(broker.qualifyCalls.size(), 1u);

  // An already qualified contract is taken as it is.
  auto given = known(ib::Stock("ZZZ"), 999);
  // 999 is not in the catalogue, so a lookup could not have produced this contract. It comes back
  // equal and is remembered with no further broker call.
  EXPECT_EQ(q({given})[0], given);
  EXPECT_TRUE(s.conIdMemo.contains(999));
  EXPECT_EQ(broker.qualifyCalls.size(), 1u);

  // overwrite asks the broker again.
  q({ib::Stock("AAPL")}, true);
  // AAPL has been remembered since the first call, so only the overwrite flag accounts for the
  // second request.
  EXPECT_EQ(broker.qualifyCalls.size(), 2u);

  // The variadic form, as commands call it.
  auto v = runAwait(ioc, s.qualify(ib::ContractById(202), ib::Stock("MSFT")));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]->symbol, "MSFT");
  EXPECT_EQ(v[1]->conId, 202);

  // Broker errors reach the caller.
  broker.failQualify = true;
  // NEW has to be a contract not seen before, since a remembered one would be answered without the
  // broker. With failQualify still set, an empty list returns empty and does not throw.
  EXPECT_THROW(q({ib::Stock("NEW")}), ib::NotConnectedError);
  EXPECT_TRUE(q({}).empty());
}

TEST_F(StateTest, AddQuoteFromContractKeysByLookupKeyAndRefusesEmptyContracts) {
  auto& s = st();
  auto spy = known(ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY"), 501, "SPY   240412C00500000");
  auto rec = s.addQuoteFromContract(spy);
  EXPECT_EQ(rec->contract(), spy);
  // Compares shared pointers: the second call hands back the existing record, which keeps the
  // subscription count at 1.
  EXPECT_EQ(s.addQuoteFromContract(spy), rec);  // same record, no second subscription
  EXPECT_EQ(broker.mktDataRequests.size(), 1u);
  EXPECT_TRUE(s.quoteExists(spy));
  EXPECT_TRUE(s.conIdMemo.contains(501));
  EXPECT_THROW(s.addQuoteFromContract(ib::Contract{}), std::invalid_argument);

  auto bag = ib::Bag("SPY", {{501, 1, "BUY", "SMART"}, {502, 1, "SELL", "SMART"}});
  s.addQuoteFromContract(bag);
  // A spread's key is built from its legs: buying 1 of 501 gives "+1x501" and selling 1 of 502
  // gives "-1x502", joined to the symbol by colons.
  EXPECT_TRUE(s.quoteState.contains("SPY:+1x501:-1x502"));

  // Written straight into the ticker that the record shares, so currentQuote must read live
  // values. Only the bid is set, hence the NaN in the second half of the pair.
  rec->ticker->bid = 1.25;
  auto q = s.currentQuote("SPY240412C00500000");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->first, 1.25);
  EXPECT_TRUE(std::isnan(q->second));
  EXPECT_FALSE(s.currentQuote("NOPE"));
}

TEST_F(StateTest, ConsoleVariables) {
  auto& s = st();
  // The return value tells whether anything changed: setting width to 3 twice gives true, then
  // false. An empty string or null removes a variable, and removing one that is gone gives false.
  EXPECT_TRUE(s.updateGlobalStateVariable("sort", "desc"));
  EXPECT_TRUE(s.updateGlobalStateVariable("width", 3));
  EXPECT_FALSE(s.updateGlobalStateVariable("width", 3));
  EXPECT_EQ(s.globalVariables(), Value::parse(R"({"sort": "desc", "width": 3})"));
  EXPECT_TRUE(s.updateGlobalStateVariable("sort", ""));
  EXPECT_FALSE(s.updateGlobalStateVariable("sort", ""));
  EXPECT_TRUE(s.updateGlobalStateVariable("width", nullptr));
  EXPECT_TRUE(s.globalVariables().empty());

  hobkit::log::Capture cap;
  EXPECT_FALSE(s.updateGlobalStateVariable("", nullptr));
  EXPECT_TRUE(cap.contains("No variable name given"));
}

TEST_F(StateTest, ToolbarStyleComesBackFromTheCache) {
  // Both entries are stored before st() builds the state. Its client id of 7 selects the first;
  // the entry for client 8 must not leak in.
  cache->set({"colors", "client-7"}, Value::parse(R"({"colors": {"toolbar": "Solarized"}})"));
  cache->set({"colors", "client-8"}, Value::parse(R"({"colors": {"toolbar": "other"}})"));
  auto& s = st();
  EXPECT_EQ(s.toolbarStyle(), "Solarized");
  s.updateToolbarStyle("dark");
  EXPECT_EQ(s.toolbarStyle(), "dark");

  // A malformed entry is ignored.
  cache->set({"colors", "client-9"}, Value::parse(R"({"colors": "x"})"));
  // A second state on the same cache, with id 9, whose "colors" value is a string where an object
  // is expected. It is still constructed, and its style is empty.
  host::State other(ioc.get_executor(), broker, *cache, 9, clock.clock());
  EXPECT_EQ(other.toolbarStyle(), "");
}

TEST_F(StateTest, DecimalsAndMultipliers) {
  auto& s = st();
  struct Case {
    std::string what;
    ib::Contract c;
    double multiplier;
  };
  auto withMult = [](ib::Contract c, std::string m) {
    c.multiplier = std::move(m);
    return c;
  };
  // The spread case below names its leg only by id 501. Adding the option first makes that id
  // known, so the spread can take the option's 100.
  s.addQuoteFromContract(known(ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY"), 501));
  // A readable multiplier on the contract comes first, then the one known for its type or root (ES
  // 50, MES 5). Where neither gives an answer, as for "x" on a stock or the root QQ, the result is
  // 1.
  const Case cases[] = {
      {"stock", ib::Stock("AAPL"), 1},
      {"option", ib::Option("SPY", "20240412", 500, "C"), 100},
      {"own multiplier wins", withMult(ib::Option("SPY", "20240412", 500, "C"), "10"), 10},
      {"unreadable multiplier", withMult(ib::Stock("AAPL"), "x"), 1},
      {"future", ib::Future("ES", "202506"), 50},
      {"micro future option", ib::FuturesOption("MES", "20250620", 6000, "C"), 5},
      {"unknown future", ib::Future("QQ", "202506"), 1},
      {"spread of known options", ib::Bag("SPY", {{501, 1, "BUY", "SMART"}}), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.multiplier(c.c), c.multiplier);
  }
  EXPECT_EQ(s.decimals(ib::Stock("AAPL")), 2);
  ib::Contract fx;
  fx.secType = "CASH";
  EXPECT_EQ(s.decimals(fx), 5);
  EXPECT_EQ(s.nameForContract(ib::Stock("AAPL")), "AAPL");
  EXPECT_EQ(s.clientId, 7);
  EXPECT_EQ(s.clock.todayText(), "20240412");
}
