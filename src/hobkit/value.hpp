#pragma once
// Plain data that crosses module boundaries: ordered JSON that keeps key order,
// keeps integers and reals apart and holds NaN as a double.
#include <nlohmann/json.hpp>

namespace hobkit {
using Value = nlohmann::ordered_json;
}  // namespace hobkit
