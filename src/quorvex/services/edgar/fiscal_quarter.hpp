#pragma once
// Inner rules of the XBRL reader that tests check on their own.
#include <date/date.h>

namespace quorvex::services::edgar::xbrl_detail {

// The fiscal quarter (1 to 4) that a period ending on `end` closes, for a fiscal year that ends
// on month `fyeMonth`, day `fyeDay`. A 52-53-week year ends within a few days of that date, so a
// period ending up to ten days before or 45 days after the stated year end closes the fourth
// quarter; the others count quarters of about 91 days from the year end before.
int fiscalQuarter(date::sys_days end, unsigned fyeMonth, unsigned fyeDay);

}  // namespace quorvex::services::edgar::xbrl_detail
