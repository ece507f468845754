// SPDX-License-Identifier: MIT
// TLS sessions under LinkSocket, with the machine's OpenSSL on both ends:
// library to library over loopback, the openssl command line as an outside
// peer in either role, and the ways a session ends (a close notification, a
// forged record, a reset, a hang-up) together with the reasons its errors
// carry.  Raw peeks and queue sizes (FIONREAD) on the descriptors show what
// crossed the wire.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../net/net_support.h"
#include "openssl_cli.h"
#include "tls/internal.h"

namespace {

using nettest::LinkedPair;
using nettest::Listener;
using nettest::Take;

constexpr char kOk[] = "status 0";
constexpr char kShutDown[] = "internal 999: TLS session has been shut down";
constexpr char kReadFailed[] = "internal 999: Failed to read from TLS session: ";
constexpr size_t kOverhead = 193;  // packet header, body terminator, signature text

// Bytes waiting in a descriptor's receive queue.
int Queued(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits up to 10 s for `event` on a raw descriptor (POLLRDHUP: the peer's
// end of stream has arrived, so everything sent before it is queued).
bool WaitFor(int fd, short event) {
  struct pollfd pfd = {fd, event, 0};
  return poll(&pfd, 1, 10000) > 0 && (pfd.revents & event) != 0;
}

// The server handshake on a thread of its own, the client's on this one;
// results as Take strings, server first.  A side that fails shuts its
// descriptor down so that the other cannot wait for it without end.
std::pair<std::string, std::string> Handshake(LinkSocket* server, LinkSocket* client) {
  auto run = [](LinkSocket* ls, int role) {
    int status = LinkSocket_InitTls(ls, role);
    if (status == ZOLT_ERR_OK) {
      status = role == TLS_ROLE_SERVER ? LinkSocket_TlsAccept(ls) : LinkSocket_TlsConnect(ls);
    }
    if (status != ZOLT_ERR_OK) shutdown(ls->sock, SHUT_RDWR);
    return Take(status);
  };
  std::string server_result;
  std::thread thread([&] { server_result = run(server, TLS_ROLE_SERVER); });
  std::string client_result = run(client, TLS_ROLE_CLIENT);
  thread.join();
  return {server_result, client_result};
}

bool Secure(const LinkedPair& pair) {
  if (!pair.ok()) return false;
  auto results = Handshake(pair.server, pair.client);
  EXPECT_EQ(results.first, kOk);
  EXPECT_EQ(results.second, kOk);
  return LinkSocket_TlsActive(pair.server) == 1 && LinkSocket_TlsActive(pair.client) == 1;
}

// One packet each way, the client's first (it gives the server the
// numbering).  The client's read also takes the session tickets that the
// server sent after the handshake, so that its descriptor is empty after.
bool PingPong(const LinkedPair& pair, String* body) {
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, "ping")), kOk);
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body, 5)), kOk);
  EXPECT_EQ(Take(LinkSocket_Send(pair.server, "pong")), kOk);
  EXPECT_EQ(Take(LinkSocket_Receive(pair.client, body, 5)), kOk);
  return Queued(pair.client->sock) == 0;
}

// A receive on `to` that should run out after a second.  Were it to wait
// inside OpenSSL instead, an end of stream from `from` ends it after 10 s.
std::string ReceiveNothing(LinkSocket* to, LinkSocket* from, String* body) {
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 1000 && !done.load(); i++) usleep(10000);
    if (!done.load()) shutdown(from->sock, SHUT_WR);
  });
  std::string result = Take(LinkSocket_Receive(to, body, 1));
  done.store(true);
  guard.join();
  return result;
}

// Sends `body` from a thread of its own while `to` receives it here: a large
// body fills the socket buffers long before the whole of it is read.  A
// receiver that fails closes with unread data, which resets the connection
// and so frees a sender stuck on a full buffer.
std::string Carry(LinkSocket* from, LinkSocket* to, const std::string& body, String* got) {
  std::string sent;
  std::thread sender([&] { sent = Take(LinkSocket_Send(from, body.c_str())); });
  std::string received = Take(LinkSocket_Receive(to, got, 10));
  if (received != kOk) LinkSocket_Close(to);
  sender.join();
  return sent + ", " + received;
}

