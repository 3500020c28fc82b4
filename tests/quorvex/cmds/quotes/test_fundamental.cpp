// fundamental / fund: the module loaded by name, the six reports of the simulated broker, and
// every refusal, on a scripted broker that counts what it was asked.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <pugixml.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/state.hpp"
#include "support/await.hpp"
#include "support/host_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/common.hpp"

namespace {

using hobkit::Value;
using hobkit::log::Level;
using quorvex::test::TestHost;
using quorvex::test::TestHostOptions;
namespace cmds = quorvex::cmds;
namespace host = quorvex::host;

// Both ways of loading the module take this name: the host options through withFundamental and the
// fixture's own dispatcher through cmdTableWith, so every test here runs the same command.
constexpr const char* kModule = "quorvex.cmds.quotes.fundamental";

// The order is part of the expectation. A refusal returns this array under valid_types, and JSON
// arrays compare position by position.
const Value kValidTypes = Value::parse(
    R"(["ReportsFinSummary", "ReportsOwnership", "ReportSnapshot", "ReportsFinStatements", "RESC", "CalendarReport"])");

TestHostOptions withFundamental() {
  TestHostOptions o;
  o.modules = {kModule};
  return o;
}

using testsupport::keysOf;

// The command table does not hold the words; a host that loads the module by name answers both.
TEST(FundamentalModule, RegistersOnlyWhenTheHostLoadsItByName) {
  // The capture opens before the host is built, so the exact comparison of error messages also
  // covers whatever the host logs while starting.
  hobkit::log::Capture log;
  {
    TestHost plain;
    EXPECT_TRUE(plain.run("fund AAPL").is_null());
    EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Unknown command: fund"});
  }
  for (const auto& category : cmds::CMD_TABLE().keys())
    for (const char* word : {"fundamental", "fund"}) EXPECT_FALSE(cmds::CMD_TABLE().at(category).contains(word));

  TestHost loaded(withFundamental());
  const auto& quotes = loaded->dispatch().d.table().at("quotes");
  ASSERT_TRUE(quotes.contains("fundamental") && quotes.contains("fund"));
  // Both words must hold equal entries, and that entry lists both names with the full word first.
  EXPECT_EQ(quotes.at("fund"), quotes.at("fundamental"));
  EXPECT_EQ(quotes.at("fundamental")->names, (std::vector<std::string>{"fundamental", "fund"}));
  EXPECT_TRUE(quotes.contains("add"));  // the table's own words stay
  Value r = loaded.run("fund AAPL ReportSnapshot");
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"symbol", "report_type", "data", "count"}));
  EXPECT_EQ(r["count"], 1);

  // A module the index does not know stops the host from starting.
  TestHostOptions bad;
  bad.modules = {"quorvex.cmds.quotes.nosuch"};
  // The braces matter: as a statement, TestHost(bad) would declare a new default-built host named
  // bad, and nothing would throw.
  EXPECT_THROW(TestHost{bad}, cmds::ModuleLoadError);
}

