// SPDX-License-Identifier: MIT
// The fault walk: the conversation of a client and a server built on the
// library, disturbed at every byte of the plain set-up exchange and around
// every TLS record boundary (and at a seeded sample of the bytes inside TLS
// records) by a relay that stalls, cuts or corrupts one direction there.
// Whatever a fault does, both ends must come back within their limits with
// documented statuses, a reply that came back with status 0 must be the
// request, and nothing may leak or kill the process.
//
// Each test walks one mode, direction and fault.  ZOLT_WALK_SEED replays
// the seed a run printed; ZOLT_WALK_OFFSETS (comma-separated) runs only the
// given offsets, as printed with a failing case; ZOLT_WALK_VERBOSE=1 prints
// every case's calls, failing or not.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "case_runner.h"
#include "conversation.h"
#include "offsets.h"
#include "relay.h"
#include "util/timelimits.h"
#include "zolt/zolt.h"

namespace walk {
namespace {

// Each test stops walking before the test runner's 900-second limit would
// kill it, so that the cases that ate the time (hung ones, usually) are
// still reported.
constexpr double kBudgetSeconds = 780;
constexpr size_t kPrintedFailures = 20;

uint64_t WalkSeed() {
  const char* text = getenv("ZOLT_WALK_SEED");
  if (text != nullptr && *text != '\0') return strtoull(text, nullptr, 0);
  std::random_device device;
  return static_cast<uint64_t>(device()) << 32 | device();
}

// Offsets named in ZOLT_WALK_OFFSETS; empty when it is not set.
std::vector<size_t> OffsetsFromEnvironment() {
  std::vector<size_t> offsets;
  const char* text = getenv("ZOLT_WALK_OFFSETS");
  if (text == nullptr) return offsets;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) offsets.push_back(static_cast<size_t>(strtoull(item.c_str(), nullptr, 0)));
  }
  return offsets;
}

OffsetPlan Plan() {
  OffsetPlan plan;
  if (Sanitized()) {
    plan.plain_every = 7;
    plan.tls_sample = 24;
  } else {
    plan.tls_sample = 600;
  }
  return plan;
}

const char* ModeName(int mode) { return mode == TLS_MODE_ALWAYS ? "always" : "never"; }

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
  return buf;
}

std::string Report(const std::string& what, const CaseOutcome& o,
                   const std::vector<std::string>& problems) {
  std::string text = what + " (" + std::to_string(o.ms) + " ms" +
                     (o.fault_reached ? "" : ", offset never reached") + "):\n";
  for (const std::string& p : problems) text += "  " + p + "\n";
  text += "  client:";
  for (const CallRecord& r : o.client.calls) text += "\n    " + Describe(r);
  text += "\n  server:";
  for (const CallRecord& r : o.server.calls) text += "\n    " + Describe(r);
  return text;
}

// A problem without its durations, so that cases failing the same way count
// together.
std::string Kind(const std::string& problem) {
  std::string out;
  for (size_t i = 0; i < problem.size(); i++) {
    if (problem[i] == '(' && isdigit(static_cast<unsigned char>(problem[i + 1]))) {
      size_t close = problem.find(" ms)", i);
      if (close != std::string::npos && problem.find_first_not_of("0123456789", i + 1) == close) {
        if (!out.empty() && out.back() == ' ') out.pop_back();
        i = close + 3;
        continue;
      }
    }
    out += problem[i];
  }
  return out;
}

// "case mode always, client->server, k 411, flip (mask 08), seed 0x..."
std::string CaseName(int mode, const Injection& injection, uint64_t seed) {
  std::string name = "case mode " + std::string(ModeName(mode)) + ", " +
                     DirectionName(injection.direction) + ", k " +
                     std::to_string(injection.offset) + ", " + FaultName(injection.fault);
  if (injection.fault == Fault::kFlip) {
    char mask[8];
    snprintf(mask, sizeof mask, "%02x", injection.mask);
    name += std::string(" (mask ") + mask + ")";
  }
  return name + ", seed " + Hex(seed);
}

// The command line that runs one case again.
std::string ReplayHint(uint64_t seed, size_t k) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return "ZOLT_WALK_SEED=" + Hex(seed) + " ZOLT_WALK_OFFSETS=" + std::to_string(k) +
         " zolt_walk_tests --gtest_filter='" + info->test_suite_name() + "." + info->name() + "'";
}

bool OnlyTiming(const std::vector<std::string>& problems) {
  for (const std::string& p : problems) {
    if (p.rfind(kTooSlow, 0) != 0) return false;
  }
  return true;
}

struct Recording {
  bool ok = false;
  std::string bytes[2];
  std::string trouble;
};

// One clean conversation per mode through the relay: what each direction
// carries.  It must succeed; when the walk's short limits are too short for
// this machine, longer ones are tried before giving up.
Recording Record(Bench& bench, int mode, const Limits& limits) {
  Recording rec;
  for (int factor : {1, 4, 16}) {
    const Limits l = limits.Times(factor);
    l.Apply();
    Injection none;
    const std::string what = std::string("the clean recording in mode ") + ModeName(mode);
    CaseOutcome o = bench.Run(mode, none, l, what);
    std::vector<std::string> problems = Judge(o, mode, l);
    if (!o.client.conversation_ok) problems.push_back("the conversation did not complete");
    if (problems.empty()) {
      rec.ok = true;
      rec.bytes[0] = o.bytes[0];
      rec.bytes[1] = o.bytes[1];
      return rec;
    }
    rec.trouble += Report("with limits x" + std::to_string(factor), o, problems) + "\n";
  }
  return rec;
}

using Param = std::tuple<int, int, Fault>;

class FaultWalk : public testing::TestWithParam<Param> {
 protected:
  void TearDown() override { zolt::TimeLimitTest_Reset(); }
};

