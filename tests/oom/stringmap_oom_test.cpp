// SPDX-License-Identifier: MIT
// Out-of-memory walks over string bags and string maps: every allocation of
// the constructors, of a bag's Add and of the map's Set (new key, replaced
// value, growth), Clear's shrink and Copy.  Each table row is one failure
// point; the success row is the first run that no longer reaches one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oom_walk.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::Step;

// Prints ZOLT_ERR_OK as "OK" and any other status as its decimal number, so a failed Set reads
// "-2" in the expected outcome strings.
std::string Status(int status) { return status == ZOLT_ERR_OK ? "OK" : std::to_string(status); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Snapshots the entries as copied key/value pairs in array order, from index 0 to count-1. Two
// snapshots compare both contents and order but ignore capacity, which is how a failed Set or Copy
// is shown to leave the entries as they were.
Pairs Entries(const StringMap* map) {
  Pairs out;
  for (int i = 0; i < map->count; i++) out.emplace_back(map->entries[i].key, map->entries[i].value);
  return out;
}

// "count 2, capacity 4".
std::string Shape(const StringMap* map) {
  return "count " + std::to_string(map->count) + ", capacity " + std::to_string(map->capacity);
}

// "[a=1 b=2]" in index order.
std::string Tally(StringBag* sb) {
  std::string out = "[";
  for (int64_t i = 0; i < StringBag_Length(sb); i++) {
    // Each element of the bag's vector is read as a StringBagElem, which carries a String name and
    // a count.
    auto* sbe = static_cast<StringBagElem*>(Vector_GetAt(sb->elements, i));
    if (i > 0) out += " ";
    out += std::string(sbe->name->string) + "=" + std::to_string(sbe->count);
  }
  return out + "]";
}

// Sets n keys prefix0, prefix1, ..., each mapped to its own name as value; with prefix "k" and n 3
// that gives k0=k0, k1=k1, k2=k2. An ASSERT_EQ inside a void helper returns only from Fill, so a
// failed Set stops the filling but not the caller.
void Fill(StringMap* map, int n, const char* prefix) {
  for (int i = 0; i < n; i++) {
    std::string key = prefix + std::to_string(i);
    ASSERT_EQ(StringMap_Set(map, key.c_str(), key.c_str()), ZOLT_ERR_OK);
  }
}

// Every test gets a fresh temporary directory whose oom.log is made the library's log path, and
// that path is handed to oom::Walk with each walk.
class StringMapOomTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zolt_stringmap_oom_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why pattern is read back into dir_
    // only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    threshold_.emplace();
  }

  // Undoes SetUp in reverse order. The failure point is cleared with FailAt(0) and tracking is
  // turned off, so a walk cut short by a fatal assertion cannot leave them set for the next test.
  void TearDown() override {
    threshold_.reset();
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::filesystem::remove_all(dir_);
  }

  void Walk(const Op& op, const std::vector<Step>& failures, const Step& success) {
    oom::Walk(op, failures, success, log_);
  }

  std::string dir_;
  std::string log_;
  std::optional<oom::DefaultThreshold> threshold_;
};

// ---- Constructors ----------------------------------------------------------

TEST_F(StringMapOomTest, StringMapNew) {
  StringMap* map = nullptr;
  Walk({.run = [&] { map = StringMap_New(); },
        .outcome = [&] { return map == nullptr ? "null" : Shape(map); },
        .after =
            [&](bool) {
              // A failed run leaves no map to check; a made map must accept a Set and return the
              // value.
              if (map == nullptr) return;
              EXPECT_EQ(StringMap_Set(map, "k", "v"), ZOLT_ERR_OK);
              EXPECT_STREQ(StringMap_Get(map, "k"), "v");
            },
        .release =
            [&] {
              if (map != nullptr) StringMap_Destroy(map);
              map = nullptr;
            }},
       {{"null", {"Unable to allocate StringMap map"}},
        {"null", {}}},  // the entry array: the record goes silently
       {"count 0, capacity 4", {}});
}

