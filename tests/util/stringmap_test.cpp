// SPDX-License-Identifier: MIT
// String bags and string maps: case-insensitive tallies, the map's hash
// order (unsigned, equal hashes adjacent, a new key at the start of its run),
// its growth and shrink steps, copies that share nothing, and what misuse
// writes to the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::ReadLogLines;
using utiltest::StringPtr;

#define PIN_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " moved")
// The table entry sits at offset 0 in StringBag, StringBagElem and StringMap. That is what lets
// the descriptor test read any of them through an Object pointer.
PIN_FIELD(StringBag, ftbl, 0);
PIN_FIELD(StringBag, elements, 8);
static_assert(sizeof(StringBag) == 16);
PIN_FIELD(StringBagElem, ftbl, 0);
PIN_FIELD(StringBagElem, name, 8);
PIN_FIELD(StringBagElem, count, 16);
static_assert(sizeof(StringBagElem) == 24);
// Each entry keeps its hash beside the key and value pointers. Lookups can then match on the
// stored number before comparing text, and Invariants can check that number against a fresh hash
// of the key.
PIN_FIELD(StringMapEntry, hash, 0);
PIN_FIELD(StringMapEntry, key, 8);
PIN_FIELD(StringMapEntry, value, 16);
static_assert(sizeof(StringMapEntry) == 24);
// The count and the capacity are each four bytes wide, at offsets 16 and 20. The map's header is
// 24 bytes.
PIN_FIELD(StringMap, ftbl, 0);
PIN_FIELD(StringMap, entries, 8);
PIN_FIELD(StringMap, count, 16);
PIN_FIELD(StringMap, capacity, 20);
static_assert(sizeof(StringMap) == 24);

// Keys whose one-at-a-time hashes collide, found offline; KnownHashes checks
// that they really do.  The first pair's hash has its top bit set, so it
// sorts after every hash below 2^31 only under an unsigned comparison.
constexpr char kHighA[] = "key74784";
constexpr char kHighB[] = "key78400";
constexpr uint32_t kHighHash = 0xa30a535c;
constexpr char kLowA[] = "key74786";
constexpr char kLowB[] = "key78402";
constexpr uint32_t kLowHash = 0x2c056554;
// Non-empty keys that hash to 0, as the empty key does.
constexpr const char* kZeroKeys[] = {"5np8absw", "cpa0ackc", "5dgfaew6"};

// With this deleter a unique_ptr frees a map through StringMap_Destroy, so a test that stops at a
// failed ASSERT still releases it. unique_ptr never calls a deleter on a null pointer.
struct MapDeleter {
  void operator()(StringMap* map) const { StringMap_Destroy(map); }
};
using MapPtr = std::unique_ptr<StringMap, MapDeleter>;

struct BagDeleter {
  void operator()(StringBag* sb) const { StringBag_Destroy(sb); }
};
using BagPtr = std::unique_ptr<StringBag, BagDeleter>;

// EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
// returning void. A null result is recorded and still wrapped.
MapPtr NewMap() {
  StringMap* map = StringMap_New();
  EXPECT_NE(map, nullptr);
  return MapPtr(map);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What every map keeps true: the count within the array, each entry's hash
// that of its key, the hashes ascending as unsigned numbers (so equal ones
// adjacent), no key twice, and GetKeyAt giving the entries' keys.
testing::AssertionResult Invariants(const StringMap* map) {
  // The count is checked first because the loop below walks that many entries.
  if (map->count < 0 || map->count > map->capacity) {
    return testing::AssertionFailure() << "count " << map->count << ", capacity " << map->capacity;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < map->count; i++) {
    const StringMapEntry& e = map->entries[i];
    // The hash is recomputed from the key text through a temporary String, which StringPtr frees.
    // A key edited without its hash being updated shows up here.
    if (e.hash != String_Hash(StringPtr(String_NewFrom(e.key)).get())) {
      return testing::AssertionFailure() << "entry " << i << " (" << e.key << ") has a stale hash";
    }
    // Only neighbours are compared. Ascending pairs imply the whole array is sorted, and that
    // alone keeps equal hashes next to each other.
    if (i > 0 && map->entries[i - 1].hash > e.hash) {
      return testing::AssertionFailure() << "entry " << i << " (" << e.key << ") out of hash order";
    }
    // This compares pointers, not text: GetKeyAt must hand out the entry's own key storage.
    if (StringMap_GetKeyAt(map, i) != e.key) {
      return testing::AssertionFailure() << "GetKeyAt(" << i << ") is not the entry's key";
    }
    keys.push_back(e.key);
  }
  // Sorting the copied texts brings duplicates together, whatever their hashes, so one
  // adjacent_find finds any key stored twice.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    return testing::AssertionFailure() << "a key is stored twice";
  }
  return testing::AssertionSuccess();
}

