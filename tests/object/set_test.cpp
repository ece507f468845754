// SPDX-License-Identifier: MIT
// Object sets.  Most cases place elements of a small test type whose Hash is
// chosen by the test, so bucket positions and chain order can be read off the
// record; Strings stand in for ordinary use.  Log lines are read back from a
// private log file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/util_test_support.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

// The records are read by offset from outside the library.
static_assert(offsetof(ObjectSet, ftbl) == 0);
static_assert(offsetof(ObjectSet, nBuckets) == 8);
static_assert(offsetof(ObjectSet, nUsedBuckets) == 12);
static_assert(offsetof(ObjectSet, buckets) == 16);
static_assert(offsetof(ObjectSet, threshold) == 24);
static_assert(offsetof(ObjectSet, loadFactor) == 32);
static_assert(sizeof(ObjectSet) == 40);
static_assert(offsetof(SetEntry, element) == 0 && offsetof(SetEntry, next) == 8);
static_assert(sizeof(SetEntry) == 16);
// Generic code reaches Destroy through the common prefix.
static_assert(offsetof(SetFunctionTable, Destroy) == offsetof(FunctionTable, Destroy));
static_assert(offsetof(SetFunctionTable, Hash) == offsetof(FunctionTable, Hash));
static_assert(offsetof(SetFunctionTable, Add) == sizeof(FunctionTable));
static_assert(offsetof(SetFunctionTable, RemoveAny) == sizeof(FunctionTable) + 6 * sizeof(void*));

constexpr char kLowMemory[] =
    "Unable to rehash ObjectSet due to low memory - performance may be compromised.";
constexpr char kTooMany[] = "Unable to rehash ObjectSet - too many buckets";
constexpr char kNoEntry[] = "Failed to allocate entry structure";

// A test element: `hash` is what its Hash returns, `id` what Equal compares.
struct Key {
  const FunctionTable* ftbl;
  int32_t hash;
  int32_t id;
};

void DestroyKey(void*) {}  // the test's records live on the stack
int32_t HashKey(const void* obj) { return static_cast<const Key*>(obj)->hash; }
int EqualIds(const void* probe, const void* element) {
  return static_cast<const Key*>(probe)->id == static_cast<const Key*>(element)->id;
}
int NeverEqual(const void*, const void*) { return 0; }

constexpr FunctionTable kKeyType = {sizeof(Key), "Key", DestroyKey, EqualIds, nullptr, HashKey};
// No Equal: matched by the bytes of the whole record, header included.
constexpr FunctionTable kBytesType = {sizeof(Key), "BytesKey", DestroyKey,
                                      nullptr,     nullptr,    HashKey};
// Not even equal to itself: shows that identity is never tested first.
constexpr FunctionTable kNeverType = {sizeof(Key), "NeverKey", DestroyKey,
                                      NeverEqual,  nullptr,    HashKey};
constexpr FunctionTable kHashlessType = {sizeof(Key), "Hashless", DestroyKey,
                                         EqualIds,    nullptr,    nullptr};

// Ids follow hashes unless given, so that equal keys hash alike.
Key K(int32_t hash, int32_t id, const FunctionTable* type = &kKeyType) {
  return Key{type, hash, id};
}
Key K(int32_t hash) { return K(hash, hash); }

using Ptrs = std::vector<void*>;
using Lines = std::vector<std::string>;

// The elements of one chain, head first.
Ptrs Chain(const ObjectSet* set, int32_t bucket) {
  Ptrs out;
  for (const SetEntry* e = set->buckets[bucket]; e != nullptr; e = e->next)
    out.push_back(e->element);
  return out;
}

Ptrs Appended(ObjectSet* set) {
  ObjectVector* v = Vector_New();
  EXPECT_EQ(ObjectSet_AppendTo(set, v), ZOLT_ERR_OK);
  Ptrs out;
  for (int64_t i = 0; i < Vector_Length(v); i++) out.push_back(Vector_GetAt(v, i));
  Vector_Free(v);
  return out;
}

