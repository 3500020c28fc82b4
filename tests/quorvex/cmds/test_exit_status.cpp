// The exit status of the real program after one `-c` line: 1 when the line failed, whichever way
// its command failed (a refused word, an error answer, a service that cannot be reached, nothing
// done), 0 when it did what was asked. The dispatcher's side of each command's failures is pinned
// case by case in test_failure_paths.cpp; these cases go through the console to the status.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "hobkit/text.hpp"
#include "support/loopback.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct StatusCase {
  std::string line = {};
  int status = 0;
  std::vector<std::string> before = {};  // lines run first by the same program
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) { return os << c.line; }

const std::vector<StatusCase>& cases() {
  static const std::vector<StatusCase> all = {
      // failed lines
      {.line = "sec AAPL", .status = 1},
      {.line = "sec", .status = 1},
      {.line = "calendar econ", .status = 1},  // no FINNHUB_KEY
      {.line = "math", .status = 1},
      {.line = "math / 1 0", .status = 1},
      {.line = "grestore nosuch", .status = 1},
      {.line = "gclean nosuch", .status = 1},
      {.line = "alias nope", .status = 1},
      {.line = "daylevels ZZZZ", .status = 1},
      {.line = "daylevels AAPL 7 \"2 days\"", .status = 1},
      {.line = "alert ZZZZ on bar", .status = 1},
      {.line = "reporter ZZZ", .status = 1},
      {.line = "gdelete", .status = 1},
      {.line = "unset", .status = 1},
      {.line = "ordadd 999", .status = 1},
      {.line = "add XYZZY", .status = 1},
      {.line = "chain XYZZY", .status = 1},
      {.line = "modify 12", .status = 1},
      {.line = "cancel AAPL*", .status = 1},
      {.line = "cancel AAPL* 999", .status = 1, .before = {"buy AAPL 100 LMT @ 150"}},
      {.line = "buy MSFT 1000000 MKT", .status = 1},  // refused: its margin passes the available funds
      // a change of a working order that the broker refuses (order 7: the first after the
      // account's starting book)
      {.line = "modify 7 @ 150 1000000", .status = 1, .before = {"buy AAPL 100 LMT @ 150"}},
      {.line = "scale AAPL 5 LMT @ 0.001", .status = 1},
      // an opening order is judged at the price it can fill at: a sale limited at one tick at the bid
      {.line = "buy AAPL -30000 LMT @ 0.01", .status = 1, .before = {"add AAPL"}},
      {.line = "buy /ES -500 LMT @ 0.25", .status = 1, .before = {"add /ES"}},
      // a price less than one of the contract's own price step (0.25 for /ES)
      {.line = "buy /ES 1 LMT @ 0.1", .status = 1},
      {.line = "scale /ES 1 LMT @ 0.1", .status = 1},
      {.line = "earnings AAPL", .status = 1},  // Yahoo at a closed port
      {.line = "nosuchword", .status = 1},
      // a line that failed beside one left going: 1, and the run left going is stopped as the
      // program leaves (never a crash on the way out)
      {.line = "expand depth AAPL {0,1}", .status = 1},
      {.line = "expand {depth,nosuch} AAPL 1", .status = 1},
      {.line = "expand {expand,nosuch} depth AAPL 5", .status = 1},
      {.line = "expand {scale,nosuch} AAPL 100 LMT @ 1", .status = 1},
      {.line = "expand {reporter,nosuch} AAPL", .status = 1},
      // lines that do what was asked
      {.line = "math + 1 2", .status = 0},
      {.line = "add AAPL", .status = 0},
      {.line = "meta", .status = 0},
      {.line = "cancel AAPL*", .status = 0, .before = {"buy AAPL 100 LMT @ 150"}},
      {.line = "modify 7 @ 149", .status = 0, .before = {"buy AAPL 100 LMT @ 150"}},
      {.line = "gdelete nosuch", .status = 0, .before = {"gadd nosuch AAPL"}},
      // runs still going as the program leaves (a task, a rule's firing) are stopped: no failure
      {.line = "reporter AAPL", .status = 0},
      {.line = "scale AAPL 100 LMT @ 1", .status = 0},
      {.line = "depth AAPL 2", .status = 0, .before = {"whenrule AAPL last > 0: depth AAPL 5"}},
      // the cash below zero, the available funds ample: an order the account can pay for is taken
      {.line = "buy MSFT 1 MKT", .status = 0, .before = {"add AAPL MSFT", "buy AAPL 6000 MKT", "balance"}},
      // a purchase limited far above the ask is judged at the ask, where it fits
      {.line = "buy AAPL 10000 LMT @ 1000", .status = 0, .before = {"add AAPL"}},
      // a preview places nothing and is done
      {.line = "scale AAPL 100 LMT @ 187 preview", .status = 0},
  };
  return all;
}

