#pragma once
// A fixed pseudo-random sequence (a 64-bit linear congruential generator), so that every run of a
// benchmark measures the same made-up data.
#include <cstdint>

struct FixedSequence {
  std::uint64_t state = 88172645463325252ull;

  std::uint64_t step() { return state = state * 6364136223846793005ull + 1442695040888963407ull; }
  // The next value's high 31 bits.
  std::uint64_t high() { return step() >> 33; }
  // The next value in [0, 1).
  double unit() { return static_cast<double>(step() >> 11) / static_cast<double>(1ull << 53); }
};
