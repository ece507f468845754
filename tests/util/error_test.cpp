// SPDX-License-Identifier: MIT
// The error store: references and slot reuse, the static out-of-memory
// error, priorities and Error_Combine, validation of bad references, the
// debug trace, and use from several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zolt/zolt.h"

namespace {

constexpr const char kBitText[] = "(ref & ERROR_COMPLEX_BIT) == ERROR_COMPLEX_BIT";
constexpr const char kStoreText[] = "global_error_store != NULL";
constexpr const char kIndexText[] = "index < Vector_Length( global_error_store )";
constexpr const char kSlotText[] = "Vector_GetAt( global_error_store, index ) != NULL";

// `line` without the log writer's prefix: "dd/mm/yyyy hh:mm:ss: ", or at the
// debug threshold "dd/mm/yyyy hh:mm:ss t<thread> : ".
std::string StripLogPrefix(const std::string& line) {
  static const char kShape[] = "00/00/0000 00:00:00";
  const size_t stamp = sizeof kShape - 1;
  if (line.size() < stamp + 2) return line;
  for (size_t i = 0; i < stamp; i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return line;
  }
  if (line.compare(stamp, 2, ": ") == 0) return line.substr(stamp + 2);
  if (line.compare(stamp, 2, " t") == 0) {
    size_t end = line.find(" : ", stamp + 2);
    if (end != std::string::npos) return line.substr(end + 3);
  }
  return line;
}

// Lines of log text, prefixes removed.
std::vector<std::string> LogTextLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(StripLogPrefix(line));
  return lines;
}

std::vector<std::string> ReadLogLines(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return LogTextLines(text.str());
}

// Whether `line` reports `text` from util/error.cpp at a line that holds the
// check (the text may sit on a continuation line below the check's name).
bool IsStoreAssertion(const std::string& line, const std::string& text) {
  static const std::vector<std::string> source = [] {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../util/error.cpp");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }();
  const std::string head = "Assertion failed: " + text + " in file util on line ";
  if (line.compare(0, head.size(), head) != 0) return false;
  std::string number = line.substr(head.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  size_t n = std::stoul(number);
  for (size_t i = n; i >= 1 && i <= source.size() && i <= n + 2; i++) {
    if (source[i - 1].find("\"" + text + "\"") != std::string::npos) return true;
  }
  return false;
}

// Each report is followed by the empty line its own trailing line feed leaves.
testing::AssertionResult AreStoreAssertions(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& texts) {
  if (lines.size() != 2 * texts.size()) {
    return testing::AssertionFailure()
           << lines.size() << " log lines for " << texts.size() << " reports";
  }
  for (size_t i = 0; i < texts.size(); i++) {
    if (!IsStoreAssertion(lines[2 * i], texts[i]) || !lines[2 * i + 1].empty()) {
      return testing::AssertionFailure() << "entry " << i << " is \"" << lines[2 * i]
                                         << "\", expected the report of " << texts[i];
    }
  }
  return testing::AssertionSuccess();
}

int NewInternal(const char* message) { return Error_Register(Error_CreateInternal("%s", message)); }

int NewFriendly(int32_t id, const char* message) {
  return Error_Register(Error_CreateFriendly(id, "%s", message));
}

std::string MessageOf(int ref) {
  Error* e = Error_Lookup(ref);
  return e != nullptr && e->message != nullptr ? e->message->string : "<none>";
}

// The store as a list of messages, "-" for a free slot.
std::vector<std::string> Slots() {
  std::vector<std::string> slots;
  ObjectVector* store = ErrorStore_Get();
  if (store == nullptr) return slots;
  for (int64_t i = 0; i < Vector_Length(store); i++) {
    auto* e = static_cast<Error*>(Vector_GetAt(store, i));
    slots.push_back(e != nullptr ? e->message->string : "-");
  }
  return slots;
}

// Releases and destroys `ref`, checking that it named `message`.
void Drop(int ref, const char* message) {
  Error* e = Error_Release(ref);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->message->string, message);
  Error_Destroy(e);
}

std::string TempPath(const char* stem) {
  std::string tmpl = testing::TempDir() + stem + "_XXXXXX";
  int fd = mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return tmpl;
}

// Every test starts and must end with no store at all.  The log goes to a
// file of the test's own; lines a test expects are consumed with TakeLog and
// anything left over is an unexpected diagnostic.
class ErrorStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = TempPath("zolt_error_test");
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
    ASSERT_EQ(ErrorStore_Get(), nullptr);
    ASSERT_EQ(ErrorStore_Count(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(ErrorStore_Get(), nullptr) << "errors left in the store";
    // Release leftovers so that one failure does not spill into later tests.
    std::vector<int> leftovers;
    if (ObjectVector* store = ErrorStore_Get(); store != nullptr) {
      for (int64_t i = 0; i < Vector_Length(store); i++) {
        if (Vector_GetAt(store, i) != nullptr) {
          leftovers.push_back(static_cast<int>(i + 1) | ERROR_COMPLEX_BIT);
        }
      }
    }
    for (int ref : leftovers) Error_Discard(ref);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    Log_SetPath(nullptr);
    unlink(path_.c_str());
  }
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(path_);
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return lines;
  }

  std::string path_;
};

