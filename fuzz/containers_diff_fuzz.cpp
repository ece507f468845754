// SPDX-License-Identifier: MIT
// Fuzz target: string maps and object sets against standard-library models.
//
// Input: a sequence of operations, one opcode byte each followed by its
// arguments.  Opcodes 0 to 8 (taken modulo 16) work on a StringMap beside a
// std::map<std::string, std::string>; 9 to 15 on an ObjectSet of Strings
// beside a std::set<std::string>.  A key or value argument is one byte: below
// 0x80 it picks a text from a fixed pool (keys with colliding hashes, keys
// hashing to 0 like the empty key, case variants), otherwise its low five
// bits give the length of a text read from the input (up to its first zero
// byte).  Set elements come from a pool of 40 texts, picked by one byte.
//
// Map operations: Set, Set with no value (removal), Get, Copy into a spare map
// (sometimes continuing on the copy, the original then frozen and checked
// against its own model after every later operation), Copy onto itself,
// Clear, and Set of a run of generated keys (to pass 128 entries, where
// growth turns linear and Clear shrinks).  Set operations: Add, Find, Remove,
// RemoveAny, Clear and AppendTo.
//
// Properties, each an abort() with a line on stderr when broken:
//  - every map call succeeds; after each operation the map holds exactly the
//    model's pairs, its count is the model's size, its entries ascend by
//    unsigned hash and each hash is that of its key (by an independent copy
//    of the hash), each key stands where the model puts it (a new key at the
//    start of its run of equal hashes), StringMap_Get finds every model key
//    with its value and a frozen original still equals its model;
//  - the capacity follows the growth rule (doubling below 128 entries, then
//    16 more), Clear shrinks only above 128, Copy gives a too-small dst the
//    capacity of src;
//  - every set call succeeds; pbAdded is 1 exactly when the text was absent;
//    Find and Remove return the stored String (not the probe), RemoveAny one
//    of the stored Strings; after each operation each pool text is found
//    exactly when the model holds it, every element lies in its bucket and
//    nUsedBuckets counts the non-empty buckets;
//  - no error is left in the store; every String is destroyed at the end.
//
// The seed corpus in corpus/containers_diff/ holds short scripts: colliding
// keys set and removed, copies with and without switching, a bulk insert past
// 128 followed by Clear, and set additions, duplicates and drains.
//
//   containers_diff_fuzz /tmp/cd fuzz/corpus/containers_diff -max_total_time=300
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zolt/zolt.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "containers_diff: %s %s\n", what, detail.c_str());
  abort();
}

