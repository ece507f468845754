// SPDX-License-Identifier: MIT
// The out-of-memory walker: runs one operation again and again, failing the
// first, second, third ... allocation in turn, until a run makes fewer
// allocations than the failure point and so succeeds.  Every run is compared
// with a table row: the operation's outcome, the new lines of the log file
// and what reached standard error; then the objects are released and the
// allocator must be back to the blocks it had before the run.
#ifndef ZOLT_TESTS_OOM_OOM_WALK_H
#define ZOLT_TESTS_OOM_OOM_WALK_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/alloc.h"
#include "util/internal.h"
#include "zolt/zolt.h"

namespace oom {

// What one run must leave behind.  Log lines are compared without their time
// stamp; a '#' in an expected line stands for a decimal number (a source
// line).  A line written without the stamp reads "(no time stamp) ...".
struct Step {
  Step(std::string outcome_text, std::vector<std::string> log_lines = {}, std::string err_text = "")
      : outcome(std::move(outcome_text)), log(std::move(log_lines)), err(std::move(err_text)) {}

  std::string outcome;
  std::vector<std::string> log;
  std::string err;
};

// The operation under test, as hooks around the one call that is walked.
struct Op {
  std::function<void()> before_tracking = [] {};         // may free untracked blocks
  std::function<void()> prepare = [] {};                 // objects the call works on
  std::function<void()> run;                             // the call itself
  std::function<std::string()> outcome;                  // its result and effect
  std::function<void(bool failed)> after = [](bool) {};  // object still usable?
  std::function<void()> release = [] {};                 // destroys everything
};

inline constexpr char kNoTimeStamp[] = "(no time stamp) ";
inline const std::string kNoMemLine =
    std::string(kNoTimeStamp) + "INSUFFICIENT FREE MEMORY TO MAINTAIN LOGFILE";

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The writer's time stamp, "dd/mm/yyyy hh:mm:ss: ", with 0 for any digit.
inline constexpr char kShape[] = "00/00/0000 00:00:00: ";

inline bool Stamped(const std::string& line) {
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i < sizeof kShape - 1; i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The lines added to `path` from byte `offset` on, time stamps removed.
inline std::vector<std::string> LogLinesSince(const std::string& path, int64_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  if (!in) return lines;
  in.seekg(offset);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(Stamped(line) ? line.substr(sizeof kShape - 1) : kNoTimeStamp + line);
  }
  return lines;
}

// AddressSanitizer announces each allocation it refuses; that notice is the
// sanitizer's, not the library's.
inline std::string WithoutSanitizerNotes(const std::string& err) {
  std::istringstream in(err);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("==", 0) == 0 &&
        line.find("==WARNING: AddressSanitizer failed to allocate ") != std::string::npos) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

inline bool LineMatches(const std::string& want, const std::string& got) {
  size_t g = 0;
  for (char c : want) {
    if (c == '#') {
      size_t digits = 0;
      while (g < got.size() && got[g] >= '0' && got[g] <= '9') g++, digits++;
      if (digits == 0) return false;
    } else if (g >= got.size() || got[g++] != c) {
      return false;
    }
  }
  return g == got.size();
}

inline testing::AssertionResult LinesMatch(const std::vector<std::string>& want,
                                           const std::vector<std::string>& got) {
  bool same = want.size() == got.size();
  for (size_t i = 0; same && i < want.size(); i++) same = LineMatches(want[i], got[i]);
  if (same) return testing::AssertionSuccess();
  auto result = testing::AssertionFailure() << "log lines differ\n  expected:";
  for (const auto& l : want) result << "\n    [" << l << "]";
  result << "\n  written:";
  for (const auto& l : got) result << "\n    [" << l << "]";
  return result;
}

// The out-of-memory error is one static record that every caller shares: a
// failure path that decorates the error it got back (a system code, say)
// must not write into it.
inline void ExpectStaticErrorUntouched() {
  const Error* e = Error_Lookup(ZOLT_ERR_NOMEM);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->systemCode, 0u) << "the static out-of-memory error was changed";
  EXPECT_EQ(e->id, 997);
  EXPECT_EQ(e->bFriendly, 1);
  EXPECT_STREQ(e->message->string, "ZOLT Out of memory");
}

// Walks `op` through failure points 1, 2, ... : `failures[n-1]` is what the
// run failing at allocation n must give, `success` what the first run that
// needs fewer allocations gives.  Log lines are read from `log_path`.
inline void Walk(const Op& op, const std::vector<Step>& failures, const Step& success,
                 const std::string& log_path) {
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    op.before_tracking();
    zolt::AllocTest_Track(true);
    op.prepare();
    int64_t log_start = FileSize(log_path);
    testing::internal::CaptureStderr();
    zolt::AllocTest_FailAt(n);
    op.run();
    // FailAt resets the flag, so read it first.
    bool failed = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    std::string outcome = op.outcome();
    std::string err = WithoutSanitizerNotes(testing::internal::GetCapturedStderr());
    std::vector<std::string> log = LogLinesSince(log_path, log_start);

    const Step* want = nullptr;
    if (failed && n > failures.size()) {
      ADD_FAILURE() << "still failing an allocation after " << failures.size() << " failure points";
    } else if (!failed && n <= failures.size()) {
      ADD_FAILURE() << "succeeded with only " << n - 1 << " allocations; the table expects "
                    << failures.size();
      want = &success;
    } else {
      want = failed ? &failures[n - 1] : &success;
    }
    if (want != nullptr) {
      EXPECT_EQ(outcome, want->outcome);
      EXPECT_TRUE(LinesMatch(want->log, log));
      EXPECT_EQ(err, want->err);
    }
    op.after(failed);
    op.release();
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "blocks leaked or freed twice";
    EXPECT_EQ(ErrorStore_Get(), nullptr) << "an error was left in the store";
    ExpectStaticErrorUntouched();
    if (!failed || want == nullptr) break;
  }
  zolt::AllocTest_Track(false);
}

