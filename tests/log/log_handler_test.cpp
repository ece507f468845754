// SPDX-License-Identifier: MIT
// A host's handler in place of the log file: what it receives, that the file
// is left alone while it is set, a handler that logs itself, a handler
// replaced while other threads log, and the fixed line when memory runs out.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using zolt_test::LineShape;
using zolt_test::LogLinesAre;

struct Received {
  std::mutex mutex;
  std::vector<int> levels;
  std::string text;  // every line received, each given its line feed back
};

void Record(int level, const char* line, void* user) {
  auto* r = static_cast<Received*>(user);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->levels.push_back(level);
  r->text += line;
  r->text += '\n';
}

class LogHandler : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
    from_ = zolt_test::WallSeconds();
  }
  void TearDown() override { Log_SetHandler(nullptr, nullptr); }

  std::string Contents() const {
    std::string content;
    zolt_test::ReadWholeFile(path_, &content);
    return content;
  }
  LineShape Shape() const { return {false, "", from_, zolt_test::WallSeconds()}; }

  zolt_test::TempDir tmp_;
  std::string path_ = tmp_.Join("handler.log");
  time_t from_ = 0;
  Received received_;
};

TEST_F(LogHandler, TakesMaskedLinesWithPrefixInsteadOfTheFile) {
  ASSERT_EQ(Log_Write(0, "to the file"), 0);
  Log_SetHandler(Record, &received_);
  ASSERT_EQ(Log_Write(0, "first sig=\"AB12\" done"), 0);
  ASSERT_EQ(Log_Write(25, "above the threshold"), 0);
  ASSERT_EQ(Log_Write(0, "%s", "second"), 0);
  Log_SetHandler(nullptr, nullptr);
  ASSERT_EQ(Log_Write(0, "back in the file"), 0);

  // Each line arrived once, prefixed and without its line feed (Record puts
  // one back; a line feed of the library's own would show as an empty line).
  EXPECT_TRUE(LogLinesAre(received_.text, {"first sig=\"xxxx\" done", "second"}, Shape()));
  EXPECT_EQ(received_.levels, (std::vector<int>{0, 0}));
  EXPECT_TRUE(LogLinesAre(Contents(), {"to the file", "back in the file"}, Shape()));
}

// The handler logs from inside: its own lines are dropped, nothing deadlocks,
// and the thread logs normally once out of the handler.
void LogsItself(int level, const char* line, void* user) {
  Record(level, line, user);
  Log_Write(0, "from inside the handler");
  Assert_Fail("inside", "handler", 1);
}

TEST_F(LogHandler, LinesLoggedByTheHandlerAreDropped) {
  Log_SetHandler(LogsItself, &received_);
  ASSERT_EQ(Log_Write(0, "outer"), 0);
  ASSERT_EQ(Log_Write(0, "second"), 0);
  EXPECT_TRUE(LogLinesAre(received_.text, {"outer", "second"}, Shape()));
  EXPECT_EQ(Contents(), "");
}

// Threads log while the handler is switched between two receivers and the
// file: every line goes to exactly one of them, whole, and after the switch
// to the file returns the old handler is never called again.
TEST_F(LogHandler, SwitchingWhileThreadsLogLosesAndDuplicatesNothing) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  Log_SetMaxSize(1 << 20);
  Received other;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; w++) {
    workers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; i++) Log_Write(0, "w%d %04d", w, i);
    });
  }
  go.store(true);
  for (int round = 0; round < 200; round++) {
    Log_SetHandler(round % 2 == 0 ? Record : nullptr, &received_);
    std::this_thread::yield();
    Log_SetHandler(Record, &other);
  }
  Log_SetHandler(nullptr, nullptr);
  size_t after_first = received_.text.size();
  size_t after_other = other.text.size();
  for (std::thread& t : workers) t.join();
  Log_SetMaxSize(128);
  EXPECT_EQ(received_.text.size(), after_first);
  EXPECT_EQ(other.text.size(), after_other);

  std::vector<int> seen(kThreads * kLines, 0);
  int bad = 0;
  for (const std::string* text : {&received_.text, &other.text}) {
    std::string all = *text;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      int w = -1;
      int i = -1;
      if (end == std::string::npos || sscanf(all.c_str() + start + 21, "w%d %d", &w, &i) != 2 ||
          w < 0 || w >= kThreads || i < 0 || i >= kLines) {
        bad++;
        break;
      }
      seen[static_cast<size_t>(w * kLines + i)]++;
      start = end + 1;
    }
  }
  std::string file = Contents();
  for (size_t start = 0; start < file.size();) {
    size_t end = file.find('\n', start);
    int w = -1;
    int i = -1;
    if (end == std::string::npos || sscanf(file.c_str() + start + 21, "w%d %d", &w, &i) != 2 ||
        w < 0 || w >= kThreads || i < 0 || i >= kLines) {
      bad++;
      break;
    }
    seen[static_cast<size_t>(w * kLines + i)]++;
    start = end + 1;
  }
  EXPECT_EQ(bad, 0);
  int wrong = 0;
  for (int count : seen) wrong += count != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0) << "lines lost or delivered twice";
}

// Fails each allocation of one line in turn: without the line buffer nothing
// is delivered; any later failure delivers the fixed line, without a line
// feed, to the handler and not to the file.
TEST_F(LogHandler, AllocationFailureDeliversTheFixedLine) {
  ASSERT_EQ(Log_Write(0, "settled"), 0);
  std::string file = Contents();
  Log_SetHandler(Record, &received_);
  zolt::AllocTest_Track(true);
  int fixed = 0;
  bool written = false;
  for (uint64_t n = 1; n <= 50 && !written; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    received_.text.clear();
    zolt::AllocTest_FailAt(n);
    int status = Log_Write(0, "formatted %d", 42);
    bool fired = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0);
    if (!fired) {
      written = true;
      EXPECT_TRUE(LogLinesAre(received_.text, {"formatted 42"}, Shape()));
    } else if (n == 1) {
      EXPECT_EQ(status, ZOLT_ERR_NOMEM);
      EXPECT_EQ(received_.text, "");
    } else {
      fixed++;
      EXPECT_EQ(received_.text, "INSUFFICIENT FREE MEMORY TO MAINTAIN LOGFILE\n");
    }
  }
  zolt::AllocTest_Track(false);
  EXPECT_TRUE(written);
  EXPECT_GE(fixed, 3);
  EXPECT_EQ(Contents(), file);
}

}  // namespace