// The entries in index order.
Pairs Entries(const StringMap* map) {
  Pairs out;
  // Reads the array directly, bypassing Get, so the result shows the stored index order.
  for (int i = 0; i < map->count; i++) out.emplace_back(map->entries[i].key, map->entries[i].value);
  return out;
}

std::vector<std::string> Keys(const StringMap* map) {
  std::vector<std::string> out;
  // Unlike Entries, this goes only through the public Count and GetKeyAt.
  for (int i = 0; i < StringMap_Count(map); i++) out.emplace_back(StringMap_GetKeyAt(map, i));
  return out;
}

// Fills `map` with `n` distinct keys "k0", "k1", ..., each its own value.
void Fill(StringMap* map, int n, const char* prefix = "k") {
  for (int i = 0; i < n; i++) {
    // The key doubles as the value. A different prefix lets a second Fill on the same map add new
    // keys instead of replacing the first ones. A failed ASSERT here returns from Fill only, not
    // from the calling test.
    std::string key = prefix + std::to_string(i);
    ASSERT_EQ(StringMap_Set(map, key.c_str(), key.c_str()), ZOLT_ERR_OK);
  }
}

class StringMapTest : public testing::Test {
 protected:
  // mkstemp gives each test its own empty file. The descriptor is closed at once because the log
  // is then named by path.
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "zolt_stringmap_test_XXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  // Any log line no test has taken, or any entry left in the error store, fails the test. Tests
  // that misuse the API must therefore drain the log with TakeLog.
  void TearDown() override {
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    EXPECT_EQ(ErrorStore_Count(), 0u);
    Log_SetPath(nullptr);
    unlink(path_.c_str());
  }
  // The log's lines without time stamps, assertion line numbers as "N"; the
  // file is emptied.
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(path_);
    for (std::string& line : lines) {
      size_t at = line.find(" on line ");
      if (line.rfind("Assertion failed: ", 0) == 0 && at != std::string::npos &&
          line.find_first_not_of("0123456789", at + 9) == std::string::npos &&
          line.size() > at + 9) {
        line.replace(at + 9, std::string::npos, "N");
      }
    }
    // Emptying the file means the next call sees only lines written since this one. The misuse
    // test relies on that for each case.
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return lines;
  }

  std::string path_;
};

using StringBagTest = StringMapTest;

// ---- Hash --------------------------------------------------------------

TEST_F(StringMapTest, KnownHashes) {
  struct Case {
    const char* key;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0xca2e9442},
      {"The quick brown fox jumps over the lazy dog", 0x519e91f5},
      {kHighA, kHighHash},
      {kHighB, kHighHash},
      {kLowA, kLowHash},
      {kLowB, kLowHash},
      {kZeroKeys[0], 0},
      {kZeroKeys[1], 0},
      {kZeroKeys[2], 0},
  };
  // Both hash routines must agree on every key: Invariants and the ordering model predict the
  // map's order with String_Hash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(StringMap_Hash(c.key), c.hash);
    EXPECT_EQ(String_Hash(StringPtr(String_NewFrom(c.key)).get()), c.hash);
  }
  // Bytes above 127 count unsigned in both.
  const char high[] = "\xff\x80z";
  // This case checks only that the two agree; no fixed value is expected here.
  EXPECT_EQ(StringMap_Hash(high), String_Hash(StringPtr(String_NewFrom(high)).get()));
}

// ---- Set, Get and removal -------------------------------------------------