// The console loads the module at start; --skip-module leaves it out.
TEST(FundamentalModule, TheConsoleLoadsItUnlessToldOtherwise) {
  testsupport::ScratchDir dir;
  // Runs the real binary through the shell and returns everything it printed. Stderr is merged
  // into the output so that log lines can be searched as well, and the single quotes keep the path
  // and the two-word command whole.
  auto console = [&](const std::string& options) {
    const std::string cmd = std::string(QUORVEX_BIN_DIR) + "/quorvex --data-dir '" + (dir / "data").string() +
                            "' --empty-account " + options + " -c 'fund AAPL' 2>&1";
    std::string out;
    // If the pipe cannot be opened the text stays empty, so the searches below fail instead of
    // passing unnoticed. The exit status is not looked at.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  const std::string loaded = console("");
  EXPECT_NE(loaded.find("Received"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("ReportSnapshot"), std::string::npos) << loaded;
  const std::string skipped = console("--skip-module quorvex.cmds.quotes.fundamental");
  EXPECT_NE(skipped.find("Unknown command: fund"), std::string::npos) << skipped;
}

// The simulated broker's six reports: well-formed XML whose root is the report's name, passed
// through as the broker gave them.
TEST(FundamentalOnTheSimulatedBroker, EveryReportIsWellFormedXml) {
  hobkit::log::Capture log;
  TestHost th(withFundamental());
  for (const auto& type : kValidTypes) {
    const std::string name = type.get<std::string>();
    SCOPED_TRACE(name);
    // Without this the exact comparison of info messages at the end of the loop body would also
    // see the lines of the earlier reports.
    log.clear();
    Value r = th.run("fundamental AAPL " + name);
    // This is an ASSERT because a refusal carries no data key to read below; the dump then shows
    // the refusal itself.
    ASSERT_EQ(r["count"], 1) << r.dump();
    EXPECT_EQ(r["symbol"], "AAPL");
    EXPECT_EQ(r["report_type"], name);
    const std::string data = r["data"].get<std::string>();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(data.c_str())) << data;
    EXPECT_EQ(std::string(doc.document_element().name()), name);
    // The whole list is compared, so a run may log these two info lines and no others. The size is
    // counted in bytes of the returned text.
    EXPECT_EQ(log.messages(Level::info),
              (std::vector<std::string>{"[AAPL] Requesting fundamental data: " + name,
                                        "[AAPL] Received " + std::to_string(data.size()) + " bytes of fundamental data"}));
  }
  // The default report, through the alias.
  EXPECT_EQ(th.run("fund MSFT")["report_type"], "ReportSnapshot");
}

TEST(FundamentalOnTheSimulatedBroker, RefusalsOfTheBrokerAndOfQualification) {
  hobkit::log::Capture log;
  TestHost th(withFundamental());
  // A future has no fundamentals: the broker's refusal comes back as the error, with the request.
  Value r = th.run("fund /ES");
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"error", "symbol", "report_type", "count"}));
  EXPECT_NE(r["error"].get<std::string>().find("not available"), std::string::npos) << r.dump();
  EXPECT_EQ(r["symbol"], "/ES");
  EXPECT_EQ(r["count"], 0);
  ASSERT_EQ(log.messages(Level::error).size(), 1u);
  EXPECT_EQ(log.messages(Level::error)[0], "Error fetching fundamental data: " + r["error"].get<std::string>());

  log.clear();
  // A symbol that does not qualify gives a shorter mapping than a refusal by the broker: no symbol
  // and no report_type, because no report was requested.
  EXPECT_EQ(th.run("fund NOSUCHXYZ"),
            Value::parse(R"({"error": "Could not qualify contract for NOSUCHXYZ", "count": 0})"));
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Could not qualify contract for symbol: NOSUCHXYZ"});
}

// A broker that qualifies from a catalogue (a spread without an id for "SPRD") and answers
// reports from a script, counting every call.
class ReportBroker : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  // May be left unset, in which case the same small snapshot document answers whatever type is
  // asked. A script that throws plays a failing broker.
  std::function<std::string(const ib::Contract&, const std::string&)> answer;
  std::vector<std::pair<ib::Contract, std::string>> requests;

  // The SPRD branch has to record its call itself, since it returns without reaching the base
  // class; otherwise brokerCalls would miss it. It applies only when SPRD is the single contract
  // asked for.
  boost::asio::awaitable<std::vector<ib::Contract>> qualifyContractsAsync(std::vector<ib::Contract> contracts) override {
    if (contracts.size() == 1 && contracts[0].symbol == "SPRD") {
      qualifyCalls.push_back(contracts);
      co_return std::vector<ib::Contract>{
          ib::Bag("SPRD", {ib::ComboLegEntry{101, 1, "BUY", "SMART"}, ib::ComboLegEntry{202, 1, "SELL", "SMART"}})};
    }
    co_return co_await FakeBroker::qualifyContractsAsync(std::move(contracts));
  }
  // The request is recorded before the script runs, so one that ends in an exception is counted
  // too.
  boost::asio::awaitable<std::string> reqFundamentalDataAsync(ib::Contract c, std::string type) override {
    requests.emplace_back(c, type);
    co_return answer ? answer(c, type) : std::string("<ReportSnapshot/>");
  }
};

