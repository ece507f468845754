// SPDX-License-Identifier: MIT
// Translation of system and resolver error numbers into errors.  Numbers 1
// to 4 are the resolver's h_errno values, the rest errno values; they share
// one key space, as the transport reports both through the same call.
#include <cstdio>
#include <cstring>

#include "zolt/net.h"

namespace {

// Shared by the ENFILE and EMFILE rows.
constexpr const char kTooManyFiles[] =
    "There may be too many files, sockets or resources in use on your machine.";

// number, name, level, plain text ("" where the user can do nothing with it)
#define ZOLT_NET_ERROR_TABLE(X)                              \
  X(1, "HOST_NOT_FOUND", 50, "")                             \
  X(2, "TRY_AGAIN", 50, "")                                  \
  X(3, "NO_RECOVERY", 50, "")                                \
  X(4, "NO_DATA", 50, "")                                    \
  X(9, "EBADF", 50, "")                                      \
  X(11, "EAGAIN", 50, "")                                    \
  X(12, "ENOMEM", 50, "")                                    \
  X(13, "EACCES", 50, "")                                    \
  X(14, "EFAULT", 50, "")                                    \
  X(22, "EINVAL", 50, "")                                    \
  X(23, "ENFILE", 25, kTooManyFiles)                         \
  X(24, "EMFILE", 25, kTooManyFiles)                         \
  X(32, "EPIPE", 50, "Connection closed")                    \
  X(71, "EPROTO", 50, "")                                    \
  X(88, "ENOTSOCK", 50, "")                                  \
  X(89, "EDESTADDRREQ", 50, "")                              \
  X(90, "EMSGSIZE", 50, "")                                  \
  X(95, "EOPNOTSUPP", 50, "")                                \
  X(97, "EAFNOSUPPORT", 50, "")                              \
  X(98, "EADDRINUSE", 50, "")                                \
  X(101, "ENETUNREACH", 25, "Target network is unreachable") \
  X(104, "ECONNRESET", 25, "Connection reset by peer")       \
  X(105, "ENOBUFS", 25, "Output queue full")                 \
  X(106, "EISCONN", 50, "")                                  \
  X(107, "ENOTCONN", 50, "")                                 \
  X(110, "ETIMEDOUT", 25, "Timeout from remote connection")  \
  X(111, "ECONNREFUSED", 25, "Connection refused")           \
  X(114, "EALREADY", 50, "")                                 \
  X(115, "EINPROGRESS", 50, "")

// One table entry; in NetError_Create, `level` decides whether an error without plain text is
// friendly or internal.
struct Row {
  int number;
  int level;
  const char* name;
  const char* text;
};

// Reorders the table's (number, name, level, text) into Row's field order.
#define ZOLT_NET_ERROR_ROW(number, name, level, text) {number, level, name, text},
constexpr Row kRows[] = {ZOLT_NET_ERROR_TABLE(ZOLT_NET_ERROR_ROW)};
#undef ZOLT_NET_ERROR_ROW

// The level given to numbers missing from the table, the same as the rows without plain text.
constexpr int kUnlistedLevel = 50;

// Linear scan of the table: the first row with `number`, or null when it is unlisted.
const Row* Find(int number) {
  for (const Row& row : kRows) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// Copies with truncation; the result always ends with a zero byte.
void CopyCut(char* out, size_t size, const char* text) {
  // A null or zero-size buffer gets nothing, not even the terminator; size 4 turns "EPIPE" into
  // "EPI".
  if (out == nullptr || size == 0) return;
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

// Each output may be skipped with a null pointer or zero size. An unlisted number gets its decimal
// digits as name, an empty text and level 50; for example, 42 into a 2-byte name gives "4".
void NetError_Describe(int number, char* name, size_t nameSize, char* text, size_t textSize,
                       int* level) noexcept {
  const Row* row = Find(number);
  if (row != nullptr) {
    CopyCut(name, nameSize, row->name);
  } else if (name != nullptr && nameSize > 0) {
    // Bounded like the other outputs: a short buffer gets a cut number.
    snprintf(name, nameSize, "%d", number);
  }
  CopyCut(text, textSize, row != nullptr ? row->text : "");
  if (level != nullptr) *level = row != nullptr ? row->level : kUnlistedLevel;
}

// 0 means no error and yields null. A listed number with plain text always becomes friendly error
// 998 carrying that text in `detail`; otherwise the error is friendly only when the log level is
// at least the row's level, else internal.
Error* NetError_Create(int number, const char* operation) noexcept {
  if (number == 0) return nullptr;
  // Large enough for every name and text in the table; CopyCut would cut anything longer.
  char name[128];
  char text[256];
  int level = 0;
  NetError_Describe(number, name, sizeof name, text, sizeof text, &level);
  Error* e;
  if (text[0] != '\0') {
    e = Error_CreateFriendly(
        998,
        "Encountered network error: %s.  (Technical information: error %s (%d) while executing %s)",
        text, name, number, operation);
    if (e == nullptr) return nullptr;
    e->detail = String_NewFrom(text);
  } else {
#define ZOLT_NET_ERROR_FORMAT "Encountered network error %d (%s) when executing '%s'."
    // Every row without text, and every unlisted number, has level 50, so this compares the log
    // level with 50.
    e = Log_GetLevel() >= level
            ? Error_CreateFriendly(998, ZOLT_NET_ERROR_FORMAT, number, name, operation)
            : Error_CreateInternal(ZOLT_NET_ERROR_FORMAT, number, name, operation);
#undef ZOLT_NET_ERROR_FORMAT
    if (e == nullptr) return nullptr;
  }
  // Keeps the raw number so callers can tell errors apart without parsing the message.
  e->systemCode = static_cast<uint32_t>(number);
  return e;
}

}  // extern "C"
