// SPDX-License-Identifier: MIT
// Out-of-memory walks over the transport, on both sides of real connections
// over 127.0.0.1 and socket pairs: connecting, packets and error replies,
// the listener, and the set-up exchange with its TLS switch.  The peer that
// plays the other side runs in a process of its own.  How many allocations
// each operation makes is left to the walk to find: every failure point is
// judged by ExpectWholeOrFailed, and the objects must then be usable again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <string>

#include "oom_peers.h"
#include "oom_walk.h"
#include "tls/internal.h"
#include "util/alloc.h"
#include "util/timelimits.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::StatusText;

constexpr char kHost[] = "127.0.0.1";

// Tells three cases apart that outcomes must not confuse: a null pointer, a String that is unset,
// and a set text. Set text is quoted and built from `length`, so the compared text is exactly the
// String's bytes.
std::string Text(const String* ps) {
  if (ps == nullptr) return "null";
  if (!String_IsSet(ps)) return "unset";
  return "\"" + std::string(ps->string, ps->length) + "\"";
}

// Folds four things into one line: whether the socket is closed (sock == -1), the version and name
// Strings, and whether TLS is active. A failed run's leftovers therefore show up in the compared
// outcome, not only its status.
std::string ConnState(const ServerConn* conn) {
  return std::string(conn->socket->sock == -1 ? "closed" : "open") + ", version " +
         Text(conn->serverVersion) + ", name " + Text(conn->serverName) +
         (LinkSocket_TlsActive(conn->socket) != 0 ? ", TLS" : ", plain");
}

// The two ends of a socket pair as LinkSockets: packets flow between them as
// over TCP, without a listener.
struct Pair {
  // Both ends are null while the pair is closed; Close relies on that to skip ends that were never
  // made.
  LinkSocket* a = nullptr;
  LinkSocket* b = nullptr;

