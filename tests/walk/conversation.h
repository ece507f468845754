// SPDX-License-Identifier: MIT
// Both ends of the conversation the walk disturbs, built only on the
// library's public calls: a client that opens a ServerConn and sends two
// echo requests, and a server that answers the set-up exchange and echoes
// everything else.  Every call is timed and its status classified (and any
// error discarded) the moment it returns, so that a case can be judged after
// both ends are done.
#ifndef ZOLT_TESTS_WALK_CONVERSATION_H
#define ZOLT_TESTS_WALK_CONVERSATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "relay.h"

namespace walk {

// The library's waits during the walk, and the slack on top of them that a
// call may take.  Short enough that a case that waits out a limit costs
// milliseconds, long enough that a clean conversation fits.
struct Limits {
  int64_t second_ms;       // one caller-given second
  int64_t reply_ms;        // the reply header
  int64_t pause_ms;        // each pause inside a packet
  int64_t handshake_ms;    // each wait for the peer's handshake bytes
  int64_t send_stall_ms;   // a send without progress
  unsigned server_wait_s;  // the server's header wait, in caller seconds
  int64_t slack_ms;        // work and scheduling on top of one run-out wait

  void Apply() const;
  int64_t Largest() const;
  // After a fault only one wait can run out in a call, and the waits before
  // it were satisfied promptly: twice the largest limit and the slack bound
  // every call.
  int64_t CallBoundMs() const { return 2 * Largest() + slack_ms; }
  Limits Times(int factor) const;
};

// The limits of this build: longer under the sanitizers, whose builds run
// the library several times slower.
Limits WalkLimits();
bool Sanitized();

enum class Call {
  kOpen,           // ServerConn_Open
  kClientSend,     // LinkSocket_Send of a request
  kReceiveReply,   // LinkSocket_ReceiveReply
  kDestroy,        // ServerConn_Destroy
  kServerReceive,  // LinkSocket_Receive on the server
  kAnswer,         // Tls_AnswerSetupRequest of any request but "TLS CONNECT"
  kAnswerTls,      // Tls_AnswerSetupRequest of "TLS CONNECT", with the handshake
  kServerSend,     // LinkSocket_Send of an echo
  kFree,           // LinkSocket_Free on the server
};
const char* CallName(Call call);

enum class Outcome { kOk, kPeerClosed, kTimedOut, kError, kOther };

struct CallRecord {
  Call call;
  int status;  // as returned; an error's reference is gone by now
  Outcome outcome;
  std::string error;  // the message of an error status
  int64_t ms;         // how long the call took
};

// Whether the call's documentation allows the outcome.
bool Documented(Call call, Outcome outcome);
// "ServerConn_Open 0 (3 ms)", "LinkSocket_ReceiveReply error 16: No response ... (104 ms)".
std::string Describe(const CallRecord& record);

extern const char* const kRequests[2];

struct ClientResult {
  std::vector<CallRecord> calls;
  bool conversation_ok = false;  // every call returned 0
  bool tls_active = false;       // after a successful open
  std::vector<std::string> wrong_replies;
  std::string trouble;  // a failure of the harness, not of the library
};

// Opens a connection in `mode` to 127.0.0.1:`port`, sends both requests
// (stopping at the first failure) and destroys the connection.
ClientResult RunClient(int mode, uint16_t port);

// Serves one connection accepted on `listener` until a call fails.  Gives
// up waiting for the connection when `wake_fd` becomes readable.
struct ServerResult {
  std::vector<CallRecord> calls;
  std::string trouble;  // a failure of the harness, not of the library
};
ServerResult RunServer(const Listener& listener, int wake_fd, unsigned wait_seconds);

}  // namespace walk

#endif  // ZOLT_TESTS_WALK_CONVERSATION_H