// Borrows the loop, cache and clock of a TestHost but sends its command lines through a dispatcher
// of its own, whose operations are pointed at the scripted broker instead of the simulated one.
class FundamentalTest : public ::testing::Test {
 protected:
  FundamentalTest() : th(withFundamental()), broker(th->io()) {
    // AAPL and MSFT are the known symbols, with ids 101 and 202. Any other, apart from SPRD, fails
    // to qualify.
    broker.catalogue = {hosttest::known(ib::Stock("AAPL"), 101), hosttest::known(ib::Stock("MSFT"), 202)};
    state = std::make_unique<host::State>(th->io().get_executor(), broker, th->cache(), 7, th.clock().clock());
    dispatch = std::make_unique<hobkit::dispatch::Dispatch>(
        cmds::cmdTableWith({kModule}), [this](hobkit::dispatch::Op& op) {
          // The cast is to a reference, so an operation of another kind throws std::bad_cast here
          // rather than running without a state or broker. The pointers set below are not owning;
          // the fixture's members must outlive the operation.
          auto& iop = dynamic_cast<cmds::IOp&>(op);
          iop.state = state.get();
          iop.ib = &broker;
          iop.cache = &th->cache();
        });
  }
  // Drops the state while the dispatcher, broker and host still exist. Plain member destruction
  // runs in reverse order of declaration and would take the dispatcher first.
  ~FundamentalTest() override { state.reset(); }

  // Drives the loop until the command has finished. An exception from the command comes out of
  // this call, which the cancellation test relies on.
  Value run(const std::string& line) { return th->wait(dispatch->runop(line)); }
  std::size_t brokerCalls() const { return broker.qualifyCalls.size() + broker.requests.size(); }

  // The order of these members is their order of construction: the log is open before the host
  // starts, the broker needs the host's loop, and the state needs the broker.
  hobkit::log::Capture log;
  TestHost th;
  ReportBroker broker;
  std::unique_ptr<host::State> state;
  std::unique_ptr<hobkit::dispatch::Dispatch> dispatch;
};

