// SPDX-License-Identifier: MIT
// The walk's entry point.  The tests run in a child process under a parent
// that only waits: when a case kills the child (SIGPIPE from a send on a
// closed connection, or the watchdog's abort), the parent names the case
// from a shared page before ending the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "breadcrumb.h"

namespace walk {
namespace {

constexpr size_t kNoteSize = 1024;
char* g_note = nullptr;  // shared with the parent; written by the test thread only

}  // namespace

void NoteCase(const std::string& text) {
  if (g_note == nullptr) return;
  const size_t n = std::min(text.size(), kNoteSize - 1);
  memcpy(g_note, text.data(), n);
  g_note[n] = '\0';
}

}  // namespace walk

namespace {

int RunTests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
  // One property under test is that the library never raises SIGPIPE, so
  // this process keeps the default action, which ends it.
  signal(SIGPIPE, SIG_DFL);

  void* page =
      mmap(nullptr, walk::kNoteSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return RunTests(argc, argv);
  walk::g_note = static_cast<char*>(page);
  walk::g_note[0] = '\0';
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return RunTests(argc, argv);
  if (child == 0) {
    // A parent killed by a test runner's time-out takes the walk with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(1);
    return RunTests(argc, argv);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGABRT;
  fprintf(stderr, "zolt_walk_tests: the test process was killed by signal %d (%s)", sig,
          strsignal(sig));
  if (walk::g_note[0] != '\0') fprintf(stderr, " during %s", walk::g_note);
  fprintf(stderr, "\n");
  fflush(stderr);
  signal(sig, SIG_DFL);
  raise(sig);
  return 128 + sig;
}
