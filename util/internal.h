// Shared by the files of util/ (and by tests); not part of the public
// interface.
#ifndef ZOLT_UTIL_INTERNAL_H
#define ZOLT_UTIL_INTERNAL_H

#include <cstdarg>

#include "zolt/util.h"

namespace zolt {

// The "String" descriptor, for Strings that are built statically.
extern const FunctionTable kStringFunctionTable;

// True when trace lines (level 100) are written: the log threshold is
// exactly 100, or not read from the environment yet.
bool TraceEnabled() noexcept;

// String_AppendFormat with an argument list.
int StringAppendFormatV(String* ps, const char* format, va_list args) noexcept ZOLT_PRINTF(2, 0);

}  // namespace zolt

#endif  // ZOLT_UTIL_INTERNAL_H