TEST_F(StringMapTest, SetReplacesAndNullValueRemoves) {
  MapPtr map = NewMap();
  EXPECT_EQ(StringMap_Set(map.get(), "k", "v"), ZOLT_ERR_OK);
  EXPECT_EQ(StringMap_Set(map.get(), "k", "w"), ZOLT_ERR_OK);
  EXPECT_EQ(Entries(map.get()), (Pairs{{"k", "w"}}));
  EXPECT_STREQ(StringMap_Get(map.get(), "k"), "w");

  // An empty value is a value, not a removal.
  EXPECT_EQ(StringMap_Set(map.get(), "k", ""), ZOLT_ERR_OK);
  EXPECT_STREQ(StringMap_Get(map.get(), "k"), "");
  EXPECT_EQ(StringMap_Count(map.get()), 1);

  // A null value deletes the key. Deleting it again, when it is already absent, still returns OK.
  EXPECT_EQ(StringMap_Set(map.get(), "k", nullptr), ZOLT_ERR_OK);
  EXPECT_EQ(StringMap_Count(map.get()), 0);
  EXPECT_EQ(StringMap_Get(map.get(), "k"), nullptr);
  EXPECT_EQ(StringMap_Set(map.get(), "k", nullptr), ZOLT_ERR_OK);  // already gone

  // Removing a missing key that shares its hash with a present one.
  ASSERT_EQ(StringMap_Set(map.get(), kHighA, "1"), ZOLT_ERR_OK);
  // kHighB shares kHighA's hash, so the search for it lands on kHighA's entry. Removal must
  // compare key text and leave kHighA in place.
  EXPECT_EQ(StringMap_Set(map.get(), kHighB, nullptr), ZOLT_ERR_OK);
  EXPECT_EQ(Entries(map.get()), (Pairs{{kHighA, "1"}}));

  // Keys are case-sensitive.
  ASSERT_EQ(StringMap_Set(map.get(), "K", "upper"), ZOLT_ERR_OK);
  ASSERT_EQ(StringMap_Set(map.get(), "k", "lower"), ZOLT_ERR_OK);
  // Three entries: kHighA, "K" and "k".
  EXPECT_EQ(StringMap_Count(map.get()), 3);
  EXPECT_STREQ(StringMap_Get(map.get(), "K"), "upper");
  EXPECT_STREQ(StringMap_Get(map.get(), "k"), "lower");
  EXPECT_TRUE(Invariants(map.get()));
}

TEST_F(StringMapTest, GetOfMissingKeys) {
  MapPtr empty = NewMap();
  EXPECT_EQ(StringMap_Get(empty.get(), ""), nullptr);
  EXPECT_EQ(StringMap_Get(empty.get(), "x"), nullptr);

  MapPtr map = NewMap();
  for (const char* key : {kHighA, kZeroKeys[0], "", "alpha", kLowA}) {
    ASSERT_EQ(StringMap_Set(map.get(), key, "present"), ZOLT_ERR_OK);
  }
  // Each probe misses in its own way. kHighB and kLowB collide with present keys, kZeroKeys[1]
  // shares hash 0 with "" and kZeroKeys[0], "alph" and "alphaa" differ from "alpha" by one
  // character, and "ALPHA" differs only in case.
  for (const char* probe : {kHighB, kLowB, kZeroKeys[1], "alph", "alphaa", "ALPHA", "zzz", " "}) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(StringMap_Get(map.get(), probe), nullptr);
  }
  for (const char* key : {kHighA, kZeroKeys[0], "", "alpha", kLowA}) {
    EXPECT_STREQ(StringMap_Get(map.get(), key), "present") << key;
  }
}

// The keys' index order is the hash order, whatever order they came in;
// within a run of equal hashes the newest key comes first.
TEST_F(StringMapTest, HashOrderWhateverTheInsertionOrder) {
  const std::vector<std::string> keys = {"",
                                         kZeroKeys[0],
                                         kZeroKeys[1],
                                         kZeroKeys[2],
                                         kHighA,
                                         kHighB,
                                         kLowA,
                                         kLowB,
                                         "a",
                                         "b",
                                         "K",
                                         "k",
                                         "The quick brown fox jumps over the lazy dog",
                                         "\xff",
                                         "zz"};
  // The explicit case first: a run of four equal hashes, built up one by one.
  {
    MapPtr map = NewMap();
    // All four keys hash to 0. Each new one goes to the front of the run, so inserting z0, z1, z2
    // and then "" leaves "", z2, z1, z0.
    for (const char* key : {kZeroKeys[0], kZeroKeys[1], kZeroKeys[2], ""}) {
      ASSERT_EQ(StringMap_Set(map.get(), key, "v"), ZOLT_ERR_OK);
    }
    EXPECT_EQ(Keys(map.get()),
              (std::vector<std::string>{"", kZeroKeys[2], kZeroKeys[1], kZeroKeys[0]}));
  }
  // The keys are tried forward, reversed, and in 20 shuffles. The fixed seed 6 makes every run see
  // the same orders.
  std::vector<std::vector<std::string>> orders = {keys, {keys.rbegin(), keys.rend()}};
  std::mt19937 rng(6);
  for (int i = 0; i < 20; i++) {
    orders.push_back(keys);
    std::shuffle(orders.back().begin(), orders.back().end(), rng);
  }
  for (const auto& order : orders) {
    MapPtr map = NewMap();
    // The model: ascending unsigned hash, later insertions first among equals.
    std::vector<std::tuple<uint32_t, int, std::string>> model;
    for (size_t i = 0; i < order.size(); i++) {
      ASSERT_EQ(StringMap_Set(map.get(), order[i].c_str(), (order[i] + "!").c_str()), ZOLT_ERR_OK);
      uint32_t h = String_Hash(StringPtr(String_NewFrom(order[i].c_str())).get());
      // Sorting (hash, -i, key) ascending puts the later insertion first among equal hashes. For
      // example, kHighA at i=4 and kHighB at i=5 give -4 and -5, so kHighB comes first. The
      // uint32_t field makes the hash comparison unsigned.
      model.emplace_back(h, -static_cast<int>(i), order[i]);
    }
    std::sort(model.begin(), model.end());
    std::vector<std::string> want;
    for (const auto& m : model) want.push_back(std::get<2>(m));
    EXPECT_EQ(Keys(map.get()), want);
    EXPECT_TRUE(Invariants(map.get()));
    for (const std::string& key : keys) {
      const char* value = StringMap_Get(map.get(), key.c_str());
      // The null check comes first, because comparing a std::string with a null const char* is not
      // allowed.
      EXPECT_TRUE(value != nullptr && value == key + "!") << "key \"" << key << "\"";
    }
  }
}

