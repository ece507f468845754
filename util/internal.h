// SPDX-License-Identifier: MIT
// Shared by the files of util/ (and by tests); not part of the public
// interface.
#ifndef ZOLT_UTIL_INTERNAL_H
#define ZOLT_UTIL_INTERNAL_H

#include <cstdarg>
#include <cstddef>

#include "zolt/util.h"

namespace zolt {

// Defined beside the load-time start-up.  Each file whose state the start-up
// prepares refers to it through ZOLT_PULLS_STARTUP, so that a static link
// which takes that file from libzolt.a takes the start-up's constructor too.
extern const char kStartupAnchor;

// The "String" descriptor, for Strings that are built statically.
extern const FunctionTable kStringFunctionTable;

// True when trace lines (level 100) are written: the log threshold is
// exactly 100, or not read from the environment yet.
bool TraceEnabled() noexcept;

// Test control: sets the log threshold outright, whatever the environment
// or earlier calls made it.  Never called by the library.
void LogTest_SetThreshold(int level) noexcept;

// String_AppendFormat with an argument list.
int StringAppendFormatV(String* ps, const char* format, va_list args) noexcept ZOLT_PRINTF(2, 0);

// Sets the String to the `n` bytes of `text` (no zero among them), reusing
// its block when the new text is no longer than the old: the packet reader
// hands every body to the same caller's String.  Fails as String_Set does.
int StringAssign(String* ps, const char* text, size_t n) noexcept;

// Quoting bytes from a peer (util/escape.cpp).  Printable ASCII stays as it
// is; a text with any other byte is written with \n, \r, \t, \\ and \xHH.
bool IsPlainText(const char* data, size_t n) noexcept;
// The length of the quoted form, without its terminating zero.
size_t EscapedSize(const char* data, size_t n) noexcept;
// Writes the quoted form and a zero byte; `out` holds EscapedSize(...) + 1.
void EscapeInto(char* out, const char* data, size_t n) noexcept;
// The quoted form in a new block (zolt::Free it), or null when out of memory.
char* EscapedCopy(const char* data, size_t n) noexcept;

}  // namespace zolt

// Place once, at namespace scope, in a file that needs the start-up.
#define ZOLT_PULLS_STARTUP() \
  [[gnu::used]] static const char* const kPullsStartup = &::zolt::kStartupAnchor

#endif  // ZOLT_UTIL_INTERNAL_H
