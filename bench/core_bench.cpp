// SPDX-License-Identifier: MIT
// Core runtime against its standard-library and libc baselines.  Each pair
// shares a name stem: BM_<Stem>_Zolt and BM_<Stem>_Baseline; bench/ratios.py
// prints Zolt/Baseline per stem from one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zolt/zolt.h"

namespace {

// Element count per iteration for the vector pairs; SetItemsProcessed multiplies iterations by it,
// so the reported rate counts pointers appended or read, e.g. 500 iterations give 500,000 items.
constexpr int kElements = 1000;

// A fresh vector is created, filled and freed inside each iteration, so growth and release are
// timed, as for the baseline std::vector that is built and destroyed per pass.
void BM_VectorAppend_Zolt(benchmark::State& state) {
  // One static int gives every append the same valid address; its value is never read.
  static int dummy;
  for (auto _ : state) {
    ObjectVector* v = Vector_New();
    for (int i = 0; i < kElements; i++) Vector_Append(v, &dummy);
    // Passing the buffer to DoNotOptimize keeps the appends from being dropped as unused.
    benchmark::DoNotOptimize(v->data);
    Vector_Free(v);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_VectorAppend_Zolt);

void BM_VectorAppend_Baseline(benchmark::State& state) {
  static int dummy;
  for (auto _ : state) {
    std::vector<void*> v;
    for (int i = 0; i < kElements; i++) v.push_back(&dummy);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_VectorAppend_Baseline);

// The vector is filled once before the timed loop, so only the indexed reads are measured.
void BM_VectorIndexedRead_Zolt(benchmark::State& state) {
  ObjectVector* v = Vector_New();
  std::vector<int> cells(kElements);
  for (int& c : cells) Vector_Append(v, &c);
  for (auto _ : state) {
    uintptr_t sum = 0;
    // The length is queried on every pass of the condition, just as the baseline calls v.size();
    // summing the pointers as integers gives the reads a result that must be computed.
    for (int64_t i = 0; i < Vector_Length(v); i++) {
      sum += reinterpret_cast<uintptr_t>(Vector_GetAt(v, i));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
  Vector_Free(v);
}
BENCHMARK(BM_VectorIndexedRead_Zolt);

void BM_VectorIndexedRead_Baseline(benchmark::State& state) {
  std::vector<int> cells(kElements);
  std::vector<void*> v;
  for (int& c : cells) v.push_back(&c);
  for (auto _ : state) {
    uintptr_t sum = 0;
    for (size_t i = 0; i < v.size(); i++) sum += reinterpret_cast<uintptr_t>(v[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_VectorIndexedRead_Baseline);

// The baseline hash is the standard library's for the same bytes.
void BM_StringHash_Zolt(benchmark::State& state) {
  // range(0) is the text length, 16 or 256; the String is built before the loop so only hashing is
  // timed, and SetBytesProcessed reports e.g. 256 × iterations bytes.
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  String* s = String_NewFrom(text.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(String_Hash(s));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  String_Destroy(s);
}
BENCHMARK(BM_StringHash_Zolt)->Arg(16)->Arg(256);

void BM_StringHash_Baseline(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringHash_Baseline)->Arg(16)->Arg(256);

void BM_StringFormat_Zolt(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // Each pass allocates and destroys a String, while the baseline formats into a reused 128-byte
    // stack buffer; i++ makes each text differ.
    String* s = String_Format("request %d from %s took %.3f ms", i++, "client-7", 1.25);
    benchmark::DoNotOptimize(s->string);
    String_Destroy(s);
  }
}
BENCHMARK(BM_StringFormat_Zolt);

void BM_StringFormat_Baseline(benchmark::State& state) {
  int i = 0;
  char buf[128];
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "request %d from %s took %.3f ms", i++, "client-7", 1.25);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_StringFormat_Baseline);

// Both sides open, append and close the file per line, as the log does.
const char kLogPath[] = "core_bench.log";

void BM_LogWrite_Zolt(benchmark::State& state) {
  // Removing the file first makes each run start from an empty log; the unlink at the end leaves
  // nothing behind.
  unlink(kLogPath);
  Log_SetPath(kLogPath);
  Log_SetMaxSize(1 << 20);  // keep trimming out of the measurement
  int i = 0;
  for (auto _ : state) Log_Write(0, "request %d from %s took %.3f ms", i++, "client-7", 1.25);
  state.SetItemsProcessed(state.iterations());
  unlink(kLogPath);
}
BENCHMARK(BM_LogWrite_Zolt);

void BM_LogWrite_Baseline(benchmark::State& state) {
  unlink(kLogPath);
  int i = 0;
  char line[160];
  for (auto _ : state) {
    // snprintf returns the formatted length, which becomes the exact byte count passed to write.
    int n = snprintf(line, sizeof line, "12/12/2026 10:00:00: request %d from %s took %.3f ms\n",
                     i++, "client-7", 1.25);
    // O_CREAT recreates the file after the unlink, and O_APPEND puts every line at its end.
    int fd = open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  unlink(kLogPath);
}
BENCHMARK(BM_LogWrite_Baseline);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
