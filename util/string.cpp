// SPDX-License-Identifier: MIT
// Strings: owned NUL-terminated byte texts that know their length, with an
// "unset" state distinct from the empty text.  Appends grow to the exact new
// size; formatting measures first and allocates once.
#include <strings.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

void DestroyEntry(void* obj) { String_Destroy(static_cast<String*>(obj)); }

// Unset Strings never compare equal, so table lookups never match them.
int EqualEntry(const void* probe, const void* element) {
  return String_Equal(static_cast<const String*>(probe), static_cast<const String*>(element));
}

// Takes pointers to String* slots, the form a sort over an array of String* passes.
int CompareEntry(const void* pa, const void* pb) {
  return String_Compare(static_cast<String* const*>(pa), static_cast<String* const*>(pb));
}

int32_t HashEntry(const void* obj) {
  return static_cast<int32_t>(String_Hash(static_cast<const String*>(obj)));
}

}  // namespace

namespace zolt {

// Shared by every String through `ftbl`, giving containers its size, name, destroy, equality,
// ordering and hash.
constexpr FunctionTable kStringFunctionTable = {
    sizeof(String), "String", DestroyEntry, EqualEntry, CompareEntry, HashEntry,
};

}  // namespace zolt

namespace {

// The check every operation starts with; reports only when it fails.
inline bool Valid(const String* ps) noexcept {
  // The invariant: `string` is non-null exactly when bIsSet. Only a violation reaches
  // String_Validate, which reports the rule that failed.
  if (__builtin_expect(
          ps != nullptr && (ps->bIsSet ? ps->string != nullptr : ps->string == nullptr), 1)) {
    return true;
  }
  return String_Validate(ps) != 0;
}

// A null String and an unset one both give null, so callers treat them alike.
const char* TextOf(const String* ps) noexcept { return ps != nullptr ? ps->string : nullptr; }

// Drops the text; the String becomes unset.
void Unset(String* ps) noexcept {
  zolt::Free(ps->string);
  ps->string = nullptr;
  ps->bIsSet = 0;
  ps->length = 0;
}

// Stores `n` bytes of `text` as the String's new text.
int SetBytes(String* ps, const char* text, size_t n, int line) noexcept {
  // The old text is freed before the new copy is allocated, so a failed allocation leaves the
  // String unset, not holding its old text.
  Unset(ps);
  auto* copy = static_cast<char*>(zolt::Alloc(n + 1));
  if (copy == nullptr) {
    fputs("ERROR: malloc failed!\n", stderr);
    Log_Write(0, "Unable to malloc %zu bytes at %s:%d", n + 1, kUnit, line);
    return ZOLT_ERR_NOMEM;
  }
  memcpy(copy, text, n);
  copy[n] = '\0';
  ps->string = copy;
  ps->length = n;
  ps->bIsSet = 1;
  return ZOLT_ERR_OK;
}

// Appends `n` bytes; on failure the String keeps its old text.
int AppendBytes(String* ps, const char* text, size_t n) noexcept {
  if (!ps->bIsSet) return SetBytes(ps, text, n, __LINE__);
  // The block grows to exactly length + n + 1 with no spare room, so every append reallocates. For
  // example, "ab" plus "cd" gives a 5-byte block of length 4.
  auto* grown = static_cast<char*>(zolt::Realloc(ps->string, ps->length + n + 1));
  if (grown == nullptr) return ZOLT_ERR_NOMEM;
  memcpy(grown + ps->length, text, n);
  ps->length += n;
  grown[ps->length] = '\0';
  ps->string = grown;
  return ZOLT_ERR_OK;
}

// Stops at the first NUL or at `maxLen`, whichever comes first: ("hello", 3) is 3, ("hi", 10) is
// 2, and any `maxLen` <= 0 is 0.
size_t BoundedLength(const char* text, int maxLen) noexcept {
  return maxLen <= 0 ? 0 : strnlen(text, static_cast<size_t>(maxLen));
}

// Prints into a fresh buffer of exactly the right size; the caller frees it.
ZOLT_PRINTF(1, 0)
int FormatToBuffer(const char* format, va_list args, char** out, size_t* out_len) noexcept {
  // Short results, the common case, are printed once into the stack and
  // copied; longer ones are measured there and printed again to the heap.
  char small[256];
  va_list measure;
  va_copy(measure, args);
  // `measured` is the full output length without the NUL. A 20-character result gives size 21 and
  // is copied from `small`. A 300-character one gives size 301 and is printed a second time. Each
  // print uses its own va_copy, so `args` can be walked again.
  int measured = vsnprintf(small, sizeof small, format, measure);
  va_end(measure);
  char* buf = nullptr;
  size_t size = 0;
  if (measured >= 0 && measured < INT_MAX) {
    size = static_cast<size_t>(measured) + 1;
    buf = static_cast<char*>(zolt::Alloc(size));
    if (buf == nullptr) return ZOLT_ERR_NOMEM;
    if (size <= sizeof small) {
      memcpy(buf, small, size);
    } else {
      va_list print;
      va_copy(print, args);
      vsnprintf(buf, size, format, print);
      va_end(print);
    }
  } else {
    // The measure failed: probe with doubling buffers up to 1 GiB.
    bool fits = false;
    for (size = 64; size <= (size_t{1} << 30); size *= 2) {
      auto* grown = static_cast<char*>(zolt::Realloc(buf, size));
      if (grown == nullptr) {
        zolt::Free(buf);
        return ZOLT_ERR_NOMEM;
      }
      buf = grown;
      va_list print;
      va_copy(print, args);
      int n = vsnprintf(buf, size, format, print);
      va_end(print);
      // A negative `n` turns into a huge unsigned value, so an error never counts as fitting.
      if (static_cast<unsigned>(n) < size) {
        fits = true;
        break;
      }
    }
    if (!fits) {
      zolt::Free(buf);
      fputs("ZOLT Internal error: string length too large\n", stderr);
      return ZOLT_ERR_NOMEM;
    }
  }
  size_t len = strlen(buf);
  ZOLT_CHECK(len < size, "len > strlen(buf)");
  *out = buf;
  *out_len = len;
  return ZOLT_ERR_OK;
}

}  // namespace

