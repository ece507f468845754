// SPDX-License-Identifier: MIT
// Bytes from a peer, made safe to quote in a message or a log line.
//
// A text of printable ASCII comes back unchanged, so every message built
// from ordinary input reads as it always did.  A text holding any other byte
// is rewritten whole: line feed, carriage return and tab as \n, \r and \t,
// the backslash as \\, every other control byte and every byte from 0x7f up
// as \xHH.  A peer therefore cannot start a forged line in the log, and in an
// escaped text a backslash always begins an escape.
#include <cstring>

#include "util/alloc.h"
#include "util/internal.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

namespace zolt {

bool IsPlainText(const char* data, size_t n) noexcept {
  for (size_t i = 0; i < n; i++) {
    if (!Printable(static_cast<unsigned char>(data[i]))) return false;
  }
  return true;
}

size_t EscapedSize(const char* data, size_t n) noexcept {
  if (IsPlainText(data, n)) return n;
  size_t size = 0;
  for (size_t i = 0; i < n; i++) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\n' || c == '\r' || c == '\t' || c == '\\') {
      size += 2;
    } else {
      size += Printable(c) ? 1 : 4;
    }
  }
  return size;
}

void EscapeInto(char* out, const char* data, size_t n) noexcept {
  if (IsPlainText(data, n)) {
    memcpy(out, data, n);
    out[n] = '\0';
    return;
  }
  for (size_t i = 0; i < n; i++) {
    const auto c = static_cast<unsigned char>(data[i]);
    char named = '\0';
    if (c == '\n') named = 'n';
    if (c == '\r') named = 'r';
    if (c == '\t') named = 't';
    if (c == '\\') named = '\\';
    if (named != '\0') {
      *out++ = '\\';
      *out++ = named;
    } else if (Printable(c)) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xf];
    }
  }
  *out = '\0';
}

char* EscapedCopy(const char* data, size_t n) noexcept {
  auto* out = static_cast<char*>(Alloc(EscapedSize(data, n) + 1));
  if (out != nullptr) EscapeInto(out, data, n);
  return out;
}

}  // namespace zolt