  // An ASSERT here returns from Open early, so `a` or `b` may stay null; Close copes with either.
  void Open() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The descriptors go straight into the LinkSockets; the test never closes fds[0] or fds[1]
    // itself, so they go only through LinkSocket_Free in Close.
    a = LinkSocket_New(fds[0]);
    b = LinkSocket_New(fds[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
  }
  // Resetting both ends to null lets Close run twice and lets Open follow again on the same Pair,
  // as ErrorReplies does between its walks.
  void Close() {
    if (a != nullptr) LinkSocket_Free(a);
    if (b != nullptr) LinkSocket_Free(b);
    a = b = nullptr;
  }
};

// What the peer `ls` holds: the body of the next packet, or "nothing" when
// none is there.  Called outside the runs, so its own allocations succeed.
std::string NextPacket(LinkSocket* ls) {
  // A timeout of 0 only looks at what is already waiting, so NET_TIMED_OUT means no packet was
  // sent. Every status, a timeout included, is passed to Error_Discard before returning.
  String* body = String_New();
  const int status = LinkSocket_Receive(ls, body, 0);
  // On a timeout the body is left out, so "nothing" never carries a stale text.
  std::string out = status == NET_TIMED_OUT ? "nothing" : StatusText(status) + " " + Text(body);
  Error_Discard(status);
  String_Destroy(body);
  return out;
}

// Each run makes the TLS contexts afresh, so that the walk reaches the
// allocations of their making too.
void ForgetContexts() { zolt::TlsForgetContexts(); }

// Adds two things to WalkTest's set-up: TLS must be available, and four transport waits get a
// fixed limit for the whole test.
class NetOomTest : public oom::WalkTest {
 protected:
  void SetUp() override {
    oom::WalkTest::SetUp();
    ASSERT_EQ(Tls_IsAvailable(), 1);
    // Reply wait, pause between packets, handshake wait and stalled send all get the same value,
    // 3000, so no run depends on the defaults.
    for (auto which : {zolt::TimeLimit::kReplyWait, zolt::TimeLimit::kPacketPause,
                       zolt::TimeLimit::kHandshakeWait, zolt::TimeLimit::kSendStall}) {
      zolt::TimeLimitTest_Set(which, 3000);
    }
  }
  void TearDown() override {
    // The limits are reset before the base tear-down runs, the reverse of the order SetUp used.
    zolt::TimeLimitTest_Reset();
    oom::WalkTest::TearDown();
  }
};

// ---- The client's side ------------------------------------------------------

// Each mode's whole exchange; the TLS modes walk the switch and the client's
// handshake besides the announcement, so they have more failure points than
// mode never.
TEST_F(NetOomTest, ServerConnOpenInEveryMode) {
  // The peer that answers the set-up exchange; each case below connects to its port.
  oom::ForkedSetupServer server;
  const struct {
    int mode;
    const char* success;
  } cases[] = {
      {TLS_MODE_NEVER, "OK; open, version \"3.4.0\", name \"127.0.0.1\", plain"},
      {TLS_MODE_ALWAYS, "OK; open, version \"3.4.0\", name \"127.0.0.1\", TLS"},
      {TLS_MODE_AUTO, "OK; open, version \"3.4.0\", name \"127.0.0.1\", TLS"},
  };
  // WalkOp returns the number of failure points it found; they are kept per mode so the modes can
  // be compared once the loop ends.
  std::map<int, uint64_t> points;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ServerConn* conn = nullptr;
    int status = 0;
    points[c.mode] =
        WalkOp({.before_tracking = ForgetContexts,
                .prepare = [&] { conn = ServerConn_New("3.0.0", c.mode); },
                .run = [&] { status = ServerConn_Open(conn, kHost, server.port()); },
                .outcome = [&] { return StatusText(status) + "; " + ConnState(conn); },
                .after =
                    [&](bool failed) {
                      // A run that succeeded has nothing to recover, so the reopen check is only
                      // made after a failure.
                      if (!failed) return;
                      // Nothing half-done stays in the way of the next attempt.
                      Error_Discard(status);
                      // Opening again on the same conn must reach the full success text. This
                      // shows that a failed Open left neither an open socket nor stale version or
                      // name Strings in the way.
                      status = ServerConn_Open(conn, kHost, server.port());
                      EXPECT_EQ(StatusText(status) + "; " + ConnState(conn), c.success);
                    },
                .release =
                    [&] {
                      // Setting status back to 0 after discarding it keeps the same code from
                      // being discarded a second time.
                      Error_Discard(status);
                      status = 0;
                      ServerConn_Destroy(conn);
                    }},
               c.success);
  }
  // Only the comparison with mode never is checked: the TLS modes must add failure points of their
  // own.
  EXPECT_GT(points[TLS_MODE_ALWAYS], points[TLS_MODE_NEVER]);
  EXPECT_GT(points[TLS_MODE_AUTO], points[TLS_MODE_NEVER]);
}

TEST_F(NetOomTest, ServerConnStartTls) {
  oom::ForkedSetupServer server;
  ServerConn* conn = nullptr;
  int status = 0;
  const std::string success = "OK; open, version \"3.4.0\", name \"127.0.0.1\", TLS";
  WalkOp({.before_tracking = ForgetContexts,
          .prepare =
              [&] {
                // The plain connection is made in prepare, so the run starts on an open connection
                // and walks StartTls alone.
                conn = ServerConn_New("3.0.0", TLS_MODE_NEVER);
                ASSERT_EQ(ServerConn_Open(conn, kHost, server.port()), ZOLT_ERR_OK);
              },
          .run = [&] { status = ServerConn_StartTls(conn); },
          .outcome = [&] { return StatusText(status) + "; " + ConnState(conn); },
          .after =
              [&](bool failed) {
                if (!failed) return;
                Error_Discard(status);
                status = 0;
                // After a failed StartTls the test closes the connection and opens a fresh plain
                // one; it does not retry TLS on the half-switched socket.
                ServerConn_Close(conn);
                ASSERT_EQ(ServerConn_Open(conn, kHost, server.port()), ZOLT_ERR_OK);
                status = ServerConn_StartTls(conn);
                EXPECT_EQ(StatusText(status) + "; " + ConnState(conn), success);
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                ServerConn_Destroy(conn);
              }},
         success);
}

