// SPDX-License-Identifier: MIT
// Object sets: hash tables with separate chaining over the elements' own Hash
// and Equal.  A set borrows its elements and keeps no count of them; it grows
// by doubling when three quarters of its buckets are occupied, which a hash
// that sends everything to one bucket never reaches.
#include <cstdint>
#include <cstring>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/object.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "generics";
constexpr int32_t kInitialBuckets = 8;
constexpr double kLoadFactor = 0.75;

const FunctionTable* TypeOf(const void* obj) noexcept {
  return static_cast<const Object*>(obj)->ftbl;
}

// A hashless or null object cannot be placed; the caller gets a logged
// assertion instead of a call through a null pointer.
bool Hashable(const void* obj, const char* null_text, const char* hash_text) noexcept {
  return ZOLT_CHECK(obj != nullptr, null_text) &&
         ZOLT_CHECK(TypeOf(obj)->Hash != nullptr, hash_text);
}

// |h| mod n.  The magnitude is taken unsigned so that INT32_MIN, whose
// absolute value has no 32-bit signed form, still lands inside the table.
int32_t BucketOf(const void* obj, int32_t n_buckets) noexcept {
  int32_t h = TypeOf(obj)->Hash(obj);
  uint32_t magnitude = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
  auto n = static_cast<uint32_t>(n_buckets);
  // The count only ever doubles from 8, so a mask gives the remainder
  // without a division on every lookup.
  return static_cast<int32_t>((n & (n - 1)) == 0 ? magnitude & (n - 1) : magnitude % n);
}

// Only the probe's type decides: its Equal, or else the bytes of its whole
// record.  The headers are compared first so that a shorter element record
// of another type is never read past its end.
bool Matches(const void* probe, const void* element) noexcept {
  auto equal = TypeOf(probe)->Equal;
  if (equal != nullptr) return equal(probe, element) != 0;
  if (TypeOf(probe) != TypeOf(element)) return false;
  return memcmp(probe, element, TypeOf(probe)->objectSize) == 0;
}

// The link that points at the first entry matching `probe` in its bucket (the
// head slot or a `next` field), or null without a match.
SetEntry** FindLink(ObjectSet* set, const void* probe, int32_t bucket) noexcept {
  for (SetEntry** link = &set->buckets[bucket]; *link != nullptr; link = &(*link)->next) {
    if (Matches(probe, (*link)->element)) return link;
  }
  return nullptr;
}

void* Unlink(ObjectSet* set, int32_t bucket, SetEntry** link) noexcept {
  SetEntry* entry = *link;
  *link = entry->next;
  if (set->buckets[bucket] == nullptr) set->nUsedBuckets--;
  void* element = entry->element;
  zolt::Free(entry);
  return element;
}

void Grow(ObjectSet* set) noexcept {
  int32_t old_count = set->nBuckets;
  // Doubling past 2^30 would overflow the signed count.
  if (old_count > INT32_MAX / 2) {
    Log_Write(0, "Unable to rehash ObjectSet - too many buckets");
    return;
  }
  int32_t new_count = old_count * 2;
  auto* buckets = static_cast<SetEntry**>(
      zolt::Realloc(set->buckets, static_cast<size_t>(new_count) * sizeof(SetEntry*)));
  if (buckets == nullptr) {
    Log_Write(0, "Unable to rehash ObjectSet due to low memory - performance may be compromised.");
    return;
  }
  set->buckets = buckets;
  for (int32_t i = old_count; i < new_count; i++) buckets[i] = nullptr;

  // Hashes are not cached, so every element is hashed again.  With a
  // power-of-two count an entry either stays or moves to i + old_count,
  // which the loop never reaches, so no entry is visited twice.
  for (int32_t i = 0; i < old_count; i++) {
    SetEntry** link = &buckets[i];
    while (*link != nullptr) {
      SetEntry* entry = *link;
      int32_t target = BucketOf(entry->element, new_count);
      if (target == i) {
        link = &entry->next;
        continue;
      }
      *link = entry->next;
      if (buckets[i] == nullptr) set->nUsedBuckets--;
      if (buckets[target] == nullptr) set->nUsedBuckets++;
      entry->next = buckets[target];
      buckets[target] = entry;
    }
  }
  set->nBuckets = new_count;
  set->threshold = static_cast<int32_t>(new_count * set->loadFactor);
}

