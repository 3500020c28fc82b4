// The exposure commands' front end: the expiration text, Tradier's date, the fold of the
// open-interest chain, and the front end's log lines and failure result as the commands show
// them.
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/cmds/indicators/exposure.hpp"
#include "quorvex/cmds/indicators/exposure_fixture.hpp"

namespace quorvex::test {
namespace {

using cmds::indicators::foldChain;
using cmds::indicators::normaliseExpiration;
using cmds::indicators::tradierExpiration;

date::year_month_day day(int y, unsigned m, unsigned d) { return date::year{y} / date::month{m} / date::day{d}; }

TEST(ExposureExpiration, NormalisedTextAndTradierDate) {
  struct Case {
    const char* input;
    date::year_month_day today;
    const char* expiration;
    const char* tradier;
  };
  const auto apr10 = day(2026, 4, 10);
  const auto dec12 = day(2026, 12, 12);
  const std::vector<Case> cases = {
      // a month and day: the next such date on or after today
      {"04-17", apr10, "260417", "2026-04-17"},
      {"4-7", apr10, "270407", "2027-04-07"},  // 7 April has gone by on the 10th
      {"04-10", apr10, "260410", "2026-04-10"},  // today itself
      {"12-18", dec12, "261218", "2026-12-18"},
      {"12-12", dec12, "261212", "2026-12-12"},
      {"12-11", dec12, "271211", "2027-12-11"},
      {"01-15", dec12, "270115", "2027-01-15"},
      {"02-29", dec12, "280229", "2028-02-29"},            // the next leap day
      // an option quote key: its six date digits
      {"SPY240412C00500000", apr10, "240412", "2024-04-12"},
      {"SPXW260417P05000000", apr10, "260417", "2026-04-17"},
      {"A260417C001", apr10, "A2", "A2"},  // shorter than 15: from the first character
      // anything else as typed
      {"260417", apr10, "260417", "2026-04-17"},
      {"20250418", apr10, "20250418", "20250418"},
      {"26APR17", apr10, "26APR17", "26APR17"},
      {"garbage", apr10, "garbage", "garbage"},
      {"12345a", apr10, "12345a", "12345a"},
  };
  for (const auto& c : cases) {
    const std::string e = normaliseExpiration(c.input, c.today);
    EXPECT_EQ(e, c.expiration) << c.input;
    EXPECT_EQ(tradierExpiration(e), c.tradier) << c.input;
  }
}

TEST(ExposureExpiration, DashedTextThatIsNoMonthAndDayIsRefused) {
  for (const char* input : {"2025-04-18", "04-17-", "-04-17", "13-01", "00-10", "02-30", "04-31", "04-00", "ab-cd",
                            "4-", "-5", "123-4", "+4-5", "4- 5"}) {
    EXPECT_THROW(normaliseExpiration(input, day(2026, 4, 10)), std::invalid_argument) << input;
  }
}

TEST(ExposureFold, SidesStrikesAndTotals) {
  // Entries of one strike and side add up; any side but "call" is a put; strikes come out
  // distinct and ascending while each side keeps the chain's order.
  services::tradier::OIChain chain = {{505.0, "put", 20},   {500.0, "call", 1200}, {500.0, "call", 34}, {495.0, "P", 5},
                         {500.0, "", 1},       {510.0, "call", 0},    {495.0, "Call", 2},  {-0.0, "call", 3},
                         {0.0, "call", 4}};
  auto f = foldChain(chain);
  EXPECT_EQ(f.strikes, (std::vector<double>{0.0, 495.0, 500.0, 505.0, 510.0}));
  using Entries = std::vector<std::pair<double, long long>>;
  EXPECT_EQ(f.call.entries(), (Entries{{500.0, 1234}, {510.0, 0}, {-0.0, 7}}));
  EXPECT_EQ(f.put.entries(), (Entries{{505.0, 20}, {495.0, 7}, {500.0, 1}}));
  EXPECT_EQ(f.totalCall, 1241);
  EXPECT_EQ(f.totalPut, 28);
  EXPECT_EQ(f.call.at(505.0), 0);  // a strike only the other side lists
  EXPECT_FALSE(f.call.contains(505.0));
  EXPECT_TRUE(f.call.contains(510.0));

  auto callsOnly = foldChain({{10.0, "call", 1234567}});
  EXPECT_EQ(callsOnly.totalCall, 1234567);
  EXPECT_EQ(callsOnly.totalPut, 0);
  EXPECT_TRUE(foldChain({}).strikes.empty());
}

// ---- through the commands

using ExposureFrontTest = ExposureTest;

TEST_F(ExposureFrontTest, LogLinesAndTheFetchedChain) {
  serveChain({{500.0, "call", 1234567}, {505.0, "put", 2000}, {500.0, "put", 1}});
  putQuote("SPY", 500.0);
  putGreeks("SPY", "260417", "C", 500.0, 0.5, 0.01);
  putGreeks("SPY", "260417", "P", 500.0, -0.5, 0.01);
  putGreeks("SPY", "260417", "C", 505.0, 0.4, 0.01);
  putGreeks("SPY", "260417", "P", 505.0, -0.6, 0.01);
  Value r = run("delx spy 04-17");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  auto lines = infos();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[delx] Symbol: SPY, Expiration: 260417 (Tradier: 2026-04-17)");
  EXPECT_EQ(lines[2], "[delx] Strikes: 2, Call OI: 1,234,567, Put OI: 2,001");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("symbol"), "SPY");
  EXPECT_EQ(requests[0].param("expiration"), "2026-04-17");
}

TEST_F(ExposureFrontTest, MonthAndDayTakeTheYearFromTheStatesClock) {
  th.clock().set(host::Clock::fromEastern(2026, 12, 12, 23, 30));  // 04:30 on the 13th in UTC
  serveChain({});
  for (const char* exp : {"12-12", "12-18", "01-15"}) run(std::string("gamx SPY ") + exp);
  auto lines = infos();
  std::vector<std::string> symbolLines;
  for (const auto& l : lines)
    if (l.starts_with("[gamx] Symbol")) symbolLines.push_back(l);
  EXPECT_EQ(symbolLines, (std::vector<std::string>{
                             "[gamx] Symbol: SPY, Expiration: 261212 (Tradier: 2026-12-12)",
                             "[gamx] Symbol: SPY, Expiration: 261218 (Tradier: 2026-12-18)",
                             "[gamx] Symbol: SPY, Expiration: 270115 (Tradier: 2027-01-15)",
                         }));
}

TEST_F(ExposureFrontTest, NothingFetchedIsTheErrorResult) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"delx spy 04-17", "Could not fetch OI data for SPY 2026-04-17 from Tradier"},
      {"gamx SPY 20250418", "Could not fetch OI data for SPY 20250418 from Tradier"},
      {"delx SPY garbage", "Could not fetch OI data for SPY garbage from Tradier"},
      {"painpoint /ES 04-17", "Could not fetch OI data for ES 2026-04-17 from Tradier"},
  };
  serveChain({});
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(run(c.line), error(c.error)) << c.line;
    // The answer's error is the line's one error line, under the command's word.
    const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
    EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"[" + word + "] " + c.error}) << c.line;
    for (const auto& l : infos()) EXPECT_EQ(l.find("Strikes:"), std::string::npos) << l;
  }
  // The service failing is the same answer, and the line ends.
  server.on(kChainsPath, testsupport::HttpServer::Reply::text("down", 503));
  EXPECT_EQ(run("gamx SPY 04-17"), error("Could not fetch OI data for SPY 2026-04-17 from Tradier"));
}

