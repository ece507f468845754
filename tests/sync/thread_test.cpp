// SPDX-License-Identifier: MIT
// Threads made, probed and joined for real.  Start routines report through a
// gate the test holds; waits for a thread to get somewhere poll loosely.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blocked.h"
#include "util/alloc.h"
#include "zolt/sync.h"

namespace {

using std::chrono::milliseconds;

// Polls `done` for up to five seconds.
bool Eventually(const std::function<bool()>& done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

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

// How a start routine leaves once the gate opens.
enum class Ending { kReturn, kPthreadExit, kCancelled };

// What a start routine and the test share.
struct Gate {
  Gate() { EXPECT_EQ(Event_Init(&open), 0); }
  ~Gate() { Event_Destroy(&open); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  Ending ending = Ending::kReturn;
  Event open;  // the routine waits for it
  std::atomic<bool> started{false};
  std::atomic<bool> leaving{false};  // set just before the routine ends
  blocked::Entering entering;        // the routine is about to wait for `open`
};

void* RunGate(void* arg) {
  Gate* g = static_cast<Gate*>(arg);
  g->started = true;
  if (g->ending == Ending::kCancelled) {
    // Cancelled at a cancellation point of its own, never inside an Event
    // wait, whose mutex a cancelled waiter would keep.
    for (;;) {
      usleep(1000);
    }
  }
  g->entering.Now();
  Event_Wait(&g->open);
  g->leaving = true;
  if (g->ending == Ending::kPthreadExit) pthread_exit(nullptr);
  return arg;
}

TEST(ThreadTest, JoinableThreadRunsUntilItsRoutineReturnsAndJoinWaitsForIt) {
  Gate gate;
  Thread t;
  ASSERT_EQ(Thread_CreateJoinable(&t, RunGate, &gate), 0);
  EXPECT_EQ(t.bIsJoinable, 1);
  EXPECT_TRUE(gate.entering.Blocked());
  EXPECT_EQ(Thread_HasExited(t), 0);
  EXPECT_EQ(Thread_IsSuspended(t), 0);

  std::atomic<bool> joined{false};
  blocked::Entering joining;
  testing::internal::CaptureStderr();
  std::thread joiner([&] {
    joining.Now();
    Thread_Join(t);
    joined = true;
  });
  EXPECT_TRUE(joining.Blocked());
  EXPECT_FALSE(joined.load());
  EXPECT_EQ(Thread_HasExited(t), 0);  // still running while the join waits

  Event_Set(&gate.open, 1);
  joiner.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(gate.leaving.load());
  EXPECT_EQ(Thread_HasExited(t), 1);  // joined: it no longer exists
}

// The platform's null-signal probe keeps calling a returned but unjoined
// thread alive; the probe here must see the end however the thread left.
TEST(ThreadTest, HasExitedOnceTheThreadHasEndedBeforeItIsJoined) {
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {
      {"returned", Ending::kReturn},
      {"pthread_exit", Ending::kPthreadExit},
      {"cancelled", Ending::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    gate.ending = c.ending;
    Thread t;
    ASSERT_EQ(Thread_CreateJoinable(&t, RunGate, &gate), 0);
    ASSERT_TRUE(Eventually([&] { return gate.started.load(); }));
    EXPECT_EQ(Thread_HasExited(t), 0);

    if (c.ending == Ending::kCancelled) {
      ASSERT_EQ(pthread_cancel(t.id), 0);
    } else {
      Event_Set(&gate.open, 1);
    }
    EXPECT_TRUE(Eventually([&] { return Thread_HasExited(t) == 1; }));
    if (c.ending != Ending::kCancelled) {
      EXPECT_TRUE(gate.leaving.load());
    }
    EXPECT_EQ(Thread_HasExited(t), 1);  // and stays so
    EXPECT_EQ(Thread_IsSuspended(t), 0);

    testing::internal::CaptureStderr();
    Thread_Join(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Thread_HasExited(t), 1);
  }
}

std::atomic<int> g_quick_runs{0};

void* CountRun(void* arg) {
  g_quick_runs++;
  return arg;
}

// Joins in an order that takes threads from the middle, the front and the
// back of the module's bookkeeping.
TEST(ThreadTest, ManyJoinableThreadsJoinInAnyOrder) {
  g_quick_runs = 0;
  constexpr int kThreads = 8;
  Thread threads[kThreads];
  for (Thread& t : threads) ASSERT_EQ(Thread_CreateJoinable(&t, CountRun, nullptr), 0);
  ASSERT_TRUE(Eventually([&] { return g_quick_runs.load() == kThreads; }));
  for (const Thread& t : threads) {
    EXPECT_TRUE(Eventually([&] { return Thread_HasExited(t) == 1; }));
  }

  testing::internal::CaptureStderr();
  for (int i : {3, 4, 0, 7, 1, 6, 2, 5}) {
    Thread_Join(threads[i]);
    EXPECT_EQ(Thread_HasExited(threads[i]), 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A thread cannot join itself: the failure is reported, and the thread is
// still known as running until it really ends.  Played in a child process:
// ThreadSanitizer's join takes the thread off its books before the platform
// call, so after the refused join it cannot follow a real one, and under it
// the child ends without one.
TEST(ThreadTest, FailedJoinIsReported) {
  struct Shared {
    Event go;
    std::atomic<bool> tried{false};
  };
  auto self_join = [](void* arg) -> void* {
    Shared* s = static_cast<Shared*>(arg);
    Thread_Join(Thread{pthread_self(), 1});
    s->tried = true;
    Event_Wait(&s->go);
    return nullptr;
  };
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard error is what the parent reads; the exit code says which
    // step went wrong.
    close(err_pipe[0]);
    if (dup2(err_pipe[1], 2) < 0) _exit(10);
    close(err_pipe[1]);
    Shared shared;
    if (Event_Init(&shared.go) != 0) _exit(11);
    Thread t;
    if (Thread_CreateJoinable(&t, self_join, &shared) != 0) _exit(12);
    if (!Eventually([&] { return shared.tried.load(); })) _exit(13);
    if (Thread_HasExited(t) != 0) _exit(14);  // still running after the refusal
    Event_Set(&shared.go, 1);
    if (!Eventually([&] { return Thread_HasExited(t) == 1; })) _exit(15);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer could not follow the real join, and would report the
    // thread left unjoined at exit: leave without running its exit checks.
    syscall(SYS_exit_group, 0);
#endif
    Thread_Join(t);
    Event_Destroy(&shared.go);
    _exit(0);
  }
  close(err_pipe[1]);
  std::string err;
  char buffer[256];
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  close(err_pipe[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(err, "Could not join thread");
}

std::atomic<int> g_detached_runs{0};

void* CountDetachedRun(void* arg) {
  g_detached_runs++;
  return arg;
}

// A detached thread runs and cleans up after itself; the operations meant for
// joinable threads report the misuse and never touch its id.
TEST(ThreadTest, DetachedThreadRunsAndRefusesJoinableOperations) {
  g_detached_runs = 0;
  Thread t;
  ASSERT_EQ(Thread_CreateDetached(&t, CountDetachedRun, nullptr), 0);
  EXPECT_EQ(t.bIsJoinable, 0);
  ASSERT_TRUE(Eventually([] { return g_detached_runs.load() == 1; }));

  testing::internal::CaptureStderr();
  Thread_Join(t);
  EXPECT_TRUE(IsAssertionLine(testing::internal::GetCapturedStderr(), "thread.bIsJoinable"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Thread_HasExited(t), 0);
  EXPECT_TRUE(IsAssertionLine(testing::internal::GetCapturedStderr(), "thread.bIsJoinable"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Thread_IsSuspended(t), 0);
  EXPECT_TRUE(IsAssertionLine(testing::internal::GetCapturedStderr(), "thread.bIsJoinable"));
}

// Makes every new thread ask for a stack no machine can map, so that the
// platform refuses to create it; the usual default comes back afterwards.
class UncreatableThreads {
 public:
  UncreatableThreads() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~UncreatableThreads() {
    EXPECT_EQ(pthread_setattr_default_np(&saved_), 0);
    pthread_attr_destroy(&saved_);
  }
  UncreatableThreads(const UncreatableThreads&) = delete;
  UncreatableThreads& operator=(const UncreatableThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

TEST(ThreadTest, CreationFailureIsReportedWithTheCause) {
  const std::string expected = "Could not create new thread, errno=" + std::to_string(EAGAIN);
  for (bool joinable : {true, false}) {
    SCOPED_TRACE(joinable ? "joinable" : "detached");
    g_detached_runs = 0;
    zolt::AllocTest_Track(true);
    Thread t{};
    int result;
    int saved_errno;
    std::string err;
    {
      UncreatableThreads refuse;
      testing::internal::CaptureStderr();
      errno = 0;
      result = joinable ? Thread_CreateJoinable(&t, CountDetachedRun, nullptr)
                        : Thread_CreateDetached(&t, CountDetachedRun, nullptr);
      saved_errno = errno;
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(saved_errno, EAGAIN);
    EXPECT_EQ(t.bIsJoinable, joinable ? 1 : 0);
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "the launch record was kept";
    zolt::AllocTest_Track(false);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(g_detached_runs.load(), 0);
  }
}

}  // namespace