// What must hold after every operation: the counters agree with the heads,
// the threshold with the bucket count, each element lies in the bucket of
// its hash, and no two elements of a chain are equal.
testing::AssertionResult Consistent(const ObjectSet* set) {
  if (set->threshold != static_cast<int32_t>(set->nBuckets * set->loadFactor)) {
    return testing::AssertionFailure()
           << "threshold " << set->threshold << " for " << set->nBuckets << " buckets";
  }
  int32_t used = 0;
  for (int32_t b = 0; b < set->nBuckets; b++) {
    Ptrs chain = Chain(set, b);
    if (!chain.empty()) used++;
    for (size_t i = 0; i < chain.size(); i++) {
      const auto* obj = static_cast<const Object*>(chain[i]);
      int64_t h = obj->ftbl->Hash(obj);
      int64_t want = (h < 0 ? -h : h) % set->nBuckets;
      if (want != b) {
        return testing::AssertionFailure()
               << "hash " << h << " in bucket " << b << " of " << set->nBuckets;
      }
      for (size_t j = i + 1; j < chain.size(); j++) {
        if (obj->ftbl->Equal != nullptr && obj->ftbl->Equal(obj, chain[j]) != 0) {
          return testing::AssertionFailure() << "two equal elements in bucket " << b;
        }
      }
    }
  }
  if (used != set->nUsedBuckets) {
    return testing::AssertionFailure()
           << "nUsedBuckets " << set->nUsedBuckets << ", occupied " << used;
  }
  return testing::AssertionSuccess();
}

class SetTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = testing::TempDir() + "zolt_" + std::to_string(getpid()) + "_" +
            info->test_suite_name() + "_" + info->name() + ".log";
    std::remove(path_.c_str());
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
    set_ = ObjectSet_New();
    ASSERT_NE(set_, nullptr);
  }

  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    if (set_ != nullptr) ObjectSet_Free(set_);  // elements may be gone; they are not touched
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::remove(path_.c_str());
  }

  // Lines written since the last call, without time stamps and with the
  // number after "on line " (which moves with every edit) replaced by N.
  Lines NewLog() {
    Lines all = utiltest::ReadLogLines(path_);
    Lines out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    for (std::string& line : out) {
      size_t at = line.rfind(" on line ");
      if (at != std::string::npos) line.replace(at + 9, line.npos, "N");
    }
    return out;
  }

  static Lines Assertion(const std::string& condition) {
    return {"Assertion failed: " + condition + " in file generics on line N", ""};
  }

  // Adds a new element and checks that it was stored.
  void AddNew(void* element) {
    int added = -1;
    ASSERT_EQ(ObjectSet_Add(set_, element, &added), ZOLT_ERR_OK);
    ASSERT_EQ(added, 1);
  }

  ObjectSet* set_ = nullptr;

 private:
  std::string path_;
  size_t seen_ = 0;
};

