// SPDX-License-Identifier: MIT
#include "conversation.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "util/timelimits.h"
#include "zolt/zolt.h"

namespace walk {

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

void Limits::Apply() const {
  using zolt::TimeLimit;
  zolt::TimeLimitTest_Set(TimeLimit::kSecond, second_ms);
  zolt::TimeLimitTest_Set(TimeLimit::kReplyWait, reply_ms);
  zolt::TimeLimitTest_Set(TimeLimit::kPacketPause, pause_ms);
  zolt::TimeLimitTest_Set(TimeLimit::kHandshakeWait, handshake_ms);
  zolt::TimeLimitTest_Set(TimeLimit::kSendStall, send_stall_ms);
}

int64_t Limits::Largest() const {
  return std::max({reply_ms, pause_ms, handshake_ms, send_stall_ms,
                   second_ms * static_cast<int64_t>(server_wait_s)});
}

Limits Limits::Times(int factor) const {
  Limits l = *this;
  l.second_ms *= factor;
  l.reply_ms *= factor;
  l.pause_ms *= factor;
  l.handshake_ms *= factor;
  l.send_stall_ms *= factor;
  l.slack_ms *= factor;
  return l;
}

Limits WalkLimits() {
  // A clean exchange of one packet takes well under a millisecond here and a
  // TLS handshake a few; the limits leave room for a busy machine running
  // two walks at once.
  const Limits base = {20, 80, 50, 80, 80, 4, 600};
  if (!Sanitized()) return base;
  Limits sanitized = base.Times(3);
  sanitized.slack_ms = 1500;
  return sanitized;
}

const char* CallName(Call call) {
  switch (call) {
    case Call::kOpen:
      return "ServerConn_Open";
    case Call::kClientSend:
      return "client LinkSocket_Send";
    case Call::kReceiveReply:
      return "LinkSocket_ReceiveReply";
    case Call::kDestroy:
      return "ServerConn_Destroy";
    case Call::kServerReceive:
      return "server LinkSocket_Receive";
    case Call::kAnswer:
      return "Tls_AnswerSetupRequest";
    case Call::kAnswerTls:
      return "Tls_AnswerSetupRequest(\"TLS CONNECT\")";
    case Call::kServerSend:
      return "server LinkSocket_Send";
    case Call::kFree:
      return "LinkSocket_Free";
  }
  return "?";
}

bool Documented(Call call, Outcome outcome) {
  // The statuses each header promises.  NET_TIMED_OUT ends a wait the
  // caller gives, and the handshake's wait for the peer's next bytes, which
  // Tls_AnswerSetupRequest passes on as the status of its failed step; every
  // other wait of the library ends in an error.  Calls without a status (the
  // destructors) record 0.
  struct Row {
    Call call;
    bool peer_closed;
    bool timed_out;
    bool error;
  };
  // clang-format off
  static constexpr Row kRows[] = {
      //                         peer closed  timed out  error
      {Call::kOpen,              true,        false,     true},  // handshake waits: error 16
      {Call::kClientSend,        false,       false,     true},
      {Call::kReceiveReply,      true,        false,     true},  // a silent server: error 16
      {Call::kDestroy,           false,       false,     false},
      {Call::kServerReceive,     true,        true,      true},  // the caller's header wait
      {Call::kAnswer,            false,       false,     true},  // a send, nothing else
      {Call::kAnswerTls,         false,       true,      true},  // the handshake's wait
      {Call::kServerSend,        false,       false,     true},
      {Call::kFree,              false,       false,     false},
  };
  // clang-format on
  for (const Row& row : kRows) {
    if (row.call != call) continue;
    switch (outcome) {
      case Outcome::kOk:
        return true;
      case Outcome::kPeerClosed:
        return row.peer_closed;
      case Outcome::kTimedOut:
        return row.timed_out;
      case Outcome::kError:
        return row.error;
      case Outcome::kOther:
        return false;
    }
  }
  return false;
}

std::string Describe(const CallRecord& r) {
  std::string s = CallName(r.call);
  switch (r.outcome) {
    case Outcome::kOk:
      s += " 0";
      break;
    case Outcome::kPeerClosed:
      s += " 1 (peer closed)";
      break;
    case Outcome::kTimedOut:
      s += " 2 (timed out)";
      break;
    case Outcome::kError:
      s += " error " + r.error;
      break;
    case Outcome::kOther:
      s += " status " + std::to_string(r.status) + " (no such status is documented)";
      break;
  }
  return s + " (" + std::to_string(r.ms) + " ms)";
}

const char* const kRequests[2] = {
    "ECHO one: the first request through the relay",
    "ECHO two: the second request, sent after the first reply",
};

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Classifies `status` and discards it if it is an error, so that the store
// is empty again once both ends are done.
CallRecord Take(Call call, int status, int64_t started) {
  CallRecord r{call, status, Outcome::kOther, "", NowMs() - started};
  if (status == ZOLT_ERR_OK) {
    r.outcome = Outcome::kOk;
  } else if (status == NET_PEER_CLOSED) {
    r.outcome = Outcome::kPeerClosed;
  } else if (status == NET_TIMED_OUT) {
    r.outcome = Outcome::kTimedOut;
  } else if (Error_IsError(status)) {
    r.outcome = Outcome::kError;
    const Error* e = Error_Lookup(status);
    if (e == nullptr) {
      r.error = "out of memory";
    } else {
      r.error = std::to_string(e->id) + ": " +
                (e->message != nullptr && e->message->string != nullptr ? e->message->string
                                                                        : "<no message>");
    }
    Error_Discard(status);
  }
  return r;
}

}  // namespace