// The bag has three allocation points: the bag record, its ObjectVector and the vector's array.
// Only the first two log a record.
TEST_F(StringMapOomTest, StringBagNew) {
  StringBag* sb = nullptr;
  Walk({.run = [&] { sb = StringBag_New(); },
        .outcome = [&] { return sb == nullptr ? "null" : Tally(sb); },
        .after =
            [&](bool) {
              if (sb == nullptr) return;
              EXPECT_EQ(StringBag_Add(sb, "a", 1), ZOLT_ERR_OK);
              EXPECT_EQ(Tally(sb), "[a=1]");
            },
        .release =
            [&] {
              if (sb != nullptr) StringBag_Destroy(sb);
              sb = nullptr;
            }},
       {{"null", {"Unable to allocate StringBag sb"}},
        {"null", {"Unable to allocate ObjectVector vec"}},
        {"null", {}}},  // the vector's array
       {"[]", {}});
}

// The third failure is a raw malloc of 6 bytes, the five characters of "tally" plus the
// terminator. It also writes a line to standard error, which the step's third field expects.
TEST_F(StringMapOomTest, StringBagElemNew) {
  StringBagElem* sbe = nullptr;
  Walk({.run = [&] { sbe = StringBagElem_New("tally", 3); },
        .outcome = [&]() -> std::string {
          if (sbe == nullptr) return "null";
          return std::string(sbe->name->string) + "=" + std::to_string(sbe->count);
        },
        .release =
            [&] {
              if (sbe != nullptr) StringBagElem_Destroy(sbe);
              sbe = nullptr;
            }},
       {{"null", {"Unable to allocate StringBagElem sbe"}},
        {"null", {"Unable to allocate String ps"}},
        {"null", {"Unable to malloc 6 bytes at util:#"}, "ERROR: malloc failed!\n"}},
       {"tally=3", {}});
}

// ---- Bag tallies -------------------------------------------------------------