// Against a server that answers, and against a port that refuses every
// attempt, where the walk goes through the failed attempt, the pause and the
// next attempt.  A "second" of 10 ms keeps each pause at about 2 ms.
TEST_F(NetOomTest, ServerConnOpenWithRetries) {
  oom::ForkedSetupServer server;
  // This socket is bound but never listens, so connecting to its port is refused. Binding with a
  // zeroed port lets the system choose one, and getsockname reads that port back.
  const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t refused_port = ntohs(address.sin_port);
  zolt::TimeLimitTest_Set(zolt::TimeLimit::kSecond, 10);

  // The expected end of the refused case is not written by hand. One plain Open against the
  // refusing port gives its status and state text, and the walk with retries must end in exactly
  // that text.
  ServerConn* probe = ServerConn_New("3.0.0", TLS_MODE_AUTO);
  ASSERT_NE(probe, nullptr);
  int refusal = ServerConn_Open(probe, kHost, refused_port);
  const std::string refused = StatusText(refusal) + "; " + ConnState(probe);
  Error_Discard(refusal);
  ServerConn_Destroy(probe);

  const struct {
    const char* name;
    uint16_t port;
    std::string success;
  } cases[] = {
      {"answered", server.port(), "OK; open, version \"3.4.0\", name \"127.0.0.1\", TLS"},
      {"refused", refused_port, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConn* conn = nullptr;
    int status = 0;
    WalkOp({.before_tracking = ForgetContexts,
            .prepare = [&] { conn = ServerConn_New("3.0.0", TLS_MODE_AUTO); },
            .run = [&] { status = ServerConn_OpenWithRetries(conn, kHost, c.port, 1); },
            .outcome = [&] { return StatusText(status) + "; " + ConnState(conn); },
            .release =
                [&] {
                  Error_Discard(status);
                  status = 0;
                  ServerConn_Destroy(conn);
                }},
           c.success);
  }
  // The refusing socket stays open through both cases, so its port cannot be reused by anything
  // else meanwhile.
  close(refusing);
}

TEST_F(NetOomTest, LinkSocketOpenAndConnect) {
  nettest::Listener listener;
  // Both functions share one signature, so the same walk and success text serve each of them.
  for (auto open : {LinkSocket_Open, LinkSocket_Connect}) {
    SCOPED_TRACE(open == LinkSocket_Open ? "LinkSocket_Open" : "LinkSocket_Connect");
    LinkSocket* ls = nullptr;
    int status = 0;
    const std::string success = "OK; connected to \"127.0.0.1\"";
    // Reports the state from `sock` and `peerName`, so a failed run that left the socket connected
    // shows up in the outcome.
    auto state = [&] {
      return StatusText(status) + "; " + (ls->sock >= 0 ? "connected to " : "closed, ") +
             Text(ls->peerName);
    };
    WalkOp({.prepare = [&] { ls = LinkSocket_New(-1); },
            .run = [&] { status = open(ls, kHost, listener.port()); },
            .outcome = state,
            .after =
                [&](bool failed) {
                  if (!failed) return;
                  Error_Discard(status);
                  // The socket is closed before the second attempt, so the retry starts from a
                  // closed socket and not from one a failed run left open.
                  LinkSocket_Close(ls);
                  status = open(ls, kHost, listener.port());
                  EXPECT_EQ(state(), success);
                },
            .release =
                [&] {
                  Error_Discard(status);
                  status = 0;
                  LinkSocket_Free(ls);
                  // Accepts with a timeout of 0 until none are left and closes each one. Otherwise
                  // connections from earlier runs would pile up behind the listener.
                  for (int fd; (fd = listener.Accept(0)) >= 0;) close(fd);
                }},
           success);
  }
}

TEST_F(NetOomTest, PacketSendAndWrite) {
  for (auto send : {LinkSocket_Send, LinkSocket_Write}) {
    SCOPED_TRACE(send == LinkSocket_Send ? "LinkSocket_Send" : "LinkSocket_Write");
    Pair pair;
    int status = 0;
    // Each run gets a fresh pair, so packets from an earlier run cannot reach this run's peer.
    WalkOp({.prepare = [&] { pair.Open(); },
            .run = [&] { status = send(pair.a, "hello"); },
            .outcome = [&] { return StatusText(status) + "; peer: " + NextPacket(pair.b); },
            .after =
                [&](bool) {
                  // A failed send sent nothing, so the numbering still agrees.
                  EXPECT_EQ(send(pair.a, "again"), ZOLT_ERR_OK);
                  // The peer must see "again" as the next packet, with nothing left over from the
                  // walked send before it.
                  EXPECT_EQ(NextPacket(pair.b), "OK \"again\"");
                },
            .release =
                [&] {
                  Error_Discard(status);
                  status = 0;
                  pair.Close();
                }},
           "OK; peer: OK \"hello\"");
  }
}

TEST_F(NetOomTest, PacketReceiveAndRead) {
  // Both are walked with a timeout of 1 on a packet that is already waiting.
  for (auto receive : {LinkSocket_Receive, LinkSocket_ReadPacket}) {
    SCOPED_TRACE(receive == LinkSocket_Receive ? "LinkSocket_Receive" : "LinkSocket_ReadPacket");
    Pair pair;
    String* body = nullptr;
    int status = 0;
    WalkOp({.prepare =
                [&] {
                  pair.Open();
                  // The packet is sent during prepare, so the run's allocations are only those of
                  // receiving it.
                  ASSERT_EQ(LinkSocket_Send(pair.a, "hello"), ZOLT_ERR_OK);
                  body = String_New();
                },
            .run = [&] { status = receive(pair.b, body, 1); },
            .outcome = [&] { return StatusText(status) + "; " + Text(body); },
            .release =
                [&] {
                  Error_Discard(status);
                  status = 0;
                  String_Destroy(body);
                  pair.Close();
                }},
           "OK; \"hello\"");
  }
}

// The server's side sends an error reply; the client's side turns it back
// into an error of its own.
TEST_F(NetOomTest, ErrorReplies) {
  Pair pair;
  int code = 0;
  int status = 0;
  // Registers a friendly error with id 77 into `code`. The ASSERT returns only from this lambda,
  // not from the test.
  auto refusal = [&] {
    code = Error_Register(Error_CreateFriendly(77, "%s", "refused by the test"));
    ASSERT_TRUE(Error_IsError(code));
  };
  SCOPED_TRACE("sending");
  WalkOp({.prepare =
              [&] {
                pair.Open();
                refusal();
              },
          .run = [&] { status = LinkSocket_SendError(pair.a, code); },
          .outcome =
              [&] {
                std::string got = NextPacket(pair.b);
                // Only whether a reply arrived is compared; its wire text is checked by the
                // receiving and parsing walks below.
                return StatusText(status) + "; peer: " + (got == "nothing" ? got : "a reply");
              },
          .release =
              [&] {
                Error_Discard(status);
                Error_Discard(code);
                status = code = 0;
                pair.Close();
              }},
         "OK; peer: a reply");

  // The reply as it travels, for the parser alone.
  pair.Open();
  refusal();
  ASSERT_EQ(LinkSocket_SendError(pair.a, code), ZOLT_ERR_OK);
  Error_Discard(code);
  String* wire = String_New();
  ASSERT_EQ(LinkSocket_Receive(pair.b, wire, 1), ZOLT_ERR_OK);
  // Copied before the String is destroyed, since `reply` outlives `wire`.
  const std::string reply = wire->string;
  String_Destroy(wire);
  pair.Close();

  SCOPED_TRACE("receiving");
  String* body = nullptr;
  const std::string received = "error 0x";
  // Kept to compare with the parser's failure-point count at the end.
  uint64_t receiving =
      WalkOp({.prepare =
                  [&] {
                    pair.Open();
                    refusal();
                    ASSERT_EQ(LinkSocket_SendError(pair.a, code), ZOLT_ERR_OK);
                    // The sent error is discarded here, so any error the outcome finds must be one
                    // the receiving side built from the reply.
                    Error_Discard(code);
                    code = 0;
                    body = String_New();
                  },
              .run = [&] { status = LinkSocket_ReceiveReply(pair.b, body); },
              .outcome =
                  [&] {
                    const Error* e = Error_Lookup(status);
                    // With OK, or with a status that names no registered error, only the status
                    // text is reported.
                    if (status == ZOLT_ERR_OK || e == nullptr) return StatusText(status) + "; ";
                    return "error " + std::to_string(e->id) + " '" + e->message->string + "'; " +
                           (Text(body) == "\"" + reply + "\"" ? "body kept" : "body " + Text(body));
                  },
              .release =
                  [&] {
                    Error_Discard(status);
                    status = 0;
                    String_Destroy(body);
                    pair.Close();
                  }},
             "error 77 'refused by the test'; body kept");

  SCOPED_TRACE("parsing");
  // Has no prepare: the input is the fixed `reply`, and only the parser's own allocations are
  // walked.
  uint64_t parsing = WalkOp({.run = [&] { status = Net_ParseErrorReply(reply.c_str()); },
                             .outcome =
                                 [&] {
                                   const Error* e = Error_Lookup(status);
                                   return e == nullptr ? StatusText(status) + ";"
                                                       : "error " + std::to_string(e->id) + " '" +
                                                             e->message->string + "';";
                                 },
                             .release =
                                 [&] {
                                   Error_Discard(status);
                                   status = 0;
                                 }},
                            "error 77 'refused by the test';");
  EXPECT_GT(receiving, parsing);  // the packet's own allocations come first
}

TEST_F(NetOomTest, Listener) {
  Listener* listener = nullptr;
  int status = 0;
  SCOPED_TRACE("opening");
  WalkOp({.run = [&] { listener = Listener_Open(kHost, 0, 8, &status); },
          .outcome =
              [&] {
                // Both the pointer and the status are reported, so a null listener with OK, or a
                // listener with an error, would not match.
                return listener == nullptr ? "null; " + StatusText(status)
                                           : std::string("a listener; ") + StatusText(status);
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                if (listener != nullptr) Listener_Destroy(listener);
                listener = nullptr;
              }},
         "a listener; OK");

  SCOPED_TRACE("accepting");
  LinkSocket* accepted = nullptr;
  int client = -1;
  WalkOp({.prepare =
              [&] {
                // A raw client connects during prepare, so a connection is waiting and the run
                // walks Listener_Accept alone.
                listener = Listener_Open(kHost, 0, 8, &status);
                ASSERT_NE(listener, nullptr);
                client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(Listener_Port(listener));
                ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address),
                          0);
              },
          .run = [&] { status = Listener_Accept(listener, &accepted, 1000); },
          .outcome =
              [&] {
                return StatusText(status) + "; " +
                       (accepted == nullptr ? "none" : "from " + Text(accepted->peerName));
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                if (accepted != nullptr) LinkSocket_Free(accepted);
                accepted = nullptr;
                Listener_Destroy(listener);
                listener = nullptr;
                // The raw client closes last, after the accepted socket and the listener are gone.
                close(client);
              }},
         "OK; from \"127.0.0.1\"");
}

