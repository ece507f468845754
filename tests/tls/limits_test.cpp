// SPDX-License-Identifier: MIT
// Every wait of a TLS connection ends within its limit: a record that stops
// part-way, a handshake peer that goes silent (the library on either side,
// the openssl command line as the peer), a peer that stops reading.  Also
// what the switch to non-blocking descriptors must not break, SIGPIPE from
// OpenSSL's writes to a peer that has gone, and the retries after an error
// at the TLS stage.  The limits are shortened through the time-limit seam,
// so each case waits out a limit of a few hundred milliseconds; the bounds
// checked are that limit plus a generous slack.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "openssl_cli.h"
#include "tls/internal.h"
#include "tls_support.h"
#include "util/timelimits.h"

namespace {

using nettest::LinkedPair;
using nettest::Listener;
using nettest::OpenDescriptorCount;
using nettest::Take;
using tlstest::ServerScript;
using tlstest::SetupServer;
using zolt::TimeLimit;

constexpr char kOk[] = "status 0";
constexpr char kTimedOut[] = "status 2";
constexpr char kHost[] = "127.0.0.1";
constexpr char kAnnouncement[] = "VERSION\n3.4.0\n";
constexpr char kPartway[] = "friendly 998: Socket timed out partway through reading block";
constexpr char kBroken[] = "internal 999: connection is broken after a failed send";
constexpr char kNoResponse[] =
    "friendly 16: No response from the server 127.0.0.1.  Please make sure that the server is "
    "still visible on the network.";
// Far above any shortened limit and far below the real ones (20 and 90 s).
constexpr int64_t kSlackMs = 5000;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A wait that ran its limit out, and not much longer.  The clocks count
// whole milliseconds, hence the 2 ms below.
testing::AssertionResult TookLimit(int64_t ms, int64_t limit) {
  if (ms >= limit - 2 && ms < limit + kSlackMs) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "took " << ms << " ms for a limit of " << limit << " ms";
}

// Runs `call`; should it still be running after `seconds`, shuts `fd` down
// (the peer's end, or for a send the sender's own), so that a wait without
// limit ends in a failure instead of hanging the suite.
template <typename Call>
auto Watched(int fd, int seconds, Call call) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
      shutdown(fd, SHUT_RDWR);
    }
  });
  auto result = call();
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return result;
}

// The server handshake on a thread of its own, the client's on this one;
// results as Take strings, server first.  A side that fails shuts its
// descriptor down so that the other cannot wait for it.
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

// A handshake, then one packet each way: the client's read also takes the
// session tickets that the server sent after its handshake, so that nothing
// of the set-up is left on the wire.
bool Secure(LinkSocket* server, LinkSocket* client, String* body) {
  auto results = Handshake(server, client);
  EXPECT_EQ(results.first, kOk);
  EXPECT_EQ(results.second, kOk);
  if (results.first != kOk || results.second != kOk) return false;
  EXPECT_EQ(Take(LinkSocket_Send(client, "ping")), kOk);
  EXPECT_EQ(Take(LinkSocket_Receive(server, body, 5)), kOk);
  EXPECT_EQ(Take(LinkSocket_Send(server, "pong")), kOk);
  EXPECT_EQ(Take(LinkSocket_Receive(client, body, 5)), kOk);
  return LinkSocket_TlsActive(server) == 1 && LinkSocket_TlsActive(client) == 1;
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

bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// The next whole TLS record from a raw descriptor: its 5-byte header and
// the payload that the header announces.
std::string TakeRecord(int fd) {
  std::string record = nettest::RecvRaw(fd, 5);
  if (record.size() != 5) return record;
  const size_t length = static_cast<uint8_t>(record[3]) << 8 | static_cast<uint8_t>(record[4]);
  return record + nettest::RecvRaw(fd, length);
}

// The first flight of a real OpenSSL client, made over memory: one record
// holding the ClientHello.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  std::string hello;
  if (ssl != nullptr) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    EXPECT_EQ(SSL_connect(ssl), -1);  // it waits for the server's answer
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    if (n > 0) hello.assign(data, static_cast<size_t>(n));
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  return hello;
}