// Refused before anything is built or asked.
TEST_F(FundamentalTest, BadSymbolOrReportNameAsksNothing) {
  struct Case {
    const char* line;
    Value result;
    const char* logged;
  };
  // The log writes the names as a single-quoted list, unlike the JSON array in the result, but in
  // the same order.
  const std::string valid = R"(['ReportsFinSummary', 'ReportsOwnership', 'ReportSnapshot', 'ReportsFinStatements', 'RESC', 'CalendarReport'])";
  // The quoted empty word is an argument that is present but empty. The lower-case reportsnapshot
  // shows that report names are matched by exact case, although symbols are not.
  const std::vector<Case> cases = {
      {R"(fundamental "")", Value::parse(R"({"error": "No symbol provided", "count": 0})"), "No symbol provided"},
      {"fundamental AAPL reportsnapshot",
       Value{{"error", "Invalid report type: reportsnapshot"}, {"valid_types", kValidTypes}, {"count", 0}},
       "Invalid report type: reportsnapshot. Valid types: "},
      {"fund AAPL ReportRatios",
       Value{{"error", "Invalid report type: ReportRatios"}, {"valid_types", kValidTypes}, {"count", 0}},
       "Invalid report type: ReportRatios. Valid types: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    Value r = run(c.line);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(keysOf(r), keysOf(c.result));
    ASSERT_EQ(log.messages(Level::error).size(), 1u);
    const std::string line = log.messages(Level::error)[0];
    // The table gives only the start of the line for a bad report name; the full line, with the
    // list of names added, is compared just below.
    EXPECT_EQ(line.substr(0, std::string(c.logged).size()), c.logged);
    if (line.find("Valid types") != std::string::npos) {
      EXPECT_EQ(line, c.logged + valid);
    }
  }
  // The counters are never reset in the loop, so one check at the end covers all the cases.
  EXPECT_EQ(brokerCalls(), 0u);
}

TEST_F(FundamentalTest, AsksTheBrokerForTheQualifiedContractAndPassesTheReportThrough) {
  // The escaped ampersand would come back as a bare one if the command parsed or decoded the
  // report on its way through.
  broker.answer = [](const ib::Contract&, const std::string& type) { return "<" + type + "><x>&amp;</x></" + type + ">"; };
  Value r = run("fundamental aapl RESC");
  // The symbol goes on as typed; the report comes back as the broker gave it.
  EXPECT_EQ(r, Value::parse(R"({"symbol": "aapl", "report_type": "RESC", "data": "<RESC><x>&amp;</x></RESC>", "count": 1})"));
  ASSERT_EQ(broker.qualifyCalls.size(), 1u);
  ASSERT_EQ(broker.requests.size(), 1u);
  // The typed word has no id, so 101 proves that the request carried the contract from
  // qualification. The 25 bytes logged are 6 for the opening root tag, 12 for the x element with
  // its entity and 7 for the closing tag.
  EXPECT_EQ(broker.requests[0].first.conId, 101);
  EXPECT_EQ(broker.requests[0].second, "RESC");
  EXPECT_EQ(log.messages(Level::info), (std::vector<std::string>{"[aapl] Requesting fundamental data: RESC",
                                                                 "[aapl] Received 25 bytes of fundamental data"}));

  // An empty report is 0 bytes, and still a report.
  broker.answer = [](const ib::Contract&, const std::string&) { return std::string(); };
  log.clear();
  EXPECT_EQ(run("fund MSFT"), Value::parse(R"({"symbol": "MSFT", "report_type": "ReportSnapshot", "data": "", "count": 1})"));
  EXPECT_EQ(log.messages(Level::info).back(), "[MSFT] Received 0 bytes of fundamental data");
}

TEST_F(FundamentalTest, ContractsThatCannotBeAskedFor) {
  // Not qualified.
  EXPECT_EQ(run("fund ZZZZ"), Value::parse(R"({"error": "Could not qualify contract for ZZZZ", "count": 0})"));
  // A spread carries no contract id of its own.
  log.clear();
  // SPRD passes qualification, so this is a second, later refusal, with its own message in place
  // of the one for an unknown symbol.
  EXPECT_EQ(run("fund SPRD"), Value::parse(R"({"error": "Contract has no conId", "count": 0})"));
  ASSERT_EQ(log.messages(Level::error).size(), 1u);
  EXPECT_EQ(log.messages(Level::error)[0].rfind("Contract has no conId: BAG", 0), 0u) << log.messages(Level::error)[0];
  // Covers both runs above: neither got as far as asking for a report.
  EXPECT_TRUE(broker.requests.empty());
}

TEST_F(FundamentalTest, AFailedRequestIsAnErrorMappingAndACancellationPassesOn) {
  // Only the message text of the broker's error reaches the result and the log; its code, 430,
  // appears in neither.
  broker.answer = [](const ib::Contract&, const std::string&) -> std::string {
    throw ib::BrokerError("No data for this report", 430);
  };
  EXPECT_EQ(run("fund AAPL CalendarReport"),
            Value::parse(R"({"error": "No data for this report", "symbol": "AAPL", "report_type": "CalendarReport", "count": 0})"));
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Error fetching fundamental data: No data for this report"});

  broker.answer = [](const ib::Contract&, const std::string&) -> std::string {
    // This is the error with which Asio reports a cancelled operation. Turned into an error
    // mapping, it would let a cancelled command look as if it had finished, so it must leave the
    // command as an exception, with no error logged.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  };
  log.clear();
  EXPECT_THROW(run("fund AAPL"), boost::system::system_error);
  EXPECT_TRUE(log.messages(Level::error).empty());
}

}  // namespace