TEST_F(SetTest, NewSetAndDescriptor) {
  EXPECT_EQ(set_->nBuckets, 8);
  EXPECT_EQ(set_->nUsedBuckets, 0);
  EXPECT_EQ(set_->threshold, 6);
  EXPECT_EQ(set_->loadFactor, 0.75);
  EXPECT_EQ(Chain(set_, 0), Ptrs{});
  for (int32_t b = 0; b < 8; b++) EXPECT_EQ(set_->buckets[b], nullptr) << b;
  EXPECT_EQ(ObjectSet_RemoveAny(set_), nullptr);

  const SetFunctionTable* t = set_->ftbl;
  EXPECT_EQ(t->objectSize, sizeof(ObjectSet));
  EXPECT_STREQ(t->typeName, "Set");
  EXPECT_EQ(t->Equal, nullptr);
  EXPECT_EQ(t->Compare, nullptr);
  EXPECT_EQ(t->Hash, nullptr);
  for (bool present : {t->Destroy != nullptr, t->Add != nullptr, t->Remove != nullptr,
                       t->Find != nullptr, t->AddAll != nullptr, t->AppendTo != nullptr,
                       t->Clear != nullptr, t->RemoveAny != nullptr}) {
    EXPECT_TRUE(present);
  }
  // An owner that knows only the common prefix destroys a set like any object.
  ObjectSet* other = ObjectSet_New();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ftbl, t);
  reinterpret_cast<const Object*>(other)->ftbl->Destroy(other);
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, BucketIsTheHashMagnitudeModuloTheCount) {
  struct Case {
    int32_t hash;
    int32_t bucket;
  };
  // INT32_MIN has no 32-bit magnitude; 2^31 mod 8 is 0.
  const Case cases[] = {{0, 0},
                        {5, 5},
                        {-5, 5},
                        {13, 5},
                        {-8, 0},
                        {-1, 1},
                        {INT32_MAX, 7},
                        {INT32_MIN + 1, 7},
                        {INT32_MIN, 0},
                        {1 << 30, 0},
                        {-(1 << 30) - 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    Key key = K(c.hash);
    Key probe = K(c.hash);
    AddNew(&key);
    EXPECT_EQ(Chain(set_, c.bucket), Ptrs{&key});
    EXPECT_EQ(set_->nUsedBuckets, 1);
    EXPECT_EQ(ObjectSet_Find(set_, &probe), &key);
    EXPECT_EQ(ObjectSet_Remove(set_, &probe), &key);
    EXPECT_EQ(set_->nUsedBuckets, 0);
  }

  // A new element goes behind those already in its bucket.
  Key minus5 = K(-5), thirteen = K(13), five = K(5);
  for (Key* k : {&minus5, &thirteen, &five}) AddNew(k);
  EXPECT_EQ(Chain(set_, 5), (Ptrs{&minus5, &thirteen, &five}));
  EXPECT_EQ(set_->nUsedBuckets, 1);
  EXPECT_TRUE(Consistent(set_));
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, GrowsWhenThreeQuartersOfTheBucketsAreOccupied) {
  std::vector<Key> keys;
  for (int32_t h = 0; h < 12; h++) keys.push_back(K(h));
  // Bucket 0 also chains 8 and 24, which move to bucket 8 when the table
  // doubles; each moved entry goes to the head of its new chain.
  Key eight = K(8), twenty_four = K(24);
  AddNew(&keys[0]);
  AddNew(&eight);
  AddNew(&twenty_four);
  for (int32_t h = 1; h <= 4; h++) AddNew(&keys[h]);
  EXPECT_EQ(set_->nBuckets, 8);
  EXPECT_EQ(set_->nUsedBuckets, 5);

  AddNew(&keys[5]);  // the sixth occupied bucket
  EXPECT_EQ(set_->nBuckets, 16);
  EXPECT_EQ(set_->threshold, 12);
  EXPECT_EQ(set_->nUsedBuckets, 7);
  EXPECT_EQ(Chain(set_, 0), Ptrs{&keys[0]});
  EXPECT_EQ(Chain(set_, 8), (Ptrs{&twenty_four, &eight}));
  EXPECT_EQ(Appended(set_), (Ptrs{&keys[0], &keys[1], &keys[2], &keys[3], &keys[4], &keys[5],
                                  &twenty_four, &eight}));
  EXPECT_TRUE(Consistent(set_));

  // Buckets 0-5 and 8 are taken; 6, 7, 9, 10 make eleven, 11 the twelfth.
  for (int32_t h : {6, 7, 9, 10}) AddNew(&keys[static_cast<size_t>(h)]);
  EXPECT_EQ(set_->nUsedBuckets, 11);
  EXPECT_EQ(set_->nBuckets, 16);
  AddNew(&keys[11]);
  EXPECT_EQ(set_->nBuckets, 32);
  EXPECT_EQ(set_->threshold, 24);
  EXPECT_EQ(Chain(set_, 24), Ptrs{&twenty_four});
  EXPECT_EQ(Chain(set_, 8), Ptrs{&eight});
  for (Key& k : keys) EXPECT_EQ(ObjectSet_Find(set_, &k), k.hash == 8 ? &eight : &k);
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, ElementsThatHashAlikeNeverGrowTheTable) {
  std::vector<Key> keys;
  for (int32_t id = 0; id < 200; id++) keys.push_back(K(-3, id));
  for (Key& k : keys) AddNew(&k);
  EXPECT_EQ(set_->nBuckets, 8);
  EXPECT_EQ(set_->nUsedBuckets, 1);
  Ptrs in_order;
  for (Key& k : keys) in_order.push_back(&k);
  EXPECT_EQ(Chain(set_, 3), in_order);
  Key probe = K(-3, 150);
  EXPECT_EQ(ObjectSet_Find(set_, &probe), &keys[150]);
  EXPECT_TRUE(Consistent(set_));
}

TEST_F(SetTest, DuplicateKeepsTheStoredElement) {
  Key stored = K(4, 1), twin = K(4, 1), other = K(4, 2);
  AddNew(&stored);
  for (Key* again : {&twin, &stored}) {
    int added = -1;
    EXPECT_EQ(ObjectSet_Add(set_, again, &added), ZOLT_ERR_OK);
    EXPECT_EQ(added, 0);
  }
  EXPECT_EQ(ObjectSet_Add(set_, &twin, nullptr), ZOLT_ERR_OK);  // pbAdded may be null
  EXPECT_EQ(Chain(set_, 4), Ptrs{&stored});
  EXPECT_EQ(ObjectSet_Find(set_, &twin), &stored);

  AddNew(&other);  // same hash, not equal: chained
  EXPECT_EQ(Chain(set_, 4), (Ptrs{&stored, &other}));
  EXPECT_EQ(set_->nUsedBuckets, 1);
  EXPECT_EQ(NewLog(), Lines{});
}

// Only the probe's type decides: its Equal, or the bytes of its record.
TEST_F(SetTest, MatchingUsesTheProbesEqualOrItsBytes) {
  struct Case {
    const char* name;
    Key stored;
    Key probe;
    bool found;
  };
  const Case cases[] = {
      {"Equal: another object, same id", K(3, 1), K(3, 1), true},
      {"Equal: same hash, other id", K(3, 1), K(3, 2), false},
      {"bytes: identical record", K(3, 1, &kBytesType), K(3, 1, &kBytesType), true},
      {"bytes: one field differs", K(3, 1, &kBytesType), K(3, 2, &kBytesType), false},
      {"probe's Equal ignores the element's type", K(3, 1, &kBytesType), K(3, 1), true},
      {"bytes include the header", K(3, 1), K(3, 1, &kBytesType), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key stored = c.stored, probe = c.probe;
    AddNew(&stored);
    EXPECT_EQ(ObjectSet_Find(set_, &probe), c.found ? &stored : nullptr);
    int added = -1;
    EXPECT_EQ(ObjectSet_Add(set_, &probe, &added), ZOLT_ERR_OK);
    EXPECT_EQ(added, c.found ? 0 : 1);
    ObjectSet_Clear(set_);
  }

  // No identity shortcut: an element that equals nothing is never found,
  // not even by its own pointer, and a second Add stores it again.
  Key never = K(3, 1, &kNeverType);
  AddNew(&never);
  EXPECT_EQ(ObjectSet_Find(set_, &never), nullptr);
  EXPECT_EQ(ObjectSet_Remove(set_, &never), nullptr);
  AddNew(&never);
  EXPECT_EQ(Chain(set_, 3), (Ptrs{&never, &never}));
  ObjectSet_Clear(set_);
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, RemoveReturnsTheStoredElement) {
  Key a = K(-5, 1), b = K(13, 2), c = K(5, 3), d = K(2, 4);
  for (Key* k : {&a, &b, &c, &d}) AddNew(k);
  EXPECT_EQ(set_->nUsedBuckets, 2);

  Key probe_b = K(13, 2), probe_a = K(-5, 1), probe_c = K(5, 3), absent = K(5, 9);
  EXPECT_EQ(ObjectSet_Remove(set_, &absent), nullptr);
  EXPECT_EQ(ObjectSet_Remove(set_, &probe_b), &b);  // from the middle of the chain
  EXPECT_EQ(Chain(set_, 5), (Ptrs{&a, &c}));
  EXPECT_EQ(ObjectSet_Remove(set_, &probe_b), nullptr);
  EXPECT_EQ(ObjectSet_Remove(set_, &probe_a), &a);  // the head
  EXPECT_EQ(Chain(set_, 5), Ptrs{&c});
  EXPECT_EQ(set_->nUsedBuckets, 2);
  EXPECT_EQ(ObjectSet_Remove(set_, &probe_c), &c);
  EXPECT_EQ(set_->nUsedBuckets, 1);  // bucket 5 is empty now
  EXPECT_EQ(ObjectSet_Find(set_, &d), &d);
  EXPECT_TRUE(Consistent(set_));
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, RemoveAnyDrainsFromTheLowestBucket) {
  Key six = K(6), two = K(2), ten = K(10);
  for (Key* k : {&six, &two, &ten}) AddNew(k);
  EXPECT_EQ(ObjectSet_RemoveAny(set_), &two);
  EXPECT_EQ(set_->nUsedBuckets, 2);  // ten is still in bucket 2
  EXPECT_EQ(ObjectSet_RemoveAny(set_), &ten);
  EXPECT_EQ(set_->nUsedBuckets, 1);
  EXPECT_EQ(ObjectSet_RemoveAny(set_), &six);
  EXPECT_EQ(ObjectSet_RemoveAny(set_), nullptr);
  EXPECT_EQ(set_->nUsedBuckets, 0);

  // The holder of a set's Strings takes them back this way to destroy them
  // (the leak checker of the sanitizer build sees any that are lost).
  for (int i = 0; i < 50; i++) {
    String* s = String_Format("s%d", i);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ObjectSet_Add(set_, s, nullptr), ZOLT_ERR_OK);
  }
  int drained = 0;
  for (void* s; (s = ObjectSet_RemoveAny(set_)) != nullptr; drained++) {
    String_Destroy(static_cast<String*>(s));
  }
  EXPECT_EQ(drained, 50);
  EXPECT_EQ(set_->nUsedBuckets, 0);
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, ClearKeepsTheGrownTable) {
  std::vector<Key> keys;
  for (int32_t h = 0; h < 6; h++) keys.push_back(K(h * 3));
  for (Key& k : keys) AddNew(&k);
  ASSERT_EQ(set_->nBuckets, 16);

  ObjectSet_Clear(set_);
  EXPECT_EQ(set_->nBuckets, 16);
  EXPECT_EQ(set_->threshold, 12);
  EXPECT_EQ(set_->nUsedBuckets, 0);
  for (Key& k : keys) EXPECT_EQ(ObjectSet_Find(set_, &k), nullptr);
  EXPECT_EQ(ObjectSet_RemoveAny(set_), nullptr);

  for (Key& k : keys) AddNew(&k);
  EXPECT_EQ(set_->nBuckets, 16);  // six of twelve
  EXPECT_EQ(Chain(set_, 15), Ptrs{&keys[5]});
  for (Key& k : keys) EXPECT_EQ(ObjectSet_Find(set_, &k), &k);
  EXPECT_TRUE(Consistent(set_));
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, StringsAreFoundByTextAndFreeLeavesThemAlive) {
  ObjectVector* owner = Vector_NewOwning();
  ObjectVector* probes = Vector_NewOwning();
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(probes, nullptr);
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; i++) {
    ASSERT_NE(Vector_Append(owner, String_Format("key-%d", i)), nullptr);
    ASSERT_NE(Vector_Append(probes, String_Format("key-%d", i)), nullptr);
  }
  ObjectSet* set = ObjectSet_New();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(ObjectSet_AddAll(set, owner), ZOLT_ERR_OK);
  EXPECT_TRUE(Consistent(set));
  EXPECT_LT(set->nUsedBuckets, set->threshold);
  // A thousand well-spread hashes occupy about 62% of 1024 buckets, short of
  // the threshold of 768, but more than 384 of 512.
  EXPECT_EQ(set->nBuckets, 1024);

  // Copies find the originals, and adding them changes nothing.
  ASSERT_EQ(ObjectSet_AddAll(set, probes), ZOLT_ERR_OK);
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(ObjectSet_Find(set, Vector_GetAt(probes, i)), Vector_GetAt(owner, i)) << i;
  }
  String* missing = String_NewFrom("key-1000");
  EXPECT_EQ(ObjectSet_Find(set, missing), nullptr);
  EXPECT_EQ(ObjectSet_Remove(set, Vector_GetAt(probes, 7)), Vector_GetAt(owner, 7));
  EXPECT_EQ(ObjectSet_Find(set, Vector_GetAt(probes, 7)), nullptr);

  ObjectSet_Free(set);
  for (int i = 0; i < kCount; i++) {
    const auto* s = static_cast<const String*>(Vector_GetAt(owner, i));
    ASSERT_EQ(std::string(s->string), "key-" + std::to_string(i));
  }
  String_Destroy(missing);
  Vector_Free(owner);
  Vector_Free(probes);
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, AddAllSkipsPresentElementsAndStopsAtTheFirstFailure) {
  Key a = K(1), b = K(2), a_twin = K(1), c = K(3);
  for (bool synchronized : {false, true}) {
    SCOPED_TRACE(synchronized ? "synchronised vector" : "plain vector");
    ObjectVector* v = Vector_New();
    ASSERT_NE(v, nullptr);
    if (synchronized) {
      ASSERT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
    }
    EXPECT_EQ(ObjectSet_AddAll(set_, v), ZOLT_ERR_OK);  // empty
    for (Key* k : {&a, &b, &a_twin, &c}) Vector_Append(v, k);
    EXPECT_EQ(ObjectSet_AddAll(set_, v), ZOLT_ERR_OK);
    EXPECT_EQ(Appended(set_), (Ptrs{&a, &b, &c}));
    Vector_Free(v);
    ObjectSet_Clear(set_);
  }

  Key x = K(4), y = K(5), z = K(6);
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  for (Key* k : {&x, &y, &z}) Vector_Append(v, k);
  zolt::AllocTest_FailAt(2);  // y's entry
  EXPECT_EQ(ObjectSet_AddAll(set_, v), ZOLT_ERR_NOMEM);
  EXPECT_TRUE(zolt::AllocTest_Fired());
  EXPECT_EQ(Appended(set_), Ptrs{&x});  // z was never tried
  EXPECT_EQ(NewLog(), Lines{kNoEntry});

  // A null element is refused and ends the run the same way.
  Vector_SetAt(v, 1, nullptr);
  EXPECT_EQ(ObjectSet_AddAll(set_, v), -1);
  EXPECT_EQ(Appended(set_), Ptrs{&x});
  EXPECT_EQ(NewLog(), Assertion("element != NULL"));
  Vector_Free(v);
}

