// SPDX-License-Identifier: MIT
#include "util/timelimits.h"

#include <atomic>
#include <ctime>

namespace zolt {
namespace {

constexpr int64_t kDefaults[] = {1000, 90000, 20000, 90000, 90000};
static_assert(sizeof kDefaults / sizeof kDefaults[0] == static_cast<int>(TimeLimit::kCount));

std::atomic<int64_t> g_limits[] = {kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3],
                                   kDefaults[4]};

}  // namespace

int64_t TimeLimitMs(TimeLimit which) noexcept {
  return g_limits[static_cast<int>(which)].load(std::memory_order_relaxed);
}

int64_t SecondsToMs(uint64_t seconds) noexcept {
  // A caller's time-out is at most UINT_MAX seconds; the product stays far
  // below INT64_MAX for any "second" a test sets.
  return static_cast<int64_t>(seconds) * TimeLimitMs(TimeLimit::kSecond);
}

void TimeLimitTest_Set(TimeLimit which, int64_t ms) noexcept {
  g_limits[static_cast<int>(which)].store(ms, std::memory_order_relaxed);
}

void TimeLimitTest_Reset() noexcept {
  for (int i = 0; i < static_cast<int>(TimeLimit::kCount); i++) {
    g_limits[i].store(kDefaults[i], std::memory_order_relaxed);
  }
}

int64_t MonotonicMs() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace zolt
