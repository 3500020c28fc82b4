#pragma once
// Every allocation of a benchmark program whose source includes this header is counted
// (bench/allocation_count.cpp replaces the global operator new, or under AddressSanitizer hooks the
// sanitizer's allocator, and bench/CMakeLists.txt links it into those programs alone), so that a
// benchmark can show that what it times allocates nothing.

namespace benchalloc {

// The allocations the program has made so far.
long allocationsSoFar() noexcept;

}  // namespace benchalloc
