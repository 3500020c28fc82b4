// The simulated account's judgement as a trader meets it: the console program started flat or
// with its starting book, several orders placed by one line.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The number `balance availablefunds` answers ("{'AvailableFunds': 670755.0}"), NaN when none.
double answeredFunds(const std::string& out) {
  const std::string key = "{'AvailableFunds': ";
  const auto at = out.rfind(key);
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  return std::stod(out.substr(at + key.size()));
}

// Two purchases placed by one line, each within the account's means alone and not together:
// the second is judged against what the first, still working, takes, so it is refused, the line
// and the run fail (exit 1) naming it, and the available funds end at or above zero. Flat and
// with the starting book alike.
TEST(OrdersTogetherProgram, OrdersPlacedByOneLineNeverTakeTheFundsBelowZero) {
  const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  if (!fs::exists(program)) GTEST_SKIP() << "the quorvex program is not built: " << program;
  for (const bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "--empty-account" : "the starting book");
    testsupport::ScratchDir dir;
    std::vector<std::string> args = {"--data-dir", (dir.path() / "data").string()};
    if (flat) args.push_back("--empty-account");
    for (const char* line : {"add AAPL MSFT", "expand buy {AAPL,MSFT} 7000 MKT", "balance availablefunds"}) {
      args.push_back("-c");
      args.push_back(line);
    }
    const auto r = testsupport::runProgram(program, args, dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[MSFT\] order \d+ refused: Insufficient buying power)"))) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"('symbol': 'MSFT'[^}]*'status': 'Inactive', 'error': '\[MSFT\] order \d+ refused)")))
        << r.out;
    const double funds = answeredFunds(r.out);
    EXPECT_GE(funds, 0.0) << r.out;
  }
}

}  // namespace