TEST_F(StringMapTest, EmptyKeyHashesToZeroAndSortsFirst) {
  MapPtr map = NewMap();
  ASSERT_EQ(StringMap_Set(map.get(), "b", "2"), ZOLT_ERR_OK);
  ASSERT_EQ(StringMap_Set(map.get(), "", "empty"), ZOLT_ERR_OK);
  ASSERT_EQ(StringMap_Set(map.get(), "a", "1"), ZOLT_ERR_OK);
  // Hash 0 is the smallest unsigned value, so the empty key occupies index 0.
  EXPECT_EQ(map->entries[0].hash, 0u);
  EXPECT_STREQ(StringMap_GetKeyAt(map.get(), 0), "");
  EXPECT_STREQ(StringMap_Get(map.get(), ""), "empty");
  EXPECT_EQ(StringMap_Set(map.get(), "", nullptr), ZOLT_ERR_OK);
  EXPECT_EQ(StringMap_Get(map.get(), ""), nullptr);
  // "a" and "b" remain after the empty key is removed.
  EXPECT_EQ(Entries(map.get()).size(), 2u);
}

// Removing any member of a run of equal hashes leaves the rest findable.
TEST_F(StringMapTest, RemovalInsideARunOfEqualHashes) {
  const std::vector<std::string> run = {"", kZeroKeys[0], kZeroKeys[1], kZeroKeys[2]};
  for (const std::string& gone : run) {
    SCOPED_TRACE("removing \"" + gone + "\"");
    MapPtr map = NewMap();
    // "a" lies outside the hash-0 run; it checks that removal inside the run leaves other entries
    // alone.
    ASSERT_EQ(StringMap_Set(map.get(), "a", "neighbour"), ZOLT_ERR_OK);
    for (const std::string& key : run) {
      ASSERT_EQ(StringMap_Set(map.get(), key.c_str(), key.c_str()), ZOLT_ERR_OK);
    }
    ASSERT_EQ(StringMap_Set(map.get(), gone.c_str(), nullptr), ZOLT_ERR_OK);
    // Five entries, minus the one removed.
    EXPECT_EQ(StringMap_Count(map.get()), 4);
    EXPECT_TRUE(Invariants(map.get()));
    EXPECT_EQ(StringMap_Get(map.get(), gone.c_str()), nullptr);
    for (const std::string& key : run) {
      if (key == gone) continue;
      EXPECT_STREQ(StringMap_Get(map.get(), key.c_str()), key.c_str());
    }
    EXPECT_STREQ(StringMap_Get(map.get(), "a"), "neighbour");
  }
}

