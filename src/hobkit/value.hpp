#pragma once
// Plain data that crosses module boundaries: ordered JSON that keeps key order,
// keeps integers and reals apart and holds NaN as a double.
#include <cstddef>

#include <nlohmann/json.hpp>

namespace hobkit {
using Value = nlohmann::ordered_json;

// Whether `v` holds lists or mappings nested more than `levels` deep ([[1]] is nested two
// deep). Stops looking at the limit, so its own recursion is bounded by `levels` too.
inline bool nestedDeeper(const Value& v, std::size_t levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return true;
  for (const Value& item : v)
    if (nestedDeeper(item, levels - 1)) return true;
  return false;
}
}  // namespace hobkit
