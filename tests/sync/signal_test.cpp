// SPDX-License-Identifier: MIT
// Conditions, events and counters, waited on and signalled from real threads.
// Time limits are checked loosely: a wait that must time out returns its
// result and took roughly its limit; one that must return at once returns
// well inside a generous bound.  Nothing here measures speed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/internal.h"
#include "tests/support/blocked.h"
#include "zolt/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kAtOnce{2000};  // "at once", generously
constexpr milliseconds kSettle{50};    // time for a woken thread to act

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Polls `done` for up to five seconds.
bool Eventually(const std::function<bool()>& done) {
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > std::chrono::seconds(5)) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Whether `err` is exactly one assertion line for `text`, with a positive
// source line number.
testing::AssertionResult IsAssertionLine(const std::string& err, const std::string& text) {
  const std::string head = "Assertion failed: " + text + " in file zolt_sync on line ";
  if (err.size() < head.size() + 2 || err.compare(0, head.size(), head) != 0 ||
      err.back() != '\n') {
    return testing::AssertionFailure() << "got [" << err << "]";
  }
  const std::string number = err.substr(head.size(), err.size() - head.size() - 1);
  if (number.find_first_not_of("0123456789") != std::string::npos || number[0] == '0') {
    return testing::AssertionFailure() << "bad line number in [" << err << "]";
  }
  return testing::AssertionSuccess();
}

// A thread running one wait; `result` is -1 until the wait has returned.
class Waiter {
 public:
  explicit Waiter(std::function<int()> wait)
      : thread_([this, wait = std::move(wait)] {
          entering_.Now();
          result_ = wait();
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool Returned() const { return result_.load() != -1; }
  // Whether the thread has got inside its wait (within ten seconds).
  bool Blocked() const { return entering_.Blocked(); }
  int Join() {
    thread_.join();
    return result_.load();
  }

 private:
  std::atomic<int> result_{-1};
  blocked::Entering entering_;
  std::thread thread_;
};

TEST(DeadlineTest, AddsTheLimitToTheWallClockWithCarry) {
  struct Case {
    const char* name;
    timeval now;
    uint64_t ms;
    time_t sec;
    long nsec;
  };
  const Case cases[] = {
      // 12:00:00.800 plus 1.5 s is 12:00:02.300.
      {"carry", {43200, 800000}, 1500, 43202, 300000000},
      {"no limit", {1000, 0}, 0, 1000, 0},
      {"no carry", {1000, 250000}, 749, 1000, 999000000},
      {"largest carry", {1000, 999999}, 999, 1001, 998999000},
      // The parts make exactly one second: it carries, leaving no nanosecond
      // count of 10^9, which a timed wait refuses with EINVAL.
      {"exactly one second", {1000, 999000}, 1, 1001, 0},
      {"exactly one second, from .5", {1000, 500000}, 500, 1001, 0},
      {"whole seconds", {1000, 123456}, 7000, 1007, 123456000},
      {"largest 32-bit seconds", {1000, 0}, 2147483647ULL * 1000 + 5, 1000 + 2147483647L, 5000000},
      // Too many seconds for 32 bits: the longest such wait, not a wrap into the past.
      {"2^31 seconds", {1000, 0}, 2147483648ULL * 1000, 1000 + 2147483647L, 0},
      {"largest limit", {1000, 0}, UINT64_MAX, 1000 + 2147483647L, 615000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const timespec d = zolt::DeadlineAfter(c.now, c.ms);
    EXPECT_EQ(d.tv_sec, c.sec);
    EXPECT_EQ(d.tv_nsec, c.nsec);
  }
}

class ConditionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Condition_Init(&c_), 0); }
  void TearDown() override { Condition_Destroy(&c_); }

  Condition c_;
};