TEST_F(SetTest, AppendToVisitsBucketsThenChains) {
  Key k13 = K(13), k2 = K(2), m5 = K(-5), k10 = K(10), k0 = K(0);
  for (Key* k : {&k13, &k2, &m5, &k10, &k0}) AddNew(k);
  static int filler[9];
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  Vector_Append(v, &filler[0]);
  EXPECT_EQ(ObjectSet_AppendTo(set_, v), ZOLT_ERR_OK);
  Ptrs got;
  for (int64_t i = 0; i < Vector_Length(v); i++) got.push_back(Vector_GetAt(v, i));
  EXPECT_EQ(got, (Ptrs{&filler[0], &k0, &k2, &k10, &k13, &m5}));
  EXPECT_EQ(set_->nUsedBuckets, 3);  // the set is unchanged
  EXPECT_EQ(Chain(set_, 5), (Ptrs{&k13, &m5}));

  // A vector with one free slot: the second append must grow it and fails;
  // the first stays appended.
  Vector_Clear(v);
  for (int& f : filler) Vector_Append(v, &f);
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(ObjectSet_AppendTo(set_, v), ZOLT_ERR_NOMEM);
  EXPECT_TRUE(zolt::AllocTest_Fired());
  EXPECT_EQ(Vector_Length(v), 10);
  EXPECT_EQ(Vector_GetAt(v, 9), &k0);
  Vector_Free(v);
  EXPECT_EQ(NewLog(), Lines{});
}

