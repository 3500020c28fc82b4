#pragma once
// The display time zone behind USE_TZ(), as a function of the zone name, so that the choice can
// be checked without the once-only read of the environment.
#include <string_view>

namespace date {
class time_zone;
}

namespace quorvex::host {

// The environment variable that names the display zone.
inline constexpr const char* kTimezoneVariable = "QUORVEX_TIMEZONE";

// The zone the tz database knows as `name`; America/New_York when `name` is empty (the variable
// unset or blank), and, with a warning naming it, when no zone has that name.
const date::time_zone* displayZoneNamed(std::string_view name);

}  // namespace quorvex::host