TEST_F(ConditionTest, PendingSignalSatisfiesOneWaitAndSignalsDoNotAddUp) {
  EXPECT_EQ(c_.bSignalled, 0);
  Condition_Signal(&c_);
  Condition_Signal(&c_);  // no waiter yet: still one pending signal
  EXPECT_EQ(c_.bSignalled, 1);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(Condition_Wait(&c_), 1);
  EXPECT_LT(MillisSince(start), kAtOnce.count());
  EXPECT_EQ(c_.bSignalled, 0);

  // The signal is used up: the next wait runs to its limit.
  start = Clock::now();
  EXPECT_EQ(Condition_TimedWait(&c_, 200), 0);
  EXPECT_GE(MillisSince(start), 150);
  EXPECT_EQ(c_.bSignalled, 0);

  Condition_Signal(&c_);
  EXPECT_EQ(Condition_TimedWait(&c_, 10000), 1);
  EXPECT_EQ(c_.bSignalled, 0);
}

TEST_F(ConditionTest, SignalWakesABlockedWaiterAndOnlyASignalDoes) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "Condition_TimedWait" : "Condition_Wait");
    Waiter waiter([&] { return timed ? Condition_TimedWait(&c_, 60000) : Condition_Wait(&c_); });
    EXPECT_TRUE(waiter.Blocked());
    EXPECT_FALSE(waiter.Returned());

    // A wake-up that carries no signal sends the waiter back to its wait.
    pthread_mutex_lock(&c_.lock.platformMutex);
    pthread_cond_broadcast(&c_.cond);
    pthread_mutex_unlock(&c_.lock.platformMutex);
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(waiter.Blocked());  // back in its wait
    EXPECT_FALSE(waiter.Returned());

    const Clock::time_point start = Clock::now();
    Condition_Signal(&c_);
    EXPECT_EQ(waiter.Join(), 1);
    EXPECT_LT(MillisSince(start), kAtOnce.count());
    EXPECT_EQ(c_.bSignalled, 0);
  }
}

TEST_F(ConditionTest, EachSignalReleasesOneOfTwoWaiters) {
  Waiter first([&] { return Condition_Wait(&c_); });
  Waiter second([&] { return Condition_Wait(&c_); });
  EXPECT_TRUE(first.Blocked());
  EXPECT_TRUE(second.Blocked());
  auto returned = [&] { return int{first.Returned()} + int{second.Returned()}; };
  EXPECT_EQ(returned(), 0);

  Condition_Signal(&c_);
  ASSERT_TRUE(Eventually([&] { return returned() >= 1; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(returned(), 1);  // the other one is still waiting
  EXPECT_TRUE(first.Returned() ? second.Blocked() : first.Blocked());

  Condition_Signal(&c_);
  EXPECT_EQ(first.Join(), 1);
  EXPECT_EQ(second.Join(), 1);
  EXPECT_EQ(c_.bSignalled, 0);
}

TEST_F(ConditionTest, TimedOutWaitLeavesNoSignalPending) {
  for (uint64_t limit : {0, 100, 300}) {
    SCOPED_TRACE(limit);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Condition_TimedWait(&c_, limit), 0);
    const int64_t took = MillisSince(start);
    EXPECT_GE(took, static_cast<int64_t>(limit) * 8 / 10);
    EXPECT_LT(took, static_cast<int64_t>(limit) + kAtOnce.count());
    EXPECT_EQ(c_.bSignalled, 0);
  }
}

// A signal that lands while the limit runs out, before the waiter has the
// mutex again, is taken by that waiter and reported, not silently dropped.
TEST_F(ConditionTest, SignalArrivingAsTheLimitRunsOutIsNotLost) {
  const Clock::time_point start = Clock::now();
  Waiter waiter([&] { return Condition_TimedWait(&c_, 100); });
  EXPECT_TRUE(waiter.Blocked());
  // Hold the mutex across the deadline, so the waiter's wait ends in a
  // time-out and it must wait for the mutex; signal just before letting go.
  pthread_mutex_lock(&c_.lock.platformMutex);
  std::this_thread::sleep_for(milliseconds(300));
  c_.bSignalled = 1;
  pthread_cond_signal(&c_.cond);
  pthread_mutex_unlock(&c_.lock.platformMutex);

  EXPECT_EQ(waiter.Join(), 1);
  EXPECT_GE(MillisSince(start), 300);
  EXPECT_EQ(c_.bSignalled, 0);
  EXPECT_EQ(Condition_TimedWait(&c_, 0), 0);
}

class EventTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Event_Init(&e_), 0); }
  void TearDown() override { Event_Destroy(&e_); }

  Event e_;
};