TEST_F(ErrorStoreTest, FreedMiddleSlotIsReusedAndLastSlotShrinks) {
  int a = NewInternal("A"), b = NewInternal("B"), c = NewInternal("C");
  EXPECT_EQ(a, 0x40000001);
  EXPECT_EQ(b, 0x40000002);
  EXPECT_EQ(c, 0x40000003);
  EXPECT_EQ(ErrorStore_Count(), 3u);

  Drop(b, "B");
  EXPECT_EQ(Slots(), (std::vector<std::string>{"A", "-", "C"}));
  EXPECT_EQ(ErrorStore_Count(), 2u);
  EXPECT_FALSE(Error_IsError(b));

  int d = NewInternal("D");
  EXPECT_EQ(d, 0x40000002);
  EXPECT_EQ(Slots(), (std::vector<std::string>{"A", "D", "C"}));
  EXPECT_EQ(ErrorStore_Count(), 3u);

  Drop(c, "C");
  EXPECT_EQ(Slots(), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(ErrorStore_Count(), 2u);

  Drop(a, "A");
  Drop(d, "D");
}

TEST_F(ErrorStoreTest, ReleasingLastSlotLeavesEarlierFreeSlot) {
  int a = NewInternal("A"), b = NewInternal("B"), c = NewInternal("C");
  Drop(b, "B");
  Drop(c, "C");
  EXPECT_EQ(Slots(), (std::vector<std::string>{"A", "-"}));
  EXPECT_EQ(ErrorStore_Count(), 1u);

  int e = NewInternal("E");
  EXPECT_EQ(e, 0x40000002);
  EXPECT_EQ(Slots(), (std::vector<std::string>{"A", "E"}));
  EXPECT_EQ(ErrorStore_Count(), 2u);
  // Full again: the next one is appended.
  int f = NewInternal("F");
  EXPECT_EQ(f, 0x40000003);

  Error_Discard(a);
  Error_Discard(e);
  Error_Discard(f);
}

TEST_F(ErrorStoreTest, StoreGoesAwayWithItsLastError) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> refs = {NewInternal("one"), NewFriendly(12, "two"), NewInternal("three")};
    EXPECT_EQ(refs, (std::vector<int>{0x40000001, 0x40000002, 0x40000003}));
    for (int ref : refs) EXPECT_TRUE(Error_IsError(ref));
    Error_Discard(refs[1]);
    Error_Discard(refs[0]);
    EXPECT_NE(ErrorStore_Get(), nullptr);
    Error_Discard(refs[2]);
    EXPECT_EQ(ErrorStore_Get(), nullptr);
    EXPECT_EQ(ErrorStore_Count(), 0u);
    for (int ref : refs) EXPECT_FALSE(Error_IsError(ref)) << std::hex << ref;
  }
}

