// The client snapshot restored as the console starts comes from the cache file, which anyone may
// have written: each stored contract is checked as `add` checks a typed symbol. One that is not of
// a contract's form (a control sequence in its symbol or local symbol, a character that reorders
// text, a control in another of its texts) is named in a warning, its controls written out, and
// left out; the others are restored and drawn in the quote list. Written into the real cache file
// and read by the real console, with -c lines and at a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hobkit/value.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "support/common.hpp"
#include "support/console_pty.hpp"
#include "support/program_run.hpp"

namespace fs = std::filesystem;

namespace {

using hobkit::Value;
using testsupport::occurrences;

// A call of SPY that the console's broker lists on the day the tests run (its expirations follow
// the calendar): of an expiration a few out, well clear of today's, the middle strike. Asked of
// the program once, with `chain SPY`.
const std::string& listedOption(const fs::path& program, const fs::path& scratch) {
  static const std::string option = [&] {
    testsupport::ProgramRun chain = testsupport::runProgram(
        program, {"--data-dir", (scratch / "data").string(), "-c", "chain SPY"}, scratch / "chain");
    if (chain.status != 0) return std::string();
    std::replace(chain.out.begin(), chain.out.end(), '\'', '"');
    const Value expirations = Value::parse(chain.out).at("SPY");
    std::vector<std::string> dates;
    for (const auto& item : expirations.items()) dates.push_back(item.key());
    std::sort(dates.begin(), dates.end());
    if (dates.size() < 3) return std::string();
    const Value& strikes = expirations.at(dates[2]);
    if (strikes.empty()) return std::string();
    return quorvex::host::compactOptionSymbol("SPY", dates[2], "C", strikes[strikes.size() / 2].get<double>());
  }();
  return option;
}

class SnapshotRestore : public testsupport::ConsoleTerminal {
 protected:
  // A data directory whose snapshot holds the contracts of AAPL, MSFT, SPY and an SPY option, as
  // the console stored them, with MSFT's symbol, SPY's local symbol and two added copies of AAPL
  // made into what is not a contract's form.
  void SetUp() override {
    ConsoleTerminal::SetUp();
    if (IsSkipped()) return;
    option_ = listedOption(program_, dir_.path() / "listed");
    ASSERT_FALSE(option_.empty()) << "`chain SPY` listed no option";
    const testsupport::ProgramRun made = testsupport::runProgram(
        program_, {"--data-dir", data().string(), "-c", "add AAPL MSFT SPY " + option_}, dir_.path() / "made");
    ASSERT_EQ(made.status, 0) << made.err;
    quorvex::host::Cache cache(data() / "cache.sqlite");
    Value snapshot = cache.get({"quotes", "client-0"});
    ASSERT_TRUE(snapshot.contains("contracts")) << snapshot.dump();
    Value& contracts = snapshot["contracts"];
    ASSERT_EQ(contracts.size(), 4u) << snapshot.dump();
    Value aapl;
    for (Value& entry : contracts) {
      Value& c = entry["$contract"];
      const std::string symbol = c["symbol"].get<std::string>();
      const std::string secType = c["secType"].get<std::string>();
      if (symbol == "AAPL") aapl = entry;
      if (symbol == "MSFT") c["symbol"] = "MSFT\x1b]2;PWNED\x07";
      if (symbol == "SPY" && secType == "STK") c["localSymbol"] = "SPY\xc2\x9b" "2J";
    }
    ASSERT_FALSE(aapl.is_null());
    Value reversed = aapl;
    reversed["$contract"]["symbol"] = "AAPL\u202e";
    reversed["$contract"]["conId"] = 991;
    contracts.push_back(reversed);
    Value rung = aapl;
    rung["$contract"]["exchange"] = "SMART\x07";
    rung["$contract"]["conId"] = 992;
    contracts.push_back(rung);
    cache.set({"quotes", "client-0"}, snapshot);
  }

  fs::path data() const { return dir_.path() / "data"; }

  std::string option_;  // the option restored with AAPL
};

// The four left out, each named once with its controls written out; the two others restored.
void expectLeftOut(const std::string& said) {
  EXPECT_EQ(occurrences(said, "[client-0] Left out of the snapshot's quotes: "), 4u) << said;
  EXPECT_NE(said.find("cannot make a contract of 'MSFT\\x1b]2;PWNED\\x07'"), std::string::npos) << said;
  EXPECT_NE(said.find("the local symbol of SPY is 'SPY\\u009b2J'"), std::string::npos) << said;
  // U+202E, which reorders what follows it, as the log writes it.
  EXPECT_NE(said.find("cannot make a contract of 'AAPL"), std::string::npos) << said;
  EXPECT_NE(said.find("the exchange of AAPL is 'SMART\\x07'"), std::string::npos) << said;
  EXPECT_NE(said.find("Restored 2 quotes from snapshot"), std::string::npos) << said;
}

TEST_F(SnapshotRestore, WithLinesEachContractNotOfAContractsFormIsNamedAndLeftOut) {
  const testsupport::ProgramRun r = testsupport::runProgram(
      program_, {"--data-dir", data().string(), "-c", "rm :0 :1 :2"}, dir_.path() / "run",
      testsupport::ProgramEnv{{"NO_COLOR", "1"}});
  expectLeftOut(r.err);
  // The quote list holds the two restored, rows 0 and 1: a third row is not there.
  EXPECT_NE(r.out.find("'AAPL'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'" + option_ + "'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'failed': [':2']"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
}

TEST_F(SnapshotRestore, AtATerminalTheListDrawsOnlyTheContractsRestored) {
  start();
  ASSERT_TRUE(expectScreen([this](const testsupport::Screen& s) {
    const std::string text = s.text();
    return text.find(option_) != std::string::npos && text.find("AAPL") != std::string::npos;
  })) << shown();
  // A refresh or two later: the list is drawn again every second.
  ASSERT_TRUE(enter("math + 1 1", "'result': 2.0")) << shown();
  const testsupport::Screen screen = this->screen();
  expectLeftOut(output());
  // MSFT is named by the warning alone, never drawn in the list.
  EXPECT_EQ(occurrences(output(), "PWNED"), 1u) << shown();
  EXPECT_TRUE(screen.oscs().empty()) << shown();
  EXPECT_EQ(output().find("\x1b]"), std::string::npos) << shown();
  EXPECT_EQ(output().find("\xc2\x9b"), std::string::npos) << shown();
  EXPECT_EQ(screen.rowsStartingWith("MSFT"), 0u) << shown();
  type("\x04");
  readToEnd();
  EXPECT_EQ(exitStatus(), 0) << shown();
}

}  // namespace