// A library client and a library server whose bytes pass through this
// process: the client's connection ends here at `near`, and `far` is
// connected to the server.  A pump carries the bytes both ways during the
// set-up; once it stops, the test decides which of the server's bytes reach
// the client, down to a part of one record.
class TappedPair {
 public:
  TappedPair() {
    client = LinkSocket_New(-1);
    if (client == nullptr || LinkSocket_Open(client, kHost, client_side_.port()) != ZOLT_ERR_OK) {
      ADD_FAILURE() << "cannot connect the client";
      return;
    }
    near = client_side_.Accept();
    far = ConnectRaw(server_side_.port());
    const int fd = server_side_.Accept();
    if (fd >= 0) server = LinkSocket_New(fd);
    if (near < 0 || far < 0 || server == nullptr) ADD_FAILURE() << "cannot connect the server";
  }
  ~TappedPair() {
    StopPump();
    if (client != nullptr) LinkSocket_Free(client);
    if (server != nullptr) LinkSocket_Free(server);
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  TappedPair(const TappedPair&) = delete;
  TappedPair& operator=(const TappedPair&) = delete;

  // Handshake and a packet each way, through the pump.
  bool Secure(String* body) {
    if (client == nullptr || server == nullptr || near < 0 || far < 0) return false;
    pump_ = std::thread([this] { Pump(); });
    bool secure = ::Secure(server, client, body);
    StopPump();
    return secure;
  }

  LinkSocket* client = nullptr;
  LinkSocket* server = nullptr;
  int near = -1;
  int far = -1;

 private:
  void StopPump() {
    if (!pump_.joinable()) return;
    stop_.store(true);
    pump_.join();
  }

  void Pump() {
    char buffer[16384];
    while (!stop_.load()) {
      struct pollfd pfd[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
      if (poll(pfd, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (pfd[i].revents == 0) continue;
        ssize_t n = recv(pfd[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 ||
            !nettest::SendRaw(i == 0 ? far : near, std::string(buffer, static_cast<size_t>(n)))) {
          return;
        }
      }
    }
  }

  Listener client_side_;
  Listener server_side_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

using tlstest::Openssl;

// The sockets that process `pid` holds, as their /proc link texts.
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> sockets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return sockets;
  while (const dirent* entry = readdir(d)) {
    char link[128];
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (strncmp(link, "socket:", 7) == 0) sockets.insert(link);
  }
  closedir(d);
  return sockets;
}

std::string Unscrambled(const char* scrambled) {
  std::string plain(strlen(scrambled) + 1, '\0');
  zolt::Tls_Unscramble(plain.data(), scrambled);
  plain.pop_back();
  return plain;
}

// Runs `body` in a child process whose SIGPIPE has its default action (this
// binary ignores it), and gives what `body` returned together with how the
// child ended.  A child that hangs is killed after a minute.
std::pair<std::string, std::string> InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"no pipe", ""};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {"no child", ""};
  }
  if (pid == 0) {
    close(fds[0]);
    signal(SIGPIPE, SIG_DFL);
    const std::string out = body();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int rc = poll(&pfd, 1, 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  std::string ended = "not reaped";
  if (waitpid(pid, &status, 0) == pid) {
    ended = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status));
  }
  return {out, ended};
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
}

// Waits up to 5 s for the process's descriptor count to come to `expected`
// (server threads close their ends a moment after the client's).
int SettledDescriptorCount(int expected) {
  int n = OpenDescriptorCount();
  for (int i = 0; i < 500 && n != expected; i++) {
    usleep(10000);
    n = OpenDescriptorCount();
  }
  return n;
}

struct ConnDeleter {
  void operator()(ServerConn* conn) const { ServerConn_Destroy(conn); }
};
using Conn = std::unique_ptr<ServerConn, ConnDeleter>;

class TlsLimitsTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_EQ(Tls_IsAvailable(), 1) << "these cases need OpenSSL in this process";
    body_ = String_New();
    ASSERT_NE(body_, nullptr);
  }
  void TearDown() override {
    zolt::TimeLimitTest_Reset();
    String_Destroy(body_);
    NetTest::TearDown();
  }
  String* body_ = nullptr;
};