TEST_F(ErrorStoreTest, IsErrorOfPlainCodes) {
  int live = NewInternal("live");
  ASSERT_EQ(live, 0x40000001);
  struct Case {
    int code;
    bool expected;
  };
  const Case cases[] = {
      {0, false},
      {-1, false},
      {ZOLT_ERR_NOMEM, true},
      {1, false},
      {2, false},
      {live, true},
      {ERROR_COMPLEX_BIT, false},
      {ERROR_COMPLEX_BIT | 2, false},
      {ERROR_COMPLEX_BIT | 0x3FFFFFFF, false},
      {static_cast<int>(0xC0000001u), false},  // the bit with the sign set
      {INT_MIN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error_IsError(c.code) != 0, c.expected) << std::hex << c.code;
    // Discarding anything that is not a live error changes nothing.
    if (c.code != live) Error_Discard(c.code);
  }
  EXPECT_EQ(Slots(), std::vector<std::string>{"live"});
  Error_Discard(live);
}

TEST_F(ErrorStoreTest, OutOfMemoryErrorIsStatic) {
  int live = NewInternal("live");
  Error* e = Error_Release(ZOLT_ERR_NOMEM);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Error_Lookup(ZOLT_ERR_NOMEM), e);
  EXPECT_STREQ(e->ftbl->typeName, "Error");
  ASSERT_NE(e->message, nullptr);
  EXPECT_EQ(e->detail, e->message);
  EXPECT_EQ(e->message->bIsSet, 1);
  EXPECT_STREQ(e->message->string, "ZOLT Out of memory");
  EXPECT_EQ(String_Length(e->message), 18);
  EXPECT_EQ(e->bFriendly, 1);
  EXPECT_EQ(e->id, 997);
  EXPECT_EQ(e->systemCode, 0u);
  EXPECT_EQ(e->priority, 101);
  EXPECT_EQ(e->bStatic, 1);

  Error_Destroy(e);
  Error_Discard(ZOLT_ERR_NOMEM);
  EXPECT_STREQ(Error_Lookup(ZOLT_ERR_NOMEM)->message->string, "ZOLT Out of memory");

  // Registering it, or nothing, is the out-of-memory status itself.
  EXPECT_EQ(Error_Register(e), ZOLT_ERR_NOMEM);
  EXPECT_EQ(Error_Register(nullptr), ZOLT_ERR_NOMEM);
  EXPECT_EQ(ErrorStore_Count(), 1u);
  EXPECT_EQ(Slots(), std::vector<std::string>{"live"});
  Error_Discard(live);
}

TEST_F(ErrorStoreTest, CreatedErrorsCarryTheirKind) {
  Error* internal = Error_CreateInternal("disk %d is %s", 7, "full");
  ASSERT_NE(internal, nullptr);
  EXPECT_STREQ(internal->ftbl->typeName, "Error");
  EXPECT_EQ(internal->ftbl->objectSize, sizeof(Error));
  EXPECT_NE(internal->ftbl->Destroy, nullptr);
  EXPECT_EQ(internal->ftbl->Equal, nullptr);
  EXPECT_EQ(internal->ftbl->Compare, nullptr);
  EXPECT_EQ(internal->ftbl->Hash, nullptr);
  EXPECT_STREQ(internal->message->string, "disk 7 is full");
  EXPECT_EQ(internal->detail, nullptr);
  EXPECT_EQ(internal->bFriendly, 0);
  EXPECT_EQ(internal->id, 999);
  EXPECT_EQ(internal->systemCode, 0u);
  EXPECT_EQ(internal->priority, 100);
  EXPECT_EQ(internal->bStatic, 0);
  internal->ftbl->Destroy(internal);

  Error* friendly = Error_CreateFriendly(42, "host %s unknown", "x");
  ASSERT_NE(friendly, nullptr);
  EXPECT_STREQ(friendly->message->string, "host x unknown");
  EXPECT_EQ(friendly->detail, nullptr);
  EXPECT_EQ(friendly->bFriendly, 1);
  EXPECT_EQ(friendly->id, 42);
  EXPECT_EQ(friendly->systemCode, 0u);
  EXPECT_EQ(friendly->bStatic, 0);
  Error_Destroy(friendly);
}

