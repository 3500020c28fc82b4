// scale on a test host: what reaches the host's scale-in routine (through a command that
// records its start instead of starting it), the refusals, and one run of the real routine.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/orders/scale.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

struct Start {
  std::string taskName;
  std::string quoteKey;
  double qty = 0;
  double tickLow = 0;
  double tickHigh = 0;
  bool operator==(const Start&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Start& s) {
  return os << fmt::format("{{{}, {}, {}, {}, {}}}", s.taskName, s.quoteKey, s.qty, s.tickLow, s.tickHigh);
}

std::vector<Start> g_started;

struct IOpScaleRecorder : cmds::orders::IOpScaleOrder {
  std::int64_t startScaleIn(std::string taskName, ib::Contract contract, host::OrderRequest request, double tickLow,
                            double tickHigh, std::shared_ptr<host::ScaleInStart> start) override {
    g_started.push_back({taskName, host::lookupKey(contract), request.qty, tickLow, tickHigh});
    // As if the first order works.
    start->orderId = 1;
    start->decided = true;
    return 0;
  }
};

class ScaleTest : public QuotesTest {
 protected:
  ScaleTest() {
    g_started.clear();
    recorder_ = cmds::makeOpClass<IOpScaleRecorder>({"scale"}, "");
    hobkit::dispatch::CmdTable table = cmds::CMD_TABLE();
    table["orders"]["scale"] = recorder_.get();
    d_ = th.dispatcherOver(std::move(table));
  }
  Value scale(const std::string& text) { return th->wait(d_->runop("scale " + text)); }
  std::string requesting(const std::string& text) {
    return fmt::format("[{}] Requesting: {}", text, host::describe(state().requestlang.parse(text)));
  }