// A loopback port where nothing listens.
std::string closedAddress() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const auto port = testsupport::listenOnLoopback(acceptor);
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// The program's environment: every outside service at a closed loopback port, no tokens.
testsupport::ProgramEnv noServiceEnv() {
  const std::string closed = closedAddress();
  testsupport::ProgramEnv out = {{"QUORVEX_DATA_DIR", std::nullopt}, {"TRADIER_TOKEN", std::nullopt},
                                 {"FINNHUB_KEY", std::nullopt},      {"HTTPS_PROXY", std::nullopt},
                                 {"NO_COLOR", "1"}};
  for (const char* name : {"QUORVEX_FINNHUB_URL", "QUORVEX_TRADIER_URL", "QUORVEX_YAHOO_URL",
                           "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_SEC_URL", "QUORVEX_SEC_DATA_URL",
                           "QUORVEX_CHIMEBOX_URL"})
    out.push_back({name, closed});
  return out;
}

class ExitStatus : public ::testing::TestWithParam<StatusCase> {
 protected:
  testsupport::ProgramEnv env() const { return noServiceEnv(); }

  testsupport::ScratchDir dir_;
  fs::path program_ = fs::path(QUORVEX_BIN_DIR) / "quorvex";
};

TEST_P(ExitStatus, OfOneLineSaysWhetherItFailed) {
  const StatusCase& c = GetParam();
  std::vector<std::string> args = {"--data-dir", (dir_.path() / "data").string()};
  for (const auto& line : c.before) args.insert(args.end(), {"-c", line});
  args.insert(args.end(), {"-c", c.line});
  const auto r = testsupport::runProgram(program_, args, dir_.path() / "run", env());
  EXPECT_EQ(r.status, c.status) << c.line << ":\n" << r.err << r.out;
}

std::string statusCaseName(const ::testing::TestParamInfo<StatusCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char ch : info.param.line) name += hobkit::text::isAsciiAlnum(ch) ? ch : '_';
  return name.substr(0, 50);
}

INSTANTIATE_TEST_SUITE_P(OneLine, ExitStatus, ::testing::ValuesIn(cases()), statusCaseName);

// A rule whose action fails when it fires fails the run that armed it (status 1), as a failed
// line of an `expand` fails its line: a script that arms a rule and waits is not told that the
// order was placed when it never was. The rows are actions that the rule's check lets through
// and that fail at the firing, each a way an action fails (a symbol the broker does not know, an
// order the broker refuses, an order that is not there, a quote the data service has not, a
// failed line of an expand); an action that does what it says leaves 0. -c lines and piped input
// alike; the depth gives the firing its market steps.
TEST(RuleFiringStatus, AFailedFiringFailsTheRun) {
  const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  if (!fs::exists(program)) GTEST_SKIP() << "the quorvex program is not built";
  const struct {
    const char* action;
    int status;
    const char* said;  // the firing's failure, as the log says it
  } cases[] = {
      {"buy ZZZZ 1 MKT", 1, "Rule action failed: buy ZZZZ 1 MKT: Contract not found for: ZZZZ"},
      {"buy MSFT 1000000 MKT", 1, "Rule action failed: buy MSFT 1000000 MKT: [MSFT] order"},
      {"add ZZZZ", 1, "Rule action failed: add ZZZZ"},
      {"modify 77 @ 150", 1, "Rule action failed: modify 77 @ 150: Order [77] not found!"},
      {"daylevels ZZZZ", 1, "Rule action failed: daylevels ZZZZ"},
      {"expand buy {AAPL,ZZZZ} 1 MKT", 1, "Rule action failed: expand buy {AAPL,ZZZZ} 1 MKT"},
      {"math + 1 1; buy AAPL 1 LMT @ 150", 0, nullptr},
  };
  testsupport::ScratchDir dir;
  int n = 0;
  for (const auto& c : cases) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.action, piped ? "piped" : "-c"));
      const fs::path run = dir.path() / std::to_string(++n);
      fs::create_directories(run);
      const std::vector<std::string> lines = {"add AAPL", fmt::format("whenrule AAPL last > 0: {}", c.action),
                                              "depth AAPL 3"};
      const std::string data = (run / "data").string();
      testsupport::ProgramRun r;
      if (piped) {
        std::ofstream input(run / "input");
        for (const auto& line : lines) input << line << "\n";
        input.close();
        r = testsupport::runProgram(
            "/bin/sh", {"-c", fmt::format("exec '{}' --data-dir '{}' < '{}'", program.string(), data, (run / "input").string())},
            run / "run", noServiceEnv());
      } else {
        std::vector<std::string> args = {"--data-dir", data};
        for (const auto& line : lines) args.insert(args.end(), {"-c", line});
        r = testsupport::runProgram(program, args, run / "run", noServiceEnv());
      }
      EXPECT_EQ(r.status, c.status) << r.err;
      // The rule fired, after its line had done what it asked.
      EXPECT_NE(r.err.find("[#1] Rule fired: AAPL last > 0"), std::string::npos) << r.err;
      if (c.said) {
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err.find("Rule action failed"), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