TEST_F(ErrorStoreTest, FriendlyPriorityByIdTable) {
  struct Case {
    int32_t id;
    int32_t priority;
  };
  const Case cases[] = {
      {0, 99},    {14, 99},  {15, 99},   {16, 99},    {998, 99}, {83, 97},  {90, 97},
      {91, 97},   {92, 97},  {93, 97},   {94, 97},    {95, 97},  {1, 100},  {12, 100},
      {13, 100},  {17, 100}, {82, 100},  {84, 100},   {89, 100}, {96, 100}, {997, 100},
      {999, 100}, {-1, 100}, {-14, 100}, {1014, 100},
  };
  for (const Case& c : cases) {
    Error* e = Error_CreateFriendly(c.id, "id %d", c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->priority, c.priority) << "id " << c.id;
    EXPECT_EQ(e->id, c.id);
    Error_Destroy(e);
  }
}

TEST_F(ErrorStoreTest, CombineKeepsTheMoreImportant) {
  // Operands: "I1"/"I2" internal errors, "F14" friendly id 14 (99), "F12"
  // friendly id 12 (100), "F91" friendly id 91 (97), "N" -2, "P" -1, "0".
  struct Case {
    const char* first;
    const char* second;
    const char* kept;  // operand name, or "0"/"N"/"P"
  };
  const Case cases[] = {
      {"0", "I1", "I1"},     {"I1", "0", "I1"},     {"0", "0", "0"},      {"0", "N", "N"},
      {"0", "P", "P"},       {"P", "0", "P"},       {"I1", "I2", "I1"},   {"I2", "I1", "I2"},
      {"F14", "I1", "I1"},   {"I1", "F14", "I1"},   {"F12", "I1", "F12"}, {"I1", "F12", "I1"},
      {"F91", "F14", "F14"}, {"F14", "F91", "F14"}, {"N", "I1", "N"},     {"I1", "N", "N"},
      {"F12", "N", "N"},     {"N", "N", "N"},       {"P", "I1", "I1"},    {"I1", "P", "I1"},
      {"P", "N", "N"},       {"N", "P", "N"},       {"P", "P", "P"},
  };
  auto make = [](const std::string& name) -> int {
    if (name == "0") return ZOLT_ERR_OK;
    if (name == "N") return ZOLT_ERR_NOMEM;
    if (name == "P") return -1;
    if (name == "F14") return NewFriendly(14, "F14");
    if (name == "F12") return NewFriendly(12, "F12");
    if (name == "F91") return NewFriendly(91, "F91");
    return NewInternal(name.c_str());
  };
  auto is_object = [](const std::string& name) {
    return name != "0" && name != "N" && name != "P";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    int first = make(c.first);
    int second = make(c.second);
    int kept = Error_Combine(first, second);
    std::string kept_name = c.kept;
    if (is_object(kept_name)) {
      EXPECT_EQ(kept, kept_name == c.first ? first : second);
      EXPECT_EQ(MessageOf(kept), kept_name);
      // The loser was discarded: only the survivor is left.
      EXPECT_EQ(ErrorStore_Count(), 1u);
      Error_Discard(kept);
    } else {
      EXPECT_EQ(kept, make(c.kept));
      EXPECT_EQ(ErrorStore_Count(), 0u);
    }
    ASSERT_EQ(ErrorStore_Get(), nullptr);
  }
}

