// SPDX-License-Identifier: MIT
// String maps: key and value texts held in one array sorted by the key's
// hash, so that a lookup is a binary search plus a scan of the (normally
// one-entry) run of equal hashes.  Insertion and removal move the tail with
// one block move.  The array doubles while small and then grows by 16
// entries at a time, so that large maps do not over-allocate.
#include <climits>
#include <cstring>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";
constexpr int32_t kInitialCapacity = 4;
// Below this many entries the array doubles; from here on it grows by
// kLinearGrowth, and Clear shrinks a larger array back to it.
constexpr int32_t kDoublingLimit = 128;
constexpr int32_t kLinearGrowth = 16;

void DestroyMap(void* obj) { StringMap_Destroy(static_cast<StringMap*>(obj)); }

constexpr FunctionTable kMapTable = {
    sizeof(StringMap), "StringMap", DestroyMap, nullptr, nullptr, nullptr,
};

char* CopyText(const char* text) noexcept {
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(zolt::Alloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// The first entry whose hash is not below `h`: the start of the run of
// entries with hash `h` when there is one, else where such an entry belongs.
int32_t LowerBound(const StringMap* map, uint32_t h) noexcept {
  int32_t lo = 0;
  int32_t hi = map->count;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (map->entries[mid].hash < h) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The index of `key` in the run of hash `h` that starts at `pos`, or -1.
int32_t FindInRun(const StringMap* map, int32_t pos, uint32_t h, const char* key) noexcept {
  for (int32_t i = pos; i < map->count && map->entries[i].hash == h; i++) {
    if (strcmp(map->entries[i].key, key) == 0) return i;
  }
  return -1;
}

// The array size after the one that `count` entries fill, or -1 when no
// larger size fits the 32-bit capacity.
int32_t GrownCapacity(int32_t count) noexcept {
  if (count == 0) return 1;
  if (count < kDoublingLimit) return count * 2;
  if (count > INT32_MAX - kLinearGrowth) return -1;
  return count + kLinearGrowth;
}

bool Resize(StringMap* map, int32_t capacity) noexcept {
  auto* entries = static_cast<StringMapEntry*>(
      zolt::Realloc(map->entries, static_cast<size_t>(capacity) * sizeof(StringMapEntry)));
  if (entries == nullptr) return false;
  map->entries = entries;
  map->capacity = capacity;
  return true;
}

void FreeEntries(StringMap* map) noexcept {
  for (int32_t i = 0; i < map->count; i++) {
    zolt::Free(map->entries[i].key);
    zolt::Free(map->entries[i].value);
  }
  map->count = 0;
}

}  // namespace

extern "C" {

uint32_t StringMap_Hash(const char* key) noexcept {
  if (!ZOLT_CHECK(key != nullptr, "key != NULL")) return 0;
  uint32_t h = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; p++) {
    h += *p;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

StringMap* StringMap_New(void) noexcept {
  auto* map = static_cast<StringMap*>(zolt::Alloc(sizeof(StringMap)));
  if (map == nullptr) {
    Log_Write(0, "Unable to allocate StringMap map");
    return nullptr;
  }
  map->ftbl = &kMapTable;
  map->count = 0;
  map->capacity = kInitialCapacity;
  map->entries =
      static_cast<StringMapEntry*>(zolt::Alloc(kInitialCapacity * sizeof(StringMapEntry)));
  if (map->entries == nullptr) {
    zolt::Free(map);
    return nullptr;
  }
  return map;
}

int StringMap_Set(StringMap* map, const char* key, const char* value) noexcept {
  if (!ZOLT_CHECK(map != nullptr, "map != NULL")) return -1;
  if (!ZOLT_CHECK(key != nullptr, "key != NULL")) return -1;
  uint32_t h = StringMap_Hash(key);
  int32_t pos = LowerBound(map, h);
  int32_t found = FindInRun(map, pos, h, key);

  if (found >= 0) {
    StringMapEntry* e = &map->entries[found];
    if (value != nullptr) {
      // A fresh block rather than a reallocation: `value` may be this very
      // entry's text, borrowed from StringMap_Get.
      char* copy = CopyText(value);
      if (copy == nullptr) return ZOLT_ERR_NOMEM;
      zolt::Free(e->value);
      e->value = copy;
      return ZOLT_ERR_OK;
    }
    zolt::Free(e->key);
    zolt::Free(e->value);
    memmove(e, e + 1, static_cast<size_t>(map->count - found - 1) * sizeof(StringMapEntry));
    map->count--;
    return ZOLT_ERR_OK;
  }
  if (value == nullptr) return ZOLT_ERR_OK;

  if (map->count == map->capacity) {
    int32_t grown = GrownCapacity(map->count);
    if (grown < 0 || !Resize(map, grown)) return ZOLT_ERR_NOMEM;
  }
  // Both copies are made before anything moves, so a failure has nothing to
  // undo.  A new key goes in at the start of its run of equal hashes.
  char* key_copy = CopyText(key);
  if (key_copy == nullptr) return ZOLT_ERR_NOMEM;
  char* value_copy = CopyText(value);
  if (value_copy == nullptr) {
    zolt::Free(key_copy);
    return ZOLT_ERR_NOMEM;
  }
  StringMapEntry* e = &map->entries[pos];
  memmove(e + 1, e, static_cast<size_t>(map->count - pos) * sizeof(StringMapEntry));
  e->hash = h;
  e->key = key_copy;
  e->value = value_copy;
  map->count++;
  return ZOLT_ERR_OK;
}

const char* StringMap_Get(const StringMap* map, const char* key) noexcept {
  if (!ZOLT_CHECK(map != nullptr, "map != NULL")) return nullptr;
  if (!ZOLT_CHECK(key != nullptr, "key != NULL")) return nullptr;
  if (map->count == 0) return nullptr;
  uint32_t h = StringMap_Hash(key);
  int32_t found = FindInRun(map, LowerBound(map, h), h, key);
  return found >= 0 ? map->entries[found].value : nullptr;
}

int StringMap_Count(const StringMap* map) noexcept {
  if (!ZOLT_CHECK(map != nullptr, "map != NULL")) return 0;
  return map->count;
}

const char* StringMap_GetKeyAt(const StringMap* map, int index) noexcept {
  if (!ZOLT_CHECK(map != nullptr, "map != NULL")) return nullptr;
  if (!ZOLT_CHECK(0 <= index && index < map->count, "0 <= index && index < map->count")) {
    return nullptr;
  }
  return map->entries[index].key;
}

void StringMap_Clear(StringMap* map) noexcept {
  if (!ZOLT_CHECK(map != nullptr, "map != NULL")) return;
  FreeEntries(map);
  // A failed shrink keeps the larger array, which is still a valid one.
  if (map->capacity > kDoublingLimit) Resize(map, kDoublingLimit);
}

int StringMap_Copy(StringMap* dst, const StringMap* src) noexcept {
  if (!ZOLT_CHECK(dst != nullptr, "dst != NULL")) return -1;
  if (!ZOLT_CHECK(src != nullptr, "src != NULL")) return -1;
  // Clearing first would destroy the very entries to be copied.
  if (dst == src) return ZOLT_ERR_OK;
  StringMap_Clear(dst);
  if (dst->capacity < src->count && !Resize(dst, src->capacity)) return ZOLT_ERR_NOMEM;
  for (int32_t i = 0; i < src->count; i++) {
    const StringMapEntry& from = src->entries[i];
    char* key = CopyText(from.key);
    char* value = key != nullptr ? CopyText(from.value) : nullptr;
    if (value == nullptr) {
      zolt::Free(key);
      FreeEntries(dst);
      return ZOLT_ERR_NOMEM;
    }
    dst->entries[i] = StringMapEntry{from.hash, key, value};
    dst->count = i + 1;
  }
  return ZOLT_ERR_OK;
}

void StringMap_Destroy(StringMap* map) noexcept {
  if (!ZOLT_CHECK(map != nullptr, "map != NULL")) return;
  FreeEntries(map);
  zolt::Free(map->entries);
  zolt::Free(map);
}

}  // extern "C"