extern "C" {

// A new String is unset, which differs from holding the empty text.
String* String_New(void) noexcept {
  auto* ps = static_cast<String*>(zolt::Alloc(sizeof(String)));
  if (ps == nullptr) {
    Log_Write(0, "Unable to allocate String ps");
    return nullptr;
  }
  ps->ftbl = &zolt::kStringFunctionTable;
  ps->bIsSet = 0;
  ps->string = nullptr;
  ps->length = 0;
  return ps;
}

// A null `text` is reported by String_Set and stored as "", giving a set, empty String.
String* String_NewFrom(const char* text) noexcept {
  String* ps = String_New();
  if (ps == nullptr) return nullptr;
  int status = String_Set(ps, text);
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);
    String_Destroy(ps);
    return nullptr;
  }
  return ps;
}

// A null or unset source gives a new unset String.
String* String_Copy(const String* src) noexcept {
  Valid(src);
  String* ps = String_New();
  if (ps == nullptr || src == nullptr || !src->bIsSet) return ps;
  int status = SetBytes(ps, src->string, src->length, __LINE__);
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);
    String_Destroy(ps);
    return nullptr;
  }
  return ps;
}

// `pos` may equal the length, giving empty text. At most `maxLen` bytes are taken, stopping early
// at a NUL: "hello" with `pos` 1 and `maxLen` 3 gives "ell".
String* String_Substring(const String* src, int pos, int maxLen) noexcept {
  if (!Valid(src)) return nullptr;
  if (!ZOLT_CHECK(pos >= 0 && static_cast<uint64_t>(pos) <= src->length, "pos <= ps->length")) {
    return nullptr;
  }
  String* ps = String_New();
  if (ps == nullptr || !src->bIsSet) return ps;
  int status = String_SetN(ps, src->string + pos, maxLen);
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);
    String_Destroy(ps);
    return nullptr;
  }
  return ps;
}