TEST_F(ErrorStoreTest, BadReferencesAreReportedAndChangeNothing) {
  struct Case {
    bool with_store;  // [A, -, C] when set, no store otherwise
    int ref;
    const char* text;
  };
  const Case cases[] = {
      {false, 0x40000001, kStoreText},
      {false, 7, kBitText},
      {false, 0, kBitText},
      {true, 0, kBitText},
      {true, 5, kBitText},
      {true, 0x40000004, kIndexText},
      {true, -1, kBitText},  // negative values are never references
      {true, static_cast<int>(0xC0000001u), kBitText},  // the bit, but negative: not slot 0
      {true, 0x40000002, kSlotText},
      {true, ERROR_COMPLEX_BIT, kSlotText},  // index -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ref) + (c.with_store ? " with store" : " without store"));
    int a = 0, c3 = 0;
    if (c.with_store) {
      a = NewInternal("A");
      int b = NewInternal("B");
      c3 = NewInternal("C");
      Error_Discard(b);
    }
    std::vector<std::string> before = Slots();
    size_t count = ErrorStore_Count();

    EXPECT_EQ(Error_Lookup(c.ref), nullptr);
    EXPECT_EQ(Error_Release(c.ref), nullptr);
    EXPECT_EQ(Slots(), before);
    EXPECT_EQ(ErrorStore_Count(), count);
    EXPECT_TRUE(AreStoreAssertions(TakeLog(), {c.text, c.text}));

    // None of them names an error, so the usual drop is silent.
    EXPECT_FALSE(Error_IsError(c.ref));
    Error_Discard(c.ref);
    Error_Trace(c.ref, "util", 1);

    if (c.with_store) {
      Error_Discard(a);
      Error_Discard(c3);
    }
  }
}

// glibc rejects the width at once, so the message can never be formatted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
TEST_F(ErrorStoreTest, UnformattableMessageGivesNoError) {
  testing::internal::CaptureStderr();
  Error* e = Error_CreateFriendly(14, "x%2147483648d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ZOLT Internal error: string length too large\n"
            "Unable to generate ZOLT error description 'x%2147483648d'\n");
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(Error_Register(e), ZOLT_ERR_NOMEM);
  EXPECT_EQ(ErrorStore_Get(), nullptr);
}
#pragma GCC diagnostic pop

// Runs `body` in a child process and returns its log, prefixes removed.  The
// debug threshold is a process-wide setting that only ever rises, so it must
// not leak into the other tests of this binary.
std::vector<std::string> LogOfChild(const std::function<void()>& body) {
  std::string path = TempPath("zolt_error_child");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (Log_SetPath(path.c_str()) != ZOLT_ERR_OK) _exit(2);
    body();
    _exit(0);
  }
  EXPECT_GT(pid, 0);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> lines = ReadLogLines(path);
  unlink(path.c_str());
  return lines;
}

TEST_F(ErrorStoreTest, TraceWritesOnlyAtDebugThreshold) {
  // In this process the threshold stays below 100: no trace, no creation line.
  int ref = NewInternal("quiet");
  Error_Trace(ref, "util", 12);
  Error_Discard(ref);

  std::vector<std::string> lines = LogOfChild([] {
    Log_RaiseLevel(50);
    int early = NewInternal("below the threshold");
    Error_Trace(early, "util", 1);
    Error_Discard(early);

    Log_RaiseLevel(100);
    int internal = NewInternal("boom");
    Error_Trace(internal, "util", 42);
    Error_Trace(ZOLT_ERR_OK, "util", 43);
    Error_Trace(-1, "util", 44);
    Error_Trace(ZOLT_ERR_NOMEM, "net", 7);
    int friendly = NewFriendly(14, "no route");
    Error_Trace(friendly, "generics", 9);
    Error_Discard(internal);
    Error_Trace(internal, "util", 45);  // released: nothing to trace
    Error_Trace(Error_Combine(friendly, ZOLT_ERR_NOMEM), "signature", 3);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Created internal error boom",
                       "util:42 - Error id 999: boom",
                       "net:7 - Error id 997: ZOLT Out of memory",
                       "Created friendly error no route",
                       "generics:9 - Error id 14: no route",
                       "signature:3 - Error id 997: ZOLT Out of memory",
                   }));
}