// The text of a fresh LinkSocket_TlsError for the result `result` of a call
// made with message "x".
std::string Reason(LinkSocket* ls, int result) {
  Error* e = zolt::LinkSocket_TlsError(ls, "x", result);
  if (e == nullptr) return "<no error>";
  std::string text = e->message->string;
  Error_Destroy(e);
  return text;
}

std::string Unscrambled(const char* scrambled) {
  std::string plain(strlen(scrambled) + 1, '\0');
  zolt::Tls_Unscramble(plain.data(), scrambled);
  plain.pop_back();
  return plain;
}

// A raw TCP connection to 127.0.0.1:port, or -1.
int ConnectRaw(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int NoDelay(int fd) {
  int on = -1;
  socklen_t len = sizeof on;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  return on;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

using tlstest::Openssl;

class TlsSessionTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    body_ = String_New();
    ASSERT_NE(body_, nullptr);
  }
  void TearDown() override {
    String_Destroy(body_);
    NetTest::TearDown();
  }
  String* body_ = nullptr;
};

TEST_F(TlsSessionTest, PacketsTravelEncryptedBothWays) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(Secure(pair));
  LinkSocket* client = pair.client;
  LinkSocket* server = pair.server;

  // Records that carry no data are no packet: the session tickets that
  // follow the handshake, and a key update.  Waits for a packet run out as
  // on a quiet plain connection.
  EXPECT_EQ(ReceiveNothing(client, server, body_), "status 2");
  auto* client_ssl = static_cast<SSL*>(client->tlsSession);
  ASSERT_EQ(SSL_key_update(client_ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  ASSERT_EQ(SSL_do_handshake(client_ssl), 1);
  EXPECT_EQ(ReceiveNothing(server, client, body_), "status 2");

  // A second set-up on a live session is refused and changes nothing.
  for (LinkSocket* ls : {client, server}) {
    void* context = ls->tlsContext;
    void* session = ls->tlsSession;
    EXPECT_EQ(Take(LinkSocket_InitTls(ls, TLS_ROLE_SERVER)),
              "internal 999: OpenSSL already initialized");
    EXPECT_EQ(ls->tlsContext, context);
    EXPECT_EQ(ls->tlsSession, session);
    EXPECT_EQ(ls->tlsState, TLS_ACTIVE);
  }

  // The whole packet is queued at the server, yet neither its header nor its
  // body shows in the raw bytes.
  const std::string secret = "nobody on the wire may read this sentence";
  ASSERT_EQ(Take(LinkSocket_Send(client, secret.c_str())), kOk);
  const int packet_size = static_cast<int>(secret.size() + kOverhead);
  for (int i = 0; i < 1000 && Queued(server->sock) < packet_size; i++) usleep(10000);
  std::string raw(static_cast<size_t>(Queued(server->sock)), '\0');
  ASSERT_GE(raw.size(), secret.size() + kOverhead);
  ASSERT_EQ(recv(server->sock, raw.data(), raw.size(), MSG_PEEK), static_cast<ssize_t>(raw.size()));
  EXPECT_EQ(raw.find(secret), std::string::npos);
  EXPECT_EQ(raw.find("ZOLT "), std::string::npos);
  ASSERT_EQ(Take(LinkSocket_Receive(server, body_, 5)), kOk);
  EXPECT_EQ(body_->string, secret);

  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(' ' + i % 95);
  std::vector<std::string> batch;
  for (int i = 0; i < 64; i++) batch.push_back("packet " + std::to_string(i));
  const std::pair<LinkSocket*, LinkSocket*> directions[] = {{client, server}, {server, client}};
  for (const auto& [from, to] : directions) {
    SCOPED_TRACE(from == client ? "client to server" : "server to client");
    for (const std::string& body : {std::string(), big}) {
      ASSERT_EQ(Carry(from, to, body, body_), "status 0, status 0");
      EXPECT_EQ(String_Length(body_), body.size());
      EXPECT_TRUE(body_->string == body);
    }
    // All sent before the first is read: each read finds several packets
    // queued, and the end of one record still inside the session.
    for (const std::string& body : batch) ASSERT_EQ(Take(LinkSocket_Send(from, body.c_str())), kOk);
    for (const std::string& body : batch) {
      ASSERT_EQ(Take(LinkSocket_Receive(to, body_, 5)), kOk);
      EXPECT_EQ(body_->string, body);
    }
  }
  EXPECT_EQ(client->tlsState, TLS_ACTIVE);
  EXPECT_EQ(server->tlsState, TLS_ACTIVE);
}

// A warm TLS connection allocates nothing of the library's per packet
// either (OpenSSL's own allocations do not pass the library's allocator).
TEST_F(TlsSessionTest, WarmSessionAllocatesNothingPerPacket) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(Secure(pair));
  ASSERT_TRUE(PingPong(pair, body_));
  // The close notification ends the server's echo loop.
  EXPECT_EQ(nettest::AllocationsOverWarmRoundTrips(pair, body_, 1000,
                                                   [&] { LinkSocket_Close(pair.client); }),
            0);
}

