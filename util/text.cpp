// SPDX-License-Identifier: MIT
// Text utilities on String: in-place edits that never allocate, splitting
// and joining, and rewrapping to a width with CRLF breaks.
#include <cctype>
#include <cstring>
#include <utility>

#include "util/alloc.h"
#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

// The trimming set: tab, line feed, carriage return and space.
bool IsTrimSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool HasText(const String* ps) { return String_Validate(ps) && ps->bIsSet && ps->length > 0; }

void SetLength(String* ps, size_t n) {
  ps->length = n;
  ps->string[n] = '\0';
}

// Appends a new String of `n` bytes of `text` to `out` by way of a cleanup
// list, so a String that cannot be appended is destroyed rather than leaked.
int AppendPiece(ObjectVector* out, const char* text, size_t n) {
  ObjectVector* cleanup = nullptr;
  String* piece = static_cast<String*>(CleanupList_Add(&cleanup, String_New()));
  int status = piece == nullptr ? ZOLT_ERR_NOMEM : String_SetN(piece, text, static_cast<int>(n));
  if (status == ZOLT_ERR_OK) {
    if (Vector_Append(out, piece) == nullptr) {
      status = ZOLT_ERR_NOMEM;
    } else {
      Vector_RemovePointer(cleanup, piece);
    }
  }
  if (cleanup != nullptr) cleanup->ftbl->Destroy(cleanup);
  return status;
}

}  // namespace