// Texts borrowed from the map itself may be handed back to StringMap_Set.
TEST_F(StringMapTest, BorrowedTextsAreSafeArguments) {
  MapPtr map = NewMap();
  Fill(map.get(), 4);  // full: the next new key grows the array
  ASSERT_EQ(map->capacity, 4);
  ASSERT_EQ(StringMap_Set(map.get(), "k2", "a value longer than the key"), ZOLT_ERR_OK);
  // The value passed in is the map's own string for "k2". Set must still be able to read it while
  // it replaces that very value.
  EXPECT_EQ(StringMap_Set(map.get(), "k2", StringMap_Get(map.get(), "k2")), ZOLT_ERR_OK);
  EXPECT_STREQ(StringMap_Get(map.get(), "k2"), "a value longer than the key");
  // The fifth distinct key grows the array from 4 to 8 while the value argument points at text the
  // map owns.
  EXPECT_EQ(StringMap_Set(map.get(), "new", StringMap_Get(map.get(), "k2")), ZOLT_ERR_OK);
  EXPECT_EQ(map->capacity, 8);
  EXPECT_STREQ(StringMap_Get(map.get(), "new"), "a value longer than the key");
  // The key is copied into a std::string first, because the map's key pointer is handed to Set,
  // which replaces or removes that entry.
  std::string first = StringMap_GetKeyAt(map.get(), 0);
  EXPECT_EQ(StringMap_Set(map.get(), StringMap_GetKeyAt(map.get(), 0), "replaced"), ZOLT_ERR_OK);
  EXPECT_STREQ(StringMap_Get(map.get(), first.c_str()), "replaced");
  // Removing by the entry's own key pointer has the same hazard as the replacement above.
  EXPECT_EQ(StringMap_Set(map.get(), StringMap_GetKeyAt(map.get(), 0), nullptr), ZOLT_ERR_OK);
  EXPECT_EQ(StringMap_Get(map.get(), first.c_str()), nullptr);
  // Four "k" keys plus "new", minus the removed first entry.
  EXPECT_EQ(StringMap_Count(map.get()), 4);
  EXPECT_TRUE(Invariants(map.get()));
}

// ---- Growth, Clear and Copy -------------------------------------------------

TEST_F(StringMapTest, GrowthDoublesBelow128ThenAdds16) {
  // Insert number at which the capacity changes, and the new capacity.
  const std::vector<std::pair<int, int>> steps = {{5, 8},    {9, 16},    {17, 32},   {33, 64},
                                                  {65, 128}, {129, 144}, {145, 160}, {161, 176}};
  MapPtr map = NewMap();
  // A new map starts with room for four entries and none used.
  EXPECT_EQ(map->capacity, 4);
  EXPECT_EQ(map->count, 0);
  size_t next = 0;
  int capacity = 4;
  for (int n = 1; n <= 170; n++) {
    std::string key = "key" + std::to_string(n);
    ASSERT_EQ(StringMap_Set(map.get(), key.c_str(), "v"), ZOLT_ERR_OK);
    // `next` walks the table of steps. When insert n matches a step, the expected capacity moves.
    // The 5th insert takes 4 to 8; the 129th takes 128 to 144, adding 16 rather than doubling.
    if (next < steps.size() && steps[next].first == n) capacity = steps[next++].second;
    ASSERT_EQ(map->capacity, capacity) << "after " << n << " inserts";
  }
  EXPECT_TRUE(Invariants(map.get()));
  // Replacing values and removing keys never resizes.
  ASSERT_EQ(StringMap_Set(map.get(), "key1", "other"), ZOLT_ERR_OK);
  for (int n = 1; n <= 170; n++) {
    ASSERT_EQ(StringMap_Set(map.get(), ("key" + std::to_string(n)).c_str(), nullptr), ZOLT_ERR_OK);
  }
  EXPECT_EQ(map->count, 0);
  // Removing every key leaves the capacity at its peak of 176.
  EXPECT_EQ(map->capacity, 176);
}