String* String_Format(const char* format, ...) noexcept {
  if (format == nullptr) return nullptr;
  String* ps = String_New();
  if (ps == nullptr) return nullptr;
  va_list args;
  va_start(args, format);
  int status = String_FormatV(ps, format, args);
  va_end(args);
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);
    String_Destroy(ps);
    return nullptr;
  }
  return ps;
}

void String_Destroy(String* ps) noexcept {
  Valid(ps);
  if (ps == nullptr) return;
  zolt::Free(ps->string);
  zolt::Free(ps);
}

int String_Validate(const String* ps) noexcept {
  if (!ZOLT_CHECK(ps != nullptr, "ps != NULL")) return 0;
  if (ps->bIsSet) return ZOLT_CHECK(ps->string != nullptr, "ps->string != NULL") ? 1 : 0;
  return ZOLT_CHECK(ps->string == nullptr, "ps->string == NULL") ? 1 : 0;
}

int String_IsSet(const String* ps) noexcept {
  Valid(ps);
  return ps != nullptr ? ps->bIsSet : 0;
}

// Unset and empty both give 0; String_IsSet tells them apart.
int String_Length(const String* ps) noexcept {
  Valid(ps);
  return ps != nullptr && ps->bIsSet ? static_cast<int>(ps->length) : 0;
}

// Unset Strings equal nothing, not even each other. memcmp over `length` also compares bytes after
// an embedded NUL.
int String_Equal(const String* a, const String* b) noexcept {
  Valid(a);
  Valid(b);
  if (TextOf(a) == nullptr || TextOf(b) == nullptr) return 0;
  return a->length == b->length && memcmp(a->string, b->string, a->length) == 0 ? 1 : 0;
}

int String_EqualIgnoreCase(const String* a, const String* b) noexcept {
  Valid(a);
  Valid(b);
  if (TextOf(a) == nullptr || TextOf(b) == nullptr) return 0;
  return a->length == b->length && strncasecmp(a->string, b->string, a->length) == 0 ? 1 : 0;
}

int String_Compare(String* const* a, String* const* b) noexcept {
  // A null slot sorts like an unset String.
  const char* ta = TextOf(*a);
  const char* tb = TextOf(*b);
  if (ta == nullptr) return tb == nullptr ? 0 : -1;
  if (tb == nullptr) return 1;
  // strcmp orders by unsigned bytes up to the first NUL.
  return strcmp(ta, tb);
}