// ---- The server's side of the set-up exchange --------------------------------

// One client exchange in the peer's process: sends `request` as the first
// packet, and after "TLS ACCEPTED" plays the client's handshake; then waits
// for the server to hang up.
int ClientExchange(uint16_t port, const std::string& request) {
  // Returns 10 or 11 only when the peer's own set-up fails; every later failure is treated as the
  // server side's doing and gives 0.
  LinkSocket* ls = LinkSocket_New(-1);
  if (ls == nullptr) return 10;
  int failure = 0;
  String* body = String_New();
  if (LinkSocket_Open(ls, kHost, port) != ZOLT_ERR_OK) {
    failure = 11;
  } else if (LinkSocket_Send(ls, request.c_str()) == ZOLT_ERR_OK &&
             LinkSocket_ReceiveReply(ls, body) == ZOLT_ERR_OK &&
             strcmp(body->string, "TLS ACCEPTED") == 0 &&
             LinkSocket_InitTls(ls, TLS_ROLE_CLIENT) == ZOLT_ERR_OK) {
    (void)LinkSocket_TlsConnect(ls);
  }
  // The server's side may have failed anywhere; only its hanging up counts.
  while (LinkSocket_Receive(ls, body, 5) == ZOLT_ERR_OK) {
  }
  String_Destroy(body);
  LinkSocket_Free(ls);
  return failure;
}