// The tables hold the lines written at the default threshold 0.  A
// developer's ZOLT_LOGGING (read at the first line) must not change them, so
// each walk sets the threshold for its own length and then puts it back.
class DefaultThreshold {
 public:
  DefaultThreshold() {
    Log_Write(100, "settling the log threshold");
    saved_ = Log_GetLevel();
    zolt::LogTest_SetThreshold(0);
  }
  ~DefaultThreshold() { zolt::LogTest_SetThreshold(saved_); }
  DefaultThreshold(const DefaultThreshold&) = delete;
  DefaultThreshold& operator=(const DefaultThreshold&) = delete;

 private:
  int saved_ = 0;
};

// What one run of a walk without a table left behind.
struct RunRecord {
  uint64_t point;  // the allocation that was failed
  bool failed;     // whether the run reached it
  std::string outcome;
  std::vector<std::string> log;
  std::string err;
};

// For operations whose allocations are not pinned down by a table (the
// transport's, which change as the packet path does): walks failure points
// 1, 2, ... until a run no longer reaches its failure point, hands every run
// to `judge`, and checks as Walk does that the objects, once released, leave
// no block and no error behind.  Returns the number of failure points.
inline uint64_t WalkAll(const Op& op, const std::function<void(const RunRecord&)>& judge,
                        const std::string& log_path, uint64_t limit = 400) {
  uint64_t n = 1;
  for (;; n++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    op.before_tracking();
    zolt::AllocTest_Track(true);
    op.prepare();
    int64_t log_start = FileSize(log_path);
    testing::internal::CaptureStderr();
    zolt::AllocTest_FailAt(n);
    op.run();
    RunRecord run{n, zolt::AllocTest_Fired(), "", {}, ""};
    zolt::AllocTest_FailAt(0);
    run.outcome = op.outcome();
    run.err = WithoutSanitizerNotes(testing::internal::GetCapturedStderr());
    run.log = LogLinesSince(log_path, log_start);
    judge(run);
    op.after(run.failed);
    op.release();
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "blocks leaked or freed twice";
    EXPECT_EQ(ErrorStore_Get(), nullptr) << "an error was left in the store";
    ExpectStaticErrorUntouched();
    if (!run.failed) break;
    if (n == limit) {
      ADD_FAILURE() << "still failing an allocation after " << limit << " failure points";
      break;
    }
  }
  zolt::AllocTest_Track(false);
  return n - 1;
}

// "OK", "-2", "error 0x... 'message'" for a live error, or the number.
inline std::string StatusText(int status) {
  if (status == ZOLT_ERR_OK) return "OK";
  if (status > 0 && (status & ERROR_COMPLEX_BIT) != 0 && Error_IsError(status) &&
      Error_Lookup(status) != nullptr) {
    char text[32];
    snprintf(text, sizeof text, "error 0x%08x", static_cast<unsigned>(status));
    return std::string(text) + " '" + Error_Lookup(status)->message->string + "'";
  }
  return std::to_string(status);
}

// A run that failed an allocation either says so -- its outcome starts with
// a failure status (-1, -2 or an error) or "null" -- or it could do without
// that allocation and ends exactly as the run that failed nothing (a log
// line lost, an error detail that a retry replaced).  The run that failed
// nothing gives `success` and writes nothing.  Outcomes read
// "<status>; <state>".
inline void ExpectWholeOrFailed(const RunRecord& run, const std::string& success) {
  if (!run.failed) {
    EXPECT_EQ(run.outcome, success);
    EXPECT_TRUE(run.log.empty()) << run.log.front();
    EXPECT_EQ(run.err, "");
    return;
  }
  if (run.outcome == success) return;
  const bool failure = run.outcome.rfind("-1;", 0) == 0 || run.outcome.rfind("-2;", 0) == 0 ||
                       run.outcome.rfind("error ", 0) == 0 || run.outcome.rfind("null", 0) == 0;
  EXPECT_TRUE(failure) << "neither a failure nor the whole result: " << run.outcome
                       << "\n  whole result: " << success;
}

// The fixture of the walks without tables: a log file of the test's own, the
// default threshold, and time limits short enough that a peer which stops
// short of its part ends the wait in seconds.
class WalkTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zolt_walk_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    threshold_.emplace();
    ASSERT_EQ(ErrorStore_Get(), nullptr) << "an earlier test left errors in the store";
  }

  void TearDown() override {
    threshold_.reset();
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::filesystem::remove_all(dir_);
  }

  // Walks `op`, judging every run by ExpectWholeOrFailed; the number of
  // failure points, of which there must be at least one unless the
  // operation is known to run on memory made before it (`may_allocate_nothing`).
  uint64_t WalkOp(const Op& op, const std::string& success, bool may_allocate_nothing = false) {
    const uint64_t points = WalkAll(
        op, [&](const RunRecord& run) { ExpectWholeOrFailed(run, success); }, log_);
    if (!may_allocate_nothing) {
      EXPECT_GT(points, 0u) << "the operation allocated nothing";
    }
    return points;
  }

  std::string dir_;
  std::string log_;
  std::optional<DefaultThreshold> threshold_;
};

}  // namespace oom

#endif  // ZOLT_TESTS_OOM_OOM_WALK_H