// Before the switch to non-blocking sessions, a read that found part of a
// record waited inside SSL_read for the rest of it, for ever.  Now the part
// counts as the start of a packet: a stall after it is a pause inside one.
TEST_F(TlsLimitsTest, ReadOfARecordThatStopsPartWayEndsWithinItsLimit) {
  const std::string big(17000, 'b');  // a packet of two records: 16384 bytes and the rest
  const struct {
    const char* label;
    const std::string* body;
    int whole_records;  // forwarded whole, then 15 bytes of the next, if any
    bool part;
    unsigned seconds;  // the caller's limit, a "second" being 100 ms
    int64_t pause_ms;  // the pause limit inside a packet
    const char* result;
    int64_t limit_ms;
  } cases[] = {
      {"nothing arrives", nullptr, 0, false, 3, 30000, kTimedOut, 300},
      {"a stall inside the header's record", nullptr, 0, true, 3, 30000, kPartway, 300},
      {"a stall inside the body's record", &big, 1, true, 300, 300, kPartway, 300},
  };
  zolt::TimeLimitTest_Set(TimeLimit::kSecond, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zolt::TimeLimitTest_Set(TimeLimit::kPacketPause, c.pause_ms);
    TappedPair pair;
    ASSERT_TRUE(pair.Secure(body_));
    const std::string body = c.body != nullptr ? *c.body : "a packet in one record";
    ASSERT_EQ(Take(LinkSocket_Send(pair.server, body.c_str())), kOk);
    const int records = c.body != nullptr ? 2 : 1;
    std::string forward;
    for (int i = 0; i < records; i++) {
      std::string record = TakeRecord(pair.far);
      ASSERT_GT(record.size(), 15u);
      EXPECT_EQ(record[0], '\x17');  // application data
      if (i < c.whole_records) forward += record;
      if (i == c.whole_records && c.part) forward += record.substr(0, 15);
    }
    if (!forward.empty()) {
      ASSERT_TRUE(nettest::SendRaw(pair.near, forward));
    }

    const auto start = std::chrono::steady_clock::now();
    std::string result = Watched(
        pair.near, 20, [&] { return Take(LinkSocket_Receive(pair.client, body_, c.seconds)); });
    EXPECT_TRUE(TookLimit(MsSince(start), c.limit_ms));
    EXPECT_EQ(result, c.result);
  }
}

// The peer takes the connection, then sends nothing, or only the 5-byte
// header of a handshake record: each role gives up after the handshake
// limit, whether the descriptor it was given blocked or not.
TEST_F(TlsLimitsTest, SilentHandshakePeerTimesOutOnEitherSide) {
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 5u);
  ASSERT_EQ(hello[0], '\x16');  // a handshake record
  zolt::TimeLimitTest_Set(TimeLimit::kHandshakeWait, 300);
  for (int role : {TLS_ROLE_CLIENT, TLS_ROLE_SERVER}) {
    for (size_t sent : {size_t{0}, size_t{5}}) {
      for (bool blocking : {true, false}) {
        SCOPED_TRACE(std::string(role == TLS_ROLE_CLIENT ? "client" : "server") + ", peer sends " +
                     std::to_string(sent) + " bytes, " + (blocking ? "blocking" : "non-blocking"));
        Listener listener;
        const int connected = ConnectRaw(listener.port());
        const int accepted = listener.Accept();
        ASSERT_GE(connected, 0);
        ASSERT_GE(accepted, 0);
        const int mine = role == TLS_ROLE_CLIENT ? connected : accepted;
        const int peer = role == TLS_ROLE_CLIENT ? accepted : connected;
        if (!blocking) {
          ASSERT_EQ(fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK), 0);
        }
        ASSERT_EQ(Blocking(mine), blocking);
        LinkSocket* ls = LinkSocket_New(mine);
        ASSERT_NE(ls, nullptr);
        ASSERT_TRUE(nettest::SendRaw(peer, hello.substr(0, sent)));

        const auto start = std::chrono::steady_clock::now();
        std::string result = Watched(peer, 20, [&] {
          int status = LinkSocket_InitTls(ls, role);
          if (status == ZOLT_ERR_OK) {
            status = role == TLS_ROLE_CLIENT ? LinkSocket_TlsConnect(ls) : LinkSocket_TlsAccept(ls);
          }
          return Take(status);
        });
        EXPECT_TRUE(TookLimit(MsSince(start), 300));
        EXPECT_EQ(result, kTimedOut);
        EXPECT_EQ(ls->tlsState, TLS_NONE);
        EXPECT_EQ(LinkSocket_TlsActive(ls), 0);
        EXPECT_EQ(ls->sock, mine);
        if (role == TLS_ROLE_CLIENT) {
          // The client did begin: its hello is waiting at the peer.
          EXPECT_EQ(nettest::RecvRaw(peer, 5, 1).substr(0, 1), "\x16");
        }
        LinkSocket_Free(ls);
        close(peer);
      }
    }
  }
}