TEST_F(SetTest, FailedGrowthIsRetriedAtEveryAdd) {
  std::vector<Key> keys;
  for (int32_t h = 0; h < 8; h++) keys.push_back(K(h));
  for (int32_t h = 0; h < 5; h++) AddNew(&keys[static_cast<size_t>(h)]);

  // New elements allocate their entry first, so the growth is the second
  // allocation; a duplicate allocates nothing before it.
  struct Step {
    Key* element;
    uint64_t fail_at;
    int added;
    int32_t used;
  };
  Key dup3 = K(3);
  const Step steps[] = {{&keys[5], 2, 1, 6}, {&keys[6], 2, 1, 7}, {&dup3, 1, 0, 7}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.element->hash);
    zolt::AllocTest_FailAt(s.fail_at);
    int added = -1;
    EXPECT_EQ(ObjectSet_Add(set_, s.element, &added), ZOLT_ERR_OK);
    EXPECT_TRUE(zolt::AllocTest_Fired());
    EXPECT_EQ(added, s.added);
    EXPECT_EQ(set_->nBuckets, 8);
    EXPECT_EQ(set_->threshold, 6);
    EXPECT_EQ(set_->nUsedBuckets, s.used);
    EXPECT_EQ(NewLog(), Lines{kLowMemory});
    EXPECT_TRUE(Consistent(set_));  // still fully usable
  }
  for (int32_t h = 0; h < 7; h++)
    EXPECT_EQ(ObjectSet_Find(set_, &keys[static_cast<size_t>(h)]), &keys[static_cast<size_t>(h)]);
}