// A set-up without a handshake keeps the connection plain, and closing it
// puts nothing on the wire.
TEST_F(TlsSessionTest, SetUpAloneKeepsBytesPlainAndClosesSilently) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(Take(LinkSocket_InitTls(pair.client, TLS_ROLE_CLIENT)), kOk);
  void* context = pair.client->tlsContext;
  void* session = pair.client->tlsSession;
  ASSERT_NE(context, nullptr);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(pair.client->tlsState, TLS_NONE);
  for (int role : {TLS_ROLE_CLIENT, TLS_ROLE_SERVER}) {
    EXPECT_EQ(Take(LinkSocket_InitTls(pair.client, role)),
              "internal 999: OpenSSL already initialized");
    EXPECT_EQ(pair.client->tlsContext, context);
    EXPECT_EQ(pair.client->tlsSession, session);
    EXPECT_EQ(pair.client->tlsState, TLS_NONE);
  }

  ASSERT_EQ(Take(LinkSocket_Send(pair.client, "still plain")), kOk);
  std::string raw(static_cast<size_t>(11 + kOverhead), '\0');
  ASSERT_TRUE(WaitFor(pair.server->sock, POLLIN));
  ASSERT_EQ(recv(pair.server->sock, raw.data(), raw.size(), MSG_PEEK),
            static_cast<ssize_t>(raw.size()));
  EXPECT_EQ(raw.substr(32, 12), "still plain\n");
  ASSERT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), kOk);

  LinkSocket_Close(pair.client);
  EXPECT_EQ(pair.client->tlsContext, nullptr);
  EXPECT_EQ(pair.client->tlsSession, nullptr);
  EXPECT_EQ(pair.client->tlsState, TLS_NONE);
  ASSERT_TRUE(WaitFor(pair.server->sock, POLLRDHUP));
  EXPECT_EQ(Queued(pair.server->sock), 0);
}

TEST_F(TlsSessionTest, CloseNotificationEndsThePeersReadCleanly) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(Secure(pair));
  ASSERT_TRUE(PingPong(pair, body_));

  LinkSocket_Close(pair.server);
  EXPECT_EQ(pair.server->tlsContext, nullptr);
  EXPECT_EQ(pair.server->tlsSession, nullptr);
  EXPECT_EQ(pair.server->tlsState, TLS_NONE);
  EXPECT_EQ(pair.server->sock, -1);
  // Exactly one record came before the end of the stream: the encrypted
  // alert (5 header bytes, 2 alert bytes, the inner type byte, a 16-byte tag).
  ASSERT_TRUE(WaitFor(pair.client->sock, POLLRDHUP));
  EXPECT_EQ(Queued(pair.client->sock), 24);

  EXPECT_EQ(Take(LinkSocket_Receive(pair.client, body_, 5)), "status 1");
  char buffer[8];
  EXPECT_EQ(Take(safe_read(pair.client, buffer, 4, 5)), "status 1");
  EXPECT_EQ(pair.client->tlsState, TLS_ACTIVE);  // a clean end is no failure
}

