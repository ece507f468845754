// SPDX-License-Identifier: MIT
// Memory blocks and event objects, with their log lines read back from a
// private log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/alloc.h"
#include "zolt/zolt.h"

#if defined(__SANITIZE_THREAD__)
// ZOLT_TEST_TSAN marks a ThreadSanitizer build, seen through the GCC macro here or through clang's
// __has_feature below; it only serves to skip the oversized allocation case.
#define ZOLT_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOLT_TEST_TSAN 1
#endif
#endif

namespace {

// "dd/mm/yyyy hh:mm:ss: ", each 0 standing for a digit.
constexpr std::string_view kStampShape = "00/00/0000 00:00:00: ";

// Each '0' in kStampShape must face a digit and every other character must match exactly, so
// "1/..." fails at index 1, where a digit is expected. A line shorter than the shape never has a
// stamp.
bool HasStamp(const std::string& line) {
  if (line.size() < kStampShape.size()) return false;
  for (size_t i = 0; i < kStampShape.size(); i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

// An empty string is not a number, and neither are signs, spaces or any other non-digit.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Points the log at a file of its own and reads it back as a user would.
class LogFileTest : public testing::Test {
 protected:
  // The path carries the process id and the suite and test names, so parallel runs never share a
  // log; any stale file is removed before the log is pointed at it.
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = testing::TempDir() + "zolt_" + std::to_string(getpid()) + "_" +
            info->test_suite_name() + "_" + info->name() + ".log";
    std::remove(path_.c_str());
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }

  // Failure injection is disarmed first, so the log switch and the cleanup cannot meet an armed
  // failure left by the test.
  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::remove(path_.c_str());
  }

  // The log's lines with each time stamp checked and removed, and the number
  // after "on line " (which moves with every edit) replaced by N.
  std::vector<std::string> LogLines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (HasStamp(line)) {
        line.erase(0, kStampShape.size());
      } else if (!line.empty()) {
        line = "<no time stamp> " + line;
      }
      size_t at = line.rfind(" on line ");
      if (at != std::string::npos && IsNumber(line.substr(at + 9)))
        line.replace(at + 9, line.npos, "N");
      lines.push_back(line);
    }
    return lines;
  }

  // Starts the log afresh; the writer recreates the file on its next line.
  void ResetLog() const { std::remove(path_.c_str()); }

  using Lines = std::vector<std::string>;

 private:
  std::string path_;
};

using MemBlockTest = LogFileTest;
using EventObjectTest = LogFileTest;