// Mixes one byte at a time (add, shift-add, xor-shift), then scrambles the total. These are the
// same steps as StringMap_Hash. Empty text skips the loop and hashes to 0, the same value as an
// unset String.
uint32_t String_Hash(const String* ps) noexcept {
  Valid(ps);
  if (TextOf(ps) == nullptr) return 0;
  uint32_t h = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(ps->string);
  for (uint64_t i = 0; i < ps->length; i++) {
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// Returns the byte offset of the first match; an empty pattern gives 0. strstr does not look past
// an embedded NUL.
int String_Find(const String* ps, const char* pattern) noexcept {
  Valid(ps);
  if (TextOf(ps) == nullptr || pattern == nullptr) return -1;
  const char* hit = strstr(ps->string, pattern);
  return hit != nullptr ? static_cast<int>(hit - ps->string) : -1;
}

int String_StartsWith(const String* ps, const char* prefix) noexcept {
  Valid(ps);
  if (TextOf(ps) == nullptr || prefix == nullptr) return 0;
  // An empty prefix matches any set String.
  return strncmp(ps->string, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int String_EndsWith(const String* ps, const char* suffix) noexcept {
  Valid(ps);
  if (TextOf(ps) == nullptr || suffix == nullptr) return 0;
  size_t n = strlen(suffix);
  if (ps->length < n) return 0;
  // For "file.txt" and ".txt": `length` 8, n 4, so bytes 4 to 7 are compared.
  return memcmp(ps->string + ps->length - n, suffix, n) == 0 ? 1 : 0;
}

}  // extern "C"

namespace zolt {

int StringAssign(String* ps, const char* text, size_t n) noexcept {
  if (!Valid(ps)) return -1;
  // The block holds at least length + 1 bytes.
  if (ps->bIsSet && ps->string != nullptr && n <= ps->length) {
    // memmove allows `text` to point into this String's own bytes. Assigning "hello"+1 with n = 3
    // leaves "ell" in the same block.
    memmove(ps->string, text, n);
    ps->string[n] = '\0';
    ps->length = n;
    return ZOLT_ERR_OK;
  }
  return SetBytes(ps, text, n, __LINE__);
}

}  // namespace zolt

extern "C" {

int String_Set(String* ps, const char* text) noexcept {
  if (!Valid(ps)) return -1;
  // A null text is reported, then stored as empty, so the String ends up set.
  if (!ZOLT_CHECK(text != nullptr, "chars != NULL")) text = "";
  return SetBytes(ps, text, strlen(text), __LINE__);
}

int String_SetN(String* ps, const char* text, int maxLen) noexcept {
  if (!Valid(ps)) return -1;
  if (!ZOLT_CHECK(text != nullptr, "chars != NULL")) text = "";
  return SetBytes(ps, text, BoundedLength(text, maxLen), __LINE__);
}

int String_Append(String* ps, const char* text) noexcept {
  if (!Valid(ps)) return -1;
  // A null text is reported and leaves the String unchanged, yet returns ZOLT_ERR_OK.
  if (!ZOLT_CHECK(text != nullptr, "chars != NULL")) return ZOLT_ERR_OK;
  return AppendBytes(ps, text, strlen(text));
}

int String_AppendN(String* ps, const char* text, int maxLen) noexcept {
  if (!Valid(ps)) return -1;
  if (!ZOLT_CHECK(text != nullptr, "chars != NULL")) return ZOLT_ERR_OK;
  return AppendBytes(ps, text, BoundedLength(text, maxLen));
}

int String_AppendChar(String* ps, char c) noexcept {
  if (!Valid(ps)) return -1;
  // Appends exactly one byte, even '\0', which then sits inside `length`.
  return AppendBytes(ps, &c, 1);
}

int String_FormatV(String* ps, const char* format, va_list args) noexcept {
  if (!Valid(ps)) return -1;
  char* buf = nullptr;
  size_t len = 0;
  int status = FormatToBuffer(format, args, &buf, &len);
  // Formatting fails before the old text is dropped, so on failure `ps` keeps it.
  if (status != ZOLT_ERR_OK) return status;
  // The buffer already has the exact size: adopt it instead of copying.
  Unset(ps);
  ps->string = buf;
  ps->length = len;
  ps->bIsSet = 1;
  return ZOLT_ERR_OK;
}

int String_FormatInto(String* ps, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int status = String_FormatV(ps, format, args);
  va_end(args);
  return status;
}

int String_AppendFormat(String* ps, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  int status = zolt::StringAppendFormatV(ps, format, args);
  va_end(args);
  return status;
}

// Leaves the String unset, not holding empty text.
void String_Clear(String* ps) noexcept {
  Valid(ps);
  if (ps == nullptr) return;
  Unset(ps);
}

}  // extern "C"

namespace zolt {

int StringAppendFormatV(String* ps, const char* format, va_list args) noexcept {
  if (!Valid(ps)) return -1;
  char* buf = nullptr;
  size_t len = 0;
  // Formats into a temporary buffer that is freed either way. A failed append keeps the old text,
  // as AppendBytes does.
  int status = FormatToBuffer(format, args, &buf, &len);
  if (status != ZOLT_ERR_OK) return status;
  status = AppendBytes(ps, buf, len);
  Free(buf);
  return status;
}

}  // namespace zolt