TEST_F(EventTest, SetWakesEveryWaiterAndStaysSetUntilReset) {
  EXPECT_EQ(e_.bSignalled, 0);
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.push_back(std::make_unique<Waiter>(
        [&, i] { return i % 2 == 0 ? Event_Wait(&e_) : Event_TimedWait(&e_, 60000); }));
  }
  for (auto& w : waiters) EXPECT_TRUE(w->Blocked());
  for (auto& w : waiters) EXPECT_FALSE(w->Returned());

  Event_Set(&e_, 1);
  for (auto& w : waiters) EXPECT_EQ(w->Join(), 1);

  // Waiting does not reset it.
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Event_Wait(&e_), 1);
    EXPECT_EQ(Event_TimedWait(&e_, 0), 1);
  }
  EXPECT_LT(MillisSince(start), kAtOnce.count());
  EXPECT_EQ(e_.bSignalled, 1);

  Event_Set(&e_, 0);
  EXPECT_EQ(e_.bSignalled, 0);
  const Clock::time_point again = Clock::now();
  EXPECT_EQ(Event_TimedWait(&e_, 200), 0);
  EXPECT_GE(MillisSince(again), 150);

  Waiter late([&] { return Event_Wait(&e_); });
  EXPECT_TRUE(late.Blocked());
  EXPECT_FALSE(late.Returned());
  Event_Set(&e_, 7);  // any non-zero flag sets
  EXPECT_EQ(late.Join(), 1);
}

TEST_F(EventTest, TimedWaitOnResetEventRunsToItsLimit) {
  for (uint64_t limit : {0, 100, 300}) {
    SCOPED_TRACE(limit);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Event_TimedWait(&e_, limit), 0);
    const int64_t took = MillisSince(start);
    EXPECT_GE(took, static_cast<int64_t>(limit) * 8 / 10);
    EXPECT_LT(took, static_cast<int64_t>(limit) + kAtOnce.count());
    EXPECT_EQ(e_.bSignalled, 0);
  }
}

TEST_F(EventTest, TimedWaitReturnsWhenSetBeforeItsLimit) {
  // The second limit has more whole seconds than 32 bits hold; it must not
  // wrap round into a deadline already past.
  for (uint64_t limit : {uint64_t{60000}, uint64_t{2147483648ULL * 1000}}) {
    SCOPED_TRACE(limit);
    Event_Set(&e_, 0);
    const Clock::time_point start = Clock::now();
    Waiter waiter([&] { return Event_TimedWait(&e_, limit); });
    EXPECT_TRUE(waiter.Blocked());
    EXPECT_FALSE(waiter.Returned());
    Event_Set(&e_, 1);
    EXPECT_EQ(waiter.Join(), 1);
    EXPECT_LT(MillisSince(start), kAtOnce.count() + 100);
  }
}

class CounterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Counter_Init(&c_), 0); }
  void TearDown() override { Counter_Destroy(&c_); }

  bool ZeroEventSet() { return Event_TimedWait(&c_.zeroEvent, 0) == 1; }

  Counter c_;
};

