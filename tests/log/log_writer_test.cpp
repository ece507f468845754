// SPDX-License-Identifier: MIT
// The line writer inside one process: masking, lines asked for from inside
// the writer, allocation failures while a line is built, and many threads
// writing at once.  The log points at a scratch file; the threshold is the
// default 0 (log_main.cpp clears the ZOLT_ variables), so the lines here are
// level 0.
#include <fcntl.h>
#include <printf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using zolt_test::LineShape;
using zolt_test::LogLinesAre;

class LogWriter : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
    from_ = zolt_test::WallSeconds();
  }

  std::string Contents() const {
    std::string content;
    zolt_test::ReadWholeFile(path_, &content);
    return content;
  }

  LineShape Shape() const { return {false, "", from_, zolt_test::WallSeconds()}; }

  zolt_test::TempDir tmp_;
  std::string path_ = tmp_.Join("writer.log");
  time_t from_ = 0;
};

TEST_F(LogWriter, MasksOnlyTheFirstQuotedSignature) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"(sig="Xi5+/=")", R"(sig="xxx+/=")"},
      {R"(a sig="AB12" b sig="CD34")", R"(a sig="xxxx" b sig="CD34")"},
      {R"(sig=1 then sig="ab")", R"(sig=1 then sig="xx")"},
      {R"(sig="ab"cd")", R"(sig="xx"cd")"},
      {R"(sig="open to the end 9)", R"(sig="xxxx xx xxx xxx x)"},
      {R"(sig="" x="ab")", R"(sig="" x="ab")"},
      {R"(sig= "ab")", R"(sig= "ab")"},
      {R"(SIG="ab")", R"(SIG="ab")"},
      {"no signature 123", "no signature 123"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_EQ(Log_Write(0, "%s", c.in), 0);
    expected.push_back(c.out);
  }
  EXPECT_TRUE(LogLinesAre(Contents(), expected, Shape()));
}

// A process out of descriptors for a moment (a burst of connections, say)
// must not lose the line it writes then: the open is tried again.  In a
// child, every descriptor is taken and the first open is sure to fail; a
// timer signal frees one 3 ms later, which the writer's retries outlast.
int g_spare_fd = -1;

TEST_F(LogWriter, LineIsWrittenOnceADescriptorIsFreeAgain) {
  ASSERT_EQ(Log_Write(0, "settled"), 0);  // the time zone and size check are behind us
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++) {
      if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    limit.rlim_cur = static_cast<rlim_t>(highest) + 8;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(11);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) g_spare_fd = fd;
    if (errno != EMFILE || g_spare_fd < 0) _exit(12);
    struct sigaction sa {};
    sa.sa_handler = [](int) { close(g_spare_fd); };
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0) _exit(13);
    struct itimerval timer {};
    timer.it_value.tv_usec = 3000;
    if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) _exit(14);
    // Still none free: the writer's first open fails.
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) _exit(15);
    Log_Write(0, "written after a descriptor came free");
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(
      LogLinesAre(Contents(), {"settled", "written after a descriptor came free"}, Shape()));
}

TEST_F(LogWriter, LineAboveThresholdIsDroppedWithoutAllocating) {
  ASSERT_EQ(Log_Write(0, "settled"), 0);  // the environment has been read
  ASSERT_EQ(Log_GetLevel(), 0);
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(Log_Write(25, "filtered"), 0);
  EXPECT_FALSE(zolt::AllocTest_Fired());
  zolt::AllocTest_FailAt(0);
  EXPECT_TRUE(LogLinesAre(Contents(), {"settled"}, Shape()));
}

