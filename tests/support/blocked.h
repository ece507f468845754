// SPDX-License-Identifier: MIT
// Telling a thread that is inside a blocking wait from one that has not got
// there yet.  A check that sleeps a while and then finds the other thread
// has not moved on passes just as well when that thread has not even
// started; these helpers wait until the kernel shows it asleep in futex(2),
// the call under every pthread mutex, condition and join.  Callers set a
// flag just before the wait they mean and look only after seeing it, so the
// futex found is that wait's.
#ifndef ZOLT_TESTS_SUPPORT_BLOCKED_H
#define ZOLT_TESTS_SUPPORT_BLOCKED_H

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace blocked {

inline pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in futex(2) now.
inline bool InFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

// A thread's announcement that it is about to enter its wait.
struct Entering {
  std::atomic<pid_t> tid{0};
  // Called by the waiting thread just before the wait.
  void Now() { tid.store(CurrentTid()); }
  // Polls, for up to ten seconds, until the announcing thread is asleep in
  // futex(2) after announcing; false if it never is.
  bool Blocked() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const pid_t t = tid.load();
      if (t != 0 && InFutex(t)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
};

}  // namespace blocked

#endif  // ZOLT_TESTS_SUPPORT_BLOCKED_H