// A server that promises TLS and then goes silent is a server that did not
// answer; the connection stays open for its owner to close.
TEST_F(TlsLimitsTest, ServerSilentAfterAcceptingTlsIsNoResponse) {
  ServerScript script;
  script.tls_answer = "TLS ACCEPTED";
  script.hold_after_answer = true;
  SetupServer server(script);
  zolt::TimeLimitTest_Set(TimeLimit::kHandshakeWait, 300);
  for (int mode : {TLS_MODE_ALWAYS, TLS_MODE_AUTO}) {
    SCOPED_TRACE(mode == TLS_MODE_ALWAYS ? "always" : "auto");
    const int fds_before = OpenDescriptorCount();
    Conn conn(ServerConn_New("3.0.0", mode));
    ASSERT_NE(conn, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Take(ServerConn_Open(conn.get(), kHost, server.port())), kNoResponse);
    EXPECT_TRUE(TookLimit(MsSince(start), 300));
    LinkSocket* ls = conn->socket;
    EXPECT_NE(ls->sock, -1);
    EXPECT_EQ(ls->tlsState, TLS_NONE);
    ServerConn_Close(conn.get());
    EXPECT_EQ(ls->sock, -1);
    EXPECT_EQ(ls->tlsSession, nullptr);
    conn.reset();
    EXPECT_EQ(SettledDescriptorCount(fds_before), fds_before);
  }
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{kAnnouncement, "TLS CONNECT", kAnnouncement, "TLS CONNECT"}));
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

// The openssl command line as the peer, frozen with SIGSTOP part-way: the
// library's side gives up after the handshake limit.
class TlsLimitsCommandLineTest : public TlsLimitsTest {
 protected:
  static void SetUpTestSuite() {
    std::string dir = testing::TempDir() + "zolt_tls_limits_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const std::pair<const char*, const char*> files[] = {
        {"server.pem", zolt::kTlsServerCertificate},
        {"server.key", zolt::kTlsServerKey},
        {"client.pem", zolt::kTlsClientCertificate},
        {"client.key", zolt::kTlsClientKey},
    };
    for (const auto& [file, scrambled] : files) std::ofstream(Path(file)) << Unscrambled(scrambled);
  }
  static void TearDownTestSuite() {
    for (const char* file : {"server.pem", "server.key", "client.pem", "client.key"}) {
      unlink(Path(file).c_str());
    }
    rmdir(dir_.c_str());
  }
  static std::string Path(const char* file) { return dir_ + "/" + file; }

  static inline std::string dir_;
};