// Fails each allocation of one Log_Write in turn.  Without the line buffer
// nothing can be written; any later failure gives the fixed line.  The
// "Unable to ..." lines the failing allocation asks for come from inside the
// writer and are dropped, and nothing leaks.
TEST_F(LogWriter, AllocationFailureWhileBuildingWritesFixedLine) {
  ASSERT_EQ(Log_Write(0, "settled"), 0);
  std::string before = Contents();
  zolt::AllocTest_Track(true);
  int fixed_lines = 0;
  bool written = false;
  for (uint64_t n = 1; n <= 50 && !written; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Log_SetEcho(1);
    testing::internal::CaptureStdout();
    zolt::AllocTest_FailAt(n);
    int status = Log_Write(0, "formatted %s %d", "text", 42);
    bool fired = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    std::string echoed = testing::internal::GetCapturedStdout();
    Log_SetEcho(0);
    std::string now = Contents();
    ASSERT_EQ(now.compare(0, before.size(), before), 0);
    std::string added = now.substr(before.size());
    before = now;
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0);
    if (!fired) {
      written = true;
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(LogLinesAre(added, {"formatted text 42"}, Shape()));
      EXPECT_EQ(echoed, added);
    } else if (n == 1) {
      EXPECT_EQ(status, ZOLT_ERR_NOMEM);
      EXPECT_EQ(added, "");
      EXPECT_EQ(echoed, "");
    } else {
      fixed_lines++;
      EXPECT_EQ(status, 0);
      EXPECT_EQ(added, "INSUFFICIENT FREE MEMORY TO MAINTAIN LOGFILE\n");
      EXPECT_EQ(echoed, "ERROR FORMATTING LOG LINE");
    }
  }
  zolt::AllocTest_Track(false);
  EXPECT_TRUE(written);
  // The prefix, the message and the line feed each need memory.
  EXPECT_GE(fixed_lines, 3);
  EXPECT_EQ(Contents().find("Unable to"), std::string::npos);
}

// A printf conversion whose handler logs a line and raises an assertion: it
// runs while the writer formats a line, which is the one place user code can
// reach the log from inside the writer.  (The sanitizers' printf interceptors
// warn once that they do not know the conversion; glibc handles it.)
int NestingArgInfo(const struct printf_info*, size_t n, int* types, int* sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}

int NestingOutput(FILE* stream, const struct printf_info*, const void* const* args) {
  int value = *static_cast<const int*>(args[0]);
  Log_Write(0, "nested line %d", value);
  Assert_Fail("nested assertion", "hook", value);
  return fprintf(stream, "<hook %d>", value);
}

// Log_WriteV directly, since the compiler cannot check the custom conversion.
void WriteWithHook(const char* format, ...) {
  va_list args;
  va_start(args, format);
  EXPECT_EQ(Log_WriteV(0, format, args), 0);
  va_end(args);
}

TEST_F(LogWriter, LinesAskedForWhileFormattingAreDropped) {
  static const bool registered = register_printf_specifier('W', NestingOutput, NestingArgInfo) == 0;
  ASSERT_TRUE(registered);
  WriteWithHook("outer %W done", 7);
  // The thread is out of the writer again: its next line is written.
  ASSERT_EQ(Log_Write(0, "after"), 0);
  EXPECT_TRUE(LogLinesAre(Contents(), {"outer <hook 7> done", "after"}, Shape()));
}

TEST_F(LogWriter, ThreadsWriteWholeLinesEachOnce) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  const std::string payload = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Keep the once-a-minute size check from cutting the file mid-test.
  Log_SetMaxSize(1 << 20);
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; w++) {
    workers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; i++)
        Log_Write(0, "worker %d line %05d %s", w, i, payload.c_str());
    });
  }
  go.store(true);
  for (std::thread& t : workers) t.join();
  Log_SetMaxSize(128);
  time_t to = zolt_test::WallSeconds();

  std::string content = Contents();
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(content.back(), '\n');
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  std::vector<int> last(kThreads, -1);
  size_t lines = 0;
  int bad = 0;
  for (size_t start = 0; start < content.size(); lines++) {
    size_t end = content.find('\n', start);
    std::string line = content.substr(start, end - start + 1);
    start = end + 1;
    int w = -1;
    int seq = -1;
    // The stamp is checked in full on the first line; the rest need the
    // exact shape and message.
    bool ok = line.size() == 21 + 20 + payload.size() + 1 &&
              sscanf(line.c_str() + 21, "worker %1d line %5d", &w, &seq) == 2 && w >= 0 &&
              w < kThreads && seq >= 0 && seq < kLines;
    if (ok) {
      char expected[128];
      snprintf(expected, sizeof expected, ": worker %d line %05d %s\n", w, seq, payload.c_str());
      ok = line.compare(19, std::string::npos, expected) == 0;
    }
    if (ok && lines == 0) {
      ok = LogLinesAre(line, {line.substr(21, line.size() - 22)}, {false, "", from_, to});
    }
    if (!ok || seen[w][seq]++ != 0 || seq <= last[w]) {
      if (bad++ < 5) ADD_FAILURE() << "bad, repeated or out-of-order line: " << line;
      continue;
    }
    last[w] = seq;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads) * kLines);
  EXPECT_EQ(bad, 0);
}

}  // namespace
