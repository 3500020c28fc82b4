#pragma once
// A UTC instant from its calendar fields, for tests that fix a clock.
#include <chrono>

#include <date/date.h>

namespace testsupport {

inline std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
                                                 unsigned s = 0) {
  using namespace std::chrono;
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace testsupport