TEST_P(FaultWalk, EveryOffset) {
  const auto [mode, direction, fault] = GetParam();
  if (mode == TLS_MODE_ALWAYS) {
    ASSERT_EQ(Tls_IsAvailable(), 1) << "mode always needs OpenSSL in this process";
  }
  Bench bench;
  ASSERT_TRUE(bench.ok()) << "cannot listen on 127.0.0.1";
  const uint64_t seed = WalkSeed();
  const Limits limits = WalkLimits();

  Recording rec = Record(bench, mode, limits);
  ASSERT_TRUE(rec.ok) << "no clean conversation through the relay:\n" << rec.trouble;
  const StreamMap map = MapStream(rec.bytes[direction], direction);
  ASSERT_EQ(map.trouble, "");
  ASSERT_TRUE(map.complete) << "the clean conversation ends inside a packet or record";
  ASSERT_EQ(map.tls_begin != kNoTls, mode == TLS_MODE_ALWAYS)
      << "TLS begins at byte " << map.tls_begin << " in mode " << ModeName(mode);

  std::vector<size_t> offsets = OffsetsFromEnvironment();
  const bool replaying = !offsets.empty();
  const char* verbose_text = getenv("ZOLT_WALK_VERBOSE");
  const bool verbose = verbose_text != nullptr && strcmp(verbose_text, "1") == 0;
  if (!replaying) offsets = ChooseOffsets(map, Plan(), seed);
  if (fault == Fault::kFlip) {
    // There is no byte to flip at the end.
    std::erase_if(offsets, [&](size_t k) { return k >= map.size; });
  }
  const std::string test =
      std::string(ModeName(mode)) + " " + DirectionName(direction) + " " + FaultName(fault);
  printf("FaultWalk %s: %zu cases over %zu bytes (TLS from byte %s), seed %s%s\n", test.c_str(),
         offsets.size(), map.size,
         map.tls_begin == kNoTls ? "-" : std::to_string(map.tls_begin).c_str(), Hex(seed).c_str(),
         replaying ? " (offsets from ZOLT_WALK_OFFSETS)" : "");
  if (verbose) {
    std::string starts;
    for (size_t b : map.record_starts) starts += " " + std::to_string(b);
    printf("TLS records begin at:%s\n", starts.empty() ? " -" : starts.c_str());
  }
  fflush(stdout);

  limits.Apply();
  const auto started = std::chrono::steady_clock::now();
  size_t failing = 0, run = 0, unreached = 0, completed = 0, rerun_passed = 0;
  std::vector<size_t> unprinted;
  std::map<std::string, size_t> kinds;  // each failing case's first problem, without its numbers
  for (size_t k : offsets) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed > kBudgetSeconds) {
      ADD_FAILURE() << "walk stopped after " << run << " of " << offsets.size()
                    << " cases: its time budget of " << kBudgetSeconds << " s is spent";
      break;
    }
    Injection injection;
    injection.fault = fault;
    injection.direction = direction;
    injection.offset = k;
    injection.mask =
        static_cast<uint8_t>(1u << (Mix(seed, static_cast<uint64_t>(mode), direction, k) % 8));
    const std::string what = CaseName(mode, injection, seed);
    CaseOutcome o = bench.Run(mode, injection, limits, what);
    std::vector<std::string> problems = Judge(o, mode, limits);
    // Two cores shared with whatever else runs (a build, another walk) can
    // hold both ends back for most of a second.  A wait that is really
    // unbounded is slow every time; a machine that was busy for a moment
    // is not, once it has had a pause to settle.
    for (int pause_ms : {500, 2000, 5000}) {
      if (problems.empty() || !OnlyTiming(problems)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      o = bench.Run(mode, injection, limits, what);
      problems = Judge(o, mode, limits);
      if (problems.empty()) rerun_passed++;
    }
    run++;
    if (!o.fault_reached) unreached++;
    if (o.client.conversation_ok) completed++;
    if (verbose) printf("%s\n", Report(what, o, problems).c_str());
    if (problems.empty()) continue;
    failing++;
    kinds[Kind(problems.front())]++;
    if (failing > kPrintedFailures) {
      unprinted.push_back(k);
      continue;
    }
    ADD_FAILURE() << Report(what + " failed", o, problems) << "\n  replay: " << ReplayHint(seed, k);
  }
  if (!unprinted.empty()) {
    std::string list;
    for (size_t k : unprinted) list += " " + std::to_string(k);
    ADD_FAILURE() << unprinted.size() << " further failing cases at offsets:" << list;
  }
  if (!kinds.empty()) {
    std::string text = "failing cases by their first problem:";
    for (const auto& [kind, count] : kinds) text += "\n  " + std::to_string(count) + " x " + kind;
    ADD_FAILURE() << text;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf(
      "FaultWalk %s: %zu cases in %.1f s, %zu failing, %zu conversations whole, %zu never "
      "reached their offset, %zu too slow at first and passed when run again\n",
      test.c_str(), run, seconds, failing, completed, unreached, rerun_passed);
  EXPECT_EQ(failing, 0u) << "seed " << Hex(seed);
}

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  const auto [mode, direction, fault] = info.param;
  return std::string(ModeName(mode)) +
         (direction == kClientToServer ? "_clientToServer_" : "_serverToClient_") +
         FaultName(fault);
}

INSTANTIATE_TEST_SUITE_P(FaultWalk, FaultWalk,
                         testing::Combine(testing::Values(TLS_MODE_NEVER, TLS_MODE_ALWAYS),
                                          testing::Values(kClientToServer, kServerToClient),
                                          testing::Values(Fault::kStall, Fault::kClose,
                                                          Fault::kFlip)),
                         ParamName);

}  // namespace
}  // namespace walk