// Once growth is due, any Add retries it: one that stores nothing, and one
// whose own entry could not be allocated.
TEST_F(SetTest, PendingGrowthHappensAtAnyKindOfAdd) {
  struct Case {
    const char* name;
    Key element;
    uint64_t fail_at;  // 0: no failure
    int status;
    int added;  // -1: not written
    Lines log;
  };
  const Case cases[] = {
      {"duplicate", K(3), 0, ZOLT_ERR_OK, 0, {}},
      {"new element", K(7), 0, ZOLT_ERR_OK, 1, {}},
      {"entry allocation fails", K(7), 1, ZOLT_ERR_NOMEM, -1, {kNoEntry}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectSet* set = ObjectSet_New();
    ASSERT_NE(set, nullptr);
    std::vector<Key> keys;
    for (int32_t h = 0; h < 6; h++) keys.push_back(K(h));
    for (int32_t h = 0; h < 5; h++)
      ASSERT_EQ(ObjectSet_Add(set, &keys[static_cast<size_t>(h)], nullptr), ZOLT_ERR_OK);
    zolt::AllocTest_FailAt(2);
    ASSERT_EQ(ObjectSet_Add(set, &keys[5], nullptr), ZOLT_ERR_OK);
    ASSERT_EQ(set->nBuckets, 8);
    ASSERT_EQ(NewLog(), Lines{kLowMemory});

    Key element = c.element;
    zolt::AllocTest_FailAt(c.fail_at);
    int added = -1;
    EXPECT_EQ(ObjectSet_Add(set, &element, &added), c.status);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(NewLog(), c.log);
    EXPECT_EQ(set->nBuckets, 16);
    EXPECT_EQ(set->threshold, 12);
    EXPECT_TRUE(Consistent(set));
    ObjectSet_Free(set);
  }
}

// Doubling 2^30 buckets would overflow the count.  The set is given a real
// array of 2^30 heads (reserved, never backed except where touched) and a
// load factor that makes growth due at the first occupied bucket.
TEST_F(SetTest, GrowthStopsAtTwoToTheThirtyBuckets) {
  constexpr int32_t kHuge = 1 << 30;
  const size_t bytes = static_cast<size_t>(kHuge) * sizeof(SetEntry*);
  void* heads = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(heads, MAP_FAILED) << "cannot reserve " << bytes << " bytes";
  SetEntry** small = set_->buckets;
  set_->buckets = static_cast<SetEntry**>(heads);
  set_->nBuckets = kHuge;
  set_->loadFactor = 1.0 / kHuge;
  set_->threshold = 1;

  Key low = K(5), high = K(INT32_MAX), lowest = K(INT32_MIN);
  for (Key* k : {&low, &high, &lowest}) {
    SCOPED_TRACE(k->hash);
    AddNew(k);
    EXPECT_EQ(set_->nBuckets, kHuge);
    EXPECT_EQ(set_->buckets, heads);
    EXPECT_EQ(NewLog(), Lines{kTooMany});
  }
  EXPECT_EQ(Chain(set_, 5), Ptrs{&low});
  EXPECT_EQ(Chain(set_, kHuge - 1), Ptrs{&high});
  EXPECT_EQ(Chain(set_, 0), Ptrs{&lowest});
  EXPECT_EQ(set_->nUsedBuckets, 3);
  for (Key* k : {&low, &high, &lowest}) EXPECT_EQ(ObjectSet_Find(set_, k), k);
  EXPECT_EQ(ObjectSet_RemoveAny(set_), &lowest);
  EXPECT_EQ(ObjectSet_Remove(set_, &high), &high);
  EXPECT_EQ(ObjectSet_Remove(set_, &low), &low);
  EXPECT_EQ(set_->nUsedBuckets, 0);

  // Back to the set's own, empty array before it is freed.
  set_->buckets = small;
  set_->nBuckets = 8;
  set_->loadFactor = 0.75;
  set_->threshold = 6;
  EXPECT_EQ(munmap(heads, bytes), 0);
}

TEST_F(SetTest, MisuseIsReportedAndNothingIsTouched) {
  Key hashless = K(1, 1, &kHashlessType);
  int added = 7;
  EXPECT_EQ(ObjectSet_Add(set_, nullptr, &added), -1);
  EXPECT_EQ(ObjectSet_Add(set_, &hashless, &added), -1);
  EXPECT_EQ(added, 7);
  EXPECT_EQ(ObjectSet_Find(set_, nullptr), nullptr);
  EXPECT_EQ(ObjectSet_Remove(set_, &hashless), nullptr);
  EXPECT_EQ(set_->nUsedBuckets, 0);
  ObjectSet_Free(nullptr);
  Lines want;
  for (const char* check : {"element != NULL", "element->ftbl->Hash != NULL", "probe != NULL",
                            "probe->ftbl->Hash != NULL", "oset != NULL"}) {
    Lines one = Assertion(check);
    want.insert(want.end(), one.begin(), one.end());
  }
  EXPECT_EQ(NewLog(), want);
}

}  // namespace
