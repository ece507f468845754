// SPDX-License-Identifier: MIT
// String maps against the standard library's string-keyed containers: filling
// a fresh map with N keys, and looking all N up again.  Each measurement has
// two baselines under two stems: std::map (ordered, the closest in shape:
// O(log n) search) as BM_MapSet/BM_MapGet, and std::unordered_map as
// BM_MapSetHashed/BM_MapGetHashed; the Zolt side of both stems runs the same
// code.  bench/ratios.py prints Zolt/Baseline per stem.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zolt/zolt.h"

namespace {

struct Texts {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

// Setting-like keys in a shuffled order, each with a short value.
const Texts& TextsOf(int n) {
  static std::map<int, Texts> cache;
  Texts& t = cache[n];
  if (t.keys.empty()) {
    for (int i = 0; i < n; i++) {
      t.keys.push_back("section.option_" + std::to_string(i));
      t.values.push_back("value " + std::to_string(i * 7));
    }
    std::shuffle(t.keys.begin(), t.keys.end(), std::mt19937(42));
  }
  return t;
}

void ZoltSet(benchmark::State& state) {
  const Texts& t = TextsOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    StringMap* map = StringMap_New();
    for (size_t i = 0; i < t.keys.size(); i++) {
      StringMap_Set(map, t.keys[i].c_str(), t.values[i].c_str());
    }
    benchmark::DoNotOptimize(map->entries);
    StringMap_Destroy(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Map>
void StdSet(benchmark::State& state) {
  const Texts& t = TextsOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Map map;
    for (size_t i = 0; i < t.keys.size(); i++) map[t.keys[i]] = t.values[i];
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ZoltGet(benchmark::State& state) {
  const Texts& t = TextsOf(static_cast<int>(state.range(0)));
  StringMap* map = StringMap_New();
  for (size_t i = 0; i < t.keys.size(); i++) {
    StringMap_Set(map, t.keys[i].c_str(), t.values[i].c_str());
  }
  for (auto _ : state) {
    for (const std::string& key : t.keys) benchmark::DoNotOptimize(StringMap_Get(map, key.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  StringMap_Destroy(map);
}

template <typename Map>
void StdGet(benchmark::State& state) {
  const Texts& t = TextsOf(static_cast<int>(state.range(0)));
  Map map;
  for (size_t i = 0; i < t.keys.size(); i++) map[t.keys[i]] = t.values[i];
  for (auto _ : state) {
    for (const std::string& key : t.keys) {
      auto it = map.find(key);
      benchmark::DoNotOptimize(it->second.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

using Ordered = std::map<std::string, std::string>;
using Hashed = std::unordered_map<std::string, std::string>;

void BM_MapSet_Zolt(benchmark::State& state) { ZoltSet(state); }
void BM_MapSet_Baseline(benchmark::State& state) { StdSet<Ordered>(state); }
void BM_MapSetHashed_Zolt(benchmark::State& state) { ZoltSet(state); }
void BM_MapSetHashed_Baseline(benchmark::State& state) { StdSet<Hashed>(state); }
void BM_MapGet_Zolt(benchmark::State& state) { ZoltGet(state); }
void BM_MapGet_Baseline(benchmark::State& state) { StdGet<Ordered>(state); }
void BM_MapGetHashed_Zolt(benchmark::State& state) { ZoltGet(state); }
void BM_MapGetHashed_Baseline(benchmark::State& state) { StdGet<Hashed>(state); }

BENCHMARK(BM_MapSet_Zolt)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapSet_Baseline)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapSetHashed_Zolt)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapSetHashed_Baseline)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapGet_Zolt)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapGet_Baseline)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapGetHashed_Zolt)->Arg(100)->Arg(10000);
BENCHMARK(BM_MapGetHashed_Baseline)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
