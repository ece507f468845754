// SPDX-License-Identifier: MIT
// zolt-server over its life as a service: clients that vanish at every
// step of a conversation, and a stop while connections are open.  In the
// AddressSanitizer build the server is that build's own, run with leak
// checking on: it must exit 0 with no report after SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "zolt/zolt.h"

namespace {

using demo::PacketClient;
using demo::RunClient;
using demo::RunResult;
using demo::Server;

// The library's own clients in this process log to a scratch file, not to
// the build directory.
class DemoLifecycle : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Log_SetPath(log_dir_.Join("client.log").c_str()), 0); }
  void TearDown() override { Log_SetPath(nullptr); }

  // Stops the server within its bound and expects a clean exit: status 0,
  // no sanitizer report (leaks included, in the sanitizer build), no failed
  // assertion in its log.
  static void ExpectCleanStop(Server& server, double* took = nullptr) {
    double seconds = 0;
    const std::optional<int> status = server.Stop(demo::kStopBoundSeconds + 1, &seconds);
    if (took != nullptr) *took = seconds;
    ASSERT_TRUE(status.has_value()) << "still running " << seconds << " s after SIGTERM";
    EXPECT_EQ(demo::ExitCode(*status), 0) << server.Stderr();
    EXPECT_EQ(demo::SanitizerReport(server.Stderr()), "") << server.Stderr();
    EXPECT_NE(server.Stdout().find("zolt-server: stopped\n"), std::string::npos) << server.Stdout();
    EXPECT_EQ(server.Log().find("Assertion failed"), std::string::npos) << server.Log();
  }

  demo::TempDir log_dir_;
};

struct ServerConnDeleter {
  void operator()(ServerConn* conn) const { ServerConn_Destroy(conn); }
};
using Conn = std::unique_ptr<ServerConn, ServerConnDeleter>;

// A library client with TLS on, connected and past one echo; null when that
// failed.
Conn OpenTls(uint16_t port) {
  Conn conn(ServerConn_New(nullptr, TLS_MODE_ALWAYS));
  if (conn == nullptr) return nullptr;
  int status = ServerConn_Open(conn.get(), "127.0.0.1", port);
  if (status == ZOLT_ERR_OK && !LinkSocket_TlsActive(conn->socket)) status = -1;
  if (status == ZOLT_ERR_OK) status = LinkSocket_Send(conn->socket, "ECHO over TLS");
  String* reply = String_New();
  if (status == ZOLT_ERR_OK) status = LinkSocket_ReceiveReply(conn->socket, reply);
  if (reply != nullptr) String_Destroy(reply);
  if (status == ZOLT_ERR_OK) return conn;
  Error_Discard(status);
  return nullptr;
}

// Reaches "TLS ACCEPTED": the server is then waiting for the handshake.
bool AskForTls(PacketClient& client, uint16_t port) {
  std::string reply;
  return client.Connect("127.0.0.1", port) && client.Hello() && client.Send("TLS CONNECT") &&
         client.Receive(&reply, 5000) == PacketClient::Got::kPacket && reply == "TLS ACCEPTED";
}

struct Vanish {
  const char* name;
  void (*run)(uint16_t port);
};

