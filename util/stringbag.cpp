// SPDX-License-Identifier: MIT
// String bags: counts tallied under names that compare without regard to
// case, kept in an owning vector in the order the names first came.
#include <strings.h>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

void DestroyBag(void* obj) { StringBag_Destroy(static_cast<StringBag*>(obj)); }

void DestroyElem(void* obj) { StringBagElem_Destroy(static_cast<StringBagElem*>(obj)); }

int CompareElems(const void* pa, const void* pb) {
  return StringBagElem_Compare(static_cast<StringBagElem* const*>(pa),
                               static_cast<StringBagElem* const*>(pb));
}

constexpr FunctionTable kBagTable = {
    sizeof(StringBag), "StringBag", DestroyBag, nullptr, nullptr, nullptr,
};

constexpr FunctionTable kElemTable = {
    sizeof(StringBagElem), "StringBagElem", DestroyElem, nullptr, CompareElems, nullptr,
};

// An element's name as text; the empty text stands in for a missing one so
// that comparisons never read through null.
const char* NameOf(const StringBagElem* sbe) noexcept {
  return sbe != nullptr && sbe->name != nullptr && sbe->name->string != nullptr ? sbe->name->string
                                                                                : "";
}

}  // namespace

extern "C" {

StringBag* StringBag_New(void) noexcept {
  auto* sb = static_cast<StringBag*>(zolt::Alloc(sizeof(StringBag)));
  if (sb == nullptr) {
    Log_Write(0, "Unable to allocate StringBag sb");
    return nullptr;
  }
  sb->ftbl = &kBagTable;
  sb->elements = Vector_NewOwning();
  if (sb->elements == nullptr) {
    zolt::Free(sb);
    return nullptr;
  }
  return sb;
}

int StringBag_Add(StringBag* sb, const char* name, int delta) noexcept {
  if (!ZOLT_CHECK(sb != nullptr, "sb != NULL")) return -1;
  if (!ZOLT_CHECK(name != nullptr, "name != NULL")) return -1;
  ObjectVector* v = sb->elements;
  // From the newest back: a name just added is the likeliest to come again.
  for (int64_t i = Vector_Length(v) - 1; i >= 0; i--) {
    auto* sbe = static_cast<StringBagElem*>(Vector_GetAt(v, i));
    if (strcasecmp(NameOf(sbe), name) == 0) {
      // Wraps instead of overflowing: a tally is never checked for range.
      sbe->count =
          static_cast<int32_t>(static_cast<uint32_t>(sbe->count) + static_cast<uint32_t>(delta));
      return ZOLT_ERR_OK;
    }
  }
  StringBagElem* sbe = StringBagElem_New(name, delta);
  if (sbe == nullptr) return ZOLT_ERR_NOMEM;
  if (Vector_Append(v, sbe) == nullptr) {
    StringBagElem_Destroy(sbe);
    return ZOLT_ERR_NOMEM;
  }
  return ZOLT_ERR_OK;
}

int64_t StringBag_Length(StringBag* sb) noexcept {
  if (!ZOLT_CHECK(sb != nullptr, "sb != NULL")) return 0;
  return Vector_Length(sb->elements);
}

void StringBag_Sort(StringBag* sb) noexcept {
  if (!ZOLT_CHECK(sb != nullptr, "sb != NULL")) return;
  Vector_Sort(sb->elements);
}

void StringBag_Destroy(StringBag* sb) noexcept {
  if (!ZOLT_CHECK(sb != nullptr, "sb != NULL")) return;
  Vector_Free(sb->elements);
  zolt::Free(sb);
}

StringBagElem* StringBagElem_New(const char* name, int count) noexcept {
  if (!ZOLT_CHECK(name != nullptr, "name != NULL")) return nullptr;
  auto* sbe = static_cast<StringBagElem*>(zolt::Alloc(sizeof(StringBagElem)));
  if (sbe == nullptr) {
    Log_Write(0, "Unable to allocate StringBagElem sbe");
    return nullptr;
  }
  sbe->ftbl = &kElemTable;
  sbe->count = count;
  sbe->name = String_NewFrom(name);
  if (sbe->name == nullptr) {
    zolt::Free(sbe);
    return nullptr;
  }
  return sbe;
}

void StringBagElem_Destroy(StringBagElem* sbe) noexcept {
  if (!ZOLT_CHECK(sbe != nullptr, "sbe != NULL")) return;
  String_Destroy(sbe->name);
  zolt::Free(sbe);
}

int StringBagElem_Compare(StringBagElem* const* a, StringBagElem* const* b) noexcept {
  return strcasecmp(NameOf(*a), NameOf(*b));
}

}  // extern "C"
