// SPDX-License-Identifier: MIT
// The process-wide random source: rand_r's sequence from the start-up time,
// the same sequence in processes started in the same second, the report and
// recovery when used before Random_Init, and one step of the shared seed per
// call when many threads draw at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::WithoutStamps;

constexpr uint32_t kMax = 2147483647;

std::vector<uint32_t> RandR(unsigned seed, size_t count) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < count; i++) v.push_back(static_cast<uint32_t>(rand_r(&seed)));
  return v;
}

// Restarts the source and returns the second it was seeded with: the clock
// is read on both sides of Random_Init, and again if the second turned.
unsigned Restart() {
  for (;;) {
    time_t before = time(nullptr);
    Random_Shutdown();
    EXPECT_EQ(Random_Init(), 0);
    if (time(nullptr) == before) return static_cast<unsigned>(before);
  }
}

std::vector<uint32_t> Draw(size_t count) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < count; i++) {
    uint32_t x = 0;
    EXPECT_EQ(Random_Next(&x), ZOLT_ERR_OK);
    v.push_back(x);
  }
  return v;
}

std::string Join(unsigned seed, const std::vector<uint32_t>& values) {
  std::string s = std::to_string(seed) + ":";
  for (uint32_t v : values) s += " " + std::to_string(v);
  return s;
}

std::string TempPath() {
  std::string path = testing::TempDir() + "zolt_random_test_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

struct Child {
  pid_t pid;
  int fd;           // read end of the child's report
  std::string log;  // the child's log file
};

// Starts `body` in a child process whose log goes to a file of its own;
// whatever the body returns is the child's report.
Child Start(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c{-1, fds[0], TempPath()};
  fflush(nullptr);
  c.pid = fork();
  if (c.pid == 0) {
    close(fds[0]);
    if (Log_SetPath(c.log.c_str()) != ZOLT_ERR_OK) _exit(2);
    std::string out = body();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  return c;
}

// Waits for the child; returns its report, and its log with time stamps
// removed in `log`.
std::string Finish(Child& c, std::string* log = nullptr) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(c.fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(c.fd);
  int status = -1;
  EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (log != nullptr) {
    std::ifstream in(c.log);
    std::stringstream text;
    text << in.rdbuf();
    *log = WithoutStamps(text.str());
  }
  unlink(c.log.c_str());
  return out;
}

// The line of util/random.cpp holding the check of `text`.
int CheckLine(const std::string& text) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../util/random.cpp");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n++;
    if (line.find("\"" + text + "\"") != std::string::npos) return n;
  }
  ADD_FAILURE() << text << " not found in util/random.cpp";
  return 0;
}

TEST(RandomTest, FollowsRandRFromTheSecondOfStart) {
  unsigned seed = Restart();
  std::vector<uint32_t> values = Draw(2000);
  EXPECT_EQ(values, RandR(seed, values.size()));
  EXPECT_LE(*std::max_element(values.begin(), values.end()), kMax);
  // Not stuck: a generator that repeats itself would fail far more than this.
  std::sort(values.begin(), values.end());
  EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 1990);
}

TEST(RandomTest, ProcessesStartedInTheSameSecondAgree) {
  auto body = [] {
    unsigned seed = Restart();
    return Join(seed, Draw(300));
  };
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 10) << "the two children never started in the same second";
    Child a = Start(body), b = Start(body);
    std::string first = Finish(a), second = Finish(b);
    unsigned seed_a = static_cast<unsigned>(std::stoul(first)),
             seed_b = static_cast<unsigned>(std::stoul(second));
    EXPECT_EQ(first, Join(seed_a, RandR(seed_a, 300)));
    EXPECT_EQ(second, Join(seed_b, RandR(seed_b, 300)));
    if (seed_a == seed_b) {
      EXPECT_EQ(first, second);
      break;
    }
  }
}

// Used before Random_Init (here after Random_Shutdown): one assertion line,
// then the source starts itself, seeded from the clock as at start-up.
TEST(RandomTest, NextBeforeInitReportsAndStartsOnFirstUse) {
  const std::string expected_log = "Assertion failed: bRandomIsInitialized in file util on line " +
                                   std::to_string(CheckLine("bRandomIsInitialized")) + "\n\n";
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 10) << "the clock turned over every time";
    Child c = Start([] {
      Random_Shutdown();
      time_t before = time(nullptr);
      uint32_t first = kMax + 1u;
      int status = Random_Next(&first);
      time_t after = time(nullptr);
      std::vector<uint32_t> more = Draw(3);
      return std::to_string(status) + " " + std::to_string(before == after) + " " +
             Join(static_cast<unsigned>(before), {first, more[0], more[1], more[2]});
    });
    std::string log;
    std::string report = Finish(c, &log);
    EXPECT_EQ(log, expected_log);
    ASSERT_EQ(report.substr(0, 2), "0 ") << report;
    if (report.substr(2, 2) == "0 ") continue;  // the second changed: seed unknown
    unsigned seed = static_cast<unsigned>(std::stoul(report.substr(4)));
    EXPECT_EQ(report.substr(4), Join(seed, RandR(seed, 4)));
    break;
  }
}

// Each call steps the one seed exactly once: all the values drawn by the
// threads together are the first values of the sequence, in some order.
TEST(RandomTest, ThreadsDrawEachStateOnce) {
  constexpr int kThreads = 4;
  constexpr size_t kEach = 3000;
  unsigned seed = Restart();
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&drawn, t] { drawn[static_cast<size_t>(t)] = Draw(kEach); });
  }
  for (std::thread& th : threads) th.join();

  std::vector<uint32_t> all;
  for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  std::vector<uint32_t> expected = RandR(seed, all.size());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
