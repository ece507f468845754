// SPDX-License-Identifier: MIT
// The recursive mutex against std::recursive_mutex: a lock and unlock pair
// with nobody else about, the same pair nested one level (the path that finds
// the caller already holding it), and two threads taking turns at one mutex.
// Pairs are BM_<Stem>_Zolt and BM_<Stem>_Baseline; bench/ratios.py prints the
// ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "zolt/sync.h"

namespace {

// The shared state of the contended pairs: made once, by whichever thread
// comes first, and never destroyed (the benchmark process ends with it).
Mutex* SharedMutex() {
  static Mutex* m = [] {
    static Mutex shared;
    Mutex_Init(&shared);
    return &shared;
  }();
  return m;
}

std::recursive_mutex g_baseline_mutex;
int64_t g_zolt_count = 0;      // guarded by SharedMutex()
int64_t g_baseline_count = 0;  // guarded by g_baseline_mutex

void BM_MutexUncontended_Zolt(benchmark::State& state) {
  Mutex m;
  Mutex_Init(&m);
  for (auto _ : state) {
    Mutex_Lock(&m);
    benchmark::ClobberMemory();
    Mutex_Unlock(&m);
  }
  Mutex_Destroy(&m);
}
BENCHMARK(BM_MutexUncontended_Zolt);

void BM_MutexUncontended_Baseline(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_MutexUncontended_Baseline);

// One lock held around the loop: each pair inside is a recursive lock.
void BM_MutexNested_Zolt(benchmark::State& state) {
  Mutex m;
  Mutex_Init(&m);
  Mutex_Lock(&m);
  for (auto _ : state) {
    Mutex_Lock(&m);
    benchmark::ClobberMemory();
    Mutex_Unlock(&m);
  }
  Mutex_Unlock(&m);
  Mutex_Destroy(&m);
}
BENCHMARK(BM_MutexNested_Zolt);

void BM_MutexNested_Baseline(benchmark::State& state) {
  std::recursive_mutex m;
  m.lock();
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  m.unlock();
}
BENCHMARK(BM_MutexNested_Baseline);

void BM_MutexContended_Zolt(benchmark::State& state) {
  Mutex* m = SharedMutex();
  for (auto _ : state) {
    Mutex_Lock(m);
    g_zolt_count++;
    Mutex_Unlock(m);
  }
}
BENCHMARK(BM_MutexContended_Zolt)->Threads(2)->UseRealTime();

void BM_MutexContended_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    g_baseline_mutex.lock();
    g_baseline_count++;
    g_baseline_mutex.unlock();
  }
}
BENCHMARK(BM_MutexContended_Baseline)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
