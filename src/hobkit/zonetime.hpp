#pragma once
// Local time in a tz database zone for every year.
//
// The date library reads the system's compiled zone files, whose tables list transitions up to
// 2037 only; each file ends with the rule that holds after its table (a POSIX TZ string such as
// "EST5EDT,M3.2.0,M11.1.0"), which the library does not read. localTime() takes the table up
// to its last transition and that rule from then on, so summer time is kept in every year.
#include <date/tz.h>

#include <chrono>

namespace hobkit::zonetime {

// The wall-clock time of `zone` at `instant`.
date::local_seconds localTime(const date::time_zone* zone, date::sys_seconds instant);

}  // namespace hobkit::zonetime
