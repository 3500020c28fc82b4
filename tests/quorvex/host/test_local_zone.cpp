// The console's local zone is the one TZ names, as for its log lines: "today" for the calendar
// and the research commands' "as of" follows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <date/date.h>

#include "quorvex/host/clock.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using quorvex::host::Clock;

TEST(LocalZone, TzNamesTheZoneAsTheCLibraryReadsIt) {
  const std::string machine = Clock::zoneOf(nullptr)->name();
  const struct {
    const char* tz;
    std::string zone;
  } cases[] = {
      {"America/Los_Angeles", "America/Los_Angeles"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"", "UTC"},
      {":", "UTC"},
      {"Not/AZone", machine},
      {"/etc/nowhere", machine},
  };
  for (const auto& c : cases) EXPECT_EQ(Clock::zoneOf(c.tz)->name(), c.zone) << "TZ=" << c.tz;
}

// Two consoles whose zones are 26 hours apart see different days as today, whatever the time:
// the calendar starts at the console's today.
TEST(LocalZone, TheConsolesTodayFollowsTz) {
  const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  if (!fs::exists(program)) GTEST_SKIP() << "the quorvex program is not built: " << program;
  testsupport::ScratchDir dir;
  auto firstDay = [&](const std::string& tz) {
    auto r = testsupport::runProgram(program, {"--data-dir", (dir.path() / "data").string(), "-c", "calendar"},
                                     dir.path() / tz, {{"TZ", tz}, {"QUORVEX_TIMEZONE", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("'from': '(\\d{4}-\\d\\d-\\d\\d)'"))) << r.out;
    date::sys_days day{};
    std::istringstream in(m[1].str());
    in >> date::parse("%F", day);
    return day;
  };
  const auto east = firstDay("Etc/GMT-14");  // UTC+14
  const auto west = firstDay("Etc/GMT+12");  // UTC-12
  const auto apart = (east - west).count();
  EXPECT_TRUE(apart == 1 || apart == 2) << apart << " days apart";
}