// s_client sends its hello and is frozen: the library's server answers and
// then waits for the client's finish, which never comes.
TEST_F(TlsLimitsCommandLineTest, LibraryServerAgainstAFrozenOpensslClient) {
  zolt::TimeLimitTest_Set(TimeLimit::kHandshakeWait, 300);
  Listener listener;
  Openssl peer({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), "-tls1_3",
                "-cert", Path("client.pem"), "-key", Path("client.key")});
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0) << peer.Output();
  struct pollfd pfd = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "no client hello";
  peer.Freeze();
  LinkSocket* ls = LinkSocket_New(fd);
  ASSERT_NE(ls, nullptr);

  const auto start = std::chrono::steady_clock::now();
  int status = LinkSocket_InitTls(ls, TLS_ROLE_SERVER);
  if (status == ZOLT_ERR_OK) status = LinkSocket_TlsAccept(ls);
  EXPECT_TRUE(TookLimit(MsSince(start), 300));
  EXPECT_EQ(Take(status), kTimedOut) << peer.Output();
  EXPECT_EQ(ls->tlsState, TLS_NONE);
  LinkSocket_Free(ls);
  peer.Stop();
}

// s_server takes the connection and is frozen before the library's hello
// arrives.
TEST_F(TlsLimitsCommandLineTest, LibraryClientAgainstAFrozenOpensslServer) {
  zolt::TimeLimitTest_Set(TimeLimit::kHandshakeWait, 300);
  Openssl peer({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", Path("server.pem"),
                "-key", Path("server.key"), "-Verify", "1", "-CAfile", Path("client.pem")});
  const std::string accepting = "ACCEPT 127.0.0.1:";
  ASSERT_TRUE(peer.WaitForOutput(accepting)) << peer.Output();
  const std::string output = peer.Output();
  const int port = atoi(output.c_str() + output.find(accepting) + accepting.size());
  const std::set<std::string> listening = SocketsOf(peer.pid());
  ASSERT_FALSE(listening.empty());
  LinkSocket* ls = LinkSocket_New(-1);
  ASSERT_NE(ls, nullptr);
  ASSERT_EQ(Take(LinkSocket_Open(ls, kHost, static_cast<uint16_t>(port))), kOk);
  // Accepted once the server holds a socket that it did not hold before.
  bool accepted = false;
  for (int i = 0; i < 1000 && !accepted; i++) {
    for (const std::string& s : SocketsOf(peer.pid())) accepted |= listening.count(s) == 0;
    if (!accepted) usleep(10000);
  }
  ASSERT_TRUE(accepted) << peer.Output();
  peer.Freeze();

  const auto start = std::chrono::steady_clock::now();
  int status = LinkSocket_InitTls(ls, TLS_ROLE_CLIENT);
  if (status == ZOLT_ERR_OK) status = LinkSocket_TlsConnect(ls);
  EXPECT_TRUE(TookLimit(MsSince(start), 300));
  EXPECT_EQ(Take(status), kTimedOut) << peer.Output();
  EXPECT_EQ(ls->tlsState, TLS_NONE);
  LinkSocket_Free(ls);
  peer.Stop();
}

// A peer that stops reading holds a send only for the send-stall limit; the
// half-sent packet then leaves the connection unusable until it is closed.
TEST_F(TlsLimitsTest, SendToAPeerThatStopsReadingEndsAfterTheStallLimit) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(Secure(pair.server, pair.client, body_));
  // Small buffers, so that the packet below outgrows them whatever the
  // system's tuning.
  const int small = 64 * 1024;
  ASSERT_EQ(setsockopt(pair.client->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(pair.server->sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  zolt::TimeLimitTest_Set(TimeLimit::kSendStall, 300);

  const std::string big(8 << 20, 's');
  const auto start = std::chrono::steady_clock::now();
  uint32_t system_code = 0;
  // Should the send block, the watchdog's shutdown of its own socket ends it.
  std::string result = Watched(pair.client->sock, 20, [&] {
    int status = LinkSocket_Send(pair.client, big.c_str());
    if (Error_IsError(status) && status != ZOLT_ERR_NOMEM) {
      system_code = Error_Lookup(status)->systemCode;
    }
    return Take(status);
  });
  // Filling the buffers comes first; from then on nothing moves.
  EXPECT_TRUE(TookLimit(MsSince(start), 300));
  EXPECT_EQ(result, nettest::PlainNetError(ETIMEDOUT, "ETIMEDOUT", "Timeout from remote connection",
                                           "send(packet) in LinkSocket_Write"));
  EXPECT_EQ(system_code, static_cast<uint32_t>(ETIMEDOUT));

  // Refused both ways, with nothing more numbered.
  const uint32_t send_seq = pair.client->sendSeq;
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, "more")), kBroken);
  EXPECT_EQ(Take(LinkSocket_Receive(pair.client, body_, 1)), kBroken);
  char buffer[8];
  EXPECT_EQ(Take(safe_read(pair.client, buffer, 4, 1)), kBroken);
  EXPECT_EQ(pair.client->sendSeq, send_seq);

  // Closing must not wait for the full buffers either (its close
  // notification cannot go out); after it the record opens afresh.
  const auto closing = std::chrono::steady_clock::now();
  LinkSocket_Close(pair.client);
  EXPECT_LT(MsSince(closing), kSlackMs);
  ASSERT_EQ(Take(LinkSocket_Open(pair.client, kHost, listener.port())), kOk);
  const int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  LinkSocket* again = LinkSocket_New(fd);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, "after the close")), kOk);
  EXPECT_EQ(Take(LinkSocket_Receive(again, body_, 5)), kOk);
  EXPECT_STREQ(body_->string, "after the close");
  LinkSocket_Free(again);
}