extern "C" {

void String_ToLower(String* ps) noexcept {
  if (!HasText(ps)) return;
  for (uint64_t i = 0; i < ps->length; i++) {
    ps->string[i] = static_cast<char>(tolower(static_cast<unsigned char>(ps->string[i])));
  }
}

void String_Trim(String* ps) noexcept {
  if (!HasText(ps)) return;
  size_t j = 0;
  while (j < ps->length && IsTrimSpace(ps->string[j])) j++;
  if (j > 0) {
    memmove(ps->string, ps->string + j, ps->length - j + 1);
    ps->length -= j;
  }
  size_t n = ps->length;
  while (n > 0 && IsTrimSpace(ps->string[n - 1])) n--;
  SetLength(ps, n);
}

void String_CollapseSpaces(String* ps) noexcept {
  if (!HasText(ps)) return;
  char* s = ps->string;
  size_t out = 0;
  bool pending_space = false;
  for (size_t i = 0; s[i] != '\0'; i++) {
    if (IsTrimSpace(s[i])) {
      pending_space = out > 0;
    } else {
      if (pending_space) s[out++] = ' ';
      pending_space = false;
      s[out++] = s[i];
    }
  }
  SetLength(ps, out);
}

void String_Truncate(String* ps, int n) noexcept {
  if (!HasText(ps) || n < 0) return;
  if (static_cast<uint64_t>(n) < ps->length) SetLength(ps, static_cast<size_t>(n));
}

void String_DeleteRange(String* ps, int start, int count) noexcept {
  if (!String_Validate(ps) || !ps->bIsSet) return;
  if (!ZOLT_CHECK(start >= 0 && count >= 0 &&
                      static_cast<uint64_t>(start) + static_cast<uint64_t>(count) <= ps->length,
                  "start + count <= ps->length")) {
    return;
  }
  memmove(ps->string + start, ps->string + start + count, ps->length - start - count + 1);
  ps->length -= static_cast<uint64_t>(count);
}

void String_ChompLineEnd(String* ps) noexcept {
  if (!HasText(ps)) return;
  size_t n = ps->length;
  while (n > 0 && (ps->string[n - 1] == '\r' || ps->string[n - 1] == '\n')) n--;
  SetLength(ps, n);
}

int String_SplitAt(String* ps, char sep, String* left, String* right) noexcept {
  if (!HasText(ps)) return 1;
  const char* hit = static_cast<const char*>(memchr(ps->string, sep, ps->length));
  if (hit == nullptr) return 1;
  size_t at = static_cast<size_t>(hit - ps->string);
  int status = String_SetN(left, ps->string, static_cast<int>(at));
  if (status == ZOLT_ERR_OK) status = String_Set(right, hit + 1);
  return status;
}

int String_Split(const char* text, char sep, ObjectVector* out) noexcept {
  if (!ZOLT_CHECK(text != nullptr, "text != NULL")) return -1;
  // Segments are taken straight from `text`: no working copy is needed.
  for (;;) {
    // strchr finds the terminator itself for '\0', which is no separator.
    const char* end = sep != '\0' ? strchr(text, sep) : nullptr;
    size_t n = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
    int status = AppendPiece(out, text, n);
    if (status != ZOLT_ERR_OK) {
      ZOLT_TRACE(status);
      return status;
    }
    if (end == nullptr) return ZOLT_ERR_OK;
    text = end + 1;
  }
}

int String_Join(ObjectVector* parts, const char* separator, String* out) noexcept {
  int status = String_Set(out, "");
  int64_t joined = 0;  // a skipped element brings no separator either
  for (int64_t i = 0; status == ZOLT_ERR_OK && i < Vector_Length(parts); i++) {
    const auto* part = static_cast<const String*>(Vector_GetAt(parts, i));
    if (!ZOLT_CHECK(part != nullptr && part->bIsSet, "String_IsSet(part)")) continue;
    if (joined++ > 0 && separator != nullptr) status = String_Append(out, separator);
    if (status == ZOLT_ERR_OK)
      status = String_AppendN(out, part->string, static_cast<int>(part->length));
  }
  return status;
}

int String_Wrap(String* ps, int firstWidth, int laterWidth, const char* prefix) noexcept {
  if (!String_Validate(ps) || !ps->bIsSet) return ZOLT_ERR_OK;
  String* out = String_NewFrom("");
  if (out == nullptr) return ZOLT_ERR_NOMEM;
  const char* t = ps->string;
  const size_t len = ps->length;
  size_t b = 0;                 // start of the current output line
  bool have_break = false;      // a run of spaces in this line to break at
  size_t run_start = 0, d = 0;  // that run: its first and last space
  size_t w = firstWidth > 0 ? static_cast<size_t>(firstWidth) : 0;
  const size_t later = laterWidth > 0 ? static_cast<size_t>(laterWidth) : 0;
  int status = ZOLT_ERR_OK;
  auto emit = [&](size_t from, size_t to, const char* brk) {
    if (status == ZOLT_ERR_OK) status = String_AppendN(out, t + from, static_cast<int>(to - from));
    if (status == ZOLT_ERR_OK && brk != nullptr) status = String_Append(out, brk);
    if (status == ZOLT_ERR_OK && prefix != nullptr) status = String_Append(out, prefix);
    w = later;
    have_break = false;
  };
  for (size_t p = 0; p < len && status == ZOLT_ERR_OK;) {
    if (t[p] == '\r' || t[p] == '\n') {
      size_t e = p;
      while (e < len && (t[e] == '\r' || t[e] == '\n')) e++;
      emit(b, e, nullptr);
      b = e;
      p = b + 1;
    } else if (p - b >= w) {
      if (!have_break) {
        emit(b, p, "\r\n");
        b = p;
        p = p + 1;
      } else {
        size_t next = d + 1;
        emit(b, run_start, "\r\n");
        b = next;
        p = next;
      }
    } else if (t[p] == ' ') {
      size_t q = p;
      while (q < len && t[q] == ' ') q++;
      have_break = true;
      run_start = p;
      d = q - 1;
      // Scanning resumes one byte past the first byte after the run, as the
      // wrap has always done: that byte is not measured, so a text whose
      // last byte follows a run of spaces may end one line past the width.
      p = q + 1;
    } else {
      p++;
    }
  }
  if (status == ZOLT_ERR_OK && b < len)
    status = String_AppendN(out, t + b, static_cast<int>(len - b));
  if (status == ZOLT_ERR_OK) {
    // Adopt the result's buffer: a copy could fail and leave `ps` unset,
    // losing the caller's text.
    std::swap(ps->string, out->string);
    std::swap(ps->length, out->length);
  }
  String_Destroy(out);
  return status;
}

int String_WrapWidth(String* ps, int width) noexcept {
  return String_Wrap(ps, width, width, nullptr);
}

}  // extern "C"