TEST_F(NetOomTest, AnswerSetupRequest) {
  const struct {
    const char* name;
    std::string request;
    int tls_enabled;
    const char* success;
    // Passed to WalkOp, so the refused case may succeed without finding any failure point.
    bool may_allocate_nothing;  // a refusal goes out in the connection's own buffer
  } cases[] = {
      {"version announcement", "VERSION\n" ZOLT_PROTOCOL_VERSION "\n", 1, "OK; handled, plain",
       false},
      {"TLS refused", "TLS CONNECT", 0, "OK; handled, plain", true},
      {"TLS accepted", "TLS CONNECT", 1, "OK; handled, TLS", false},
  };
  std::map<std::string, uint64_t> points;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own listener and forked peer; the peer plays one exchange each time Go is
    // called.
    nettest::Listener listener;
    const uint16_t port = listener.port();
    oom::ForkedPeer peer([&] { return ClientExchange(port, c.request); });
    LinkSocket* ls = nullptr;
    String* request = nullptr;
    int status = 0;
    int handled = -1;
    points[c.name] = WalkOp({.before_tracking = ForgetContexts,
                             .prepare =
                                 [&] {
                                   // Starts the peer's exchange for this run; release waits for it
                                   // to end, so each run has exactly one client.
                                   peer.Go();
                                   const int fd = listener.Accept();
                                   ASSERT_GE(fd, 0);
                                   ls = LinkSocket_New(fd);
                                   request = String_New();
                                   // The request is read in prepare, so the run gets its text
                                   // already received and walks only the answer.
                                   ASSERT_EQ(LinkSocket_Receive(ls, request, 5), ZOLT_ERR_OK);
                                   // Reset to -1 so the outcome shows whether this run set
                                   // `handled` at all.
                                   handled = -1;
                                 },
                             .run =
                                 [&] {
                                   status = Tls_AnswerSetupRequest(ls, request->string, "3.4.0",
                                                                   c.tls_enabled, &handled);
                                 },
                             .outcome =
                                 [&] {
                                   return StatusText(status) + "; " +
                                          (handled == 1 ? "handled" : "not handled") +
                                          (LinkSocket_TlsActive(ls) != 0 ? ", TLS" : ", plain");
                                 },
                             .release =
                                 [&] {
                                   Error_Discard(status);
                                   status = 0;
                                   String_Destroy(request);
                                   LinkSocket_Free(ls);
                                   peer.Wait();
                                 }},
                            c.success, c.may_allocate_nothing);
  }
  // Accepting TLS must cost more failure points than refusing it, whose reply needs no allocation.
  EXPECT_GT(points["TLS accepted"], points["TLS refused"]);
}

