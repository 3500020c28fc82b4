#pragma once
// Inner parts of the company-facts reader that its tests reach: the fiscal calendar that names a
// period by fiscal year and quarter.
#include <date/date.h>

#include <optional>
#include <string_view>

namespace quorvex::services::edgar::facts_detail {

// A company's fiscal calendar, from its fiscal year end "MMDD". Years of 52 or 53 weeks end
// within a few days of that date (Apple's "0926" year ended 2025-09-27; Marvell's "0130" year
// ended 2026-01-31), so dates are matched to it with some slack. A fiscal year is named by the
// calendar year in which it ends.
class FiscalCalendar {
 public:
  // Days by which a year end or a quarter end may stand off its nominal date.
  static constexpr int kSlackDays = 20;

  FiscalCalendar(unsigned month, unsigned day) : month_(month), day_(day) {}
  // "MMDD" with a real month and day ("0229" allowed); nothing for any other text.
  static std::optional<FiscalCalendar> fromText(std::string_view mmdd);

  unsigned month() const { return month_; }
  unsigned day() const { return day_; }

  // The nominal end of fiscal year `year` (the day clamped to the month's last day).
  date::sys_days nominalEnd(int year) const;
  // The fiscal year in which a period ending on `end` falls.
  int fiscalYear(date::sys_days end) const;
  // The fiscal quarter (1 to 4) that ends on `end`, or nothing when `end` is not near the end of
  // a fiscal quarter.
  std::optional<int> fiscalQuarter(date::sys_days end) const;

 private:
  unsigned month_;
  unsigned day_;
};

// "YYYY-MM-DD" as a day; nothing for any other text or an impossible date.
std::optional<date::sys_days> parseDay(std::string_view text);

}  // namespace quorvex::services::edgar::facts_detail
