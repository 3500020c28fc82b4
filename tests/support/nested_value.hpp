#pragma once
// Plain data nested many levels deep, for tests of code that walks lists and mappings.
// It is built level by level without recursion; freeing it does not recurse either. Copying it
// does, so tests hand it around by reference, and put it into a mapping only under a key that
// is already there (a mapping that grows copies its entries).
#include <utility>

#include "hobkit/value.hpp"

namespace testsupport {

// `levels` lists (or mappings, each holding its inner value under "a") around `inner`:
// nestedValue(2) is [[1]], nestedValue(2, true) is {"a": {"a": 1}}.
inline hobkit::Value nestedValue(int levels, bool mappings = false, hobkit::Value inner = 1) {
  hobkit::Value v = std::move(inner);
  for (int i = 0; i < levels; ++i) {
    hobkit::Value outer = mappings ? hobkit::Value::object() : hobkit::Value::array();
    if (mappings) {
      outer["a"] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    v = std::move(outer);
  }
  return v;
}

}  // namespace testsupport