void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) Fail(what, detail);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to `n` bytes, cut at the first zero byte (which is consumed).
  std::string Text(size_t n) {
    std::string out;
    while (n-- > 0 && pos_ < size_) {
      char c = static_cast<char>(data_[pos_++]);
      if (c == '\0') break;
      out += c;
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Keys 1-2 and 3-4 share a hash; 5-7 hash to 0 as the empty key does.
const char* const kKeyPool[] = {"",         "key74784", "key78400", "key74786", "key78402",
                                "5np8absw", "cpa0ackc", "5dgfaew6", "k",        "K",
                                "alpha",    "ALPHA",    "a",        "b"};
const char* const kValuePool[] = {"", "v", "w", "a longer value than the others", "\xff\x80"};

std::string Arg(Input& in, const char* const* pool, size_t pool_size) {
  uint8_t b = in.Byte();
  if (b < 0x80) return pool[b % pool_size];
  return in.Text(b & 0x1f);
}

// The one-at-a-time hash, written out again here so the library's is
// checked against an independent copy.
uint32_t OneAtATime(const std::string& text) {
  uint32_t h = 0;
  for (unsigned char c : text) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// The pairs, and the keys in the order the map must keep: ascending hash,
// a new key at the start of its run of equal hashes.
struct Model {
  std::map<std::string, std::string> pairs;
  std::vector<std::pair<uint32_t, std::string>> order;

  bool Has(const std::string& key) const { return pairs.count(key) != 0; }
  void Set(const std::string& key, const std::string& value) {
    if (!Has(key)) {
      uint32_t h = OneAtATime(key);
      auto at =
          std::find_if(order.begin(), order.end(), [h](const auto& e) { return e.first >= h; });
      order.emplace(at, h, key);
    }
    pairs[key] = value;
  }
  void Erase(const std::string& key) {
    if (pairs.erase(key) == 0) return;
    order.erase(
        std::find_if(order.begin(), order.end(), [&](const auto& e) { return e.second == key; }));
  }
  void Clear() {
    pairs.clear();
    order.clear();
  }
};

int32_t Grown(int32_t count) {
  if (count == 0) return 1;
  return count < 128 ? count * 2 : count + 16;
}

void CheckMap(const StringMap* map, const Model& model, const char* which) {
  Check(StringMap_Count(map) == static_cast<int>(model.pairs.size()), which, "count differs");
  Check(map->count <= map->capacity, which, "count above capacity");
  std::map<std::string, std::string> got;
  for (int i = 0; i < map->count; i++) {
    const StringMapEntry& e = map->entries[i];
    Check(e.hash == OneAtATime(e.key) && e.hash == StringMap_Hash(e.key), which,
          std::string("wrong hash of ") + e.key);
    Check(i == 0 || map->entries[i - 1].hash <= e.hash, which, "hash order broken");
    Check(StringMap_GetKeyAt(map, i) == e.key, which, "GetKeyAt");
    Check(e.key == model.order[i].second, which, std::string("key out of place: ") + e.key);
    Check(got.emplace(e.key, e.value).second, which, std::string("key twice: ") + e.key);
  }
  Check(got == model.pairs, which, "contents differ");
  for (const auto& [key, value] : model.pairs) {
    const char* v = StringMap_Get(map, key.c_str());
    Check(v != nullptr && value == v, which, "Get of " + key);
  }
}

struct MapState {
  StringMap* cur = nullptr;
  Model model;
  StringMap* frozen = nullptr;  // an original left behind by a Copy
  Model frozen_model;
  StringMap* spare = nullptr;  // the next Copy's destination, with leftovers
};

void MapOp(int op, Input& in, MapState& s) {
  StringMap* map = s.cur;
  const int32_t count = map->count;
  const int32_t capacity = map->capacity;
  switch (op) {
    case 0:
    case 1: {  // Set
      std::string key = Arg(in, kKeyPool, std::size(kKeyPool));
      std::string value = Arg(in, kValuePool, std::size(kValuePool));
      bool is_new = !s.model.Has(key);
      Check(StringMap_Set(map, key.c_str(), value.c_str()) == ZOLT_ERR_OK, "Set failed");
      s.model.Set(key, value);
      int32_t want = is_new && count == capacity ? Grown(count) : capacity;
      Check(map->capacity == want, "capacity after Set", std::to_string(map->capacity));
      break;
    }
    case 2: {  // removal
      std::string key = Arg(in, kKeyPool, std::size(kKeyPool));
      Check(StringMap_Set(map, key.c_str(), nullptr) == ZOLT_ERR_OK, "removal failed");
      s.model.Erase(key);
      Check(map->capacity == capacity, "removal resized");
      break;
    }
    case 3: {  // Get of any key, present or not
      std::string key = Arg(in, kKeyPool, std::size(kKeyPool));
      const char* v = StringMap_Get(map, key.c_str());
      auto it = s.model.pairs.find(key);
      Check(it == s.model.pairs.end() ? v == nullptr : v != nullptr && it->second == v, "Get", key);
      break;
    }
    case 4: {  // Copy into the spare map, maybe continuing on the copy
      uint8_t how = in.Byte();
      StringMap* dst = s.spare;
      int32_t cleared = dst->capacity > 128 ? 128 : dst->capacity;
      int32_t want = cleared < count ? capacity : cleared;
      Check(StringMap_Copy(dst, map) == ZOLT_ERR_OK, "Copy failed");
      Check(dst->capacity == want, "capacity after Copy", std::to_string(dst->capacity));
      CheckMap(dst, s.model, "copy");
      for (int i = 0; i < count; i++) {
        Check(dst->entries[i].key != map->entries[i].key, "copy shares a key");
        Check(dst->entries[i].hash == map->entries[i].hash, "copy reordered");
      }
      if (how & 1) {
        // The original freezes; the one frozen before becomes the spare.
        if (s.frozen != nullptr) {
          CheckMap(s.frozen, s.frozen_model, "frozen");
          s.spare = s.frozen;
        } else {
          s.spare = StringMap_New();
          Check(s.spare != nullptr, "StringMap_New");
        }
        s.frozen = map;
        s.frozen_model = s.model;
        s.cur = dst;
      }  // otherwise the copy stays the spare, the next Copy's destination
      break;
    }
    case 5:  // Copy onto itself
      Check(StringMap_Copy(map, map) == ZOLT_ERR_OK, "self Copy failed");
      break;
    case 6:
      StringMap_Clear(map);
      s.model.Clear();
      Check(map->capacity == (capacity > 128 ? 128 : capacity), "capacity after Clear");
      break;
    case 7: {  // a run of generated keys, to pass 128 entries
      int n = in.Byte();
      if (count > 400) break;
      for (int i = 0; i < n; i++) {
        std::string key = "bulk" + std::to_string(i);
        int32_t c = map->count;
        int32_t cap = map->capacity;
        bool is_new = !s.model.Has(key);
        Check(StringMap_Set(map, key.c_str(), "b") == ZOLT_ERR_OK, "bulk Set failed");
        s.model.Set(key, "b");
        Check(map->capacity == (is_new && c == cap ? Grown(c) : cap), "capacity in bulk");
      }
      break;
    }
    default: {  // GetKeyAt of every index against the model's keys
      std::set<std::string> keys;
      for (int i = 0; i < count; i++) keys.insert(StringMap_GetKeyAt(map, i));
      Check(keys.size() == s.model.pairs.size(), "GetKeyAt keys");
      break;
    }
  }
  CheckMap(s.cur, s.model, "map");
  if (s.frozen != nullptr) CheckMap(s.frozen, s.frozen_model, "frozen");
}

// ---- Object sets ----

std::string SetText(uint8_t b) {
  static const char* const kSpecial[] = {"",         "5np8absw", "cpa0ackc", "key74784",
                                         "key78400", "A",        "a",        "aa"};
  b %= 40;
  if (b < std::size(kSpecial)) return kSpecial[b];
  return "t" + std::to_string(b);
}

struct SetState {
  ObjectSet* set = nullptr;
  std::map<std::string, String*> stored;  // the model, with the stored objects
};

String* NewString(const std::string& text) {
  String* ps = String_NewFrom(text.c_str());
  Check(ps != nullptr, "String_NewFrom");
  return ps;
}

std::string TextOf(void* element) { return static_cast<String*>(element)->string; }

void CheckSet(SetState& s) {
  ObjectSet* set = s.set;
  int32_t used = 0;
  size_t elements = 0;
  for (int32_t b = 0; b < set->nBuckets; b++) {
    if (set->buckets[b] != nullptr) used++;
    for (SetEntry* e = set->buckets[b]; e != nullptr; e = e->next) {
      uint32_t h = String_Hash(static_cast<String*>(e->element));
      int32_t hs = static_cast<int32_t>(h);
      uint32_t magnitude = hs < 0 ? 0u - h : h;
      Check(magnitude % static_cast<uint32_t>(set->nBuckets) == static_cast<uint32_t>(b),
            "element in the wrong bucket", TextOf(e->element));
      elements++;
    }
  }
  Check(used == set->nUsedBuckets, "nUsedBuckets");
  Check(elements == s.stored.size(), "element count");
  Check(set->threshold == static_cast<int32_t>(set->nBuckets * 0.75), "threshold");
  for (int b = 0; b < 40; b++) {
    std::string text = SetText(static_cast<uint8_t>(b));
    String* probe = NewString(text);
    void* found = ObjectSet_Find(set, probe);
    auto it = s.stored.find(text);
    Check(found == (it == s.stored.end() ? nullptr : it->second), "Find", text);
    String_Destroy(probe);
  }
}

void SetOp(int op, Input& in, SetState& s) {
  ObjectSet* set = s.set;
  switch (op) {
    case 9:
    case 10: {  // Add
      std::string text = SetText(in.Byte());
      String* ps = NewString(text);
      int added = -1;
      Check(ObjectSet_Add(set, ps, &added) == ZOLT_ERR_OK, "Add failed");
      bool absent = s.stored.count(text) == 0;
      Check(added == (absent ? 1 : 0), "pbAdded", text);
      if (absent) {
        s.stored[text] = ps;
      } else {
        String_Destroy(ps);  // not kept: still ours
      }
      break;
    }
    case 11: {  // Find
      std::string text = SetText(in.Byte());
      String* probe = NewString(text);
      void* found = ObjectSet_Find(set, probe);
      auto it = s.stored.find(text);
      Check(found == (it == s.stored.end() ? nullptr : it->second), "Find", text);
      String_Destroy(probe);
      break;
    }
    case 12: {  // Remove
      std::string text = SetText(in.Byte());
      String* probe = NewString(text);
      void* removed = ObjectSet_Remove(set, probe);
      String_Destroy(probe);
      auto it = s.stored.find(text);
      if (it == s.stored.end()) {
        Check(removed == nullptr, "Remove of an absent text", text);
      } else {
        Check(removed == it->second, "Remove returned another object", text);
        String_Destroy(it->second);
        s.stored.erase(it);
      }
      break;
    }
    case 13: {  // RemoveAny
      void* removed = ObjectSet_RemoveAny(set);
      if (s.stored.empty()) {
        Check(removed == nullptr, "RemoveAny of an empty set");
        break;
      }
      Check(removed != nullptr, "RemoveAny of a non-empty set");
      auto it = s.stored.find(TextOf(removed));
      Check(it != s.stored.end() && it->second == removed, "RemoveAny returned a stranger");
      String_Destroy(it->second);
      s.stored.erase(it);
      break;
    }
    case 14: {  // Clear: the elements come back to their holder
      int32_t buckets = set->nBuckets;
      ObjectSet_Clear(set);
      Check(set->nBuckets == buckets && set->nUsedBuckets == 0, "Clear");
      for (auto& [text, ps] : s.stored) String_Destroy(ps);
      s.stored.clear();
      break;
    }
    default: {  // AppendTo
      ObjectVector* v = Vector_New();
      Check(v != nullptr, "Vector_New");
      Check(ObjectSet_AppendTo(set, v) == ZOLT_ERR_OK, "AppendTo failed");
      std::map<std::string, String*> listed;
      for (int64_t i = 0; i < Vector_Length(v); i++) {
        auto* ps = static_cast<String*>(Vector_GetAt(v, i));
        Check(listed.emplace(ps->string, ps).second, "AppendTo listed a text twice");
      }
      Check(listed == s.stored, "AppendTo contents");
      Vector_Free(v);
      break;
    }
  }
  CheckSet(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  MapState m;
  m.cur = StringMap_New();
  m.spare = StringMap_New();
  SetState s;
  s.set = ObjectSet_New();
  Check(m.cur != nullptr && m.spare != nullptr && s.set != nullptr, "constructors");
  while (!in.Done()) {
    int op = in.Byte() % 16;
    if (op <= 8) {
      MapOp(op, in, m);
    } else {
      SetOp(op, in, s);
    }
  }
  StringMap_Destroy(m.cur);
  StringMap_Destroy(m.spare);
  if (m.frozen != nullptr) StringMap_Destroy(m.frozen);
  // The set never owns its elements: drain it, then destroy what came out.
  for (void* e; (e = ObjectSet_RemoveAny(s.set)) != nullptr;) {
    Check(s.stored.erase(TextOf(e)) == 1, "drained a stranger");
    String_Destroy(static_cast<String*>(e));
  }
  Check(s.stored.empty(), "drain left elements behind");
  ObjectSet_Free(s.set);
  Check(ErrorStore_Count() == 0, "an error was left in the store");
  return 0;
}