TEST_F(CounterTest, ZeroEventIsSetExactlyWhileTheCountIsZero) {
  EXPECT_EQ(Counter_GetValue(&c_), 0);
  EXPECT_TRUE(ZeroEventSet());

  Counter_Increment(&c_);
  Counter_Increment(&c_);
  EXPECT_FALSE(ZeroEventSet());
  Counter_Decrement(&c_);
  EXPECT_EQ(Counter_GetValue(&c_), 1);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Event_TimedWait(&c_.zeroEvent, 200), 0);
  EXPECT_GE(MillisSince(start), 150);

  Counter_Decrement(&c_);
  EXPECT_EQ(Counter_GetValue(&c_), 0);
  EXPECT_EQ(Event_TimedWait(&c_.zeroEvent, 200), 1);
  EXPECT_EQ(Event_Wait(&c_.zeroEvent), 1);
}

TEST_F(CounterTest, DecrementToZeroWakesEveryWaiter) {
  Counter_Increment(&c_);
  Waiter plain([&] { return Event_Wait(&c_.zeroEvent); });
  Waiter timed([&] { return Event_TimedWait(&c_.zeroEvent, 60000); });
  EXPECT_TRUE(plain.Blocked());
  EXPECT_TRUE(timed.Blocked());
  EXPECT_FALSE(plain.Returned());
  EXPECT_FALSE(timed.Returned());

  Counter_Decrement(&c_);
  EXPECT_EQ(plain.Join(), 1);
  EXPECT_EQ(timed.Join(), 1);
}

// The use the counter is for: wait until every piece of outstanding work
// has been handed back.
TEST_F(CounterTest, WaiterSeesZeroOnlyAfterAllWorkersFinished) {
  constexpr int kWorkers = 6;
  std::atomic<int> finished{0};
  for (int i = 0; i < kWorkers; i++) Counter_Increment(&c_);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; i++) {
    workers.emplace_back([&, i] {
      std::this_thread::sleep_for(milliseconds(10 * i));
      finished++;
      Counter_Decrement(&c_);
    });
  }
  EXPECT_EQ(Event_Wait(&c_.zeroEvent), 1);
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(Counter_GetValue(&c_), 0);
  for (std::thread& w : workers) w.join();
}

TEST_F(CounterTest, ConcurrentChangesBalanceOut) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        Counter_Increment(&c_);
        EXPECT_GE(Counter_GetValue(&c_), 1);
        Counter_Decrement(&c_);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(Counter_GetValue(&c_), 0);
  EXPECT_TRUE(ZeroEventSet());
}

TEST_F(CounterTest, DecrementAtZeroIsReportedAndKeepsTheCountAtZero) {
  testing::internal::CaptureStderr();
  Counter_Decrement(&c_);
  EXPECT_TRUE(IsAssertionLine(testing::internal::GetCapturedStderr(), "cnt->value>0"));
  EXPECT_EQ(Counter_GetValue(&c_), 0);
  EXPECT_TRUE(ZeroEventSet());

  // Still a working counter: one increment leaves zero, one decrement returns.
  testing::internal::CaptureStderr();
  Counter_Increment(&c_);
  EXPECT_EQ(Counter_GetValue(&c_), 1);
  EXPECT_FALSE(ZeroEventSet());
  Counter_Decrement(&c_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Counter_GetValue(&c_), 0);
  EXPECT_TRUE(ZeroEventSet());
}

// A count below zero can only be written from outside; both readers and
// writers report it and carry on from zero.
TEST_F(CounterTest, NegativeCountIsReported) {
  c_.value = -3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Counter_GetValue(&c_), -3);
  EXPECT_TRUE(IsAssertionLine(testing::internal::GetCapturedStderr(), "cnt->value>=0"));

  testing::internal::CaptureStderr();
  Counter_Increment(&c_);
  EXPECT_TRUE(IsAssertionLine(testing::internal::GetCapturedStderr(), "cnt->value>=0"));
  EXPECT_EQ(Counter_GetValue(&c_), 1);
  EXPECT_FALSE(ZeroEventSet());
}

}  // namespace
