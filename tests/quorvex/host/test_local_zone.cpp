// The console's local zone is the one TZ names, as for its log lines: "today" for the calendar
// and the research commands' "as of" follows it.
#include <gtest/gtest.h>

#include <time.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <date/date.h>

#include "quorvex/host/clock.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/utc.hpp"

namespace fs = std::filesystem;
using quorvex::host::Clock;
using testsupport::utc;

namespace {

// TZ set (or unset) for the life of the object, and read anew by the C library on the way in
// and again once the old value is back.
class ScopedTz {
 public:
  explicit ScopedTz(std::optional<std::string> tz) : env_("TZ", std::move(tz)) { ::tzset(); }

 private:
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;  // destroyed after env_ has put the old value back
  testsupport::ScopedEnv env_;
};

}  // namespace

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

// "Today" is the date of the local time the C library shows, the log lines' clock, for every TZ
// value it reads: zone names and paths, and rules that name no zone of the database, with or
// without summer time.
TEST(LocalZone, TodayIsTheDateOfTheCLibrarysLocalTime) {
  const struct {
    const char* tz;
    Clock::time_point now;
    const char* today;
  } cases[] = {
      {"America/Los_Angeles", utc(2024, 4, 12, 5, 0), "20240411"},  // 22:00 PDT
      {":Asia/Tokyo", utc(2024, 4, 12, 16, 0), "20240413"},         // 01:00 JST
      {"/usr/share/zoneinfo/Europe/Berlin", utc(2024, 4, 12, 22, 30), "20240413"},
      {"", utc(2024, 4, 12, 23, 30), "20240412"},  // UTC
      {"<+14>-14", utc(2024, 4, 12, 11, 0), "20240413"},
      {"UTC-14:00", utc(2024, 4, 12, 11, 0), "20240413"},
      {"<-12>+12", utc(2024, 4, 12, 11, 0), "20240411"},
      {"ABC+12", utc(2024, 4, 12, 11, 0), "20240411"},
      {"XYZ-5:30", utc(2024, 4, 12, 18, 45), "20240413"},  // 00:15
      // US rules: summer time from the second Sunday of March to the first of November.
      {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 4, 12, 3, 30), "20240411"},  // 23:30 EDT
      {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 4, 12, 4, 30), "20240412"},  // 00:30 EDT
      {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 1, 12, 4, 30), "20240111"},  // 23:30 EST
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", utc(2024, 4, 12, 2, 30), "20240412"},  // 00:30 -02
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(Clock::ymdText(Clock::fixed(c.now).localToday()), c.today);
  }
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
  // UTC+14 and UTC-12, as zone names and as rules.
  const std::pair<std::string, std::string> pairs[] = {
      {"Etc/GMT-14", "Etc/GMT+12"}, {"<+14>-14", "<-12>+12"}, {"UTC-14:00", "ABC+12"}};
  for (const auto& [eastTz, westTz] : pairs) {
    SCOPED_TRACE(eastTz + " and " + westTz);
    const auto east = firstDay(eastTz);
    const auto west = firstDay(westTz);
    const auto apart = (east - west).count();
    EXPECT_TRUE(apart == 1 || apart == 2) << apart << " days apart";
  }
}
