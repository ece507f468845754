// SPDX-License-Identifier: MIT
// Out-of-memory walks over the public operations of objects, vectors,
// strings, the error store, the log and connection records.  Each table row is one failure point:
// the first row is the run whose first allocation fails, and so on; the
// separate success row is the first run that no longer reaches the failure.
// Allocations made by the log writer itself are part of the walk, so where a
// failure line is written the next failure points land inside that write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../tls/tls_support.h"
#include "oom_peers.h"
#include "oom_walk.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::kNoMemLine;
using oom::Op;
using oom::Step;

// Expected log lines for a failed allocation of a String record, an ObjectVector record and an
// Error record; kMallocFailed ends in its own line feed and sits in a Step's third position, the
// one NoDescription also uses.
constexpr char kNoString[] = "Unable to allocate String ps";
constexpr char kNoVector[] = "Unable to allocate ObjectVector vec";
constexpr char kNoError[] = "Unable to allocate Error error";
constexpr char kMallocFailed[] = "ERROR: malloc failed!\n";

// More than any allocator will hand out, so the call fails for real and the
// walk can fail the allocations of the report that follows.
constexpr size_t kUnobtainable = size_t{1} << 62;

std::string Malloc(size_t bytes) {
  return "Unable to malloc " + std::to_string(bytes) + " bytes at util:#";
}

// Quotes the raw format string, not the formatted text: ErrorCreate's "code %d" row expects the
// line with "code %d", never "code 5".
std::string NoDescription(const std::string& format) {
  return "Unable to generate ZOLT error description '" + format + "'\n";
}

// Renders a status for comparison with the tables: ZOLT_ERR_OK as "OK", a stored error reference
// as its hex value plus the stored message, and any other value, such as -2, as a plain decimal.
std::string Status(int status) {
  if (status == ZOLT_ERR_OK) return "OK";
  // status > 0 is tested first, so negative codes never reach Error_Lookup; Error_IsError is
  // checked before Error_Lookup's message is dereferenced.
  if (status > 0 && (status & ERROR_COMPLEX_BIT) != 0 && Error_IsError(status)) {
    char text[32];
    // 32 bytes hold "error 0x", eight hex digits and the terminator with room to spare.
    snprintf(text, sizeof text, "error 0x%08x", static_cast<unsigned>(status));
    return std::string(text) + " '" + Error_Lookup(status)->message->string + "'";
  }
  return std::to_string(status);
}

// Keeps three states apart that the tables tell from each other: no String at all, a String with
// no text, and quoted text.
std::string Text(const String* ps) {
  if (ps == nullptr) return "null";
  if (!String_IsSet(ps)) return "unset";
  // Copies by the stored length, not up to a terminator.
  return "\"" + std::string(ps->string, ps->length) + "\"";
}

// The values of a vector of EventObjects, "[0 1 2]".
std::string Values(ObjectVector* v) {
  // An empty vector prints as "[]".
  std::string out = "[";
  for (int64_t i = 0; i < Vector_Length(v); i++) {
    if (i > 0) out += " ";
    // Each element is read as an EventObject, so only vectors of EventObjects may be passed.
    out += std::to_string(static_cast<EventObject*>(Vector_GetAt(v, i))->value);
  }
  return out + "]";
}

// What an operation that hands back its argument returned.
std::string Returned(const void* got, const void* given) {
  // Null is tested first, so a failed append or add prints "null" whatever was handed in.
  if (got == nullptr) return "null";
  return got == given ? "returned it" : "another pointer";
}

// "no store" and "0 stored" differ: the first-registration rows need a failure to leave no store
// behind at all.
std::string StoreState() {
  if (ErrorStore_Get() == nullptr) return "no store";
  return std::to_string(ErrorStore_Count()) + " stored";
}

void DiscardAll(std::vector<int>& refs) {
  // Newest first, so that every release takes the last slot.
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) Error_Discard(*it);
  // Emptied so the same vector can collect the next run's references.
  refs.clear();
}

// Reads the whole file from offset 0; an empty or absent log gives "".
std::string LastLogLine(const std::string& path) {
  std::vector<std::string> lines = oom::LogLinesSince(path, 0);
  return lines.empty() ? "" : lines.back();
}

// The walks with tables; the set-up (a log of its own, the default
// threshold) is the one the walks without tables use.
class OomTest : public oom::WalkTest {
 protected:
  // Compares each Step's lines with the fixture's own log_ file; LogSetPath calls oom::Walk
  // directly with a different file.
  void Walk(const Op& op, const std::vector<Step>& failures, const Step& success) {
    oom::Walk(op, failures, success, log_);
  }
};

// ---- Memory blocks and event objects ------------------------------------

