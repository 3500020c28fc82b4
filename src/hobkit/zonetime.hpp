#pragma once
// Local time in a tz database zone for every year.
//
// The date library reads the system's compiled zone files, whose tables list transitions up to
// 2037 only; each file ends with the rule that holds after its table (a POSIX TZ string such as
// "EST5EDT,M3.2.0,M11.1.0"), which the library does not read. These functions take the table up
// to its last transition and that rule from then on, so summer time is kept in every year.
#include <date/tz.h>

#include <chrono>

namespace hobkit::zonetime {

// The zone's offset from UTC at `instant`: its wall clock shows instant + offset.
std::chrono::seconds offset(const date::time_zone* zone, date::sys_seconds instant);

// The wall-clock time of `zone` at `instant`.
date::local_seconds localTime(const date::time_zone* zone, date::sys_seconds instant);

// The instant at which the wall clock of `zone` shows `local`. A time the clock shows twice (when
// it is turned back) gives the earlier instant; a time it skips (when it is turned forward) gives
// the instant of the change, as date::choose::earliest does.
date::sys_seconds sysTime(const date::time_zone* zone, date::local_seconds local);

}  // namespace hobkit::zonetime