  std::shared_ptr<const hobkit::dispatch::OpClass> recorder_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

using Lines = std::vector<std::string>;

TEST_F(ScaleTest, TheRoutineGetsTheContractTaskNameAndTickSteps) {
  run("add MSFT");  // row :0
  struct Case {
    const char* words;
    Start start;
  };
  const Case cases[] = {
      {"AAPL 100 MKT", {"[AAPL] Scale-In Automation", "AAPL", 100, 0.25, 0.25}},
      {"aapl -5 LMT @ 180", {"[AAPL] Scale-In Automation", "AAPL", -5, 0.25, 0.25}},
      {"AAPL 100 LMT @ 180 ticklow=0.05", {"[AAPL] Scale-In Automation", "AAPL", 100, 0.05, 0.25}},
      {"AAPL 100 LMT @ 180 tickhigh=0.1", {"[AAPL] Scale-In Automation", "AAPL", 100, 0.25, 0.1}},
      {"AAPL 100 LMT @ 180 tickhigh=0.5 ticklow=0.01", {"[AAPL] Scale-In Automation", "AAPL", 100, 0.01, 0.5}},
      {":0 7 MKT", {"[MSFT] Scale-In Automation", "MSFT", 7, 0.25, 0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    g_started.clear();
    log.clear();
    EXPECT_TRUE(scale(c.words).is_null());
    EXPECT_EQ(g_started, std::vector<Start>{c.start});
    EXPECT_EQ(messages(Level::info), Lines{requesting(c.words)});
    EXPECT_TRUE(messages(Level::error).empty());
  }
  // The resolution made the quote live.
  EXPECT_TRUE(state().quoteState.contains("AAPL"));
}

TEST_F(ScaleTest, AWordHoldingABlankReachesTheParserInSingleQuotes) {
  scale("\"BRK B\" 10 MKT");
  const auto info = messages(Level::info);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), requesting("'BRK B' 10 MKT"));
}

// Bad input: one error line at the dispatcher (or the not-found line), no routine started.
TEST_F(ScaleTest, RefusalsStartNothing) {
  struct Case {
    const char* words;
    bool requested;      // the "Requesting" line comes before the refusal (the words are checked before it)
    const char* error;   // a part of the error text
    bool failed;         // an exception that reaches the dispatcher (else a logged line); both fail the line
  };
  const Case cases[] = {
      {"", false, "empty order text", true},
      {"AAPL", false, "missing quantity", true},
      {"AAPL ten MKT", false, "quantity is not a number", true},
      {"AAPL 10 FAST", false, "unknown algorithm", true},
      {"AAPL -50 LMT @ 1e308", false, "limit price must be below 1,000,000,000: '1e308'", true},
      {"AAPL 0 MKT", false, "The order needs a quantity other than 0", true},
      {"AAPL -0 LMT @ 180", false, "The order needs a quantity other than 0", true},
      {"ZZZQX 10 MKT", true, "Contract not found for: ZZZQX", false},
      {":9 10 MKT", true, "Contract not found for: :9", false},
      {"AAPL 10 LMT @ 180 ticklow=abc", false, "ticklow must be a decimal number, not abc", true},
      {"AAPL 10 LMT @ 180 tickhigh=-0.5", false, "tickhigh must be a finite number above 0: '-0.5'", true},
      // The order commands' bounds: whole quantities of a sane size, tick steps as prices.
      {"AAPL 1e308 LMT @ 180", false,
       "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e308'", true},
      {"AAPL -0.5 LMT @ 180", false,
       "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '-0.5'", true},
      {"AAPL 10 LMT @ 180 ticklow=1e308", false, "ticklow must be below 1,000,000,000: '1e308'", true},
      {"AAPL 10 LMT @ 180 tickhigh=1e9", false, "tickhigh must be below 1,000,000,000: '1e9'", true},
      // A limit or a step finer than the contract's price step would go out as 0, or never move.
      {"AAPL 5 LMT @ 0.001", true, "limit price '0.001' is less than one price step of the contract (0.01)", true},
      {"AAPL 5 LMT @ 1e-300", true, "limit price '1E-300' is less than one price step of the contract (0.01)",
       true},
      {"AAPL 5 LMT @ 187 ticklow=0.001 tickhigh=0.001", true,
       "ticklow '0.001' is less than one price step of the contract (0.01)", true},
      {"AAPL 5 LMT @ 187 tickhigh=0.004", true, "tickhigh '0.004' is less than one price step of the contract (0.01)",
       true},
      // Less than one step, though it would round to one; quoted as typed.
      {"AAPL 5 LMT @ 0.006", true, "limit price '0.006' is less than one price step of the contract (0.01)", true},
      {"AAPL 5 LMT @ 187 ticklow=0.0049999", true,
       "ticklow '0.0049999' is less than one price step of the contract (0.01)", true},
      {"AAPL 5 LMT @ 187 tickhigh=5e-3", true, "tickhigh '5e-3' is less than one price step of the contract (0.01)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    const std::size_t failuresBefore = d_->failures();
    EXPECT_TRUE(scale(c.words).is_null());
    EXPECT_TRUE(log.contains(c.error));
    EXPECT_EQ(!messages(Level::info).empty(), c.requested);
    EXPECT_EQ(d_->failures() - failuresBefore, 1u);
    if (!c.failed) {
      EXPECT_EQ(messages(Level::error), Lines{c.error});
    }
  }
  EXPECT_TRUE(g_started.empty());
}

TEST_F(ScaleTest, TickStepsAreRealsOrExactDecimalTexts) {
  struct Case {
    const char* config;
    std::optional<double> step;  // absent: refused
  };
  const Case cases[] = {
      {R"({})", 0.25},
      {R"({"tickhigh": 0.5})", 0.25},
      {R"({"ticklow": 0.05})", 0.05},
      {R"({"ticklow": "0.10"})", 0.1},
      {R"({"ticklow": " 1e-2 "})", 0.01},
      {R"({"ticklow": 1})", std::nullopt},
      {R"({"ticklow": "abc"})", std::nullopt},
      {R"({"ticklow": "nan"})", std::nullopt},
      {R"({"ticklow": null})", std::nullopt},
      {R"({"ticklow": true})", std::nullopt},
      {R"({"ticklow": [0.1]})", std::nullopt},
      {R"({"ticklow": 0.0})", std::nullopt},
      {R"({"ticklow": "-0.05"})", std::nullopt},
      {R"({"ticklow": 999999999.5})", 999999999.5},
      {R"({"ticklow": 1e9})", std::nullopt},
      {R"({"ticklow": "1e308"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const Value config = Value::parse(c.config);
    if (c.step)
      EXPECT_EQ(cmds::orders::tickStep(config, "ticklow"), *c.step);
    else
      EXPECT_THROW(cmds::orders::tickStep(config, "ticklow"), std::invalid_argument);
  }
  Value nan = Value::object();
  nan["ticklow"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(cmds::orders::tickStep(nan, "ticklow"), std::invalid_argument);
}

// Through the console's own dispatcher and the real command: a quantity or a tick step beyond the
// order bounds fails the line with one line naming the word, and no routine starts.
TEST_F(ScaleTest, TheRealCommandRefusesNumbersBeyondTheBounds) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"scale AAPL 1e308 LMT @ 180",
       "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e308'"},
      {"scale AAPL 1e-9 LMT @ 180",
       "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e-9'"},
      {"scale AAPL 100 LMT @ 180 ticklow=1e308", "ticklow must be below 1,000,000,000: '1e308'"},
  };
  const std::size_t ordersBefore = th->broker().trades().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const std::size_t failuresBefore = th->dispatch().d.failures();
    EXPECT_TRUE(run(c.line).is_null());
    const auto failed = messages(Level::exception);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], std::string("[scale] Command failed\n") + c.error);
    EXPECT_EQ(th->dispatch().d.failures() - failuresBefore, 1u);
    EXPECT_TRUE(state().tasks().empty());
  }
  EXPECT_EQ(th->broker().trades().size(), ordersBefore);
}

