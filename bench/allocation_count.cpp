// The counting allocator of bench/allocation_count.hpp. In an optimised build the global operator
// new, every form that the operator delete below frees, counts and takes from malloc. Under
// AddressSanitizer (the sanitizer build's one benchmark program) the sanitizer's own allocation
// hook counts instead, so that its operator new and delete, which catch a mismatched new and
// delete, stay its own.
#include "allocation_count.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEX_BENCH_COUNT_BY_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEX_BENCH_COUNT_BY_HOOK 1
#endif

#ifdef QUORVEX_BENCH_COUNT_BY_HOOK
#include <sanitizer/allocator_interface.h>
#endif

namespace {
std::atomic<long> allocations{0};

#ifdef QUORVEX_BENCH_COUNT_BY_HOOK
void countAllocation(const volatile void*, std::size_t) { allocations.fetch_add(1, std::memory_order_relaxed); }
void countNoFree(const volatile void*) {}  // the sanitizer takes a pair of hooks or none
[[maybe_unused]] const int allocationHooks = __sanitizer_install_malloc_and_free_hooks(countAllocation, countNoFree);
#endif
}  // namespace

long benchalloc::allocationsSoFar() noexcept { return allocations.load(std::memory_order_relaxed); }

#ifndef QUORVEX_BENCH_COUNT_BY_HOOK
// malloc and free pair correctly here; GCC cannot see that the replaced operator new and delete
// belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The non-throwing form too (std::stable_sort's buffer takes it).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