// A host that keeps SIGPIPE's default action survives writes to a peer that
// has gone: the peer closed (no close notification), the first packet after
// that drew its reset, and the write after the reset is the one the kernel
// answers with EPIPE and SIGPIPE.  Each case runs in a child of its own.
TEST_F(TlsLimitsTest, WritesToAVanishedPeerRaiseNoSigpipe) {
  const std::string tls_failed = "internal 999: Failed to write to TLS session: EPIPE";
  const std::string plain_failed = nettest::PlainNetError(EPIPE, "EPIPE", "Connection closed",
                                                          "send(packet) in LinkSocket_Write");
  enum Mask { kUnblocked, kBlocked, kBlockedAndPending };
  const struct {
    const char* label;
    bool tls;
    bool send;  // a second send, then the close; else the close alone
    Mask mask;
    std::string result;
    bool pending_after;
  } cases[] = {
      {"plain send", false, true, kUnblocked, plain_failed, false},
      {"TLS send", true, true, kUnblocked, tls_failed, false},
      // The close notification is the write.
      {"TLS close", true, false, kUnblocked, "", false},
      // Someone else's SIGPIPE, pending while blocked, stays theirs.
      {"TLS send, SIGPIPE blocked and pending", true, true, kBlockedAndPending, tls_failed, true},
      // Blocked by the caller, and nothing pending: the call raises none.
      {"TLS send, SIGPIPE blocked", true, true, kBlocked, tls_failed, false},
      {"TLS close, SIGPIPE blocked", true, false, kBlocked, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Listener listener;
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    if (c.tls) {
      ASSERT_TRUE(Secure(pair.server, pair.client, body_));
    }
    // A plain close of a connection with nothing unread: an end of stream,
    // and a reset for whatever arrives after it.
    pair.server->tlsState = TLS_SHUT_DOWN;
    LinkSocket_Close(pair.server);

    LinkSocket* client = pair.client;
    auto [report, ended] = InChild([&c, client] {
      std::string out = Take(LinkSocket_Send(client, "the peer is gone")) + "; ";
      struct pollfd pfd = {client->sock, 0, 0};
      if (poll(&pfd, 1, 10000) != 1 || (pfd.revents & POLLERR) == 0) return out + "no reset";
      if (c.mask != kUnblocked) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (c.mask == kBlockedAndPending) pthread_kill(pthread_self(), SIGPIPE);
      }
      if (c.send) out += Take(LinkSocket_Send(client, "into the void"));
      LinkSocket_Close(client);
      out += std::string("; pending ") + (SigpipePending() ? "yes" : "no");
      out += std::string(", blocked ") + (SigpipeBlocked() ? "yes" : "no");
      // Taken back before the default action can act on it.
      if (SigpipePending()) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const struct timespec zero = {0, 0};
        sigtimedwait(&pipe, nullptr, &zero);
      }
      return out;
    });
    EXPECT_EQ(ended, "exit 0");
    EXPECT_EQ(report, std::string("status 0; ") + c.result + "; pending " +
                          (c.pending_after ? "yes" : "no") + ", blocked " +
                          (c.mask != kUnblocked ? "yes" : "no"));
  }
}