const Vanish kVanishings[] = {
    {"close at once",
     [](uint16_t port) {
       PacketClient c;
       c.Connect("127.0.0.1", port);
     }},
    {"reset at once",
     [](uint16_t port) {
       PacketClient c;
       if (c.Connect("127.0.0.1", port)) c.Reset();
     }},
    {"half a header",
     [](uint16_t port) {
       PacketClient c;
       if (c.Connect("127.0.0.1", port)) c.SendRaw("ZOLT 0000");
     }},
    {"header and part of the body, then a reset",
     [](uint16_t port) {
       PacketClient c;
       if (c.Connect("127.0.0.1", port)) {
         c.SendRaw(demo::Frame(demo::VersionRequest(), 1, 0).substr(0, 40));
         c.Reset();
       }
     }},
    {"all but the end of the signature",
     [](uint16_t port) {
       PacketClient c;
       const std::string frame = demo::Frame(demo::VersionRequest(), 1, 0);
       if (c.Connect("127.0.0.1", port)) c.SendRaw(frame.substr(0, frame.size() - 20));
     }},
    {"request, then a reset before the reply",
     [](uint16_t port) {
       PacketClient c;
       if (c.Connect("127.0.0.1", port) && c.Send(demo::VersionRequest())) c.Reset();
     }},
    {"badly signed request",
     [](uint16_t port) {
       PacketClient c;
       std::string frame = demo::Frame(demo::VersionRequest(), 1, 0);
       frame[frame.size() - 2] = frame[frame.size() - 2] == '0' ? '1' : '0';
       if (c.Connect("127.0.0.1", port) && c.SendRaw(frame)) c.WaitForClose(5000);
     }},
    {"TLS accepted, no handshake",
     [](uint16_t port) {
       PacketClient c;
       AskForTls(c, port);
     }},
    {"TLS handshake cut inside its first record",
     [](uint16_t port) {
       PacketClient c;
       if (AskForTls(c, port)) {
         c.SendRaw(std::string("\x16\x03\x01\x02\x00", 5) + std::string(40, '\x01'));
         c.Reset();
       }
     }},
    {"no TLS after asking for it",
     [](uint16_t port) {
       PacketClient c;
       if (AskForTls(c, port) && c.SendRaw("GET / HTTP/1.0\r\n\r\n")) c.WaitForClose(5000);
     }},
    {"echo, then a reset during the reply",
     [](uint16_t port) {
       PacketClient c;
       if (c.Connect("127.0.0.1", port) && c.Hello() &&
           c.Send("ECHO " + std::string(size_t{256} * 1024, 'r'))) {
         c.Reset();
       }
     }},
    {"TLS session, goodbye with a reply unread",
     [](uint16_t port) {
       Conn conn = OpenTls(port);
       if (conn != nullptr) Error_Discard(LinkSocket_Send(conn->socket, "ECHO unread"));
     }},
    {"TLS session, then a reset",
     [](uint16_t port) {
       Conn conn = OpenTls(port);
       if (conn == nullptr) return;
       const struct linger abort_close = {1, 0};
       setsockopt(conn->socket->sock, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
       Error_Discard(LinkSocket_Send(conn->socket, "ECHO cut"));
     }},
};

TEST_F(DemoLifecycle, SlowChurnLeavesNothingBehind) {
  Server server({"--port", "0"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const int idle = server.IdleDescriptors();
  // Each vanishing in turn from a few threads at once, round after round.
  constexpr size_t kThreads = 4;
  constexpr size_t kRounds = 40;
  const double start = demo::NowSeconds();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (size_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&server, t] {
      for (size_t round = 0; round < kRounds; round++) {
        const size_t n = std::size(kVanishings);
        for (size_t i = 0; i < n; i++) kVanishings[(i + t) % n].run(server.port());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf("[  FIGURES ] %zu vanishing clients in %.2f s\n",
              kThreads * kRounds * std::size(kVanishings), demo::NowSeconds() - start);

  // Every connection ends within the waits the server allows each step.
  EXPECT_EQ(server.WaitForDescriptors(idle, 25), idle);
  const RunResult run =
      RunClient(server.port(), {"--tls", "always", "--count", "5"}, server.dir().path());
  EXPECT_EQ(run.code, 0) << run.err;
  ExpectCleanStop(server);
}

// Sends 1 MiB echo requests without reading the replies until the server
// can write no more: its thread then waits in a send.
void StallTheServer(PacketClient& client) {
  const std::string body = "ECHO " + std::string(1 << 20, 's');
  uint32_t seq = 1;
  for (int i = 0; i < 64; i++) {
    const std::string frame = demo::Frame(body, ++seq, 1);
    size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = send(client.fd(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      struct pollfd pfd = {client.fd(), POLLOUT, 0};
      if (n < 0 && errno != EAGAIN) return;
      if (poll(&pfd, 1, 500) == 0) return;  // both directions are full
    }
  }
}

TEST_F(DemoLifecycle, StopClosesOpenConnectionsTlsIncluded) {
  Server server({"--port", "0"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  std::vector<Conn> sessions;
  for (int i = 0; i < 6; i++) {
    sessions.push_back(OpenTls(server.port()));
    ASSERT_NE(sessions.back(), nullptr) << "TLS session " << i;
  }
  PacketClient plain[2];
  for (PacketClient& p : plain) {
    ASSERT_TRUE(p.Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(p.Hello());
  }
  PacketClient stalled;
  ASSERT_TRUE(stalled.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(stalled.Hello());
  StallTheServer(stalled);
  PacketClient handshaking;  // the server waits for its handshake
  ASSERT_TRUE(AskForTls(handshaking, server.port()));

  double took = 0;
  ExpectCleanStop(server, &took);
  EXPECT_LT(took, demo::kStopBoundSeconds + 0.5);
  // The TLS sessions ended with the server's goodbye, not a cut.
  for (size_t i = 0; i < sessions.size(); i++) {
    String* body = String_New();
    const int status = LinkSocket_Receive(sessions[i]->socket, body, 2);
    EXPECT_EQ(status, NET_PEER_CLOSED) << "TLS session " << i;
    Error_Discard(status);
    String_Destroy(body);
  }
  for (PacketClient& p : plain) EXPECT_TRUE(p.WaitForClose(1000));
  const std::string log = server.Log();
  size_t stopping = 0;
  for (size_t at = 0; (at = log.find("closed (server stopping)", at)) != std::string::npos; at++) {
    stopping++;
  }
  EXPECT_EQ(stopping, sessions.size() + 4) << log;
}

}  // namespace