ClientResult RunClient(int mode, uint16_t port) {
  ClientResult result;
  ServerConn* conn = ServerConn_New(nullptr, mode);
  if (conn == nullptr) {
    result.trouble = "ServerConn_New returned null";
    return result;
  }
  int64_t t = NowMs();
  result.calls.push_back(Take(Call::kOpen, ServerConn_Open(conn, "127.0.0.1", port), t));
  bool ok = result.calls.back().outcome == Outcome::kOk;
  if (ok) result.tls_active = LinkSocket_TlsActive(conn->socket) != 0;
  String* reply = String_New();
  if (reply == nullptr) result.trouble = "String_New returned null";
  int replies = 0;  // replies received with status 0
  for (const char* request : kRequests) {
    if (!ok || reply == nullptr) break;
    t = NowMs();
    result.calls.push_back(Take(Call::kClientSend, LinkSocket_Send(conn->socket, request), t));
    if (result.calls.back().outcome != Outcome::kOk) break;
    t = NowMs();
    result.calls.push_back(
        Take(Call::kReceiveReply, LinkSocket_ReceiveReply(conn->socket, reply), t));
    if (result.calls.back().outcome != Outcome::kOk) break;
    replies++;
    const char* got = reply->string != nullptr ? reply->string : "<unset>";
    if (std::string(got) != request) {
      result.wrong_replies.push_back(std::string("asked \"") + request + "\", got \"" + got + "\"");
    }
  }
  if (reply != nullptr) String_Destroy(reply);
  // The client stops at the first failure, so both replies mean every call
  // returned 0.
  result.conversation_ok = replies == 2;
  t = NowMs();
  ServerConn_Destroy(conn);
  result.calls.push_back(Take(Call::kDestroy, ZOLT_ERR_OK, t));
  return result;
}

ServerResult RunServer(const Listener& listener, int wake_fd, unsigned wait_seconds) {
  ServerResult result;
  constexpr int kAcceptMs = 60000;  // the harness wakes the server long before
  int fd = listener.Accept(wake_fd, kAcceptMs);
  if (fd < 0) return result;
  LinkSocket* ls = LinkSocket_New(fd);
  if (ls == nullptr) {
    close(fd);
    result.trouble = "LinkSocket_New returned null";
    return result;
  }
  String* body = String_New();
  while (body != nullptr) {
    int64_t t = NowMs();
    result.calls.push_back(
        Take(Call::kServerReceive, LinkSocket_Receive(ls, body, wait_seconds), t));
    if (result.calls.back().outcome != Outcome::kOk) break;
    const std::string request = body->string != nullptr ? body->string : "";
    int handled = 0;
    const Call answer = request == "TLS CONNECT" ? Call::kAnswerTls : Call::kAnswer;
    t = NowMs();
    result.calls.push_back(
        Take(answer,
             Tls_AnswerSetupRequest(ls, request.c_str(), ZOLT_PROTOCOL_VERSION, 1, &handled), t));
    if (result.calls.back().outcome != Outcome::kOk) break;
    if (handled != 0) continue;
    t = NowMs();
    result.calls.push_back(Take(Call::kServerSend, LinkSocket_Send(ls, request.c_str()), t));
    if (result.calls.back().outcome != Outcome::kOk) break;
  }
  if (body == nullptr) result.trouble = "String_New returned null";
  if (body != nullptr) String_Destroy(body);
  int64_t t = NowMs();
  LinkSocket_Free(ls);
  result.calls.push_back(Take(Call::kFree, ZOLT_ERR_OK, t));
  return result;
}

}  // namespace walk
