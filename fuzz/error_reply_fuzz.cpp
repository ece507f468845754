// SPDX-License-Identifier: MIT
// Fuzz target: Net_ParseErrorReply of arbitrary reply bodies.
//
// Input: the body, up to its first zero byte as a C string ends.
//
// Properties, each an abort() when broken:
//  - a body that does not begin with "ERROR" gives 0, one that does gives a
//    live error (never a bare failure code);
//  - that error carries the body's second line (empty when there is none)
//    as its message, and an internal one has id 999;
//  - written back as an error reply body ("ERROR %d %d\n" and the message)
//    it parses to the same kind, id and message;
//  - once the target discards the errors, the store is empty.
//
// The seed corpus in corpus/error_reply/ holds friendly and internal
// replies, a message of several lines, a marker without numbers or with one,
// a marker alone, and an ordinary body.
//
//   error_reply_fuzz /tmp/er fuzz/corpus/error_reply -max_total_time=600
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolt/zolt.h"

namespace {

struct Parsed {
  int friendly;
  int id;
  std::string message;
};

// Parses `body`, checks the status and returns what the error holds; the
// error itself is discarded.
bool ParseReply(const std::string& body, Parsed* out) {
  int status = Net_ParseErrorReply(body.c_str());
  const bool marked = body.compare(0, 5, "ERROR") == 0;
  if (!marked) {
    if (status != ZOLT_ERR_OK) abort();
    return false;
  }
  if (status == ZOLT_ERR_NOMEM || !Error_IsError(status)) abort();
  const Error* e = Error_Lookup(status);
  if (e == nullptr || e->message == nullptr || e->message->string == nullptr) abort();
  out->friendly = e->bFriendly;
  out->id = e->id;
  out->message = e->message->string;
  Error_Discard(status);
  if (ErrorStore_Count() != 0) abort();
  if (out->friendly == 0 && out->id != 999) abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = std::string(reinterpret_cast<const char*>(data), size).c_str();
  Parsed first;
  if (!ParseReply(body, &first)) return 0;

  std::string second_line;
  size_t nl = body.find('\n');
  if (nl != std::string::npos) second_line = body.substr(nl + 1, body.find('\n', nl + 1) - nl - 1);
  if (first.message != second_line) abort();

  char head[48];
  snprintf(head, sizeof head, "ERROR %d %d\n", first.friendly, first.id);
  Parsed again;
  if (!ParseReply(head + first.message, &again)) abort();
  if (again.friendly != first.friendly || again.id != first.id || again.message != first.message) {
    abort();
  }
  return 0;
}