// The session's set-up on either side, before a byte moves.
TEST_F(NetOomTest, LinkSocketInitTls) {
  // Both variants take the same arguments and are walked on each role.
  for (auto init : {LinkSocket_InitTls, LinkSocket_InitTlsUnlocked}) {
    for (int role : {TLS_ROLE_CLIENT, TLS_ROLE_SERVER}) {
      SCOPED_TRACE(role);
      SCOPED_TRACE(init == LinkSocket_InitTls ? "LinkSocket_InitTls" : "Unlocked");
      Pair pair;
      int status = 0;
      WalkOp({.before_tracking = ForgetContexts,
              .prepare = [&] { pair.Open(); },
              .run = [&] { status = init(pair.a, role); },
              .outcome =
                  [&] {
                    return StatusText(status) + "; " +
                           (pair.a->tlsSession != nullptr ? "session" : "no session");
                  },
              .after =
                  [&](bool failed) {
                    if (!failed) return;
                    Error_Discard(status);
                    // A second init on the same pair after a failure must succeed, so a failed
                    // set-up must not leave a half-made session in its way.
                    status = init(pair.a, role);
                    EXPECT_EQ(StatusText(status), "OK");
                  },
              .release =
                  [&] {
                    Error_Discard(status);
                    status = 0;
                    pair.Close();
                  }},
             "OK; session");
    }
  }
}

TEST_F(NetOomTest, PeerIdentity) {
  oom::ForkedSetupServer server;
  ServerConn* conn = nullptr;
  String* subject = nullptr;
  int status = 0;
  WalkOp({.prepare =
              [&] {
                // Mode always gives the connection a TLS session, whose peer identity the run
                // reads; the third argument is null.
                conn = ServerConn_New("3.0.0", TLS_MODE_ALWAYS);
                ASSERT_EQ(ServerConn_Open(conn, kHost, server.port()), ZOLT_ERR_OK);
                subject = String_New();
              },
          .run = [&] { status = LinkSocket_PeerIdentity(conn->socket, subject, nullptr); },
          .outcome =
              [&] {
                return StatusText(status) + "; " +
                       (String_IsSet(subject) && subject->length > 0 ? "a subject" : Text(subject));
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                String_Destroy(subject);
                ServerConn_Destroy(conn);
              }},
         "OK; a subject");
}

}  // namespace