TEST_F(TlsSessionTest, ForgedRecordShutsTheSessionDownForGood) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(Secure(pair));
  LinkSocket* client = pair.client;
  LinkSocket* server = pair.server;

  // An application-data record that no key of this session made.
  const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'A');
  ASSERT_TRUE(nettest::SendRaw(server->sock, forged));
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  const std::string reason =
      ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
  EXPECT_EQ(reason, "decryption failed or bad record mac");
  EXPECT_EQ(Take(LinkSocket_Receive(client, body_, 5)), kReadFailed + reason);
  EXPECT_EQ(client->tlsState, TLS_SHUT_DOWN);
  EXPECT_EQ(LinkSocket_TlsActive(client), 0);

  // OpenSSL told the server with an alert; a real packet now waits for the
  // client.  No call below may take a byte of it or add one.
  ASSERT_TRUE(WaitFor(server->sock, POLLIN));
  const int at_server = Queued(server->sock);
  ASSERT_EQ(Take(LinkSocket_Send(server, "never read")), kOk);
  ASSERT_TRUE(WaitFor(client->sock, POLLIN));
  const int at_client = Queued(client->sock);
  EXPECT_EQ(at_client, static_cast<int>(10 + kOverhead + 22));  // one record: 5 + body + type + 16

  const uint32_t send_seq = client->sendSeq;
  char buffer[16];
  EXPECT_EQ(Take(safe_read(client, buffer, 4, 1)), kShutDown);
  EXPECT_EQ(Take(LinkSocket_ReadPacket(client, body_, 1)), kShutDown);
  EXPECT_EQ(Take(LinkSocket_Receive(client, body_, 1)), kShutDown);
  EXPECT_EQ(Take(LinkSocket_Write(client, "more")), kShutDown);
  EXPECT_EQ(Take(LinkSocket_Send(client, "more")), kShutDown);
  EXPECT_EQ(client->sendSeq, send_seq);
  EXPECT_EQ(client->tlsState, TLS_SHUT_DOWN);
  EXPECT_EQ(Queued(client->sock), at_client);

  // Closing sends no close notification: only the end of the stream follows.
  LinkSocket_Close(client);
  EXPECT_EQ(client->tlsContext, nullptr);
  EXPECT_EQ(client->tlsSession, nullptr);
  EXPECT_EQ(client->tlsState, TLS_NONE);
  ASSERT_TRUE(WaitFor(server->sock, POLLRDHUP));
  EXPECT_EQ(Queued(server->sock), at_server);
  EXPECT_EQ(Take(LinkSocket_Receive(server, body_, 5)),
            std::string(kReadFailed) + "sslv3 alert bad record mac");
}

