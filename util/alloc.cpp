// SPDX-License-Identifier: MIT
#include "util/alloc.h"

#include <atomic>
#include <cstdlib>

namespace zolt {
namespace {

// Whether any test control is on; the only thing the fast path reads.
std::atomic<bool> g_active{false};
// Decremented by each Alloc/Realloc while active; 0 means off. With FailAt(3) the calls see 3, 2
// and 1, and the third call fails.
std::atomic<uint64_t> g_countdown{0};  // calls left before the armed failure
std::atomic<bool> g_fired{false};
std::atomic<bool> g_tracking{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_calls{0};  // Alloc and Realloc calls while tracking

// Must follow every change to g_countdown or g_tracking, because Alloc, Realloc and Free read only
// g_active and would otherwise skip counting or failing.
void UpdateActive() noexcept {
  g_active.store(g_countdown.load(std::memory_order_relaxed) != 0 ||
                     g_tracking.load(std::memory_order_relaxed),
                 std::memory_order_relaxed);
}

// True when this call is the armed one.
bool ShouldFail() noexcept {
  uint64_t left = g_countdown.load(std::memory_order_relaxed);
  // A failed compare-exchange reloads `left` and retries. Only the call that moves the count from
  // 1 to 0 fails, so the armed failure happens once even with several threads.
  while (left != 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) {
        g_fired.store(true, std::memory_order_relaxed);
        // The countdown is now 0, so the fast path comes back unless tracking is on.
        UpdateActive();
        return true;
      }
      return false;
    }
  }
  return false;
}

void Count(int64_t delta) noexcept {
  if (g_tracking.load(std::memory_order_relaxed))
    g_live.fetch_add(delta, std::memory_order_relaxed);
}

void CountCall() noexcept {
  if (g_tracking.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* Alloc(size_t size) noexcept {
  if (__builtin_expect(g_active.load(std::memory_order_relaxed), 0)) {
    CountCall();
    if (ShouldFail()) return nullptr;
    void* p = std::malloc(size);
    if (p != nullptr) Count(1);
    return p;
  }
  return std::malloc(size);
}

void* Realloc(void* p, size_t size) noexcept {
  // Size 0 returns before the active check, so it neither uses up a countdown step nor counts as a
  // call.
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  if (__builtin_expect(g_active.load(std::memory_order_relaxed), 0)) {
    CountCall();
    if (ShouldFail()) return nullptr;
    void* q = std::realloc(p, size);
    // Growing an existing block leaves the number of live blocks unchanged; only a Realloc from
    // null adds one.
    if (q != nullptr && p == nullptr) Count(1);
    return q;
  }
  return std::realloc(p, size);
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  if (__builtin_expect(g_active.load(std::memory_order_relaxed), 0)) Count(-1);
  std::free(p);
}

void AllocTest_FailAt(uint64_t n) noexcept {
  g_fired.store(false, std::memory_order_relaxed);
  g_countdown.store(n, std::memory_order_relaxed);
  UpdateActive();
}

bool AllocTest_Fired() noexcept { return g_fired.load(std::memory_order_relaxed); }

void AllocTest_Track(bool on) noexcept {
  // Both counters restart from zero whenever tracking is switched, on or off.
  g_live.store(0, std::memory_order_relaxed);
  g_calls.store(0, std::memory_order_relaxed);
  g_tracking.store(on, std::memory_order_relaxed);
  UpdateActive();
}

int64_t AllocTest_LiveBlocks() noexcept { return g_live.load(std::memory_order_relaxed); }

int64_t AllocTest_Calls() noexcept { return g_calls.load(std::memory_order_relaxed); }

}  // namespace zolt