TEST_F(OomTest, MemBlockNew) {
  // Built at run time because it spells kUnobtainable in decimal.
  const std::string huge_failed =
      "Failed to allocate block of " + std::to_string(kUnobtainable) + " bytes";
  struct Case {
    const char* name;
    size_t size;
    std::vector<Step> failures;
    Step success;
  };
  // The first case has two failure points, the MemBlock record and then its 16 data bytes; a
  // failed data allocation still hands back the record.
  const Case cases[] = {
      {"record, then data",
       16,
       {{"null", {"Unable to allocate MemBlock mem"}},
        {"block without data", {"Failed to allocate block of 16 bytes"}}},
       {"block with data", {}}},
      // The data cannot be had at all; the walk goes on through the writing
      // of its failure line.
      {"unobtainable data",
       kUnobtainable,
       {{"null", {"Unable to allocate MemBlock mem"}},
        {"block without data", {huge_failed}},
        {"block without data", {}},  // the log line's own String
        {"block without data", {kNoMemLine}, kMallocFailed},
        {"block without data", {kNoMemLine}},
        {"block without data", {kNoMemLine}},
        {"block without data", {kNoMemLine}}},
       {"block without data", {huge_failed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so the outcome never sees the previous case's block.
    MemBlock* mem = nullptr;
    Walk({.run = [&] { mem = MemBlock_New(c.size); },
          .outcome = [&]() -> std::string {
            // Three outcomes: no block, a block whose data failed, and a complete block.
            if (mem == nullptr) return "null";
            return mem->data != nullptr ? "block with data" : "block without data";
          },
          .after =
              [&](bool) {
                // A block without data is still a block: it can be given one.
                if (mem != nullptr && mem->data == nullptr) {
                  // Resizing to 8 bytes after a failed data allocation proves the half-built block
                  // is still usable.
                  EXPECT_EQ(MemBlock_Resize(mem, 8), ZOLT_ERR_OK);
                  EXPECT_NE(mem->data, nullptr);
                }
              },
          .release =
              [&] {
                // Nulled so a later run's outcome or release cannot see a freed block.
                if (mem != nullptr) MemBlock_Free(mem);
                mem = nullptr;
              }},
         c.failures, c.success);
  }
}

TEST_F(OomTest, MemBlockResize) {
  // Fifteen characters and the terminator fill exactly 16 bytes, the size of the blocks made with
  // from == 16, and memcmp compares all of them.
  static const char kContents[16] = "0123456789abcde";
  const std::string huge = std::to_string(kUnobtainable);
  // The status the resize returns once it has registered an error for the unobtainable size.
  const std::string huge_error =
      "error 0x40000001 'Memory re-allocation of size " + huge + " failed'";
  const std::string huge_failed = "Failed to re-allocate block of " + huge + " bytes";
  struct Case {
    const char* name;
    size_t from;
    size_t to;
    std::vector<Step> failures;
    Step success;
  };
  // A failed resize keeps the old data; the unobtainable case walks on through the failure line,
  // the Error record, its message and, last, the creation of the error store.
  const Case cases[] = {
      {"grow a block",
       16,
       64,
       {{"error 0x40000001 'Memory re-allocation of size 64 failed', contents kept",
         {"Failed to re-allocate block of 64 bytes"}}},
       {"OK, contents kept", {}}},
      {"give a block without data its first bytes",
       0,
       32,
       {{"error 0x40000001 'Memory re-allocation of size 32 failed', no data",
         {"Failed to re-allocate block of 32 bytes"}}},
       {"OK, new data", {}}},
      // The resize cannot succeed; the walk goes on through the failure line
      // and the error that reports it.
      {"unobtainable size",
       16,
       kUnobtainable,
       {{huge_error + ", contents kept", {huge_failed}},
        {huge_error + ", contents kept", {}},  // the log line's own String
        {huge_error + ", contents kept", {kNoMemLine}, kMallocFailed},
        {huge_error + ", contents kept", {kNoMemLine}},
        {huge_error + ", contents kept", {kNoMemLine}},
        {huge_error + ", contents kept", {kNoMemLine}},
        {"-2, contents kept", {huge_failed, kNoError}},
        {"-2, contents kept",
         {huge_failed, kNoString},
         NoDescription("Memory re-allocation of size %zu failed")},
        {"-2, contents kept",
         {huge_failed},
         NoDescription("Memory re-allocation of size %zu failed")},
        {"-2, contents kept", {huge_failed, kNoVector}},  // creating the store
        {"-2, contents kept", {huge_failed}}},
       {huge_error + ", contents kept", {huge_failed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemBlock* mem = nullptr;
    int status = 0;
    auto contents = [&]() -> std::string {
      // Checked first, so memcmp never reads a block that has no data.
      if (mem->data == nullptr) return "no data";
      // A block made with size 0 had no contents to keep, so any data it now has is new.
      if (c.from == 0) return "new data";
      return memcmp(mem->data, kContents, sizeof kContents) == 0 ? "contents kept"
                                                                 : "contents changed";
    };
    Walk({.prepare =
              [&] {
                // Blocks of size 0 get no data, so the contents are copied only into blocks of 16.
                mem = MemBlock_New(c.from);
                if (c.from != 0) memcpy(mem->data, kContents, sizeof kContents);
              },
          .run = [&] { status = MemBlock_Resize(mem, c.to); },
          .outcome = [&] { return Status(status) + ", " + contents(); },
          .after =
              [&](bool) {
                // The old block is still the block's and can be resized.
                EXPECT_EQ(MemBlock_Resize(mem, 48), ZOLT_ERR_OK);
                // Growing to 48 keeps the first 16 bytes, for failed runs as for successful ones.
                if (c.from != 0) {
                  EXPECT_EQ(memcmp(mem->data, kContents, sizeof kContents), 0);
                }
              },
          .release =
              [&] {
                // Runs on every run, whether status is OK, a plain code or a registered error, so
                // no error outlives its run in the store.
                Error_Discard(status);
                MemBlock_Free(mem);
              }},
         c.failures, c.success);
  }
}

TEST_F(OomTest, EventObjectNew) {
  EventObject* e = nullptr;
  // A single failure point: the EventObject record itself.
  Walk({.run = [&] { e = EventObject_New(7); },
        .outcome = [&] { return e == nullptr ? "null" : "value " + std::to_string(e->value); },
        .release =
            [&] {
              if (e != nullptr) EventObject_Free(e);
              e = nullptr;
            }},
       {{"null", {"Unable to allocate EventObject rval"}}}, {"value 7", {}});
}

// ---- Vectors and the cleanup list ----------------------------------------

TEST_F(OomTest, VectorNew) {
  struct Case {
    const char* name;
    ObjectVector* (*make)();
    const char* made;
  };
  // Both constructors make the same two allocations, the record and then its array of 10 slots;
  // only possess_contents differs.
  const Case cases[] = {
      {"Vector_New", Vector_New, "size 0, capacity 10, growBy 10, possess_contents 0"},
      {"Vector_NewOwning", Vector_NewOwning, "size 0, capacity 10, growBy 10, possess_contents 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectVector* v = nullptr;
    Walk({.run = [&] { v = c.make(); },
          .outcome = [&]() -> std::string {
            if (v == nullptr) return "null";
            // A new vector is never synchronised; only Vector_SetSynchronized gives it a mutex.
            EXPECT_EQ(v->bSynchronized, 0);
            EXPECT_EQ(v->mutex, nullptr);
            return "size " + std::to_string(v->size) + ", capacity " + std::to_string(v->capacity) +
                   ", growBy " + std::to_string(v->growBy) + ", possess_contents " +
                   std::to_string(v->possess_contents);
          },
          .release =
              [&] {
                if (v != nullptr) Vector_Free(v);
                v = nullptr;
              }},
         {{"null", {kNoVector}}, {"null", {}}},  // the record, then its array
         {c.made, {}});
  }
}

// Empty for unsynchronised vectors, so the expected strings differ only by the lock suffix.
std::string LockState(ObjectVector* v) {
  if (!v->bSynchronized) return "";
  return v->mutex->spinCount == 0 ? ", lock free" : ", lock held";
}

// Ten elements fill the initial capacity of 10, so the eleventh append must grow the array to 20;
// that growth is its only failure point.
TEST_F(OomTest, AppendAtGrowthPoint) {
  for (int synchronized : {0, 1}) {
    SCOPED_TRACE(synchronized ? "synchronised" : "unsynchronised");
    const std::string lock = synchronized ? ", lock free" : "";
    ObjectVector* v = nullptr;
    EventObject* e = nullptr;
    void* appended = nullptr;
    Walk({.prepare =
              [&] {
                v = Vector_NewOwning();
                ASSERT_EQ(Vector_SetSynchronized(v, synchronized), ZOLT_ERR_OK);
                // The owning vector takes each new EventObject, so release frees all of them.
                for (int i = 0; i < 10; i++) {
                  ASSERT_NE(Vector_Append(v, EventObject_New(i)), nullptr);
                }
                // Made in prepare, so the append is all that run does.
                e = EventObject_New(10);
              },
          .run = [&] { appended = Vector_Append(v, e); },
          .outcome =
              [&] {
                return Returned(appended, e) + ", " + Values(v) + ", capacity " +
                       std::to_string(v->capacity) + LockState(v);
              },
          .after =
              [&](bool failed) {
                // Not taken: the element is still ours to hand over again.
                if (failed) {
                  // Handing e over again also makes the owning vector free it in release;
                  // otherwise a failed run would leave it unfreed.
                  EXPECT_EQ(Vector_Append(v, e), e);
                  EXPECT_EQ(v->capacity, 20);
                }
              },
          .release = [&] { Vector_Free(v); }},
         {{"null, [0 1 2 3 4 5 6 7 8 9], capacity 10" + lock, {}}},
         {"returned it, [0 1 2 3 4 5 6 7 8 9 10], capacity 20" + lock, {}});
  }
}

TEST_F(OomTest, AppendAllThatMustGrow) {
  for (int synchronized : {0, 1}) {
    SCOPED_TRACE(synchronized ? "synchronised" : "unsynchronised");
    const std::string locks = synchronized ? ", lock free, source lock free" : "";
    // Only keeper owns; dest and source are plain vectors holding the same pointers, so each
    // element is freed once.
    ObjectVector* keeper = nullptr;  // owns every element
    ObjectVector* dest = nullptr;
    ObjectVector* source = nullptr;
    int status = 0;
    Walk({.prepare =
              [&] {
                keeper = Vector_NewOwning();
                dest = Vector_New();
                source = Vector_New();
                ASSERT_EQ(Vector_SetSynchronized(dest, synchronized), ZOLT_ERR_OK);
                ASSERT_EQ(Vector_SetSynchronized(source, synchronized), ZOLT_ERR_OK);
                for (int i = 0; i < 13; i++) {
                  // Values 0 to 7 go to dest and 92 + 8 to 92 + 12, that is 100 to 104, to source.
                  void* e = Vector_Append(keeper, EventObject_New(i < 8 ? i : 92 + i));
                  // dest starts with 8 of its 10 slots used; adding 5 needs 13, which forces
                  // growth to 20.
                  ASSERT_NE(Vector_Append(i < 8 ? dest : source, e), nullptr);
                }
              },
          .run = [&] { status = Vector_AppendAll(dest, source); },
          .outcome =
              [&] {
                // ", lock free" becomes ", source lock free": substr(1) drops the leading comma
                // and ", source" is put in front.
                std::string source_lock = LockState(source);
                if (!source_lock.empty()) source_lock = ", source" + source_lock.substr(1);
                return Status(status) + ", " + Values(dest) + ", capacity " +
                       std::to_string(dest->capacity) + LockState(dest) + source_lock;
              },
          .after =
              [&](bool failed) {
                // The source is never changed, whether the append failed or not.
                EXPECT_EQ(Values(source), "[100 101 102 103 104]");
                if (failed) {
                  // After a failure dest holds 10; appending all 5 again gives 15, with 100 and
                  // 101 appearing twice.
                  EXPECT_EQ(Vector_AppendAll(dest, source), ZOLT_ERR_OK);
                  EXPECT_EQ(Vector_Length(dest), 15);
                }
              },
          .release =
              [&] {
                // keeper goes last, after the two vectors that only borrow its elements.
                Vector_Free(dest);
                Vector_Free(source);
                Vector_Free(keeper);
              }},
         // The two that fitted stay.
         {{"-2, [0 1 2 3 4 5 6 7 100 101], capacity 10" + locks, {}}},
         {"OK, [0 1 2 3 4 5 6 7 100 101 102 103 104], capacity 20" + locks, {}});
  }
}

TEST_F(OomTest, SetSynchronized) {
  ObjectVector* v = nullptr;
  int status = 0;
  // One failure point, the mutex; failing it leaves the vector exactly as unsynchronised as
  // before.
  Walk({.prepare = [&] { v = Vector_New(); },
        .run = [&] { status = Vector_SetSynchronized(v, 1); },
        .outcome =
            [&] {
              return Status(status) + ", bSynchronized " + std::to_string(v->bSynchronized) +
                     (v->mutex != nullptr ? ", mutex" : ", no mutex");
            },
        .after =
            [&](bool failed) {
              if (failed) {
                EXPECT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
                EXPECT_NE(v->mutex, nullptr);
              }
              // The mutex works: held across an append.
              EventObject marker{};
              Vector_Lock(v);
              EXPECT_EQ(Vector_Append(v, &marker), &marker);
              // The count reads 1 after the append, the level Vector_Lock set, and 0 after
              // Vector_Unlock.
              EXPECT_EQ(v->mutex->spinCount, 1);
              Vector_Unlock(v);
              EXPECT_EQ(v->mutex->spinCount, 0);
            },
        .release = [&] { Vector_Free(v); }},
       {{"-2, bSynchronized 0, no mutex", {}}}, {"OK, bSynchronized 1, mutex", {}});
}

TEST_F(OomTest, CleanupListAdd) {
  struct Case {
    const char* name;
    int already;  // objects on the list before the add
    std::vector<Step> failures;
    Step success;
  };
  // Like VectorNew, the first add fails at the record and at its array; with 10 already listed,
  // the eleventh add fails only at the growth.
  const Case cases[] = {
      {"first use creates the list",
       0,
       {{"null, no list", {kNoVector}}, {"null, no list", {}}},
       {"returned it, list [99]", {}}},
      {"add to a full list",
       10,
       {{"null, list [0 1 2 3 4 5 6 7 8 9]", {}}},
       {"returned it, list [0 1 2 3 4 5 6 7 8 9 99]", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectVector* list = nullptr;
    EventObject* e = nullptr;
    void* added = nullptr;
    // On failure the object must have been destroyed: the walk's block count
    // shows it, since nothing here frees it.
    Walk({.prepare =
              [&] {
                // The list comes into being with its first add, so each run starts with none.
                list = nullptr;
                for (int i = 0; i < c.already; i++) {
                  ASSERT_NE(CleanupList_Add(&list, EventObject_New(i)), nullptr);
                }
                // Made in prepare, so the add is all that run does.
                e = EventObject_New(99);
              },
          .run = [&] { added = CleanupList_Add(&list, e); },
          .outcome =
              [&] {
                return Returned(added, e) + ", " +
                       (list != nullptr ? "list " + Values(list) : "no list");
              },
          .after =
              [&](bool failed) {
                if (failed) {
                  // For the first-use case the failed add left no list, so this add has to create
                  // it.
                  EXPECT_NE(CleanupList_Add(&list, EventObject_New(7)), nullptr);
                }
              },
          .release =
              [&] {
                // The list is released through its own function table; when no add ever succeeded
                // there is nothing to destroy.
                if (list != nullptr) list->ftbl->Destroy(list);
              }},
         c.failures, c.success);
  }
}

// ---- Strings -------------------------------------------------------------

TEST_F(OomTest, StringConstructors) {
  struct Case {
    const char* name;
    const char* source;  // the String handed to the constructor; null: unset
    String* (*make)(String* source);
    std::vector<Step> failures;
    Step success;
  };
  // A set String costs a record and then its text of length plus one: "hello", and "world" cut
  // from position 6 of "hello world", each need Malloc(6); an unset String costs only the record.
  const Case cases[] = {
      {"String_New",
       nullptr,
       [](String*) { return String_New(); },
       {{"null", {kNoString}}},
       {"unset", {}}},
      {"String_NewFrom",
       nullptr,
       [](String*) { return String_NewFrom("hello"); },
       {{"null", {kNoString}}, {"null", {Malloc(6)}, kMallocFailed}},
       {"\"hello\"", {}}},
      {"String_Copy of a set String",
       "hello",
       [](String* src) { return String_Copy(src); },
       {{"null", {kNoString}}, {"null", {Malloc(6)}, kMallocFailed}},
       {"\"hello\"", {}}},
      {"String_Copy of an unset String",
       nullptr,
       [](String* src) { return String_Copy(src); },
       {{"null", {kNoString}}},
       {"unset", {}}},
      {"String_Substring",
       "hello world",
       [](String* src) { return String_Substring(src, 6, 5); },
       {{"null", {kNoString}}, {"null", {Malloc(6)}, kMallocFailed}},
       {"\"world\"", {}}},
      {"String_Format",
       nullptr,
       [](String*) { return String_Format("%s-%d", "ab", 42); },
       {{"null", {kNoString}}, {"null", {}}},  // the String, then the formatted text
       {"\"ab-42\"", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    String* src = nullptr;
    String* made = nullptr;
    // The source is rebuilt in prepare for every run and destroyed in release.
    Walk({.prepare = [&] { src = c.source != nullptr ? String_NewFrom(c.source) : String_New(); },
          .run = [&] { made = c.make(src); },
          .outcome = [&] { return Text(made); },
          .after =
              [&](bool) {
                // The source String is unchanged in every run, failed or not.
                EXPECT_EQ(Text(src),
                          c.source != nullptr ? "\"" + std::string(c.source) + "\"" : "unset");
              },
          .release =
              [&] {
                if (made != nullptr) String_Destroy(made);
                made = nullptr;
                String_Destroy(src);
              }},
         c.failures, c.success);
  }
}

TEST_F(OomTest, StringSetters) {
  struct Case {
    const char* name;
    const char* initial;  // null: unset
    int (*call)(String* ps);
    std::vector<Step> failures;
    Step success;
  };
  // Set and SetN drop the old text when they fail, leaving the String unset, while the appends and
  // FormatInto keep the old text; only the rows with an unset result write kMallocFailed.
  const Case cases[] = {
      {"String_Set",
       "old",
       [](String* ps) { return String_Set(ps, "new text"); },
       {{"-2, unset", {Malloc(9)}, kMallocFailed}},
       {"OK, \"new text\"", {}}},
      {"String_SetN",
       "old",
       [](String* ps) { return String_SetN(ps, "abcdef", 3); },
       {{"-2, unset", {Malloc(4)}, kMallocFailed}},
       {"OK, \"abc\"", {}}},
      {"String_Append to an unset String",
       nullptr,
       [](String* ps) { return String_Append(ps, "abc"); },
       {{"-2, unset", {Malloc(4)}, kMallocFailed}},
       {"OK, \"abc\"", {}}},
      // A failed append keeps the old text.
      {"String_Append to a set String",
       "abc",
       [](String* ps) { return String_Append(ps, "def"); },
       {{"-2, \"abc\"", {}}},
       {"OK, \"abcdef\"", {}}},
      {"String_AppendN to an unset String",
       nullptr,
       [](String* ps) { return String_AppendN(ps, "defgh", 2); },
       {{"-2, unset", {Malloc(3)}, kMallocFailed}},
       {"OK, \"de\"", {}}},
      {"String_AppendN to a set String",
       "abc",
       [](String* ps) { return String_AppendN(ps, "defgh", 2); },
       {{"-2, \"abc\"", {}}},
       {"OK, \"abcde\"", {}}},
      {"String_AppendChar to an unset String",
       nullptr,
       [](String* ps) { return String_AppendChar(ps, 'x'); },
       {{"-2, unset", {Malloc(2)}, kMallocFailed}},
       {"OK, \"x\"", {}}},
      {"String_AppendChar to a set String",
       "ab",
       [](String* ps) { return String_AppendChar(ps, 'c'); },
       {{"-2, \"ab\"", {}}},
       {"OK, \"abc\"", {}}},
      {"String_FormatInto",
       "old",
       [](String* ps) { return String_FormatInto(ps, "%d items", 3); },
       {{"-2, \"old\"", {}}},
       {"OK, \"3 items\"", {}}},
      {"String_AppendFormat to an unset String",
       nullptr,
       [](String* ps) { return String_AppendFormat(ps, "%d", 42); },
       {{"-2, unset", {}},  // the formatted text
        {"-2, unset", {Malloc(3)}, kMallocFailed}},
       {"OK, \"42\"", {}}},
      {"String_AppendFormat to a set String",
       "a",
       [](String* ps) { return String_AppendFormat(ps, "%d-%s", 42, "z"); },
       {{"-2, \"a\"", {}},   // the formatted text
        {"-2, \"a\"", {}}},  // growing the String
       {"OK, \"a42-z\"", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    String* ps = nullptr;
    int status = 0;
    // Rebuilt in prepare for every run, so each run sees the same initial text.
    Walk({.prepare = [&] { ps = c.initial != nullptr ? String_NewFrom(c.initial) : String_New(); },
          .run = [&] { status = c.call(ps); },
          .outcome = [&] { return Status(status) + ", " + Text(ps); },
          .after =
              [&](bool failed) {
                if (failed) {
                  // A String left unset or unchanged by a failure still takes new text and
                  // appends.
                  EXPECT_EQ(String_Set(ps, "again"), ZOLT_ERR_OK);
                  EXPECT_EQ(String_Append(ps, "!"), ZOLT_ERR_OK);
                  EXPECT_EQ(Text(ps), "\"again!\"");
                }
              },
          .release = [&] { String_Destroy(ps); }},
         c.failures, c.success);
  }
}

// ---- Errors --------------------------------------------------------------

TEST_F(OomTest, ErrorCreate) {
  struct Case {
    const char* name;
    const char* format;
    Error* (*make)();
    Step success;
  };
  // Each constructor fails at three points: the Error object, its message String and the formatted
  // message; the last two also write NoDescription with the raw format.
  const Case cases[] = {
      {"internal",
       "code %d",
       [] { return Error_CreateInternal("code %d", 5); },
       {"internal, id 999, priority 100, 'code 5'", {}}},
      {"friendly",
       "x %s",
       [] { return Error_CreateFriendly(91, "x %s", "y"); },
       {"friendly, id 91, priority 97, 'x y'", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error* e = nullptr;
    Walk({.run = [&] { e = c.make(); },
          .outcome = [&]() -> std::string {
            if (e == nullptr) return "null";
            return std::string(e->bFriendly ? "friendly" : "internal") + ", id " +
                   std::to_string(e->id) + ", priority " + std::to_string(e->priority) + ", '" +
                   e->message->string + "'";
          },
          .after =
              [&](bool) {
                // On a failed run nothing was created, so there are no fields to check.
                if (e == nullptr) return;
                // A freshly created error has no detail, no system code and is not static.
                EXPECT_EQ(e->detail, nullptr);
                EXPECT_EQ(e->systemCode, 0u);
                EXPECT_EQ(e->bStatic, 0);
              },
          .release =
              [&] {
                Error_Destroy(e);
                e = nullptr;
              }},
         {{"null", {kNoError}},                            // the object
          {"null", {kNoString}, NoDescription(c.format)},  // its message String
          {"null", {}, NoDescription(c.format)}},          // the formatted message
         c.success);
  }
}

TEST_F(OomTest, ErrorRegister) {
  struct Case {
    const char* name;
    int already;   // errors registered before the call
    bool premade;  // the call registers an error made beforehand
    int (*call)(Error* premade);
    std::vector<Step> failures;
    Step success;
  };
  // A reference is ERROR_COMPLEX_BIT with the 1-based slot: the eleventh registration gives 11,
  // printed 0x4000000b; registering into no store adds two failure points, the store's record and
  // its array.
  const Case cases[] = {
      {"first registration creates the store",
       0,
       true,
       [](Error* e) { return Error_Register(e); },
       {{"-2, no store", {kNoVector}}, {"-2, no store", {}}},
       {"error 0x40000001 'premade', 1 stored", {}}},
      {"11th registration grows the store",
       10,
       true,
       [](Error* e) { return Error_Register(e); },
       {{"-2, 10 stored", {}}},
       {"error 0x4000000b 'premade', 11 stored", {}}},
      {"create and register, no store yet",
       0,
       false,
       [](Error*) { return Error_Register(Error_CreateInternal("boom %d", 7)); },
       {{"-2, no store", {kNoError}},
        {"-2, no store", {kNoString}, NoDescription("boom %d")},
        {"-2, no store", {}, NoDescription("boom %d")},
        {"-2, no store", {kNoVector}},
        {"-2, no store", {}}},
       {"error 0x40000001 'boom 7', 1 stored", {}}},
      {"create and register, full store",
       10,
       false,
       [](Error*) { return Error_Register(Error_CreateFriendly(16, "peer %s gone", "p")); },
       {{"-2, 10 stored", {kNoError}},
        {"-2, 10 stored", {kNoString}, NoDescription("peer %s gone")},
        {"-2, 10 stored", {}, NoDescription("peer %s gone")},
        {"-2, 10 stored", {}}},
       {"error 0x4000000b 'peer p gone', 11 stored", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> refs;
    Error* premade = nullptr;
    int status = 0;
    // A failed registration must have destroyed the error handed in: the
    // walk's block count shows it, since nothing here frees it.
    Walk({.prepare =
              [&] {
                // Each kept error gets the next slot, 1 to already, which the assertion checks.
                for (int i = 0; i < c.already; i++) {
                  refs.push_back(Error_Register(Error_CreateInternal("kept %d", i)));
                  ASSERT_EQ(refs.back(), ERROR_COMPLEX_BIT | (i + 1));
                }
                // Made in prepare, so only the registration itself is walked for the premade
                // cases.
                premade = c.premade ? Error_CreateInternal("premade") : nullptr;
              },
          .run = [&] { status = c.call(premade); },
          .outcome = [&] { return Status(status) + ", " + StoreState(); },
          .after =
              [&](bool failed) {
                // A failure status is not a reference and must not be discarded.
                if (status != ZOLT_ERR_NOMEM) refs.push_back(status);
                if (failed) {
                  // A failed registration took no slot: the next error still gets slot already +
                  // 1.
                  int again = Error_Register(Error_CreateInternal("again"));
                  EXPECT_EQ(again, ERROR_COMPLEX_BIT | (c.already + 1));
                  refs.push_back(again);
                }
              },
          .release = [&] { DiscardAll(refs); }},
         c.failures, c.success);
  }
}

// ---- Log -----------------------------------------------------------------

TEST_F(OomTest, LogSetPath) {
  // A failed Log_SetPath leaves the default path, "zolt.log" in the current
  // directory; the walk runs in a directory of its own to read that file.
  struct CwdGuard {
    // Saved on construction, before the directory changes, and restored on any exit from the test,
    // early assertion returns included.
    std::filesystem::path saved = std::filesystem::current_path();
    ~CwdGuard() { std::filesystem::current_path(saved); }
  } cwd;
  // With the walk's directory current, the default zolt.log lands at fallback.
  std::filesystem::current_path(dir_);
  const std::string fallback = dir_ + "/zolt.log";
  const std::string first = dir_ + "/first.log";
  const std::string target = dir_ + "/moved.log";
  struct Case {
    const char* name;
    bool has_path;  // a path was set before
    std::vector<Step> failures;
  };
  // A first path costs the String that holds it and then its text of target.size() + 1 bytes;
  // replacing reuses the String, so only the text can fail.
  const Case cases[] = {
      {"first path",
       false,
       {{"-2", {kNoString}}, {"-2", {Malloc(target.size() + 1)}, kMallocFailed}}},
      {"replacing a path", true, {{"-2", {Malloc(target.size() + 1)}, kMallocFailed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    // The log goes back to its default path before and after each run, so every run starts alike.
    Op op{.before_tracking = [] { EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK); },
          .prepare = [&] { ASSERT_EQ(Log_SetPath(c.has_path ? first.c_str() : nullptr), 0); },
          .run = [&] { status = Log_SetPath(target.c_str()); },
          .outcome = [&] { return Status(status); },
          .after =
              [&](bool failed) {
                // After a failure the line goes to fallback even for "replacing a path": a failed
                // Log_SetPath does not keep first.log.
                EXPECT_EQ(Log_Write(0, "next line"), ZOLT_ERR_OK);
                EXPECT_EQ(LastLogLine(failed ? fallback : target), "next line");
                if (failed) {
                  // Setting the same path again works after a failed attempt.
                  EXPECT_EQ(Log_SetPath(target.c_str()), ZOLT_ERR_OK);
                }
              },
          .release = [] { EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK); }};
    // The Steps' lines are read from fallback, where the log writes while no path is set.
    oom::Walk(op, c.failures, {"OK", {}}, fallback);
  }
}

TEST_F(OomTest, LogWrite) {
  struct Case {
    const char* name;
    int level;
    std::vector<Step> failures;
    Step success;
  };
  // Only a failure of the line's String returns -2 and writes nothing; failures later in the write
  // still return OK, and kNoMemLine is written in place of the line.
  const Case cases[] = {
      {"a line that is written",
       0,
       {{"-2", {}},                           // the line's String: nothing can be written
        {"OK", {kNoMemLine}, kMallocFailed},  // the time stamp
        {"OK", {kNoMemLine}},                 // the formatted message
        {"OK", {kNoMemLine}},                 // appending it
        {"OK", {kNoMemLine}}},                // the line feed
       {"OK", {"probe 42"}}},
      // Above the threshold nothing is allocated at all.
      {"a line above the threshold", 25, {}, {"OK", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    Walk({.run = [&] { status = Log_Write(c.level, "probe %d", 42); },
          .outcome = [&] { return Status(status); },
          .after =
              [&](bool) {
                // The log works again after each run, failed or not.
                EXPECT_EQ(Log_Write(0, "next line"), ZOLT_ERR_OK);
                EXPECT_EQ(LastLogLine(log_), "next line");
              }},
         c.failures, c.success);
  }
}

// ---- Connection records --------------------------------------------------

std::string ConnState(const ServerConn* conn) {
  // The port is shown only as 0 or "set", since the actual number changes from run to run.
  return std::string(conn->socket->sock == -1 ? "closed" : "open") + ", version " +
         Text(conn->serverVersion) + ", name " + Text(conn->serverName) + ", port " +
         (conn->port == 0 ? "0" : "set");
}

TEST_F(OomTest, ServerConnNew) {
  ServerConn* conn = nullptr;
  // Ten failure points, each ending in null; "0.0.0" takes Malloc(6) and "3.10.0" Malloc(7).
  Walk({.run = [&] { conn = ServerConn_New("3.10.0", TLS_MODE_AUTO); },
        .outcome = [&]() -> std::string {
          if (conn == nullptr) return "null";
          return ConnState(conn) + ", minimum " + Text(conn->minServerVersion) + ", mode " +
                 std::to_string(conn->tlsMode);
        },
        .release =
            [&] {
              if (conn != nullptr) ServerConn_Destroy(conn);
              conn = nullptr;
            }},
       {{"null", {"Unable to allocate ServerConn conn"}},
        {"null", {"Unable to allocate LinkSocket socket"}},
        {"null", {"Unable to allocate Signature sig"}},
        {"null", {kNoString}},  // the socket's peer name
        {"null", {Malloc(6)}, kMallocFailed},
        {"null", {kNoString}},  // the minimum version
        {"null", {Malloc(7)}, kMallocFailed},
        {"null", {kNoString}},  // the server's version
        {"null", {Malloc(6)}, kMallocFailed},
        {"null", {kNoString}}},  // the server's name
       {"closed, version \"0.0.0\", name unset, port 0, minimum \"3.10.0\", mode 2", {}});
}

// Mode never: the whole exchange is the announcement and its reply.
TEST_F(OomTest, ServerConnOpen) {
  // Gives the walk a listening server for the whole test; its port is read once and reused by
  // every run.
  oom::ForkedSetupServer server;
  ServerConn* conn = nullptr;
  int status = 0;
  // What the connection looks like when the exchange did not get its reply.
  const std::string unanswered = ", closed, version \"0.0.0\", name unset, port 0";
  Walk({.prepare = [&] { conn = ServerConn_New("3.0.0", TLS_MODE_NEVER); },
        .run = [&] { status = ServerConn_Open(conn, "127.0.0.1", server.port()); },
        .outcome = [&] { return Status(status) + ", " + ConnState(conn); },
        .after =
            [&](bool failed) {
              // Successful runs need no retry.
              if (!failed) return;
              // Nothing half-done stays in the way of the next attempt.
              Error_Discard(status);
              // Closed before the retry so that a half-opened socket cannot stand in its way.
              ServerConn_Close(conn);
              EXPECT_EQ(Status(ServerConn_Open(conn, "127.0.0.1", server.port())), "OK");
              // "3.4.0" is the version the setup server replies with.
              EXPECT_EQ(Text(conn->serverVersion), "\"3.4.0\"");
            },
        .release =
            [&] {
              // Discarded and zeroed so no status carries over into the next run.
              Error_Discard(status);
              status = 0;
              // Each run's connection is made in prepare and destroyed here.
              ServerConn_Destroy(conn);
            }},
       {// connecting: the socket's peer name
        {"-2" + unanswered, {Malloc(10)}, kMallocFailed},
        // sending the announcement: the connection's packet buffer, which
        // the reply is read into as well
        {"-2" + unanswered, {"Failed to allocate block of 208 bytes"}},
        {"-2" + unanswered, {kNoString}},
        {"-2" + unanswered, {kNoString}},
        // receiving the reply and reading its first line
        {"-2" + unanswered, {Malloc(7)}, kMallocFailed},
        {"-2" + unanswered, {"Unable to allocate Stream stream"}},
        {"-2" + unanswered, {kNoString}},
        {"-2" + unanswered, {kNoString}},
        {"-2" + unanswered, {Malloc(7)}, kMallocFailed},
        {"-2" + unanswered, {kNoString}},
        {"-2" + unanswered, {Malloc(6)}, kMallocFailed},
        {"-2" + unanswered, {Malloc(6)}, kMallocFailed},
        {"-2" + unanswered, {Malloc(6)}, kMallocFailed},
        // keeping the host
        {"-2, open, version \"3.4.0\", name unset, port 0", {Malloc(10)}, kMallocFailed}},
       {"OK, open, version \"3.4.0\", name \"127.0.0.1\", port set", {}});
}

}  // namespace
