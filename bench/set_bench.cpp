// SPDX-License-Identifier: MIT
// Object sets against std::unordered_set over the same Strings, hashed and
// compared through the same descriptor entries, so that the pairs measure
// the tables and not the hash.  Pairs: BM_<Stem>_Zolt and BM_<Stem>_Baseline
// (bench/ratios.py prints the ratio of each).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "zolt/zolt.h"

namespace {

// N distinct Strings, and a second set of equal texts used as probes, so a
// lookup has to compare text rather than find the same pointer.
struct Corpus {
  explicit Corpus(int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      keys.push_back(String_Format("object-%lld", static_cast<long long>(i)));
      probes.push_back(String_Format("object-%lld", static_cast<long long>(i)));
    }
  }
  ~Corpus() {
    for (String* s : keys) String_Destroy(s);
    for (String* s : probes) String_Destroy(s);
  }
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;

  std::vector<String*> keys;
  std::vector<String*> probes;
};

struct DescriptorHash {
  size_t operator()(const String* s) const { return static_cast<uint32_t>(s->ftbl->Hash(s)); }
};
struct DescriptorEqual {
  bool operator()(const String* a, const String* b) const { return a->ftbl->Equal(a, b) != 0; }
};
using Baseline = std::unordered_set<String*, DescriptorHash, DescriptorEqual>;

// Building from empty and destroying, growth included in both.
void BM_SetAdd_Zolt(benchmark::State& state) {
  Corpus corpus(state.range(0));
  for (auto _ : state) {
    ObjectSet* set = ObjectSet_New();
    for (String* s : corpus.keys) ObjectSet_Add(set, s, nullptr);
    benchmark::DoNotOptimize(set->nBuckets);
    ObjectSet_Free(set);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetAdd_Zolt)->Arg(1000)->Arg(100000);

void BM_SetAdd_Baseline(benchmark::State& state) {
  Corpus corpus(state.range(0));
  for (auto _ : state) {
    Baseline set;
    for (String* s : corpus.keys) set.insert(s);
    benchmark::DoNotOptimize(set.bucket_count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetAdd_Baseline)->Arg(1000)->Arg(100000);

void BM_SetFind_Zolt(benchmark::State& state) {
  Corpus corpus(state.range(0));
  ObjectSet* set = ObjectSet_New();
  for (String* s : corpus.keys) ObjectSet_Add(set, s, nullptr);
  for (auto _ : state) {
    for (String* p : corpus.probes) benchmark::DoNotOptimize(ObjectSet_Find(set, p));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ObjectSet_Free(set);
}
BENCHMARK(BM_SetFind_Zolt)->Arg(1000)->Arg(100000);

void BM_SetFind_Baseline(benchmark::State& state) {
  Corpus corpus(state.range(0));
  Baseline set(corpus.keys.begin(), corpus.keys.end());
  for (auto _ : state) {
    for (String* p : corpus.probes) benchmark::DoNotOptimize(set.find(p));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetFind_Baseline)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
