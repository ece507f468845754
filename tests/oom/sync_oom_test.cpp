// SPDX-License-Identifier: MIT
// Out-of-memory walk over thread creation.  A joinable thread is the one
// thing in sync/ that allocates: the record that notes when it has ended.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "oom_walk.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::Step;

void* MarkRan(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return arg;
}

class SyncOomTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zolt_sync_oom_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    Log_Write(100, "settling the log threshold");
  }

  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string log_;
};

TEST_F(SyncOomTest, ThreadCreateJoinable) {
  Thread t{};
  int status = -1;
  int saved_errno = 0;
  std::atomic<int> runs{0};
  std::vector<Thread> to_join;
  oom::Walk({.prepare =
                 [&] {
                   runs = 0;
                   status = -1;
                 },
             .run =
                 [&] {
                   errno = 0;
                   status = Thread_CreateJoinable(&t, MarkRan, &runs);
                   saved_errno = errno;
                   if (status == 0) to_join.push_back(t);
                 },
             .outcome =
                 [&] {
                   // Joined here, so that whether the routine ran is settled.
                   for (const Thread& th : to_join) Thread_Join(th);
                   to_join.clear();
                   return std::to_string(status) +
                          (status != 0 ? ", errno " + std::to_string(saved_errno) : std::string()) +
                          ", ran " + std::to_string(runs.load());
                 },
             .after =
                 [&](bool failed) {
                   if (!failed) return;
                   // Nothing is left half made: the next creation works.
                   Thread again;
                   ASSERT_EQ(Thread_CreateJoinable(&again, MarkRan, &runs), 0);
                   Thread_Join(again);
                   EXPECT_EQ(runs.load(), 1);
                   EXPECT_EQ(Thread_HasExited(again), 1);
                 }},
            // The walker hands standard error back line by line, each ended; the
            // library writes this line without a line break.
            {{"1, errno " + std::to_string(ENOMEM) + ", ran 0",
              {},
              "Could not create new thread, errno=" + std::to_string(ENOMEM) + "\n"}},
            {"0, ran 1", {}}, log_);
}

}  // namespace