// The real command starts the host's routine as a named task and returns at once.
TEST_F(ScaleTest, TheRealCommandStartsANamedHostTask) {
  EXPECT_TRUE(run("scale AAPL 100 LMT @ 180").is_null());
  const auto tasks = state().tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "[AAPL] Scale-In Automation");
  EXPECT_TRUE(state().task_stop_id(tasks[0].id));
}

// The line waits for the routine's first order: one the broker refuses at once fails the line
// with the broker's reason, and the routine ends without stepping it.
TEST_F(ScaleTest, AFirstOrderTheBrokerRefusesFailsTheLine) {
  const std::size_t failuresBefore = th->dispatch().d.failures();
  EXPECT_TRUE(run("scale AAPL 1000000 LMT @ 180").is_null());
  EXPECT_EQ(th->dispatch().d.failures() - failuresBefore, 1u);
  const auto trades = th->broker().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]->orderStatus.status, ib::status::Inactive);
  // The broker's own error line, then the line's failure.
  const auto errors = messages(Level::error);
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(errors[0].starts_with("Error 201")) << errors[0];
  EXPECT_EQ(errors[1], fmt::format("[AAPL] order {} refused: Insufficient buying power", trades[0]->order.orderId));
  for (const auto& line : messages(Level::info)) EXPECT_FALSE(line.starts_with("[AAPL] Scale-in: ")) << line;
  th->poll();
  EXPECT_TRUE(state().tasks().empty());
}

// A preview places nothing and starts no task, through the real command: it logs the first order
// the routine would place (at the limit on the contract's own step, or at the near side of the
// market) and its steps, and answers them; the line is done. AAPL quotes 188.06 x 188.09.
TEST_F(ScaleTest, APreviewPlacesNothingAndStartsNoTask) {
  const std::string es = host::lookupKey(th.sim().market().listedFutures("ES").front());
  struct Case {
    std::string words;
    const char* name;
    const char* action;
    double quantity;
    double lmtPrice;
    double tickLow, tickHigh;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"AAPL 100 LMT @ 187 preview", "AAPL", "BUY", 100, 187, 0.25, 0.25,
       "[AAPL] Preview: scale-in BUY 100 LMT @ 187.00, stepping 0.25 toward the ask (0.25 past the midpoint)"},
      {"AAPL -40 MKT ticklow=0.05 p", "AAPL", "SELL", 40, 188.09, 0.05, 0.25,
       "[AAPL] Preview: scale-in SELL 40 LMT @ 188.09, stepping 0.05 toward the bid (0.25 past the midpoint)"},
      {"aapl 3 LMT preview tickhigh=0.1", "AAPL", "BUY", 3, 188.06, 0.25, 0.1,
       "[AAPL] Preview: scale-in BUY 3 LMT @ 188.06, stepping 0.25 toward the ask (0.10 past the midpoint)"},
      // On the future's own grid, a buy's limit at or below the price typed: 5000.13 goes out as
      // 5000.00 (the line that says so is the routine's; a preview says it itself).
      {es + " 2 LMT @ 5000.13 tickhigh=0.5 preview", "/ESM4", "BUY", 2, 5000.0, 0.25, 0.5,
       "[/ESM4] Preview: scale-in BUY 2 LMT @ 5,000.00, stepping 0.25 toward the ask (0.50 past the midpoint)"},
  };
  const std::size_t ordersBefore = th->broker().trades().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    const std::size_t failuresBefore = th->dispatch().d.failures();
    const Value r = run("scale " + c.words);
    Value want = Value::object();
    want["symbol"] = c.name;
    want["action"] = c.action;
    want["quantity"] = c.quantity;
    want["orderType"] = "LMT";
    want["lmtPrice"] = c.lmtPrice;
    want["ticklow"] = c.tickLow;
    want["tickhigh"] = c.tickHigh;
    want["preview"] = true;
    EXPECT_EQ(r, want);
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(th->dispatch().d.failures(), failuresBefore);
    EXPECT_TRUE(state().tasks().empty());
    for (const auto& line : messages(Level::info)) EXPECT_FALSE(line.find("Scale-in:") != std::string::npos) << line;
  }
  th->poll();
  EXPECT_EQ(th->broker().trades().size(), ordersBefore);
  EXPECT_TRUE(state().tasks().empty());
}

// A preview is refused as the order would be: a limit less than one price step of the contract
// fails the line, and nothing is placed.
TEST_F(ScaleTest, APreviewOfABadOrderFails) {
  const std::string es = host::lookupKey(th.sim().market().listedFutures("ES").front());
  const std::size_t failuresBefore = th->dispatch().d.failures();
  EXPECT_TRUE(run("scale " + es + " 1 LMT @ 0.1 preview").is_null());
  EXPECT_TRUE(log.contains("limit price '0.1' is less than one price step of the contract (0.25)"));
  EXPECT_EQ(th->dispatch().d.failures(), failuresBefore + 1);
  EXPECT_TRUE(th->broker().trades().empty());
  EXPECT_TRUE(state().tasks().empty());
}

}  // namespace
}  // namespace quorvex::test