TEST_F(StringMapOomTest, StringBagAdd) {
  // These are the three allocations of a new bag element. Each fails the Add with -2, and here the
  // malloc is 4 bytes for "new" plus its terminator.
  const std::vector<Step> new_element = {
      {"-2", {"Unable to allocate StringBagElem sbe"}},
      {"-2", {"Unable to allocate String ps"}},
      {"-2", {"Unable to malloc 4 bytes at util:#"}, "ERROR: malloc failed!\n"}};
  // With ten names already in the bag the vector is full, so the Add must also grow it. That is a
  // fourth failure point, reached after the element is built.
  std::vector<Step> full_vector = new_element;
  full_vector.push_back({"-2", {}});  // the vector's growth: the element is destroyed
  struct Case {
    const char* name;
    int present;  // names n0, n1, ... in the bag before the call
    const char* add;
    std::vector<Step> failures;
    std::string after;  // the bag's last element after a successful call
  };
  // "N1" against n1 expects n1=2 with no failure rows: the name is matched regardless of case, so
  // only the count grows and nothing is allocated.
  const Case cases[] = {
      {"present name", 2, "N1", {}, "n1=2"},
      {"new name", 2, "new", new_element, "new=1"},
      {"new name into a full vector", 10, "new", full_vector, "new=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringBag* sb = nullptr;
    std::string before;
    int status = 0;
    Walk({.prepare =
              [&] {
                sb = StringBag_New();
                for (int i = 0; i < c.present; i++) {
                  ASSERT_EQ(StringBag_Add(sb, ("n" + std::to_string(i)).c_str(), 1), ZOLT_ERR_OK);
                }
                // before is the tally taken before the run. On a failed status the outcome gains
                // ", changed" if the bag differs from it, so each expected "-2" also checks that
                // the bag was left untouched.
                before = Tally(sb);
              },
          .run = [&] { status = StringBag_Add(sb, c.add, 1); },
          .outcome = [&]() -> std::string {
            if (status != ZOLT_ERR_OK)
              return Status(status) + (Tally(sb) == before ? "" : ", changed");
            // The last element is the one added or counted; with two names present, adding "N1"
            // leaves n1 at index 1, hence "OK, last n1=2".
            auto* last =
                static_cast<StringBagElem*>(Vector_GetAt(sb->elements, StringBag_Length(sb) - 1));
            return "OK, last " + std::string(last->name->string) + "=" +
                   std::to_string(last->count);
          },
          .after =
              [&](bool) {
                // Whether or not the run failed, the bag must still take a new name and then the
                // same name in other letter case.
                EXPECT_EQ(StringBag_Add(sb, "later", 1), ZOLT_ERR_OK);
                EXPECT_EQ(StringBag_Add(sb, "LATER", 1), ZOLT_ERR_OK);
              },
          .release = [&] { StringBag_Destroy(sb); }},
         c.failures, {"OK, last " + c.after, {}});
  }
}

// ---- Map Set, Clear and Copy -----------------------------------------------------

// New keys allocate the array's growth (when full), then the key's copy, then
// the value's; a replaced value allocates its new copy.  A failure leaves the
// entries as they were.  Nothing is logged: the caller gets -2.
TEST_F(StringMapOomTest, StringMapSet) {
  struct Case {
    const char* name;
    int present;  // keys k0, k1, ... with their own names as values
    const char* key;
    const char* value;
    std::vector<Step> failures;
    Step success;
  };
  // For a growing Set, the first failure is the growth itself and the capacity stays as it was.
  // Later failures keep the grown array: 4 doubles to 8, while 128 grows by 16 to 144. A nullptr
  // value removes the key and allocates nothing, so that row has no failures.
  const Case cases[] = {
      {"new key with room",
       2,
       "new",
       "v",
       {{"-2, count 2, capacity 4, new absent"}, {"-2, count 2, capacity 4, new absent"}},
       {"OK, count 3, capacity 4, new=v"}},
      {"new key that doubles the array",
       4,
       "new",
       "v",
       {{"-2, count 4, capacity 4, new absent"},
        {"-2, count 4, capacity 8, new absent"},  // the copies: the grown array stays
        {"-2, count 4, capacity 8, new absent"}},
       {"OK, count 5, capacity 8, new=v"}},
      {"new key that adds 16 entries",
       128,
       "new",
       "v",
       {{"-2, count 128, capacity 128, new absent"},
        {"-2, count 128, capacity 144, new absent"},
        {"-2, count 128, capacity 144, new absent"}},
       {"OK, count 129, capacity 144, new=v"}},
      {"replaced value",
       4,
       "k2",
       "a longer value",
       {{"-2, count 4, capacity 4, k2=k2"}},
       {"OK, count 4, capacity 4, k2=a longer value"}},
      {"removal", 4, "k2", nullptr, {}, {"OK, count 3, capacity 4, k2 absent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringMap* map = nullptr;
    Pairs before;
    int status = 0;
    Walk({.prepare =
              [&] {
                map = StringMap_New();
                Fill(map, c.present, "k");
                before = Entries(map);
              },
          .run = [&] { status = StringMap_Set(map, c.key, c.value); },
          .outcome =
              [&] {
                // "absent" means StringMap_Get returned null for the key after the run.
                const char* got = StringMap_Get(map, c.key);
                return Status(status) + ", " + Shape(map) + ", " + c.key +
                       (got == nullptr ? std::string(" absent") : std::string("=") + got);
              },
          .after =
              [&](bool failed) {
                // Entries are compared with the snapshot only when the run both hit a failure and
                // returned an error. The growth rows may still differ in capacity, which Entries
                // does not include.
                if (failed && status != ZOLT_ERR_OK) {
                  EXPECT_EQ(Entries(map), before);
                }
                EXPECT_EQ(StringMap_Set(map, "later", "x"), ZOLT_ERR_OK);
                EXPECT_STREQ(StringMap_Get(map, "later"), "x");
              },
          .release = [&] { StringMap_Destroy(map); }},
         c.failures, c.success);
  }
}

// A failed shrink keeps the larger array; the map is cleared either way.
TEST_F(StringMapOomTest, StringMapClearOfALargeArray) {
  // 241 entries take the array to capacity 256, which is asserted. Clear then shrinks it to 128,
  // and that shrink is the only failure point.
  StringMap* map = nullptr;
  Walk({.prepare =
            [&] {
              map = StringMap_New();
              Fill(map, 241, "k");
              ASSERT_EQ(map->capacity, 256);
            },
        .run = [&] { StringMap_Clear(map); },
        .outcome = [&] { return Shape(map); },
        .after = [&](bool) { EXPECT_EQ(StringMap_Set(map, "k1", "v"), ZOLT_ERR_OK); },
        .release = [&] { StringMap_Destroy(map); }},
       {{"count 0, capacity 256"}}, {"count 0, capacity 128"});
}

// Copy clears dst (shrinking an array above 128 entries), grows it to src's
// capacity when it is too small, then copies each key and value.  A failed
// copy leaves dst empty; src never changes.
TEST_F(StringMapOomTest, StringMapCopy) {
  // A dst of one entry has capacity 4 and must grow to src's 8. The growth is the first failure,
  // and ten more follow, one for each of five keys and five values, each leaving dst empty at 8: 1
  // + 10 gives 11 rows.
  std::vector<Step> grow = {{"-2, count 0, capacity 4"}};
  grow.resize(11, Step{"-2, count 0, capacity 8"});                  // five keys and five values
  // A failed shrink of the 241-entry dst still lets Copy succeed, at capacity 256. The six later
  // failures, three keys and three values, leave dst empty at 128: 1 + 6 gives 7 rows.
  std::vector<Step> shrink = {{"OK, copy, count 3, capacity 256"}};  // the shrink
  shrink.resize(7, Step{"-2, count 0, capacity 128"});
  struct Case {
    const char* name;
    int dst_entries;
    int src_entries;
    bool self;
    std::vector<Step> failures;
    Step success;
  };
  const Case cases[] = {
      {"small dst grows", 1, 5, false, grow, {"OK, copy, count 5, capacity 8"}},
      {"large dst shrinks", 241, 3, false, shrink, {"OK, copy, count 3, capacity 128"}},
      {"onto itself", 0, 3, true, {}, {"OK, copy, count 3, capacity 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringMap* dst = nullptr;
    StringMap* src = nullptr;
    Pairs original;
    int status = 0;
    Walk({.prepare =
              [&] {
                src = StringMap_New();
                Fill(src, c.src_entries, "s");
                original = Entries(src);
                // In the self case dst aliases src, and no second map is made.
                dst = src;
                if (!c.self) {
                  dst = StringMap_New();
                  Fill(dst, c.dst_entries, "d");
                }
              },
          .run = [&] { status = StringMap_Copy(dst, src); },
          .outcome =
              [&] {
                // "copy, " appears only when dst's entries equal the snapshot of src taken before
                // the run.
                std::string contents = Entries(dst) == original ? "copy, " : "";
                return Status(status) + ", " + contents + Shape(dst);
              },
          .after =
              [&](bool) {
                EXPECT_EQ(Entries(src), original);
                EXPECT_EQ(StringMap_Set(dst, "later", "x"), ZOLT_ERR_OK);
                // This second check follows the Set on dst, so it shows that writing to dst did
                // not reach src. When dst is src, that Set did change it, so the check is skipped.
                if (!c.self) {
                  EXPECT_EQ(Entries(src), original);
                }
              },
          .release =
              [&] {
                // When dst is src the map is destroyed only once.
                if (dst != src) StringMap_Destroy(dst);
                StringMap_Destroy(src);
              }},
         c.failures, c.success);
  }
}

}  // namespace
