#pragma once
// Helpers shared by the fuzz targets: a check that stops the run with a message (libFuzzer then
// keeps the input as a crash), and the input seen as text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace fuzzcheck {

// Stops the run when `ok` is false: a property of the code under test did not hold.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at the first `sep`: (before, after). Without `sep`: (all of it, "").
inline std::pair<std::string_view, std::string_view> cut(std::string_view in, char sep) {
  auto at = in.find(sep);
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

}  // namespace fuzzcheck