int Add(ObjectSet* set, void* element, int* pbAdded) {
  if (!Hashable(element, "element != NULL", "element->ftbl->Hash != NULL")) return -1;
  int32_t bucket = BucketOf(element, set->nBuckets);
  int status = ZOLT_ERR_OK;
  // Walk to the chain's end, testing each element for a duplicate on the way.
  SetEntry** link = &set->buckets[bucket];
  while (*link != nullptr && !Matches(element, (*link)->element)) link = &(*link)->next;
  if (*link != nullptr) {
    if (pbAdded != nullptr) *pbAdded = 0;
  } else {
    auto* entry = static_cast<SetEntry*>(zolt::Alloc(sizeof(SetEntry)));
    if (entry == nullptr) {
      Log_Write(0, "Failed to allocate entry structure");
      status = ZOLT_ERR_NOMEM;
    } else {
      entry->element = element;
      entry->next = nullptr;
      if (set->buckets[bucket] == nullptr) set->nUsedBuckets++;
      *link = entry;
      if (pbAdded != nullptr) *pbAdded = 1;
    }
  }
  // Checked on every way out: while growth keeps failing, each Add retries.
  if (set->nUsedBuckets >= set->threshold) Grow(set);
  return status;
}

void* Remove(ObjectSet* set, const void* probe) {
  if (!Hashable(probe, "probe != NULL", "probe->ftbl->Hash != NULL")) return nullptr;
  int32_t bucket = BucketOf(probe, set->nBuckets);
  SetEntry** link = FindLink(set, probe, bucket);
  return link != nullptr ? Unlink(set, bucket, link) : nullptr;
}

void* Find(ObjectSet* set, const void* probe) {
  if (!Hashable(probe, "probe != NULL", "probe->ftbl->Hash != NULL")) return nullptr;
  SetEntry** link = FindLink(set, probe, BucketOf(probe, set->nBuckets));
  return link != nullptr ? (*link)->element : nullptr;
}

int AddAll(ObjectSet* set, ObjectVector* v) {
  // Through the accessors, so a synchronised vector is locked per call.
  for (int64_t i = 0; i < Vector_Length(v); i++) {
    int status = set->ftbl->Add(set, Vector_GetAt(v, i), nullptr);
    if (status != ZOLT_ERR_OK) return status;
  }
  return ZOLT_ERR_OK;
}

int AppendTo(ObjectSet* set, ObjectVector* v) {
  for (int32_t i = 0; i < set->nBuckets; i++) {
    for (SetEntry* entry = set->buckets[i]; entry != nullptr; entry = entry->next) {
      if (v->ftbl->Append(v, entry->element) == nullptr) return ZOLT_ERR_NOMEM;
    }
  }
  return ZOLT_ERR_OK;
}

void Clear(ObjectSet* set) {
  for (int32_t i = 0; i < set->nBuckets; i++) {
    SetEntry* entry = set->buckets[i];
    while (entry != nullptr) {
      SetEntry* next = entry->next;
      zolt::Free(entry);
      entry = next;
    }
    set->buckets[i] = nullptr;
  }
  set->nUsedBuckets = 0;
}

void* RemoveAny(ObjectSet* set) {
  for (int32_t i = 0; i < set->nBuckets; i++) {
    if (set->buckets[i] != nullptr) return Unlink(set, i, &set->buckets[i]);
  }
  return nullptr;
}

void Destroy(void* obj) { ObjectSet_Free(static_cast<ObjectSet*>(obj)); }

constexpr SetFunctionTable kSetTable = {
    .objectSize = sizeof(ObjectSet),
    .typeName = "Set",
    .Destroy = Destroy,
    .Equal = nullptr,
    .Compare = nullptr,
    .Hash = nullptr,
    .Add = Add,
    .Remove = Remove,
    .Find = Find,
    .AddAll = AddAll,
    .AppendTo = AppendTo,
    .Clear = Clear,
    .RemoveAny = RemoveAny,
};

}  // namespace

extern "C" {

ObjectSet* ObjectSet_New(void) noexcept {
  auto* oset = static_cast<ObjectSet*>(zolt::Alloc(sizeof(ObjectSet)));
  if (oset == nullptr) {
    Log_Write(0, "Unable to allocate ObjectSet oset");
    return nullptr;
  }
  oset->ftbl = &kSetTable;
  oset->nBuckets = kInitialBuckets;
  oset->nUsedBuckets = 0;
  oset->loadFactor = kLoadFactor;
  oset->threshold = static_cast<int32_t>(kInitialBuckets * kLoadFactor);
  oset->buckets = static_cast<SetEntry**>(zolt::Alloc(kInitialBuckets * sizeof(SetEntry*)));
  if (oset->buckets == nullptr) {
    zolt::Free(oset);
    return nullptr;
  }
  for (int32_t i = 0; i < kInitialBuckets; i++) oset->buckets[i] = nullptr;
  return oset;
}

void ObjectSet_Free(ObjectSet* oset) noexcept {
  if (!ZOLT_CHECK(oset != nullptr, "oset != NULL")) return;
  Clear(oset);
  zolt::Free(oset->buckets);
  zolt::Free(oset);
}

}  // extern "C"