TEST_F(MemBlockTest, NewGivesWritableBlockAndDescriptor) {
  // Every block check here runs against the dedicated log file, and a successful create and
  // destroy must leave it empty.
  MemBlock* mem = MemBlock_New(64);
  ASSERT_NE(mem, nullptr);
  ASSERT_NE(mem->data, nullptr);
  memset(mem->data, 0x5a, 64);  // the whole block must be ours (checked under ASan)

  const FunctionTable* t = mem->ftbl;
  EXPECT_EQ(t->objectSize, sizeof(MemBlock));
  EXPECT_STREQ(t->typeName, "MemBlock");
  EXPECT_EQ(t->Equal, nullptr);
  EXPECT_EQ(t->Compare, nullptr);
  EXPECT_EQ(t->Hash, nullptr);
  ASSERT_NE(t->Destroy, nullptr);
  t->Destroy(mem);
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(MemBlockTest, NewOfZeroBytesWritesNoLogLine) {
  // Whatever the allocator gives for zero bytes, here also null.
  for (uint64_t fail_at : {0, 2}) {
    SCOPED_TRACE(fail_at);
    zolt::AllocTest_FailAt(fail_at);
    MemBlock* mem = MemBlock_New(0);
    zolt::AllocTest_FailAt(0);  // the armed call may never have come
    ASSERT_NE(mem, nullptr);
    MemBlock_Free(mem);
  }
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(MemBlockTest, BlockThatCannotBeAllocatedLeavesDataNull) {
  struct Case {
    size_t size;
    uint64_t fail_at;  // 0: the size itself is beyond any allocator
    const char* line;
  };
  // On 64-bit targets SIZE_MAX / 2 is 9223372036854775807, the number the expected line quotes.
  const Case cases[] = {
      {SIZE_MAX / 2, 0, "Failed to allocate block of 9223372036854775807 bytes"},
      {100, 2, "Failed to allocate block of 100 bytes"},  // the record is call 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
#ifdef ZOLT_TEST_TSAN
    // ThreadSanitizer aborts on a request this large instead of returning null.
    if (c.fail_at == 0) continue;
#endif
    zolt::AllocTest_FailAt(c.fail_at);
    MemBlock* mem = MemBlock_New(c.size);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->data, nullptr);
    EXPECT_EQ(LogLines(), Lines{c.line});
    MemBlock_Free(mem);
    EXPECT_EQ(LogLines(), Lines{c.line});  // freeing it is no failure
    // Each case must start from an empty log, since the next expectation is exactly one line.
    ResetLog();
  }
}

// Call 1 is the record itself, so each constructor gives null and logs its own line naming the
// variable that failed.
TEST_F(MemBlockTest, ConstructorsLogAndReturnNullWhenTheRecordFails) {
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(MemBlock_New(8), nullptr);
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(EventObject_New(8), nullptr);
  EXPECT_EQ(LogLines(),
            (Lines{"Unable to allocate MemBlock mem", "Unable to allocate EventObject rval"}));
}

// Starting from null data, the block grows to 8 and keeps "abcdefg" with its terminator when grown
// to 4096. At 3 it keeps "abc", and at 0 the data becomes null.
TEST_F(MemBlockTest, ResizeKeepsLeadingBytesAndAllocatesForNullData) {
  MemBlock* mem = MemBlock_New(0);
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(MemBlock_Resize(mem, 8), ZOLT_ERR_OK);
  ASSERT_NE(mem->data, nullptr);
  memcpy(mem->data, "abcdefg", 8);

  ASSERT_EQ(MemBlock_Resize(mem, 4096), ZOLT_ERR_OK);
  EXPECT_STREQ(static_cast<char*>(mem->data), "abcdefg");
  memset(static_cast<char*>(mem->data) + 8, 0, 4096 - 8);

  ASSERT_EQ(MemBlock_Resize(mem, 3), ZOLT_ERR_OK);
  EXPECT_EQ(memcmp(mem->data, "abc", 3), 0);

  EXPECT_EQ(MemBlock_Resize(mem, 0), ZOLT_ERR_OK);
  EXPECT_EQ(mem->data, nullptr);
  EXPECT_EQ(MemBlock_Resize(mem, 0), ZOLT_ERR_OK);  // zero of nothing stays nothing
  EXPECT_EQ(mem->data, nullptr);
  MemBlock_Free(mem);
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(MemBlockTest, FailedResizeReturnsErrorAndKeepsOldBlock) {
  for (size_t initial : {size_t{16}, size_t{0}}) {
    SCOPED_TRACE(initial);
    MemBlock* mem = MemBlock_New(initial);
    ASSERT_NE(mem, nullptr);
    // "fifteen bytes.." is 15 characters plus its terminator, so copying 16 bytes lets the string
    // checks below work.
    if (initial != 0) memcpy(mem->data, "fifteen bytes..", initial);
    void* old = mem->data;
    size_t errors_before = ErrorStore_Count();

    zolt::AllocTest_FailAt(1);
    int status = MemBlock_Resize(mem, 1000);
    // Checking that the failure fired keeps the test from passing on a path that never reached the
    // failing allocation.
    ASSERT_TRUE(zolt::AllocTest_Fired());
    // With ERROR_COMPLEX_BIT set, the status names a stored Error record. Discarding it must bring
    // the store count back to where it was.
    ASSERT_NE(status & ERROR_COMPLEX_BIT, 0) << status;
    const Error* e = Error_Lookup(status);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->message->string, "Memory re-allocation of size 1000 failed");
    EXPECT_EQ(e->id, 999);
    EXPECT_EQ(e->bFriendly, 0);
    EXPECT_EQ(ErrorStore_Count(), errors_before + 1);
    Error_Discard(status);
    EXPECT_EQ(ErrorStore_Count(), errors_before);

    EXPECT_EQ(mem->data, old);
    if (initial != 0) {
      EXPECT_STREQ(static_cast<char*>(mem->data), "fifteen bytes..");
    }
    EXPECT_EQ(LogLines(), Lines{"Failed to re-allocate block of 1000 bytes"});

    // The block is still fully usable.
    ASSERT_EQ(MemBlock_Resize(mem, 32), ZOLT_ERR_OK);
    if (initial != 0) {
      EXPECT_STREQ(static_cast<char*>(mem->data), "fifteen bytes..");
    }
    MemBlock_Free(mem);
    ResetLog();
  }
}

// Each null report is an assertion line followed by an empty line, so the two calls give four
// lines. Resize answers -1.
TEST_F(MemBlockTest, NullBlockIsReportedWithoutBeingTouched) {
  EXPECT_EQ(MemBlock_Resize(nullptr, 8), -1);
  MemBlock_Free(nullptr);
  const std::string line = "Assertion failed: mem!=NULL in file util on line N";
  EXPECT_EQ(LogLines(), (Lines{line, "", line, ""}));
}

TEST_F(EventObjectTest, EqualComparesValuesOnly) {
  struct Case {
    uint64_t a, b;
    int equal;
  };
  // UINT64_MAX against 1<<63 shares the top bit but differs below it, so the comparison must cover
  // all 64 bits.
  const Case cases[] = {
      {5, 5, 1}, {5, 6, 0}, {0, 0, 1}, {UINT64_MAX, UINT64_MAX, 1}, {UINT64_MAX, 1ULL << 63, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EventObject* a = EventObject_New(c.a);
    EventObject* b = EventObject_New(c.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->value, c.a);
    EXPECT_EQ(EventObject_Equal(a, b), c.equal);
    EXPECT_EQ(a->ftbl->Equal(a, b), c.equal);  // what containers call
    EXPECT_EQ(b->ftbl->Equal(b, a), c.equal);
    // One object is destroyed through its descriptor and the other through EventObject_Free, so
    // both release paths run.
    a->ftbl->Destroy(a);
    EventObject_Free(b);
  }
}

TEST_F(EventObjectTest, Descriptor) {
  EventObject* e = EventObject_New(1);
  ASSERT_NE(e, nullptr);
  // Equal is left unchecked here because EventObject has one, as EqualComparesValuesOnly shows.
  EXPECT_EQ(e->ftbl->objectSize, sizeof(EventObject));
  EXPECT_STREQ(e->ftbl->typeName, "EventObject");
  EXPECT_NE(e->ftbl->Destroy, nullptr);
  EXPECT_EQ(e->ftbl->Compare, nullptr);
  EXPECT_EQ(e->ftbl->Hash, nullptr);
  EventObject_Free(e);
  EXPECT_EQ(LogLines(), Lines{});
}

}  // namespace