// An error reply with id 14 to "TLS CONNECT" counts as a server that could
// not be reached: every attempt starts on a fresh socket, and none leaves a
// descriptor behind.
TEST_F(TlsLimitsTest, ErrorWithId14AtTheTlsStageIsRetried) {
  ServerScript script;
  script.tls_error_id = 14;
  SetupServer server(script);
  const int fds_before = OpenDescriptorCount();
  Conn conn(ServerConn_New("3.0.0", TLS_MODE_AUTO));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Take(ServerConn_OpenWithRetries(conn.get(), kHost, server.port(), 2)),
            "friendly 14: refused by the test server");
  EXPECT_EQ(server.connections(), 3);
  // The last attempt's connection stays open, both ends of it in this
  // process; the earlier ones are gone.
  EXPECT_NE(conn->socket->sock, -1);
  EXPECT_EQ(SettledDescriptorCount(fds_before + 2), fds_before + 2);
  conn.reset();
  EXPECT_EQ(SettledDescriptorCount(fds_before), fds_before);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; i++) {
    expected.push_back(kAnnouncement);
    expected.push_back("TLS CONNECT");
  }
  EXPECT_EQ(server.requests(), expected);
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

// Descriptors that the caller made and handed over blocking still carry a
// whole session: the handshake, and packets large enough that both sides
// meet full buffers.
TEST_F(TlsLimitsTest, BlockingDescriptorsHandedInCarryTls) {
  Listener listener;
  const int connected = ConnectRaw(listener.port());
  const int accepted = listener.Accept();
  ASSERT_GE(connected, 0);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(Blocking(connected));
  ASSERT_TRUE(Blocking(accepted));
  LinkSocket* client = LinkSocket_New(connected);
  LinkSocket* server = LinkSocket_New(accepted);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(Secure(server, client, body_));

  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(' ' + i % 95);
  for (const auto& [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
    SCOPED_TRACE(from == client ? "client to server" : "server to client");
    for (const std::string& text : {big, std::string("small")}) {
      std::string sent;
      std::thread sender([&] { sent = Take(LinkSocket_Send(from, text.c_str())); });
      std::string received = Take(LinkSocket_Receive(to, body_, 10));
      if (received != kOk) shutdown(to->sock, SHUT_RDWR);  // frees a stuck sender
      sender.join();
      EXPECT_EQ(sent, kOk);
      EXPECT_EQ(received, kOk);
      EXPECT_TRUE(body_->string == text);
    }
  }
  EXPECT_EQ(LinkSocket_TlsActive(client), 1);
  EXPECT_EQ(LinkSocket_TlsActive(server), 1);
  LinkSocket_Free(client);
  LinkSocket_Free(server);
}

// A server that declines TLS leaves the client's socket, already set up for
// a session, carrying plain packets, again large enough to fill the buffers.
TEST_F(TlsLimitsTest, DeclinedSwitchLeavesAWorkingPlainConnection) {
  ServerScript script;
  script.tls_enabled = 0;
  SetupServer server(script);
  Conn conn(ServerConn_New("3.0.0", TLS_MODE_AUTO));
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(Take(ServerConn_Open(conn.get(), kHost, server.port())), kOk);
  LinkSocket* ls = conn->socket;
  EXPECT_EQ(LinkSocket_TlsActive(ls), 0);
  EXPECT_NE(ls->tlsSession, nullptr);
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& text : {std::string("small"), big}) {
    EXPECT_EQ(Take(LinkSocket_Send(ls, text.c_str())), kOk);
    EXPECT_EQ(Take(LinkSocket_ReceiveReply(ls, body_)), kOk);
    EXPECT_TRUE(body_->string == text);
  }
  conn.reset();
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

}  // namespace