TEST_F(StringMapTest, ClearShrinksOnlyArraysAbove128) {
  struct Case {
    int entries;
    int capacity_before;
    int capacity_after;
  };
  // Filling to 241 entries grows 128 by 16 eight times, to 256, and Clear returns it to 128.
  // Capacities of 128 and below stay as they were.
  const Case cases[] = {{0, 4, 4}, {5, 8, 8}, {100, 128, 128}, {129, 144, 128}, {241, 256, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    MapPtr map = NewMap();
    Fill(map.get(), c.entries);
    ASSERT_EQ(map->capacity, c.capacity_before);
    StringMap_Clear(map.get());
    EXPECT_EQ(map->count, 0);
    EXPECT_EQ(map->capacity, c.capacity_after);
    EXPECT_EQ(StringMap_Get(map.get(), "k0"), nullptr);
    // Still a working map.
    Fill(map.get(), 3, "again");
    EXPECT_EQ(Entries(map.get()).size(), 3u);
    EXPECT_STREQ(StringMap_Get(map.get(), "again2"), "again2");
    EXPECT_TRUE(Invariants(map.get()));
  }
}

TEST_F(StringMapTest, CopySharesNothing) {
  MapPtr src = NewMap();
  // The source includes a colliding pair and a hash-0 key, so the copy must keep the order within
  // runs as well.
  for (const char* key : {kHighA, kHighB, kZeroKeys[0], "", "a", "b", "c"}) {
    ASSERT_EQ(StringMap_Set(src.get(), key, (std::string(key) + "=v").c_str()), ZOLT_ERR_OK);
  }
  MapPtr dst = NewMap();
  // The destination starts with entries of its own; after the copy none of them may remain.
  Fill(dst.get(), 3, "old");
  ASSERT_EQ(StringMap_Copy(dst.get(), src.get()), ZOLT_ERR_OK);
  const Pairs original = Entries(src.get());
  EXPECT_EQ(Entries(dst.get()), original);
  for (int i = 0; i < dst->count; i++) {
    EXPECT_EQ(dst->entries[i].hash, src->entries[i].hash);
    // Different pointers with equal text show the copy allocated its own keys and values.
    EXPECT_NE(dst->entries[i].key, src->entries[i].key);
    EXPECT_NE(dst->entries[i].value, src->entries[i].value);
  }
  EXPECT_EQ(StringMap_Get(dst.get(), "old0"), nullptr);

  // Changing the copy leaves the source alone ...
  ASSERT_EQ(StringMap_Set(dst.get(), "a", "changed"), ZOLT_ERR_OK);
  ASSERT_EQ(StringMap_Set(dst.get(), kHighB, nullptr), ZOLT_ERR_OK);
  ASSERT_EQ(StringMap_Set(dst.get(), "new", "n"), ZOLT_ERR_OK);
  EXPECT_EQ(Entries(src.get()), original);
  // ... and the copy outlives its source.
  const Pairs copy = Entries(dst.get());
  // Once the source is destroyed, the copy's strings must still read back unchanged.
  src.reset();
  EXPECT_EQ(Entries(dst.get()), copy);
  EXPECT_STREQ(StringMap_Get(dst.get(), kHighA), (std::string(kHighA) + "=v").c_str());
  EXPECT_TRUE(Invariants(dst.get()));

  // A map copied onto itself keeps its entries.
  ASSERT_EQ(StringMap_Copy(dst.get(), dst.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Entries(dst.get()), copy);
}

TEST_F(StringMapTest, CopyCapacity) {
  struct Case {
    const char* name;
    int dst_entries;
    int src_entries;
    int src_removed;  // taken out of src again, so its capacity exceeds its count
    int src_capacity;
    int dst_capacity;
  };
  // The cases fit one rule. Above 128, the destination first drops to 128, as Clear does, then
  // takes the larger of that and the source's capacity. For example, 241 entries give 256, which
  // drops to 128; a 200-entry source has 208 (128 plus 16 five times), so the result is 208. A
  // source emptied from 129 to 29 entries still passes on 144.
  const Case cases[] = {
      {"room enough", 0, 4, 0, 4, 4},
      {"small dst takes src's capacity", 0, 5, 0, 8, 8},
      {"larger dst kept", 9, 3, 0, 4, 16},
      {"empty src", 3, 0, 0, 4, 4},
      {"capacity, not count", 0, 129, 100, 144, 144},
      {"dst shrinks to 128 first", 241, 100, 0, 128, 128},
      {"shrunk dst still too small", 241, 200, 0, 208, 208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapPtr dst = NewMap();
    MapPtr src = NewMap();
    Fill(dst.get(), c.dst_entries, "d");
    Fill(src.get(), c.src_entries, "s");
    for (int i = 0; i < c.src_removed; i++) {
      ASSERT_EQ(StringMap_Set(src.get(), ("s" + std::to_string(i)).c_str(), nullptr), ZOLT_ERR_OK);
    }
    ASSERT_EQ(src->capacity, c.src_capacity);
    ASSERT_EQ(StringMap_Copy(dst.get(), src.get()), ZOLT_ERR_OK);
    EXPECT_EQ(dst->capacity, c.dst_capacity);
    EXPECT_EQ(src->capacity, c.src_capacity);
    EXPECT_EQ(Entries(dst.get()), Entries(src.get()));
    EXPECT_TRUE(Invariants(dst.get()));
  }
}

// ---- Descriptors and misuse ----------------------------------------------------

TEST_F(StringMapTest, DescriptorsAndDestroyThroughThem) {
  struct Case {
    const char* type;
    void* obj;
    uint64_t size;
    bool compare;
  };
  StringBag* bag = StringBag_New();
  ASSERT_NE(bag, nullptr);
  ASSERT_EQ(StringBag_Add(bag, "x", 1), ZOLT_ERR_OK);
  StringMap* map = StringMap_New();
  ASSERT_NE(map, nullptr);
  Fill(map, 5);
  StringBagElem* elem = StringBagElem_New("y", 2);
  ASSERT_NE(elem, nullptr);
  const Case cases[] = {{"StringBag", bag, sizeof(StringBag), false},
                        {"StringBagElem", elem, sizeof(StringBagElem), true},
                        {"StringMap", map, sizeof(StringMap), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The cast relies on the table pointer sitting at offset 0, as pinned above.
    const FunctionTable* t = static_cast<Object*>(c.obj)->ftbl;
    EXPECT_STREQ(t->typeName, c.type);
    EXPECT_EQ(t->objectSize, c.size);
    EXPECT_EQ(t->Equal, nullptr);
    EXPECT_EQ(t->Hash, nullptr);
    // Of the three types, only the bag element provides a comparison.
    EXPECT_EQ(t->Compare != nullptr, c.compare);
    // These three objects are not held by smart pointers, so this call is their only release. The
    // map has grown past its initial array and holds five keys to free.
    t->Destroy(c.obj);  // with what it owns: the leak checker watches
  }
}

TEST_F(StringMapTest, MisuseIsReportedAndHarmless) {
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the result is the harmless one
    const char* condition;
  };
  MapPtr map = NewMap();
  Fill(map.get(), 2);
  BagPtr bag(StringBag_New());
  // Clear, Destroy, Sort and ElemDestroy return nothing. The comma operator turns each call into a
  // true result so it fits the table.
  const Case cases[] = {
      {"Set(null map)", [] { return StringMap_Set(nullptr, "k", "v") == -1; }, "map != NULL"},
      {"Set(null key)", [&] { return StringMap_Set(map.get(), nullptr, "v") == -1; },
       "key != NULL"},
      {"Get(null map)", [] { return StringMap_Get(nullptr, "k") == nullptr; }, "map != NULL"},
      {"Get(null key)", [&] { return StringMap_Get(map.get(), nullptr) == nullptr; },
       "key != NULL"},
      {"Hash(null)", [] { return StringMap_Hash(nullptr) == 0; }, "key != NULL"},
      {"Count(null)", [] { return StringMap_Count(nullptr) == 0; }, "map != NULL"},
      {"GetKeyAt(count)", [&] { return StringMap_GetKeyAt(map.get(), 2) == nullptr; },
       "0 <= index && index < map->count"},
      {"GetKeyAt(-1)", [&] { return StringMap_GetKeyAt(map.get(), -1) == nullptr; },
       "0 <= index && index < map->count"},
      {"Clear(null)", [] { return StringMap_Clear(nullptr), true; }, "map != NULL"},
      {"Copy(null dst)", [&] { return StringMap_Copy(nullptr, map.get()) == -1; }, "dst != NULL"},
      {"Copy(null src)", [&] { return StringMap_Copy(map.get(), nullptr) == -1; }, "src != NULL"},
      {"Destroy(null map)", [] { return StringMap_Destroy(nullptr), true; }, "map != NULL"},
      {"Add(null bag)", [] { return StringBag_Add(nullptr, "a", 1) == -1; }, "sb != NULL"},
      {"Add(null name)", [&] { return StringBag_Add(bag.get(), nullptr, 1) == -1; },
       "name != NULL"},
      {"Length(null)", [] { return StringBag_Length(nullptr) == 0; }, "sb != NULL"},
      {"Sort(null)", [] { return StringBag_Sort(nullptr), true; }, "sb != NULL"},
      {"Destroy(null bag)", [] { return StringBag_Destroy(nullptr), true; }, "sb != NULL"},
      {"ElemNew(null name)", [] { return StringBagElem_New(nullptr, 1) == nullptr; },
       "name != NULL"},
      {"ElemDestroy(null)", [] { return StringBagElem_Destroy(nullptr), true; }, "sbe != NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    // Each bad call must log exactly one assertion line, with the line number reduced to N by
    // TakeLog, followed by an empty string, which is how ReadLogLines returns the file. TakeLog
    // also empties the log for the next case.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Assertion failed: " + std::string(c.condition) +
                                                       " in file util on line N",
                                                   ""}));
  }
  // Nothing above touched the map or the bag.
  EXPECT_EQ(Entries(map.get()).size(), 2u);
  // The bag stayed empty even though Add with a null name was aimed at it.
  EXPECT_EQ(StringBag_Length(bag.get()), 0);
}

// ---- Bags --------------------------------------------------------------------

using Tally = std::vector<std::pair<std::string, int>>;

Tally Contents(StringBag* sb) {
  Tally out;
  for (int64_t i = 0; i < StringBag_Length(sb); i++) {
    // The elements are read straight from the vector, in stored order, so the tally shows
    // insertion order as kept by Add.
    auto* sbe = static_cast<StringBagElem*>(Vector_GetAt(sb->elements, i));
    out.emplace_back(sbe->name->string, sbe->count);
  }
  return out;
}

TEST_F(StringBagTest, TalliesIgnoreCase) {
  struct Case {
    const char* name;
    Tally adds;
    Tally want;
  };
  // The first spelling of a name is the one kept: "Alpha" stays even after "ALPHA" is added.
  // Counts are plain sums, so INT_MAX plus 1 wraps to INT_MIN and INT_MIN minus 1 wraps to
  // INT_MAX.
  const Case cases[] = {
      {"same name in other cases", {{"Alpha", 2}, {"ALPHA", 3}}, {{"Alpha", 5}}},
      {"then a second name",
       {{"Alpha", 2}, {"ALPHA", 3}, {"beta", 1}},
       {{"Alpha", 5}, {"beta", 1}}},
      {"zero delta still makes an element", {{"x", 0}}, {{"x", 0}}},
      {"negative deltas", {{"a", 5}, {"A", -7}, {"b", -1}}, {{"a", -2}, {"b", -1}}},
      {"insertion order kept",
       {{"c", 1}, {"a", 1}, {"b", 1}, {"A", 1}, {"C", 1}},
       {{"c", 2}, {"a", 2}, {"b", 1}}},
      {"prefixes are other names",
       {{"ab", 1}, {"a", 1}, {"abc", 1}},
       {{"ab", 1}, {"a", 1}, {"abc", 1}}},
      {"empty name", {{"", 1}, {"", 2}}, {{"", 3}}},
      {"wraps around at the top", {{"n", INT_MAX}, {"N", 1}}, {{"n", INT_MIN}}},
      {"wraps around at the bottom", {{"n", INT_MIN}, {"N", -1}}, {{"n", INT_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BagPtr bag(StringBag_New());
    ASSERT_NE(bag, nullptr);
    for (const auto& [name, delta] : c.adds) {
      ASSERT_EQ(StringBag_Add(bag.get(), name.c_str(), delta), ZOLT_ERR_OK);
    }
    EXPECT_EQ(Contents(bag.get()), c.want);
    // The length counts names that differ other than by case, not calls to Add.
    EXPECT_EQ(StringBag_Length(bag.get()), static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(StringBagTest, ManyNamesGrowTheVector) {
  BagPtr bag(StringBag_New());
  for (int round = 1; round <= 2; round++) {
    // The second round matches the first round's names, so it adds to counts rather than adding
    // elements. Name i ends at 2*i, and the length stays 25.
    for (int i = 0; i < 25; i++) {
      ASSERT_EQ(StringBag_Add(bag.get(), ("Name" + std::to_string(i)).c_str(), i), ZOLT_ERR_OK);
    }
  }
  ASSERT_EQ(StringBag_Length(bag.get()), 25);
  Tally want;
  for (int i = 0; i < 25; i++) want.emplace_back("Name" + std::to_string(i), 2 * i);
  EXPECT_EQ(Contents(bag.get()), want);
}

TEST_F(StringBagTest, SortIgnoresCase) {
  BagPtr bag(StringBag_New());
  for (const char* name : {"b", "A", "c", "Beta", "alpha", "B2"}) {
    ASSERT_EQ(StringBag_Add(bag.get(), name, 1), ZOLT_ERR_OK);
  }
  StringBag_Sort(bag.get());
  // A case-blind order puts "A" before "alpha" as its prefix, and "b" before "B2" before "Beta",
  // since '2' sorts below 'e'.
  EXPECT_EQ(Contents(bag.get()),
            (Tally{{"A", 1}, {"alpha", 1}, {"b", 1}, {"B2", 1}, {"Beta", 1}, {"c", 1}}));
  BagPtr empty(StringBag_New());
  StringBag_Sort(empty.get());  // no first element to take a comparator from
  EXPECT_EQ(StringBag_Length(empty.get()), 0);

  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {{"abc", "ABD", -1}, {"B", "a", 1}, {"x", "X", 0}, {"", "a", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    StringBagElem* a = StringBagElem_New(c.a, 0);
    StringBagElem* b = StringBagElem_New(c.b, 0);
    // Compare takes the addresses of element pointers, which is what a comparator over an array of
    // pointers receives.
    int got = StringBagElem_Compare(&a, &b);
    // Only the sign of the result is checked, so any magnitude passes.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    StringBagElem_Destroy(a);
    StringBagElem_Destroy(b);
  }
}

TEST_F(StringBagTest, ElementOwnsACopyOfItsName) {
  char name[] = "mutable";
  StringBagElem* sbe = StringBagElem_New(name, 7);
  ASSERT_NE(sbe, nullptr);
  // Changing the caller's buffer after StringBagElem_New must not reach the element, which holds
  // its own copy.
  name[0] = 'X';
  EXPECT_STREQ(sbe->name->string, "mutable");
  EXPECT_EQ(sbe->count, 7);
  StringBagElem_Destroy(sbe);
}

}  // namespace