TEST_F(ErrorStoreTest, ThreadsShareTheStore) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kRounds; i++) {
        std::string tag = std::to_string(t) + "/" + std::to_string(i);
        int held[3];
        for (int k = 0; k < 3; k++) {
          held[k] = NewFriendly(100 + k, (tag + "/" + std::to_string(k)).c_str());
          if (!Error_IsError(held[k])) mismatches++;
        }
        for (int k = 0; k < 3; k++) {
          if (MessageOf(held[k]) != tag + "/" + std::to_string(k)) mismatches++;
          Error_Trace(held[k], "util", k);
        }
        // Equal priorities: the first survives, the second is discarded.
        int kept = Error_Combine(held[0], held[1]);
        if (kept != held[0]) mismatches++;
        Error* last = Error_Release(held[2]);
        if (last == nullptr || std::string(last->message->string) != tag + "/2") mismatches++;
        Error_Destroy(last);
        if (MessageOf(kept) != tag + "/0") mismatches++;
        Error_Discard(kept);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(ErrorStore_Get(), nullptr);
  EXPECT_EQ(ErrorStore_Count(), 0u);
}

// Store validation failures report through the log while other threads write
// their own lines.  Under ThreadSanitizer this run also checks the lock order
// (log mutex before store mutex).
TEST_F(ErrorStoreTest, ValidationReportsWhileOthersLog) {
  constexpr int kLines = 150;
  int live = NewInternal("live");
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) Log_Write(0, "writer %d line %d", t, i);
    });
    threads.emplace_back([] {
      for (int i = 0; i < kLines; i++) {
        if (Error_Lookup(ERROR_COMPLEX_BIT | 9) != nullptr) Log_Write(0, "unexpected lookup");
        int ref = NewInternal("churn");
        Error_Discard(ref);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::string> lines = TakeLog();
  int writer_lines = 0, reports = 0, empties = 0, other = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind("writer ", 0) == 0) {
      writer_lines++;
    } else if (IsStoreAssertion(lines[i], kIndexText)) {
      reports++;
      // The report and its empty line are written as one piece.
      if (i + 1 >= lines.size() || !lines[i + 1].empty()) other++;
    } else if (lines[i].empty()) {
      empties++;
    } else {
      other++;
    }
  }
  EXPECT_EQ(writer_lines, 2 * kLines);
  EXPECT_EQ(reports, 2 * kLines);
  EXPECT_EQ(empties, 2 * kLines);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Slots(), std::vector<std::string>{"live"});
  Error_Discard(live);
}

// While a store report is stuck in the log writer (the log is a FIFO nobody
// reads yet, so the writer blocks in open() holding the log mutex), other
// threads must still get through the store: the report may not be written
// with the store mutex held.
TEST_F(ErrorStoreTest, StoreReportDoesNotHoldStoreWhileLogging) {
  std::string fifo = testing::TempDir() + "zolt_error_fifo_" + std::to_string(getpid());
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int live = NewInternal("live");
  ASSERT_EQ(Log_SetPath(fifo.c_str()), ZOLT_ERR_OK);

  std::atomic<pid_t> reporter_tid{0};
  std::thread reporter([&reporter_tid] {
    reporter_tid = static_cast<pid_t>(syscall(SYS_gettid));
    Error_Lookup(ERROR_COMPLEX_BIT | 5);
  });
  // Wait (loosely) until the reporter sits in openat() on the FIFO.
  std::string syscall_file;
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked; i++) {
    if (reporter_tid != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(reporter_tid.load()) + "/syscall");
      std::string number;
      in >> number;
      blocked = number == std::to_string(SYS_openat);
    }
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(blocked) << "the reporter never reached the log file";

  std::atomic<bool> done{false};
  std::thread user([&done, live] {
    bool ok = Error_IsError(live) != 0;
    int extra = NewInternal("extra");
    ok = ok && extra == 0x40000002;
    Error_Discard(extra);
    if (ok) done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(done) << "the store stayed locked while its report was being logged";

  // Let the writer through and read what it wrote.
  int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string written;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  close(fd);
  reporter.join();
  user.join();
  ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  unlink(fifo.c_str());

  EXPECT_TRUE(AreStoreAssertions(LogTextLines(written), {kIndexText}));
  Error_Discard(live);
}

}  // namespace
