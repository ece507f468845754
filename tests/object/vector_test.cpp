// SPDX-License-Identifier: MIT
// Vectors and the cleanup list.  Most cases run twice, on a plain and on a
// synchronised vector, and check afterwards that every way out of a locked
// operation released the vector's mutex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/blocked.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

// "dd/mm/yyyy hh:mm:ss: ", each 0 standing for a digit.
constexpr std::string_view kStampShape = "00/00/0000 00:00:00: ";

// Compares the line's prefix with kStampShape one position at a time and ignores whatever follows
// the stamp.
bool HasStamp(const std::string& line) {
  // Rejecting short lines first keeps the loop from indexing past the end of the line.
  if (line.size() < kStampShape.size()) return false;
  for (size_t i = 0; i < kStampShape.size(); i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A '0' in the shape accepts any digit. Every other shape character, including the slashes,
    // colons and the trailing space, must match literally.
    if (kStampShape[i] == '0' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

// Empty text is not a number. Otherwise only ASCII digits are accepted, so a sign, space or
// trailing text rejects it.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Points the log at a file of its own and reads it back as a user would.
class LogFileTest : public testing::Test {
 protected:
  // Builds the log path from the process id and the suite and test names, so that concurrent runs
  // and each parameterised case write to separate files.
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised test names contain '/', which would otherwise be read as a directory separator
    // in the path.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = testing::TempDir() + "zolt_" + std::to_string(getpid()) + "_" + name + ".log";
    // Deletes any file left by an earlier run so that LogLines sees only this test's output.
    // ASSERT here aborts the test if the path is refused.
    std::remove(path_.c_str());
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }

  void TearDown() override {
    // Disarms any allocation failure a test left armed first, so that neither Log_SetPath nor the
    // next test is hit by it.
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::remove(path_.c_str());
  }

  // The log's lines with each time stamp checked and removed, and the number
  // after "on line " (which moves with every edit) replaced by N.
  std::vector<std::string> LogLines() const {
    // Reads the whole file every time it is called, so the expected lines must include everything
    // logged since SetUp.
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

  using Lines = std::vector<std::string>;

  // The two lines an assertion of the vector code leaves in the log.
  static Lines Assertion(const std::string& condition) {
    // The condition must be spelled exactly as the vector code's check, spaces included.
    return {"Assertion failed: " + condition + " in file generics on line N", ""};
  }
  // Joins line lists in order. The tests use it to build the expected log when a check fails
  // several times.
  static Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

 private:
  std::string path_;
};

// A test object whose Destroy only counts, so that tests can see exactly
// which elements a vector destroyed.  Records live in the test, not the heap.
struct Item {
  // The function table comes first, as in the library's objects, so the vector can reach Destroy
  // and Compare through any element.
  const FunctionTable* ftbl;
  int64_t key;
  int64_t destroyed;  // times Destroy ran
};

// Only counts and frees nothing, which lets owning vectors hold Items that live on the stack or in
// a std::vector.
void DestroyItem(void* obj) { static_cast<Item*>(obj)->destroyed++; }

// Each sort test resets this just before sorting, so it counts the calls made by that one sort.
int g_compares = 0;

// The sort hands over pointers to array slots rather than to elements, hence the double
// dereference.
int CompareItems(const void* pa, const void* pb) {
  g_compares++;
  const Item* a = *static_cast<const Item* const*>(pa);
  const Item* b = *static_cast<const Item* const*>(pb);
  // Yields -1, 0 or 1 without subtracting the keys, which could overflow int64. For example, keys
  // 3 and 5 give 0 - 1 = -1.
  return (a->key > b->key) - (a->key < b->key);
}

// No Equal: containers fall back to pointers (Remove) or bytes (Contains).
constexpr FunctionTable kItemType = {sizeof(Item), "Item", DestroyItem, nullptr, nullptr, nullptr};
// Same size and Destroy as kItemType but with a Compare. The different table pointer also makes an
// Item of this type differ byte-wise from a plain one.
constexpr FunctionTable kSortableType = {sizeof(Item), "SortableItem", DestroyItem,
                                         nullptr,      CompareItems,   nullptr};

// destroyed starts at zero so that every test can count from a known value.
Item MakeItem(int64_t key, const FunctionTable* type = &kItemType) { return Item{type, key, 0}; }

// Takes a snapshot through Vector_GetAt, so a comparison against it also exercises the index
// checks.
std::vector<void*> Contents(ObjectVector* v) {
  std::vector<void*> out;
  for (int64_t i = 0; i < Vector_Length(v); i++) out.push_back(Vector_GetAt(v, i));
  return out;
}

using Ptrs = std::vector<void*>;

// Parameter: whether the vectors under test are synchronised.
class VectorOpsTest : public LogFileTest, public testing::WithParamInterface<bool> {
 protected:
  // When the parameter is true the vector is synchronised straight away, so every operation in the
  // case goes through the locking paths. EXPECT is used because gtest's ASSERT cannot be used in a
  // function that returns a value.
  ObjectVector* Make(bool owning = false) {
    ObjectVector* v = owning ? Vector_NewOwning() : Vector_New();
    EXPECT_NE(v, nullptr);
    if (v != nullptr && GetParam()) {
      EXPECT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
    }
    return v;
  }

  // Frees `v` after checking that nothing left its mutex held.
  static void Done(ObjectVector* v) {
    // An unsynchronised vector has no mutex to check. A non-zero spinCount or an owner left set
    // means some path returned without unlocking.
    if (v->mutex != nullptr) {
      EXPECT_EQ(v->mutex->spinCount, 0);
      EXPECT_EQ(v->mutex->owner, pthread_t{0});
    }
    // Destroys through the table, which also destroys the elements when the vector owns them.
    v->ftbl->Destroy(v);
  }
};

// Names each case Plain or Synchronized according to the parameter.
INSTANTIATE_TEST_SUITE_P(Modes, VectorOpsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "Synchronized" : "Plain";
                         });

using VectorTest = LogFileTest;

TEST_F(VectorTest, NewVectorAndDescriptor) {
  ObjectVector* v = Vector_New();
  ObjectVector* owning = Vector_NewOwning();
  ASSERT_NE(v, nullptr);
  ASSERT_NE(owning, nullptr);
  for (ObjectVector* x : {v, owning}) {
    EXPECT_EQ(x->size, 0);
    // Both constructors start with ten slots and a growth step of ten.
    EXPECT_EQ(x->capacity, 10);
    EXPECT_EQ(x->growBy, 10);
    EXPECT_EQ(x->bSynchronized, 0);
    EXPECT_EQ(x->mutex, nullptr);
    EXPECT_NE(x->data, nullptr);
    EXPECT_EQ(Vector_Length(x), 0);
  }
  EXPECT_EQ(v->possess_contents, 0);
  EXPECT_EQ(owning->possess_contents, 1);

  // Owning and non-owning vectors share one table. Only possess_contents tells them apart.
  const VectorFunctionTable* t = v->ftbl;
  EXPECT_EQ(owning->ftbl, t);
  EXPECT_EQ(t->objectSize, sizeof(ObjectVector));
  EXPECT_STREQ(t->typeName, "Vector");
  EXPECT_EQ(t->Equal, nullptr);
  EXPECT_EQ(t->Compare, nullptr);
  EXPECT_EQ(t->Hash, nullptr);
  for (bool present :
       {t->Destroy != nullptr, t->GetAt != nullptr, t->SetAt != nullptr, t->Append != nullptr,
        t->AppendAll != nullptr, t->Remove != nullptr, t->RemoveAt != nullptr,
        t->RemovePointer != nullptr, t->Contains != nullptr}) {
    EXPECT_TRUE(present);
  }
  // Generic owners see only the common prefix.
  reinterpret_cast<const Object*>(v)->ftbl->Destroy(v);
  owning->ftbl->Destroy(owning);
  // A clean create and destroy logs nothing.
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(VectorTest, ConstructorFailures) {
  // The argument is the ordinal of the allocation to fail, counted from the moment it is armed.
  zolt::AllocTest_FailAt(1);  // the record
  EXPECT_EQ(Vector_New(), nullptr);
  zolt::AllocTest_FailAt(2);  // the array: the record is freed silently
  EXPECT_EQ(Vector_NewOwning(), nullptr);
  // Only the failed record allocation logs a line. The failed array allocation in the second
  // constructor logs nothing, so exactly one line is expected.
  EXPECT_TRUE(zolt::AllocTest_Fired());
  EXPECT_EQ(LogLines(), Lines{"Unable to allocate ObjectVector vec"});
}

TEST_P(VectorOpsTest, GrowsByTenOnlyWhenFull) {
  ObjectVector* v = Make();
  // All items have key 0. The test tells them apart by address only.
  std::vector<Item> items(31, MakeItem(0));

  // The first ten appends must not allocate: an armed failure stays unfired.
  zolt::AllocTest_FailAt(1);
  for (int i = 0; i < 10; i++) ASSERT_EQ(v->ftbl->Append(v, &items[i]), &items[i]);
  EXPECT_FALSE(zolt::AllocTest_Fired());

  // The eleventh must grow, and a failed growth leaves everything as it was.
  EXPECT_EQ(v->ftbl->Append(v, &items[10]), nullptr);
  EXPECT_TRUE(zolt::AllocTest_Fired());
  EXPECT_EQ(Vector_Length(v), 10);
  EXPECT_EQ(v->capacity, 10);

  for (int i = 10; i < 31; i++) {
    ASSERT_EQ(v->ftbl->Append(v, &items[i]), &items[i]);
    // For example, the eleventh append (i = 10) gives 20, the twenty-first gives 30, and the
    // thirty-first (i = 30) gives 40.
    EXPECT_EQ(v->capacity, (i / 10 + 1) * 10) << "after " << i + 1 << " appends";
  }
  ASSERT_EQ(Vector_Length(v), 31);
  for (int i = 0; i < 31; i++) EXPECT_EQ(v->ftbl->GetAt(v, i), &items[i]);
  EXPECT_EQ(LogLines(), Lines{});
  Done(v);
}

TEST_P(VectorOpsTest, GetAtAndSetAtCheckTheIndex) {
  ObjectVector* v = Make();
  Item a = MakeItem(1), b = MakeItem(2), c = MakeItem(3), d = MakeItem(4);
  // Index 0 fails the upper-bound check on an empty vector, which is why the expected log already
  // starts with one such assertion.
  EXPECT_EQ(v->ftbl->GetAt(v, 0), nullptr);  // empty
  for (Item* x : {&a, &b, &c}) v->ftbl->Append(v, x);

  EXPECT_EQ(v->ftbl->GetAt(v, 1), &b);
  v->ftbl->SetAt(v, 1, &d);
  v->ftbl->SetAt(v, 2, nullptr);  // a vector may hold null entries
  EXPECT_EQ(Contents(v), (Ptrs{&a, &d, nullptr}));

  struct Case {
    int64_t index;
    const char* check;
  };
  // INT64_MAX fails the same upper check as 3, while -1 fails the separate lower check. Each bad
  // index logs twice, once for GetAt and once for SetAt.
  const Case bad[] = {{3, "index < v->size"}, {INT64_MAX, "index < v->size"}, {-1, "index >= 0"}};
  Lines expected = Assertion("index < v->size");
  for (const Case& k : bad) {
    SCOPED_TRACE(k.index);
    EXPECT_EQ(v->ftbl->GetAt(v, k.index), nullptr);
    v->ftbl->SetAt(v, k.index, &c);
    expected = Concat({expected, Assertion(k.check), Assertion(k.check)});
  }
  // The rejected SetAt calls changed nothing.
  EXPECT_EQ(Contents(v), (Ptrs{&a, &d, nullptr}));
  EXPECT_EQ(LogLines(), expected);
  Done(v);
}

TEST_P(VectorOpsTest, SetAtInOwningVectorDestroysNothing) {
  ObjectVector* v = Make(true);
  Item a = MakeItem(1), b = MakeItem(2);
  v->ftbl->Append(v, &a);
  // SetAt overwrites the slot without destroying the element it replaces, even in an owning
  // vector.
  v->ftbl->SetAt(v, 0, &b);
  EXPECT_EQ(a.destroyed, 0);
  Done(v);
  EXPECT_EQ(a.destroyed, 0);  // no longer the vector's
  EXPECT_EQ(b.destroyed, 1);
}

TEST_P(VectorOpsTest, RemoveWithoutEqualMatchesOnlyTheSamePointer) {
  ObjectVector* v = Make();
  Item a = MakeItem(7);
  Item twin = a;  // identical bytes, another object
  Item other = MakeItem(8);
  Item same_key_other_type = MakeItem(7, &kSortableType);
  Item b = MakeItem(1);
  // The leading null makes every scan skip an empty slot, and a appears twice to test first-match
  // behaviour.
  for (Item* x : {static_cast<Item*>(nullptr), &a, &b, &a}) v->ftbl->Append(v, x);

  // Contains compares bytes when the probe's type has no Equal...
  EXPECT_EQ(v->ftbl->Contains(v, &twin), 1);
  EXPECT_EQ(v->ftbl->Contains(v, &other), 0);
  EXPECT_EQ(v->ftbl->Contains(v, &same_key_other_type), 0);  // the header is part of the bytes
  // ...but Remove does not.
  EXPECT_EQ(v->ftbl->Remove(v, &twin), nullptr);
  EXPECT_EQ(Contents(v), (Ptrs{nullptr, &a, &b, &a}));

  EXPECT_EQ(v->ftbl->Remove(v, &a), &a);  // the first occurrence only
  EXPECT_EQ(Contents(v), (Ptrs{nullptr, &b, &a}));
  EXPECT_EQ(v->ftbl->Remove(v, &a), &a);
  // Both copies of a are gone, so a third Remove finds nothing.
  EXPECT_EQ(v->ftbl->Remove(v, &a), nullptr);
  // With a gone, no stored element matches twin's bytes: b differs in its key and the null slot is
  // skipped.
  EXPECT_EQ(v->ftbl->Contains(v, &twin), 0);
  EXPECT_EQ(Contents(v), (Ptrs{nullptr, &b}));
  EXPECT_EQ(LogLines(), Lines{});
  Done(v);
}

TEST_P(VectorOpsTest, RemoveAndContainsUseTheProbesEqual) {
  ObjectVector* v = Make(true);
  // EventObject's type supplies Equal, so five, five_again and probe match one another although
  // they are distinct objects.
  EventObject* five = EventObject_New(5);
  EventObject* six = EventObject_New(6);
  EventObject* five_again = EventObject_New(5);
  EventObject* probe = EventObject_New(5);
  EventObject* absent = EventObject_New(7);
  v->ftbl->Append(v, nullptr);  // Equal must never be handed a null element
  for (EventObject* e : {five, six, five_again}) v->ftbl->Append(v, e);

  EXPECT_EQ(v->ftbl->Contains(v, probe), 1);
  EXPECT_EQ(v->ftbl->Contains(v, absent), 0);
  // The stored element comes back, not the probe.
  EXPECT_EQ(v->ftbl->Remove(v, probe), five);
  EXPECT_EQ(Contents(v), (Ptrs{nullptr, six, five_again}));
  EXPECT_EQ(v->ftbl->Remove(v, probe), five_again);
  EXPECT_EQ(v->ftbl->Remove(v, probe), nullptr);
  EXPECT_EQ(v->ftbl->Contains(v, probe), 0);
  EXPECT_EQ(v->ftbl->Remove(v, absent), nullptr);
  EXPECT_EQ(Contents(v), (Ptrs{nullptr, six}));

  // Remove handed these back without destroying them, so the test frees them along with the two
  // probes.
  for (EventObject* e : {five, five_again, probe, absent}) EventObject_Free(e);
  Done(v);  // destroys `six` (checked under ASan's leak checker)
}

TEST_P(VectorOpsTest, RemoveAtShiftsTheTailAndHandsTheElementBack) {
  ObjectVector* v = Make(true);
  Item a = MakeItem(1), b = MakeItem(2), c = MakeItem(3);
  for (Item* x : {&a, &b, &c}) v->ftbl->Append(v, x);

  // Removing the head shifts b and c down by one.
  EXPECT_EQ(v->ftbl->RemoveAt(v, 0), &a);
  EXPECT_EQ(Contents(v), (Ptrs{&b, &c}));
  EXPECT_EQ(v->ftbl->RemoveAt(v, 1), &c);
  EXPECT_EQ(Contents(v), (Ptrs{&b}));

  Lines expected;
  // Here 1 equals the size. All three indices fail the one combined range check.
  for (int64_t index : {int64_t{-1}, int64_t{1}, INT64_MAX}) {
    EXPECT_EQ(v->ftbl->RemoveAt(v, index), nullptr) << index;
    expected = Concat({expected, Assertion("0 <= index && index < v->size")});
  }
  EXPECT_EQ(Contents(v), (Ptrs{&b}));
  EXPECT_EQ(v->ftbl->RemoveAt(v, 0), &b);
  // On an empty vector index 0 is out of range, so this logs one more assertion.
  EXPECT_EQ(v->ftbl->RemoveAt(v, 0), nullptr);  // now empty
  expected = Concat({expected, Assertion("0 <= index && index < v->size")});
  EXPECT_EQ(LogLines(), expected);

  Done(v);
  // RemoveAt hands the element back to the caller, so even an owning vector destroys none of them.
  EXPECT_EQ(a.destroyed + b.destroyed + c.destroyed, 0);
}

TEST_P(VectorOpsTest, RemovePointerRemovesEverySlotAndDestroysNothing) {
  ObjectVector* v = Make(true);
  Item a = MakeItem(1), b = MakeItem(2), c = MakeItem(3), never = MakeItem(2);
  // b sits first, last and in an adjacent pair, so the removal must handle the shift at every
  // position.
  for (Item* x : {&b, &a, &b, &b, &c, &b}) v->ftbl->Append(v, x);

  EXPECT_EQ(v->ftbl->RemovePointer(v, &b), &b);
  EXPECT_EQ(Contents(v), (Ptrs{&a, &c}));
  // RemovePointer returns the pointer only when at least one slot held it.
  EXPECT_EQ(v->ftbl->RemovePointer(v, &b), nullptr);
  EXPECT_EQ(v->ftbl->RemovePointer(v, &never), nullptr);  // equal bytes do not count
  EXPECT_EQ(Contents(v), (Ptrs{&a, &c}));
  EXPECT_EQ(b.destroyed, 0);

  // The owning vector destroys a and c, which it still holds, and never destroys b.
  Done(v);
  EXPECT_EQ(a.destroyed, 1);
  EXPECT_EQ(b.destroyed, 0);
  EXPECT_EQ(c.destroyed, 1);
}

TEST_P(VectorOpsTest, ClearDestroysOnlyWhatTheVectorOwns) {
  for (bool owning : {false, true}) {
    SCOPED_TRACE(owning ? "owning" : "not owning");
    ObjectVector* v = Make(owning);
    // Twelve items plus a null make thirteen entries.
    std::vector<Item> items(12, MakeItem(0));
    for (Item& it : items) v->ftbl->Append(v, &it);
    v->ftbl->Append(v, nullptr);
    // SetAt does not destroy the displaced items[3], so nothing ever destroys it.
    v->ftbl->SetAt(v, 3, nullptr);  // items[3] is no longer held

    Vector_Clear(v);
    EXPECT_EQ(Vector_Length(v), 0);
    // Thirteen appends grew the capacity once, from 10 to 20.
    EXPECT_EQ(v->capacity, 20);  // the array is kept
    for (size_t i = 0; i < items.size(); i++) {
      // Clear skips null slots and destroys the rest only when the vector owns them.
      EXPECT_EQ(items[i].destroyed, owning && i != 3 ? 1 : 0) << i;
    }
    // Still usable, and freeing the emptied vector destroys nothing more.
    EXPECT_EQ(v->ftbl->Append(v, &items[0]), &items[0]);
    EXPECT_EQ(v->ftbl->RemoveAt(v, 0), &items[0]);
    Done(v);
    // RemoveAt took items[0] back out, so Done adds nothing. In the owning case the count of 1
    // comes from Clear.
    EXPECT_EQ(items[0].destroyed, owning ? 1 : 0);
  }
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_P(VectorOpsTest, PossessContentsDecidesWhatFreeDestroys) {
  Item a = MakeItem(1), b = MakeItem(2);
  ObjectVector* v = Make(false);
  v->ftbl->Append(v, &a);
  // Ownership can be switched after creation, and destruction follows the value in force at that
  // moment.
  Vector_SetPossessContents(v, 1);
  EXPECT_EQ(v->possess_contents, 1);
  Done(v);
  EXPECT_EQ(a.destroyed, 1);

  ObjectVector* w = Make(true);
  w->ftbl->Append(w, &b);
  Vector_SetPossessContents(w, 0);
  Done(w);
  EXPECT_EQ(b.destroyed, 0);
}

TEST_P(VectorOpsTest, AppendAllSharesTheSourceElements) {
  ObjectVector* v = Make();
  ObjectVector* empty = Make();
  ObjectVector* source = Make();
  Item x = MakeItem(0), a = MakeItem(1), b = MakeItem(2), c = MakeItem(3);
  v->ftbl->Append(v, &x);
  for (Item* it : {&a, &b, &c}) source->ftbl->Append(source, it);

  // An empty source leaves the target unchanged and still reports success.
  EXPECT_EQ(v->ftbl->AppendAll(v, empty), ZOLT_ERR_OK);
  EXPECT_EQ(Contents(v), (Ptrs{&x}));
  EXPECT_EQ(v->ftbl->AppendAll(v, source), ZOLT_ERR_OK);
  EXPECT_EQ(Contents(v), (Ptrs{&x, &a, &b, &c}));
  // The source keeps its elements, so both vectors now hold the same pointers.
  EXPECT_EQ(Contents(source), (Ptrs{&a, &b, &c}));

  // Into itself: only what was there when the call began, so it terminates.
  EXPECT_EQ(source->ftbl->AppendAll(source, source), ZOLT_ERR_OK);
  EXPECT_EQ(Contents(source), (Ptrs{&a, &b, &c, &a, &b, &c}));
  EXPECT_EQ(LogLines(), Lines{});
  for (ObjectVector* w : {v, empty, source}) Done(w);
}

TEST_P(VectorOpsTest, SelfAppendAcrossGrowthCopiesEachElementOnce) {
  ObjectVector* v = Make();
  // Fifteen items fill a capacity of 20. Appending fifteen more forces growth to 30 after the
  // fifth copy, so the remaining reads must come from the moved array.
  std::vector<Item> items(15, MakeItem(0));
  for (Item& it : items) v->ftbl->Append(v, &it);
  ASSERT_EQ(v->ftbl->AppendAll(v, v), ZOLT_ERR_OK);  // the array moves midway
  ASSERT_EQ(Vector_Length(v), 30);
  // i % 15 maps the second half back onto the originals, which shows that each element was copied
  // exactly once.
  for (int64_t i = 0; i < 30; i++) EXPECT_EQ(Vector_GetAt(v, i), &items[i % 15]) << i;
  Done(v);
}

TEST_P(VectorOpsTest, AppendAllOutOfMemoryKeepsThePartialCopy) {
  ObjectVector* v = Make();
  ObjectVector* source = Make();
  std::vector<Item> mine(8, MakeItem(0)), theirs(5, MakeItem(1));
  for (Item& it : mine) v->ftbl->Append(v, &it);
  for (Item& it : theirs) source->ftbl->Append(source, &it);

  zolt::AllocTest_FailAt(1);  // the growth needed after two appends
  // The failure is reported without rolling back: the two copies that fitted stay in v.
  EXPECT_EQ(v->ftbl->AppendAll(v, source), ZOLT_ERR_NOMEM);
  ASSERT_EQ(Vector_Length(v), 10);
  EXPECT_EQ(v->capacity, 10);
  EXPECT_EQ(Vector_GetAt(v, 8), &theirs[0]);
  EXPECT_EQ(Vector_GetAt(v, 9), &theirs[1]);
  // The source is read only and stays intact after the failure.
  EXPECT_EQ(Vector_Length(source), 5);
  Done(v);
  Done(source);
}

TEST_P(VectorOpsTest, BrokenInvariantIsReportedAndDataLeftAlone) {
  ObjectVector* v = Make();
  Item a = MakeItem(1);
  v->ftbl->Append(v, &a);
  void** saved = v->data;
  v->data = nullptr;  // size 1 without an array

  // With the invariant broken, each call logs it and returns its empty result without touching the
  // array or the size.
  EXPECT_EQ(v->ftbl->GetAt(v, 0), nullptr);
  EXPECT_EQ(v->ftbl->Contains(v, &a), 0);
  EXPECT_EQ(v->ftbl->RemoveAt(v, 0), nullptr);
  EXPECT_EQ(v->size, 1);
  const Lines once = Assertion("v->size==0 || v->data != NULL");
  EXPECT_EQ(LogLines(), Concat({once, once, once}));
  // The real array is restored so that destruction frees it.
  v->data = saved;
  Done(v);
}

TEST_P(VectorOpsTest, SortOfOneElementComparesNothing) {
  ObjectVector* v = Make();
  Vector_Sort(v);  // empty: nothing to do, nothing to report
  Item only = MakeItem(1, &kSortableType);
  v->ftbl->Append(v, &only);
  g_compares = 0;
  // A single element needs no comparisons.
  Vector_Sort(v);
  EXPECT_EQ(g_compares, 0);
  EXPECT_EQ(Contents(v), (Ptrs{&only}));
  EXPECT_EQ(LogLines(), Lines{});
  Done(v);
}

TEST_P(VectorOpsTest, SortUsesTheFirstElementsCompare) {
  ObjectVector* v = Make();
  std::vector<Item> items;
  // The duplicate key 3 checks that equal keys are kept rather than merged.
  for (int64_t key : {5, 3, 9, 1, 7, 3}) items.push_back(MakeItem(key, &kSortableType));
  for (Item& it : items) v->ftbl->Append(v, &it);
  g_compares = 0;
  // Which Compare is used comes from the first element's type, here kSortableType.
  Vector_Sort(v);
  EXPECT_GT(g_compares, 0);
  std::vector<int64_t> keys;
  for (void* p : Contents(v)) keys.push_back(static_cast<Item*>(p)->key);
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 3, 3, 5, 7, 9}));
  Done(v);
}

TEST_P(VectorOpsTest, SortOfStrings) {
  // The vector owns the strings, so Done destroys them.
  ObjectVector* v = Make(true);
  for (const char* text : {"pear", "apple", "", "fig", "banana", "Zebra"}) {
    ASSERT_NE(v->ftbl->Append(v, String_NewFrom(text)), nullptr);
  }
  ASSERT_NE(v->ftbl->Append(v, String_New()), nullptr);  // unset sorts first
  Vector_Sort(v);
  std::vector<std::string> texts;
  for (void* p : Contents(v)) {
    const String* s = static_cast<const String*>(p);
    texts.push_back(s->bIsSet ? s->string : "<unset>");
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"<unset>", "", "Zebra", "apple", "banana", "fig", "pear"}));
  Done(v);
}

