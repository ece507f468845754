// SPDX-License-Identifier: MIT
// The recursive mutex, exercised from real threads.  Waits use an atomic flag
// and a loose sleep: a pass never depends on how fast the machine is.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blocked.h"
#include "zolt/sync.h"

namespace {

class MutexTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Mutex_Init(&m_), 0); }

  void TearDown() override {
    EXPECT_EQ(m_.spinCount, 0);
    EXPECT_EQ(m_.owner, pthread_t{0});
    Mutex_Destroy(&m_);
  }

  // Locks and unlocks on a thread of its own, checking the state it sees
  // while holding the mutex.  Returns once that thread has finished.
  void LockElsewhere() {
    std::thread other([this] {
      Mutex_Lock(&m_);
      EXPECT_TRUE(pthread_equal(m_.owner, Thread_GetCurrentThreadID()));
      EXPECT_EQ(m_.spinCount, 1);
      Mutex_Unlock(&m_);
    });
    other.join();
  }

  Mutex m_;
};

TEST_F(MutexTest, HolderAndDepthFollowRecursiveLocking) {
  EXPECT_EQ(m_.spinCount, 0);
  EXPECT_EQ(m_.owner, pthread_t{0});
  const pthread_t self = Thread_GetCurrentThreadID();
  EXPECT_TRUE(pthread_equal(self, pthread_self()));

  for (int depth = 1; depth <= 3; depth++) {
    Mutex_Lock(&m_);
    EXPECT_EQ(m_.spinCount, depth);
    EXPECT_TRUE(pthread_equal(m_.owner, self));
  }
  for (int depth = 2; depth >= 1; depth--) {
    Mutex_Unlock(&m_);
    EXPECT_EQ(m_.spinCount, depth);
    EXPECT_TRUE(pthread_equal(m_.owner, self));  // held until the last unlock
  }
  Mutex_Unlock(&m_);
  EXPECT_EQ(m_.spinCount, 0);
  EXPECT_EQ(m_.owner, pthread_t{0});

  // The platform mutex itself is free: another thread takes it without waiting.
  std::thread probe([this] {
    EXPECT_EQ(pthread_mutex_trylock(&m_.platformMutex), 0);
    pthread_mutex_unlock(&m_.platformMutex);
  });
  probe.join();
  LockElsewhere();
}

TEST_F(MutexTest, WaiterGetsTheMutexOnlyAfterTheLastUnlock) {
  Mutex_Lock(&m_);
  Mutex_Lock(&m_);
  Mutex_Unlock(&m_);  // still held at depth 1

  std::atomic<bool> acquired{false};
  blocked::Entering entering;
  std::thread waiter([&] {
    entering.Now();
    Mutex_Lock(&m_);
    acquired = true;
    EXPECT_TRUE(pthread_equal(m_.owner, Thread_GetCurrentThreadID()));
    EXPECT_EQ(m_.spinCount, 1);
    Mutex_Unlock(&m_);
  });
  EXPECT_TRUE(entering.Blocked());
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(m_.spinCount, 1);

  Mutex_Unlock(&m_);
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST_F(MutexTest, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // guarded by m_ only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        Mutex_Lock(&m_);
        Mutex_Lock(&m_);  // the nested lock of one locked call inside another
        counter++;
        Mutex_Unlock(&m_);
        counter++;
        Mutex_Unlock(&m_);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(counter, 2L * kThreads * kRounds);
}

TEST_F(MutexTest, UnlockOfFreeMutexIsReportedAndHarmless) {
  const std::string kHead = "Assertion failed: m->spinCount>0 in file zolt_sync on line ";
  // Freshly made, and free again after a balanced pair.
  for (bool used_before : {false, true}) {
    SCOPED_TRACE(used_before ? "after a lock and unlock" : "fresh");
    if (used_before) {
      Mutex_Lock(&m_);
      Mutex_Unlock(&m_);
    }
    testing::internal::CaptureStderr();
    Mutex_Unlock(&m_);
    const std::string err = testing::internal::GetCapturedStderr();
    // Exactly one line, ending in the positive line number of the check.
    ASSERT_GT(err.size(), kHead.size() + 1) << err;
    EXPECT_EQ(err.substr(0, kHead.size()), kHead);
    const std::string number = err.substr(kHead.size(), err.size() - kHead.size() - 1);
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << err;
    EXPECT_NE(number[0], '0') << err;
    EXPECT_EQ(err.back(), '\n');
    // Stop at the first wrong depth: the lock below would hang on it.
    ASSERT_EQ(m_.spinCount, 0);
    EXPECT_EQ(m_.owner, pthread_t{0});

    // No negative depth is left behind: the next lock holds at depth 1 and
    // one unlock frees it for others.
    Mutex_Lock(&m_);
    ASSERT_EQ(m_.spinCount, 1);
    Mutex_Unlock(&m_);
    ASSERT_EQ(m_.spinCount, 0);
    LockElsewhere();
  }
}

}  // namespace
