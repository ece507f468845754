// SPDX-License-Identifier: MIT
// Out-of-memory walks over object sets: the constructor's two allocations
// and the Add at which the table doubles.  Each table row is one failure
// point; the success row is the first run that no longer reaches one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "oom_walk.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::Step;

constexpr char kLowMemory[] =
    "Unable to rehash ObjectSet due to low memory - performance may be compromised.";

// A test element whose Hash is its own field, so buckets are chosen exactly.
struct Key {
  const FunctionTable* ftbl;
  int32_t hash;
  int32_t id;
};

void DestroyKey(void*) {}
int32_t HashKey(const void* obj) { return static_cast<const Key*>(obj)->hash; }
int EqualIds(const void* probe, const void* element) {
  return static_cast<const Key*>(probe)->id == static_cast<const Key*>(element)->id;
}
constexpr FunctionTable kKeyType = {sizeof(Key), "Key", DestroyKey, EqualIds, nullptr, HashKey};

std::string Status(int status) { return status == ZOLT_ERR_OK ? "OK" : std::to_string(status); }

class SetOomTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zolt_set_oom_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    threshold_.emplace();
  }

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

TEST_F(SetOomTest, ObjectSetNew) {
  ObjectSet* set = nullptr;
  Key key{&kKeyType, 3, 3};
  Walk({.run = [&] { set = ObjectSet_New(); },
        .outcome = [&]() -> std::string { return set == nullptr ? "null" : "set"; },
        .after =
            [&](bool) {
              if (set == nullptr) return;
              EXPECT_EQ(set->nBuckets, 8);
              EXPECT_EQ(ObjectSet_Add(set, &key, nullptr), ZOLT_ERR_OK);
              EXPECT_EQ(ObjectSet_Find(set, &key), &key);
            },
        .release =
            [&] {
              if (set != nullptr) ObjectSet_Free(set);
              set = nullptr;
            }},
       {{"null", {"Unable to allocate ObjectSet oset"}},
        {"null", {}}},  // the bucket array: the record goes silently
       {"set", {}});
}

// The Add that occupies the sixth of eight buckets allocates its entry, then
// the doubled bucket array.  A failed doubling leaves the set as it was and
// is tried again by the next Add, whatever that Add does.
TEST_F(SetOomTest, AddAtTheGrowthPoint) {
  struct Case {
    const char* name;
    bool growth_already_failed;  // the set holds six occupied buckets of eight
    Key element;
    std::vector<Step> failures;
    Step success;
  };
  const Case cases[] = {
      {"sixth occupied bucket",
       false,
       {&kKeyType, 5, 5},
       {{"-2, pbAdded untouched, 8 buckets, 5 used, absent",
         {"Failed to allocate entry structure"}},
        {"OK, pbAdded 1, 8 buckets, 6 used, found", {kLowMemory}}},
       {"OK, pbAdded 1, 16 buckets, 6 used, found", {}}},
      {"duplicate while growth is due",
       true,
       {&kKeyType, 2, 2},
       {{"OK, pbAdded 0, 8 buckets, 6 used, found", {kLowMemory}}},
       {"OK, pbAdded 0, 16 buckets, 6 used, found", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> keys;
    for (int32_t h = 0; h < 6; h++) keys.push_back(Key{&kKeyType, h, h});
    Key element = c.element;
    ObjectSet* set = nullptr;
    int status = 0;
    int added = -1;
    Walk({.prepare =
              [&] {
                set = ObjectSet_New();
                ASSERT_NE(set, nullptr);
                for (size_t i = 0; i < 5; i++) {
                  ASSERT_EQ(ObjectSet_Add(set, &keys[i], nullptr), ZOLT_ERR_OK);
                }
                if (c.growth_already_failed) {
                  zolt::AllocTest_FailAt(2);  // keys[5]'s entry, then the doubling
                  ASSERT_EQ(ObjectSet_Add(set, &keys[5], nullptr), ZOLT_ERR_OK);
                  ASSERT_TRUE(zolt::AllocTest_Fired());
                  ASSERT_EQ(set->nBuckets, 8);
                }
                added = -1;
              },
          .run = [&] { status = ObjectSet_Add(set, &element, &added); },
          .outcome =
              [&] {
                return Status(status) + ", " +
                       (added < 0 ? "pbAdded untouched" : "pbAdded " + std::to_string(added)) +
                       ", " + std::to_string(set->nBuckets) + " buckets, " +
                       std::to_string(set->nUsedBuckets) + " used, " +
                       (ObjectSet_Find(set, &element) != nullptr ? "found" : "absent");
              },
          .after =
              [&](bool) {
                // Whatever failed, every element is where it can be found.
                for (size_t i = 0; i < (c.growth_already_failed ? 6 : 5); i++) {
                  EXPECT_EQ(ObjectSet_Find(set, &keys[i]), &keys[i]) << i;
                }
              },
          .release =
              [&] {
                if (set != nullptr) ObjectSet_Free(set);
                set = nullptr;
              }},
         c.failures, c.success);
  }
}

}  // namespace