TEST_P(VectorOpsTest, SortWithoutComparatorReportsAndKeepsOrder) {
  Item two = MakeItem(2), one = MakeItem(1), sortable = MakeItem(0, &kSortableType);
  const Ptrs orders[] = {
      {&two, &one},                // the first element's type has no Compare
      {nullptr, &sortable, &one},  // no first element to ask
  };
  Lines expected;
  for (const Ptrs& order : orders) {
    ObjectVector* v = Make();
    for (void* p : order) v->ftbl->Append(v, p);
    g_compares = 0;
    // Without a usable Compare the sort logs one assertion, calls nothing and leaves the order as
    // it was.
    Vector_Sort(v);
    EXPECT_EQ(g_compares, 0);
    EXPECT_EQ(Contents(v), order);
    // Both cases log the same condition text, including the case whose first slot is null.
    expected = Concat({expected, Assertion("v->data[0]->ftbl->Compare!=NULL")});
    Done(v);
  }
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(VectorTest, SetSynchronizedKeepsOneMutex) {
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  Item a = MakeItem(1);

  ASSERT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
  EXPECT_EQ(v->bSynchronized, 1);
  Mutex* m = v->mutex;
  ASSERT_NE(m, nullptr);
  // A fresh mutex has no depth recorded.
  EXPECT_EQ(m->spinCount, 0);

  EXPECT_EQ(Vector_SetSynchronized(v, 0), ZOLT_ERR_OK);
  EXPECT_EQ(v->bSynchronized, 0);
  EXPECT_EQ(v->mutex, m);  // switching off keeps it
  v->ftbl->Append(v, &a);

  zolt::AllocTest_FailAt(1);  // switching on again must not allocate
  EXPECT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
  EXPECT_FALSE(zolt::AllocTest_Fired());
  // Disarms the still unfired failure so that it cannot hit a later allocation.
  zolt::AllocTest_FailAt(0);
  EXPECT_EQ(v->mutex, m);
  EXPECT_EQ(Vector_Length(v), 1);
  EXPECT_EQ(Vector_GetAt(v, 0), &a);
  EXPECT_EQ(m->spinCount, 0);
  Vector_Free(v);
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(VectorTest, SetSynchronizedOutOfMemoryLeavesVectorUnsynchronized) {
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  zolt::AllocTest_FailAt(1);
  // A failed mutex allocation leaves the flag off and no mutex behind, so the vector stays usable
  // unlocked.
  EXPECT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_NOMEM);
  EXPECT_EQ(v->bSynchronized, 0);
  EXPECT_EQ(v->mutex, nullptr);
  Item a = MakeItem(1);
  EXPECT_EQ(v->ftbl->Append(v, &a), &a);
  // A retry allocates the mutex and keeps the contents.
  EXPECT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
  EXPECT_NE(v->mutex, nullptr);
  EXPECT_EQ(Vector_GetAt(v, 0), &a);
  Vector_Free(v);
}

TEST_F(VectorTest, LockOfUnsynchronizedVectorIsReported) {
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  // Lock and Unlock on an unsynchronised vector each log the check and create no mutex.
  Vector_Lock(v);
  Vector_Unlock(v);
  EXPECT_EQ(v->mutex, nullptr);
  const Lines once = Assertion("v->bSynchronized");
  EXPECT_EQ(LogLines(), Concat({once, once}));
  Vector_Free(v);
}

TEST_F(VectorTest, FreeOfNullIsReported) {
  Vector_Free(nullptr);
  // A null argument is logged as a failed check.
  EXPECT_EQ(LogLines(), Assertion("v != NULL"));
}

TEST_F(VectorTest, CleanupListIdiom) {
  ObjectVector* list = nullptr;
  // A null object returns null and leaves the list pointer untouched.
  EXPECT_EQ(CleanupList_Add(&list, nullptr), nullptr);
  EXPECT_EQ(list, nullptr);  // a null object does not create the list

  Item kept = MakeItem(1), handed_on = MakeItem(2);
  // The first add creates the list as an owning vector.
  EXPECT_EQ(CleanupList_Add(&list, &kept), &kept);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->possess_contents, 1);
  EXPECT_EQ(CleanupList_Add(&list, &handed_on), &handed_on);
  EXPECT_EQ(Vector_Length(list), 2);

  // Taking handed_on back out means the list's destruction skips it.
  EXPECT_EQ(list->ftbl->RemovePointer(list, &handed_on), &handed_on);
  list->ftbl->Destroy(list);
  EXPECT_EQ(kept.destroyed, 1);
  EXPECT_EQ(handed_on.destroyed, 0);
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(VectorTest, CleanupListAddDestroysTheObjectItCannotHold) {
  // The list itself cannot be made.
  ObjectVector* list = nullptr;
  Item orphan = MakeItem(1);
  zolt::AllocTest_FailAt(1);
  // When the list cannot be created, Add destroys the object itself, returns null and leaves the
  // list pointer null.
  EXPECT_EQ(CleanupList_Add(&list, &orphan), nullptr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(orphan.destroyed, 1);
  EXPECT_EQ(LogLines(), Lines{"Unable to allocate ObjectVector vec"});

  // The list cannot grow.
  std::vector<Item> items(11, MakeItem(0));
  // The first add creates the list with ten slots, and these ten adds fill it.
  for (int i = 0; i < 10; i++) ASSERT_EQ(CleanupList_Add(&list, &items[i]), &items[i]);
  zolt::AllocTest_FailAt(1);
  // The eleventh add needs growth. When growth fails, the object is destroyed rather than added.
  EXPECT_EQ(CleanupList_Add(&list, &items[10]), nullptr);
  EXPECT_EQ(items[10].destroyed, 1);
  EXPECT_EQ(Vector_Length(list), 10);
  list->ftbl->Destroy(list);
  // Each item is destroyed exactly once: ten by the list and the eleventh by the failed add.
  for (const Item& it : items) EXPECT_EQ(it.destroyed, 1);
}

// Real threads on one synchronised vector.
using VectorThreadsTest = LogFileTest;

TEST_F(VectorThreadsTest, ConcurrentAppendsKeepEveryElement) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
  std::vector<Item> items;
  // Each key equals its index, so seen can be indexed by key.
  for (int i = 0; i < kThreads * kPerThread; i++) items.push_back(MakeItem(i));

  std::atomic<int> failed_appends{0};  // or failed checks
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread appends its own range of items, so every pointer should appear exactly once.
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; i++) {
        if (Vector_Append(v, &items[i]) != &items[i]) failed_appends++;
        // Only every thousandth append also checks, which keeps the other threads growing the
        // vector in between.
        if (i % 1000 != 0) continue;
        // Scans and locked sequences interleaved with the others' growth.
        if (Vector_Contains(v, &items[i]) != 1) failed_appends++;
        // Holding the lock keeps n - 1 valid between Length and GetAt. The thread's own Length and
        // GetAt calls inside the lock must not block on it.
        Vector_Lock(v);
        int64_t n = Vector_Length(v);
        if (n < 1 || Vector_GetAt(v, n - 1) == nullptr) failed_appends++;
        Vector_Unlock(v);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(failed_appends.load(), 0);
  ASSERT_EQ(Vector_Length(v), kThreads * kPerThread);
  std::vector<int> seen(items.size(), 0);
  for (int64_t i = 0; i < Vector_Length(v); i++) {
    seen[static_cast<Item*>(Vector_GetAt(v, i))->key]++;
  }
  // A count other than one means an append was lost or duplicated.
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "element " << i;
  // After all threads finish, the mutex must show no depth left behind.
  EXPECT_EQ(v->mutex->spinCount, 0);
  Vector_Free(v);
  EXPECT_EQ(LogLines(), Lines{});
}

TEST_F(VectorThreadsTest, LockHolderIsNotBlockedButOthersWait) {
  ObjectVector* v = Vector_New();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(Vector_SetSynchronized(v, 1), ZOLT_ERR_OK);
  Item mine = MakeItem(1), mine_too = MakeItem(2), theirs = MakeItem(3);

  Vector_Lock(v);
  // The lock is now held at depth two by this thread.
  Vector_Lock(v);  // recursively
  std::atomic<bool> other_appended{false};
  blocked::Entering entering;
  std::thread other([&] {
    // Marks the other thread as entering its append, so that Blocked can later tell that it is
    // waiting there.
    entering.Now();
    Vector_Append(v, &theirs);
    other_appended = true;
  });
  // Each of these would deadlock if the holder blocked on its own lock.
  EXPECT_EQ(Vector_Append(v, &mine), &mine);
  EXPECT_EQ(Vector_Length(v), 1);
  EXPECT_EQ(Vector_GetAt(v, 0), &mine);
  EXPECT_EQ(v->ftbl->Contains(v, &mine), 1);
  // The other thread is waiting on the lock and has not appended.
  EXPECT_TRUE(entering.Blocked());
  EXPECT_FALSE(other_appended.load());
  EXPECT_EQ(Vector_Length(v), 1);

  // One unlock leaves the depth at one, so the lock is still held.
  Vector_Unlock(v);
  EXPECT_EQ(Vector_Append(v, &mine_too), &mine_too);  // still held at depth 1
  // Gives the other thread time to run. It must still be waiting because the lock has not been
  // released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_appended.load());
  EXPECT_EQ(Contents(v), (Ptrs{&mine, &mine_too}));
  // The second unlock releases the lock and lets the other thread's append through.
  Vector_Unlock(v);

  other.join();
  EXPECT_TRUE(other_appended.load());
  // The other thread's item lands after both of this thread's items.
  EXPECT_EQ(Contents(v), (Ptrs{&mine, &mine_too, &theirs}));
  EXPECT_EQ(v->mutex->spinCount, 0);
  Vector_Free(v);
  EXPECT_EQ(LogLines(), Lines{});
}

}  // namespace