// Open interest that is negative, or too large to add to what the chain holds already, does not
// reach the sums: its option is named in the service's warning and the totals stay counts.
TEST_F(ExposureFrontTest, OpenInterestThatCannotBeSummedIsLeftOutOfTheTotals) {
  server.on(kChainsPath, testsupport::HttpServer::Reply::json(R"({"options": {"option": [
      {"symbol": "SPY260417C00500000", "strike": 500.0, "option_type": "call", "open_interest": 9000000000000000000},
      {"symbol": "SPY260417C00505000", "strike": 505.0, "option_type": "call", "open_interest": 9000000000000000000},
      {"symbol": "SPY260417P00500000", "strike": 500.0, "option_type": "put", "open_interest": -7},
      {"symbol": "SPY260417P00505000", "strike": 505.0, "option_type": "put", "open_interest": 12}]}})"));
  Value r = run("painpoint SPY 04-17");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["total_call_oi"], 9000000000000000000LL);
  EXPECT_EQ(r["total_put_oi"], 12);
  EXPECT_EQ(r["num_strikes"], 2);
  EXPECT_TRUE(log.contains("[painpoint] Strikes: 2 total, Call OI: 9,000,000,000,000,000,000, Put OI: 12"));
  EXPECT_EQ(log.messages(Level::warning),
            std::vector<std::string>{
                "[tradier] SPY 2026-04-17: 2 options skipped: "
                "option SPY260417C00505000: \"open_interest\" 9000000000000000000 is too large to sum; "
                "option SPY260417P00500000: \"open_interest\" -7 is negative"});
}

// A token that no header can carry: the service's one warning and the command's failure result,
// nothing sent.
TEST_F(ExposureFrontTest, TokenWithALineBreakIsAWarningAndNothingIsSent) {
  serveChain({{500.0, "call", 1}});
  token.set(std::string("test-token\r\nX-Injected: 1"));
  for (const char* line : {"painpoint SPY 04-17", "delx SPY 04-17 money"}) {
    log.clear();
    EXPECT_EQ(run(line), error("Could not fetch OI data for SPY 2026-04-17 from Tradier")) << line;
    EXPECT_TRUE(log.messages(Level::exception).empty()) << line;
    EXPECT_TRUE(log.contains("[tradier] SPY 2026-04-17: TRADIER_TOKEN holds a line break or NUL: nothing sent")) << line;
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("test-token"), std::string::npos) << m;
  }
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ExposureFrontTest, ExpirationThatIsNoMonthAndDayIsOneErrorLineAndNoFetch) {
  for (const char* line : {"delx SPY 2025-04-18", "gamx SPY 02-30", "painpoint SPY ab-cd"}) {
    log.clear();
    EXPECT_TRUE(run(line).is_null()) << line;
    auto failures = log.messages(Level::exception);
    ASSERT_EQ(failures.size(), 1u) << line;
    EXPECT_NE(failures[0].find("is not a month and day"), std::string::npos) << failures[0];
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace quorvex::test