// The peer goes away in the middle of the client's read: with a reset, the
// reason is the name from the network error table; with a bare end of
// stream, OpenSSL's own reason.
TEST_F(TlsSessionTest, PeerThatVanishesDuringARead) {
  char name[64];
  NetError_Describe(ECONNRESET, name, sizeof name, nullptr, 0, nullptr);
  ASSERT_STREQ(name, "ECONNRESET");
  const struct {
    const char* label;
    void (*vanish)(LinkSocket* server);
    std::string reason;
  } cases[] = {
      {"reset",
       [](LinkSocket* server) {
         // As after a failure of its own, the server's close sends no close
         // notification; a zero linger time turns it into a reset.
         struct linger now = {1, 0};
         setsockopt(server->sock, SOL_SOCKET, SO_LINGER, &now, sizeof now);
         server->tlsState = TLS_SHUT_DOWN;
         LinkSocket_Close(server);
       },
       name},
      {"end of stream without close notification",
       [](LinkSocket* server) { shutdown(server->sock, SHUT_WR); }, "unexpected eof while reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listener listener;
    LinkedPair pair(listener);
    ASSERT_TRUE(Secure(pair));
    std::thread peer([&] {
      usleep(100000);  // most likely while the client waits; the outcome is the same if not
      c.vanish(pair.server);
    });
    std::string result = Take(LinkSocket_Receive(pair.client, body_, 10));
    peer.join();
    EXPECT_EQ(result, kReadFailed + c.reason);
    EXPECT_EQ(pair.client->tlsState, TLS_SHUT_DOWN);
  }
}

TEST_F(TlsSessionTest, ErrorReasonsWithoutASession) {
  // SSL reason texts are registered when libssl initialises; this test may
  // be the first of the process to touch OpenSSL.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  LinkSocket* ls = LinkSocket_New(-1);
  ASSERT_NE(ls, nullptr);
  ERR_clear_error();
  EXPECT_EQ(Reason(ls, 0), "x: SSL error: cannot determine error");
  ERR_raise(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(Reason(ls, 0), "x: unsupported protocol");
  EXPECT_EQ(ERR_peek_error(), 0u);
  ERR_raise(ERR_LIB_USER, 4000);  // a reason without a text
  EXPECT_EQ(Reason(ls, 0), "x: SSL error: cannot determine error");
  EXPECT_EQ(ls->tlsState, TLS_NONE);
  LinkSocket_Free(ls);
}

TEST_F(TlsSessionTest, ErrorReasonsFromALiveSession) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(Secure(pair));
  ASSERT_TRUE(PingPong(pair, body_));
  LinkSocket* client = pair.client;
  auto* ssl = static_cast<zolt::ossl::SSL*>(client->tlsSession);
  char byte = 0;
  ERR_clear_error();

  // A result that reports no failure at all.
  EXPECT_EQ(Reason(client, 1), "x: SSL error: cannot determine error");
  EXPECT_EQ(client->tlsState, TLS_ACTIVE);

  // Nothing to read on a non-blocking descriptor: want-read (2).
  ASSERT_EQ(fcntl(client->sock, F_SETFL, O_NONBLOCK), 0);
  int r = zolt::ossl::SSL_read(ssl, &byte, 1);
  ASSERT_EQ(r, -1);
  ASSERT_EQ(zolt::ossl::SSL_get_error(ssl, r), SSL_ERROR_WANT_READ);
  EXPECT_EQ(Reason(client, r), "x: Unexpected SSL retcode: 2");
  EXPECT_EQ(client->tlsState, TLS_ACTIVE);

  // The peer's close notification.
  LinkSocket_Close(pair.server);
  ASSERT_TRUE(WaitFor(client->sock, POLLRDHUP));
  r = zolt::ossl::SSL_read(ssl, &byte, 1);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Reason(client, r), "x: SSL connection ended by peer");
  EXPECT_EQ(client->tlsState, TLS_ACTIVE);

  // A protocol failure whose oldest queued error has no text: the next one
  // gives the reason.
  ERR_raise(ERR_LIB_USER, 4000);
  ERR_raise(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(Reason(client, -1), "x: unsupported protocol");
  EXPECT_EQ(client->tlsState, TLS_SHUT_DOWN);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Whether the single-threaded process `pid` sits in poll(2) at this moment.
bool InPoll(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;  // "running" does not parse
  return in && number == SYS_poll;
}

// Waits until the server process has written `lines` trace lines and then
// entered poll: it has taken every byte sent so far and waits for more.
bool ServerWaits(pid_t pid, const std::string& log, int lines) {
  for (int i = 0; i < 50000; i++) {
    if (Count(nettest::ReadFile(log), "Retrying TLS accept") == lines && InPoll(pid)) return true;
    usleep(200);
  }
  return false;
}

// Carries bytes between the client's end `near` and the server's `far` until
// the server hangs up.  The client's bytes go on in pieces of at most 64;
// with a `gate` process, each piece only once that server waits with all
// earlier ones taken, so that each costs it exactly one wait.  Returns the
// number of pieces, or -1 when the server never waited.
int Relay(int near, int far, pid_t gate, const std::string& log) {
  constexpr ssize_t kPiece = 64;
  int pieces = 0;
  char buffer[4096];
  for (;;) {
    struct pollfd pfd[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
    if (poll(pfd, 2, 10000) <= 0) return pieces;
    if (pfd[1].revents != 0) {
      ssize_t n = recv(far, buffer, sizeof buffer, 0);
      if (n <= 0 || !nettest::SendRaw(near, std::string(buffer, static_cast<size_t>(n))))
        return pieces;
    }
    if (pfd[0].revents != 0) {
      ssize_t n = recv(near, buffer, sizeof buffer, 0);
      if (n <= 0) return pieces;
      for (ssize_t at = 0; at < n; at += kPiece) {
        if (gate != 0 && !ServerWaits(gate, log, pieces)) return -1;
        if (!nettest::SendRaw(
                far, std::string(buffer + at, static_cast<size_t>(std::min(kPiece, n - at))))) {
          return pieces;
        }
        pieces++;
      }
    }
  }
}

// The threshold can only rise within a process, so the traced server runs
// in a child of its own.
TEST_F(TlsSessionTest, EachWaitOfAnAcceptIsTraced) {
  for (bool nonblocking : {true, false}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    Listener listener;
    const std::string log = nettest::TempPath("zolt_accept_log");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (Log_SetPath(log.c_str()) != ZOLT_ERR_OK) _exit(2);
      Log_RaiseLevel(100);
      int fd = listener.Accept();
      if (fd < 0 || (nonblocking && fcntl(fd, F_SETFL, O_NONBLOCK) != 0)) _exit(3);
      LinkSocket* ls = LinkSocket_New(fd);
      if (ls == nullptr || write(ready[1], &fd, sizeof fd) != sizeof fd) _exit(4);
      int status = LinkSocket_InitTls(ls, TLS_ROLE_SERVER);
      if (status == ZOLT_ERR_OK) status = LinkSocket_TlsAccept(ls);
      const bool active = status == ZOLT_ERR_OK && LinkSocket_TlsActive(ls) == 1;
      LinkSocket_Free(ls);
      _exit(active ? 0 : 5);
    }
    close(ready[1]);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    LinkSocket* client = LinkSocket_New(ends[0]);
    const int tcp = ConnectRaw(listener.port());
    int server_fd = -1;
    struct pollfd pfd = {ready[0], POLLIN, 0};
    const bool accepted = poll(&pfd, 1, 10000) == 1 &&
                          read(ready[0], &server_fd, sizeof server_fd) == sizeof server_fd;
    std::string client_result = "not run";
    std::thread thread;
    int pieces = -1;
    if (client != nullptr && tcp >= 0 && accepted) {
      thread = std::thread([&] {
        int status = LinkSocket_InitTls(client, TLS_ROLE_CLIENT);
        if (status == ZOLT_ERR_OK) status = LinkSocket_TlsConnect(client);
        client_result = Take(status);
      });
      pieces = Relay(ends[1], tcp, pid, log);
    }
    close(ends[1]);  // frees a client still waiting for a lost server
    if (tcp >= 0) close(tcp);
    if (thread.joinable()) thread.join();
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_EQ(client_result, kOk);
    // The library never lets OpenSSL wait on a descriptor, so a blocking
    // one is driven like a non-blocking one: every wait is its own, traced.
    std::string expected;
    EXPECT_GT(pieces, 2);
    for (int i = 0; i < pieces; i++) expected += "Retrying TLS accept\n";
    expected += "Closing " + std::to_string(server_fd) + "\n";
    EXPECT_EQ(nettest::StripLogPrefixes(nettest::ReadFile(log)), expected);
    if (client != nullptr) LinkSocket_Free(client);
    close(ready[0]);
    unlink(log.c_str());
  }
}

TEST_F(TlsSessionTest, ConnectionsOfBothKindsSendWithoutDelay) {
  Listener listener;
  LinkSocket* client = LinkSocket_New(-1);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Take(LinkSocket_Open(client, "127.0.0.1", listener.port())), kOk);
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(NoDelay(fd), 0);  // the system's default, before the library has it
  LinkSocket* server = LinkSocket_New(fd);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(NoDelay(client->sock), 1);
  EXPECT_EQ(NoDelay(server->sock), 1);
  LinkSocket_Free(server);
  LinkSocket_Free(client);
}

// The openssl command line as the peer: the library's built-in credentials
// in plain PEM files, and a foreign self-signed certificate made for the run.
class TlsCommandLineTest : public TlsSessionTest {
 protected:
  static void SetUpTestSuite() {
    std::string dir = testing::TempDir() + "zolt_tls_cli_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::pair<const char*, const char*> files[] = {
        {"server.pem", zolt::kTlsServerCertificate},
        {"server.key", zolt::kTlsServerKey},
        {"client.pem", zolt::kTlsClientCertificate},
        {"client.key", zolt::kTlsClientKey},
    };
    for (const auto& [file, scrambled] : files) std::ofstream(Path(file)) << Unscrambled(scrambled);
    Openssl req({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=foreign", "-keyout", Path("foreign.key"), "-out", Path("foreign.pem")});
    EXPECT_EQ(req.Wait(), 0) << req.Output();
  }
  static void TearDownTestSuite() {
    for (const char* file :
         {"server.pem", "server.key", "client.pem", "client.key", "foreign.pem", "foreign.key"}) {
      unlink(Path(file).c_str());
    }
    rmdir(dir_.c_str());
  }
  static std::string Path(const char* file) { return dir_ + "/" + file; }

  static inline std::string dir_;
};

constexpr char kGreeting[] = "hello across the command line";

std::string GreetingPacketStart() {
  char header[40];
  snprintf(header, sizeof header, "ZOLT %08zx 00000001 ", strlen(kGreeting));
  return header;
}

// The library accepts; `openssl s_client` connects.
TEST_F(TlsCommandLineTest, LibraryServerAgainstOpensslClient) {
  const std::string failed = "internal 999: Failed to accept a TLS session from the client: ";
  const struct {
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {{"-tls1_3", "-cert", Path("client.pem"), "-key", Path("client.key")}, kOk},
      // The library's floor is TLS 1.3.
      {{"-tls1_2"}, failed + "unsupported protocol"},
      // An empty certificate message.
      {{"-tls1_3"}, failed + "peer did not return a certificate"},
      {{"-tls1_3", "-cert", Path("foreign.pem"), "-key", Path("foreign.key")},
       failed + "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Listener listener;
    std::vector<std::string> args = {"s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(listener.port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Openssl peer(args);
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0) << peer.Output();
    LinkSocket* ls = LinkSocket_New(fd);
    ASSERT_NE(ls, nullptr);
    int status = LinkSocket_InitTls(ls, TLS_ROLE_SERVER);
    if (status == ZOLT_ERR_OK) status = LinkSocket_TlsAccept(ls);
    EXPECT_EQ(Take(status), c.result) << peer.Output();
    if (c.result == kOk) {
      EXPECT_EQ(ls->tlsState, TLS_ACTIVE);
      // s_client prints what it receives.
      EXPECT_EQ(Take(LinkSocket_Send(ls, kGreeting)), kOk);
      EXPECT_TRUE(peer.WaitForOutput(GreetingPacketStart() + "00000000\n" + kGreeting + "\n"))
          << peer.Output();
    } else {
      EXPECT_EQ(ls->tlsState, TLS_SHUT_DOWN);
    }
    LinkSocket_Free(ls);
    peer.Wait();
  }
}

// `openssl s_server` accepts; the library connects.
TEST_F(TlsCommandLineTest, LibraryClientAgainstOpensslServer) {
  const std::string failed = "internal 999: Failed to establish a TLS session with the server: ";
  const struct {
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      // The library's server credentials, and only its client certificate
      // trusted and demanded.
      {{"-cert", Path("server.pem"), "-key", Path("server.key"), "-Verify", "1", "-CAfile",
        Path("client.pem")},
       kOk},
      {{"-tls1_2", "-cert", Path("server.pem"), "-key", Path("server.key")},
       failed + "tlsv1 alert protocol version"},
      {{"-tls1_3", "-cert", Path("foreign.pem"), "-key", Path("foreign.key")},
       failed + "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Openssl peer(args);
    const std::string accepting = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(peer.WaitForOutput(accepting)) << peer.Output();
    const std::string output = peer.Output();
    const int port = atoi(output.c_str() + output.find(accepting) + accepting.size());
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    ASSERT_EQ(Take(LinkSocket_Open(ls, "127.0.0.1", static_cast<uint16_t>(port))), kOk);
    int status = LinkSocket_InitTls(ls, TLS_ROLE_CLIENT);
    if (status == ZOLT_ERR_OK) status = LinkSocket_TlsConnect(ls);
    EXPECT_EQ(Take(status), c.result) << peer.Output();
    if (c.result == kOk) {
      EXPECT_EQ(ls->tlsState, TLS_ACTIVE);
      // s_server prints what it receives.
      EXPECT_EQ(Take(LinkSocket_Send(ls, kGreeting)), kOk);
      EXPECT_TRUE(peer.WaitForOutput(std::string("\n") + kGreeting + "\n")) << peer.Output();
      EXPECT_NE(peer.Output().find(GreetingPacketStart()), std::string::npos);
    } else {
      EXPECT_EQ(ls->tlsState, TLS_SHUT_DOWN);
    }
    LinkSocket_Free(ls);
    peer.Stop();
  }
}

}  // namespace
