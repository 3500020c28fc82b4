/*
 * Hands out request ids from one process-wide counter.
 */
#include "quorvex/cmds/connection.hpp"

#include <atomic>

namespace quorvex::cmds {

// The increment is atomic, so concurrent callers get distinct ids.
std::int64_t rid() {
  static std::atomic<std::int64_t> next{0};
  return ++next;
}

namespace connection {
void load() {}
}  // namespace connection

}  // namespace quorvex::cmds
