// SPDX-License-Identifier: MIT
// The client's set-up exchange against real servers on 127.0.0.1: the TLS
// decision of each mode against each server answer, version limits, answers
// that are not one of the three, connection retries with their pauses, and
// the life of a ServerConn record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tls/internal.h"
#include "tls_support.h"

namespace {

using nettest::OpenDescriptorCount;
using nettest::Take;
using tlstest::ServerScript;
using tlstest::SetupServer;

constexpr char kHost[] = "127.0.0.1";
constexpr char kAnnouncement[] = "VERSION\n3.4.0\n";

struct ConnDeleter {
  void operator()(ServerConn* conn) const { ServerConn_Destroy(conn); }
};
using Conn = std::unique_ptr<ServerConn, ConnDeleter>;

// A port on 127.0.0.1 where nothing listens: bound but not listening, so
// connects are refused and no one else can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind on 127.0.0.1: " << strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Scripts that change one thing about the library's own server side.
ServerScript AtVersion(const std::string& version) {
  ServerScript script;
  script.version = version;
  return script;
}
ServerScript WithTlsOff() {
  ServerScript script;
  script.tls_enabled = 0;
  return script;
}
ServerScript AnsweringTls(const std::string& answer) {
  ServerScript script;
  script.tls_answer = answer;
  return script;
}
ServerScript RefusingTheAnnouncement(int id) {
  ServerScript script;
  script.version_error_id = id;
  return script;
}

std::string RefusedText(const char* host) {
  return std::string("friendly 14: Unable to connect to server '") + host +
         "' at 127.0.0.1: Connection refused";
}

// Sends `text` as a request and returns the reply's body, or the failure.
std::string Echo(LinkSocket* ls, const std::string& text) {
  int status = LinkSocket_Send(ls, text.c_str());
  if (status != ZOLT_ERR_OK) return Take(status);
  String* body = String_New();
  status = LinkSocket_ReceiveReply(ls, body);
  std::string out = status == ZOLT_ERR_OK ? std::string(body->string) : Take(status);
  String_Destroy(body);
  return out;
}

std::vector<std::string> RequestsSince(SetupServer& server, size_t from) {
  std::vector<std::string> all = server.requests();
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                  all.end());
}

// "status 0, TLS" / "status 0, plain", or the failure.
std::string Opened(ServerConn* conn, uint16_t port) {
  int status = ServerConn_Open(conn, kHost, port);
  if (status != ZOLT_ERR_OK) return Take(status);
  EXPECT_EQ(conn->socket->tlsState, LinkSocket_TlsActive(conn->socket) ? TLS_ACTIVE : TLS_NONE);
  return LinkSocket_TlsActive(conn->socket) ? "status 0, TLS" : "status 0, plain";
}

// Runs `body` in a child process at log threshold 50, the lowest that writes
// the retry lines.  The threshold only ever rises, so it must not reach the
// other tests of this binary.  The child logs to the fixture's file; returns
// what `body` returned.  A child that hangs is killed after a minute.
std::string AtWarningThreshold(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "no child";
  }
  if (pid == 0) {
    close(fds[0]);
    Log_RaiseLevel(50);
    std::string out = Log_GetLevel() == 50 ? body() : "threshold " + std::to_string(Log_GetLevel());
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int rc = poll(&pfd, 1, 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      kill(pid, SIGKILL);
      out += "<child killed after 60 s>";
      break;
    }
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  return lines;
}

class SetupTest : public nettest::NetTest {};

TEST_F(SetupTest, ModeAndServerAnswerDecideTls) {
  ASSERT_EQ(Tls_IsAvailable(), 1) << "these cases need OpenSSL in this process";
  const struct {
    const char* name;
    ServerScript script;
  } answers[] = {
      {"accepted", {}},  // the library's own server side, TLS on
      {"disabled", WithTlsOff()},
      {"unavailable", AnsweringTls("TLS UNAVAILABLE")},
  };
  const struct {
    int mode;
    const char* answer;
    std::string result;
    bool asked;  // "TLS CONNECT" was sent
  } rows[] = {
      {TLS_MODE_NEVER, "accepted", "status 0, plain", false},
      {TLS_MODE_NEVER, "disabled", "status 0, plain", false},
      {TLS_MODE_NEVER, "unavailable", "status 0, plain", false},
      {TLS_MODE_AUTO, "accepted", "status 0, TLS", true},
      {TLS_MODE_AUTO, "disabled", "status 0, plain", true},
      {TLS_MODE_AUTO, "unavailable", "status 0, plain", true},
      {TLS_MODE_ALWAYS, "accepted", "status 0, TLS", true},
      {TLS_MODE_ALWAYS, "disabled", "friendly 92: TLS is required but disabled on the server",
       true},
      {TLS_MODE_ALWAYS, "unavailable",
       "friendly 94: TLS is required but OpenSSL is not available on the server", true},
  };
  for (const auto& answer : answers) {
    SetupServer server(answer.script);
    for (const auto& row : rows) {
      if (strcmp(row.answer, answer.name) != 0) continue;
      SCOPED_TRACE(std::string("mode ") + std::to_string(row.mode) + ", " + row.answer);
      size_t seen = server.requests().size();
      Conn conn(ServerConn_New("3.0.0", row.mode));
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(Opened(conn.get(), server.port()), row.result);
      LinkSocket* ls = conn->socket;
      // A refused switch leaves the socket open until its owner closes it.
      EXPECT_NE(ls->sock, -1);
      // Once asked, the TLS objects stay on the socket, used or not.
      EXPECT_EQ(ls->tlsContext != nullptr, row.asked);
      EXPECT_EQ(ls->tlsSession != nullptr, row.asked);

      std::vector<std::string> expected = {kAnnouncement};
      if (row.asked) expected.push_back("TLS CONNECT");
      if (row.result.rfind("status 0", 0) == 0) {
        // The request travels the way the connection ended up, and back.
        EXPECT_EQ(Echo(ls, "request after set-up"), "request after set-up");
        expected.push_back("request after set-up");
      }
      EXPECT_EQ(RequestsSince(server, seen), expected);
    }
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
  }
}

TEST_F(SetupTest, ServerVersionLimits) {
  ASSERT_EQ(Tls_IsAvailable(), 1) << "these cases need OpenSSL in this process";
  const std::string older_than_tls =
      "friendly 90: TLS is required but needs a server at version 3.3.0 or later; the server is "
      "at 3.2.9";
  const std::string below_minimum =
      "friendly 83: The server's version 3.4.0 is older than version 3.4.1, the oldest this "
      "client accepts";
  const struct {
    const char* server_version;
    const char* minimum;  // null: none given
    int mode;
    std::string result;
    bool asked;   // "TLS CONNECT" was sent
    bool closed;  // the socket was closed
  } rows[] = {
      {"3.2.9", "3.0.0", TLS_MODE_NEVER, "status 0, plain", false, false},
      {"3.2.9", "3.0.0", TLS_MODE_AUTO, "status 0, plain", false, false},
      {"3.2.9", "3.0.0", TLS_MODE_ALWAYS, older_than_tls, false, false},
      {"3.3.0", "3.3.0", TLS_MODE_ALWAYS, "status 0, TLS", true, false},
      // Two numbers: equal to every version, whichever side it is on.
      {"3.3", "9.9.9", TLS_MODE_AUTO, "status 0, TLS", true, false},
      {"3.3", "9.9.9", TLS_MODE_ALWAYS, "status 0, TLS", true, false},
      {"3.4.0", "3.4.1", TLS_MODE_AUTO, below_minimum, false, true},
      {"3.4.0", "3.10.0", TLS_MODE_NEVER,
       "friendly 83: The server's version 3.4.0 is older than version 3.10.0, the oldest this "
       "client accepts",
       false, true},
      {"1.0.0", "", TLS_MODE_AUTO, "status 0, plain", false, false},
      {"1.0.0", nullptr, TLS_MODE_NEVER, "status 0, plain", false, false},
  };
  std::unique_ptr<SetupServer> server;
  std::string serving;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("server ") + row.server_version + ", minimum " +
                 (row.minimum != nullptr ? row.minimum : "null") + ", mode " +
                 std::to_string(row.mode));
    if (server == nullptr || serving != row.server_version) {
      server.reset();
      serving = row.server_version;
      server = std::make_unique<SetupServer>(AtVersion(serving));
    }
    size_t seen = server->requests().size();
    Conn conn(ServerConn_New(row.minimum, row.mode));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(Opened(conn.get(), server->port()), row.result);
    EXPECT_STREQ(conn->serverVersion->string, row.server_version);
    EXPECT_EQ(conn->socket->sock == -1, row.closed);
    // The name and port are kept only once the version was accepted.
    if (row.closed) {
      EXPECT_FALSE(String_IsSet(conn->serverName));
      EXPECT_EQ(conn->port, 0);
    } else {
      EXPECT_STREQ(conn->serverName->string, kHost);
      EXPECT_EQ(conn->port, server->port());
    }
    std::vector<std::string> expected = {kAnnouncement};
    if (row.asked) expected.push_back("TLS CONNECT");
    if (row.result.rfind("status 0", 0) == 0) {
      EXPECT_EQ(Echo(conn->socket, "ping"), "ping");
      expected.push_back("ping");
    }
    EXPECT_EQ(RequestsSince(*server, seen), expected);
    EXPECT_EQ(server->failures(), std::vector<std::string>{});
  }
}

TEST_F(SetupTest, AnswerOtherThanTheThreeIsMalformed) {
  const struct {
    const char* answer;
    const char* line;
  } cases[] = {
      {"TLS ACCEPTED ", "TLS ACCEPTED "},
      {"tls accepted", "tls accepted"},
      // Bytes from the server are quoted, so that they cannot end the
      // message's line in a log or drive a terminal.
      {"TLS ACCEPTED\r\n", "TLS ACCEPTED\\r"},
      {"TLS \x1b[2J\\ \xc3\xa9", "TLS \\x1b[2J\\\\ \\xc3\\xa9"},
      {"<close>", ""},  // the server hangs up instead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    SetupServer server(AnsweringTls(c.answer));
    Conn conn(ServerConn_New("3.0.0", TLS_MODE_AUTO));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(Opened(conn.get(), server.port()),
              std::string("internal 999: malformed return from TLS CONNECT: '") + c.line + "'");
    EXPECT_EQ(LinkSocket_TlsActive(conn->socket), 0);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{kAnnouncement, "TLS CONNECT"}));
  }
}

TEST_F(SetupTest, ErrorReplyToTheAnnouncementEndsTheAttempts) {
  SetupServer server(RefusingTheAnnouncement(42));
  const std::string refused = "friendly 42: refused by the test server";
  Conn conn(ServerConn_New("3.0.0", TLS_MODE_AUTO));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Take(ServerConn_Open(conn.get(), kHost, server.port())), refused);
  EXPECT_EQ(conn->socket->sock, -1);
  EXPECT_EQ(server.connections(), 1);

  // Not a failure to reach the server: no second attempt.
  EXPECT_EQ(Take(ServerConn_OpenWithRetries(conn.get(), kHost, server.port(), 3)), refused);
  EXPECT_EQ(conn->socket->sock, -1);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{kAnnouncement, kAnnouncement}));
}

// Four attempts with growing pauses, each failure and each pause logged, no
// descriptor left behind by any attempt; then retries 0 is a single attempt.
TEST_F(SetupTest, RetriesWhileTheServerCannotBeReached) {
  ClosedPort closed;
  const uint16_t port = closed.port();
  std::string out = AtWarningThreshold([port] {
    Conn conn(ServerConn_New("3.0.0", TLS_MODE_AUTO));
    if (conn == nullptr) return std::string("no record");
    int fds_before = OpenDescriptorCount();
    auto start = std::chrono::steady_clock::now();
    std::string result = Take(ServerConn_OpenWithRetries(conn.get(), kHost, port, 3));
    double seconds = nettest::SecondsSince(start);
    int fds_after = OpenDescriptorCount();
    result += "\nsock " + std::to_string(conn->socket->sock);
    result += "\nnew descriptors " + std::to_string(fds_after - fds_before);
    result += std::string("\npaused at least 1.4 s: ") + (seconds >= 1.4 ? "yes" : "no");
    Log_Write(1, "-- no retries --");
    result += "\n" + Take(ServerConn_OpenWithRetries(conn.get(), kHost, port, 0));
    return result;
  });
  EXPECT_EQ(out, RefusedText(kHost) + "\nsock -1\nnew descriptors 0\npaused at least 1.4 s: yes\n" +
                     RefusedText(kHost));

  // Each pause is checked against its range and then written as the range.
  const std::string retrying =
      "Connection to 127.0.0.1 port " + std::to_string(port) + " failed; retrying in ";
  const int lowest[] = {200, 400, 800};
  std::vector<std::string> log = Lines(LogText());
  int retry = 0;
  for (std::string& line : log) {
    if (line.rfind(retrying, 0) != 0 || retry >= 3) continue;
    int ms = -1;
    char rest[8] = "";
    if (sscanf(line.c_str() + retrying.size(), "%d%7s", &ms, rest) == 2 &&
        strcmp(rest, "ms") == 0 && ms >= lowest[retry] && ms <= lowest[retry] + 49) {
      line = retrying + "[" + std::to_string(lowest[retry]) + "..]";
    }
    retry++;
  }
  const std::string refused = RefusedText(kHost).substr(strlen("friendly 14: "));
  EXPECT_EQ(log, (std::vector<std::string>{
                     refused,
                     retrying + "[200..]",
                     refused,
                     retrying + "[400..]",
                     refused,
                     retrying + "[800..]",
                     "-- no retries --",
                 }));
}

// The whole schedule, past the point where the doubling stops, with the
// random part at both ends of its range.
TEST(RetryPause, DoublesFrom200msAndHoldsAt25600ms) {
  const struct {
    int retry;
    long ms;
  } rows[] = {{1, 200},  {2, 400},   {3, 800},   {4, 1600},  {5, 3200},
              {6, 6400}, {7, 12800}, {8, 25600}, {9, 25600}, {10, 25600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retry);
    EXPECT_EQ(zolt::RetryPauseMs(row.retry, 0), row.ms);
    EXPECT_EQ(zolt::RetryPauseMs(row.retry, 49), row.ms + 49);
    EXPECT_EQ(zolt::RetryPauseMs(row.retry, 50), row.ms);
    EXPECT_EQ(zolt::RetryPauseMs(row.retry, UINT32_MAX), row.ms + UINT32_MAX % 50);
  }
}

TEST_F(SetupTest, ModeTexts) {
  const struct {
    const char* text;
    int mode;
    bool logged;
  } cases[] = {
      {"1", TLS_MODE_ALWAYS, false},      {" 1", TLS_MODE_ALWAYS, false},
      {"2abc", TLS_MODE_AUTO, false},     {"0", TLS_MODE_NEVER, false},
      {"7", TLS_MODE_AUTO, true},         {"-1", TLS_MODE_AUTO, true},
      {"always", TLS_MODE_ALWAYS, false}, {"never", TLS_MODE_NEVER, false},
      {"auto", TLS_MODE_AUTO, false},     {"Always", TLS_MODE_AUTO, true},
      {" never", TLS_MODE_AUTO, true},    {"", TLS_MODE_AUTO, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tls_ParseMode(c.text), c.mode) << "'" << c.text << "'";
  }
  // Above the default threshold: the complaints are read from a child.
  std::string modes = AtWarningThreshold([&cases] {
    std::string out;
    for (const auto& c : cases) out += std::to_string(Tls_ParseMode(c.text));
    return out;
  });
  std::string expected_modes;
  std::vector<std::string> expected_log;
  for (const auto& c : cases) {
    expected_modes += std::to_string(c.mode);
    if (c.logged) {
      expected_log.push_back(std::string("Cannot read '") + c.text +
                             "' as a TLS mode (never, always or auto); using auto");
    }
  }
  EXPECT_EQ(modes, expected_modes);
  EXPECT_EQ(Lines(LogText()), expected_log);
}

TEST_F(SetupTest, VersionComparison) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"3.4.0", "3.3.0", 1},
      {"3.2.9", "3.3.0", -1},
      {"3.3.0", "3.3.0", 0},
      {"3.10.0", "3.9.9", 1},  // numbers, not text
      {"2.99.99", "3.0.0", -1},
      {"3.3.1", "3.3.0", 1},
      // Not three numbers on either side: equal.
      {"3.3", "9.9.9", 0},
      {"0.0.1", "3.3", 0},
      {"", "3.3.0", 0},
      {"x.y.z", "1.2.3", 0},
      {"3.3.0", "v3.3.0", 0},
  };
  for (const auto& c : cases) {
    int got = Tls_CompareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST_F(SetupTest, RecordLifecycle) {
  ASSERT_EQ(Tls_IsAvailable(), 1) << "this case needs OpenSSL in this process";
  Conn conn(ServerConn_New("3.0.0", TLS_MODE_AUTO));
  ASSERT_NE(conn, nullptr);
  EXPECT_STREQ(conn->ftbl->typeName, "ServerConn");
  EXPECT_EQ(conn->socket->sock, -1);
  EXPECT_EQ(conn->socket->tlsContext, nullptr);
  EXPECT_STREQ(conn->minServerVersion->string, "3.0.0");
  EXPECT_STREQ(conn->serverVersion->string, "0.0.0");
  EXPECT_FALSE(String_IsSet(conn->serverName));
  EXPECT_EQ(conn->port, 0);
  EXPECT_EQ(conn->tlsMode, TLS_MODE_AUTO);

  SetupServer server(AtVersion("3.3.7"));
  ASSERT_EQ(Opened(conn.get(), server.port()), "status 0, TLS");
  EXPECT_STREQ(conn->serverName->string, kHost);
  EXPECT_EQ(conn->port, server.port());
  EXPECT_STREQ(conn->serverVersion->string, "3.3.7");

  ServerConn_Close(conn.get());
  EXPECT_EQ(conn->socket->sock, -1);
  EXPECT_EQ(conn->socket->tlsContext, nullptr);
  EXPECT_EQ(conn->socket->tlsSession, nullptr);
  EXPECT_FALSE(String_IsSet(conn->serverName));
  EXPECT_EQ(conn->port, 0);
  EXPECT_STREQ(conn->serverVersion->string, "3.3.7");

  // A failed connect keeps the last reported version and leaves no
  // descriptor behind.
  {
    ClosedPort closed;
    int fds_before = nettest::StableDescriptorCount();
    EXPECT_EQ(Take(ServerConn_Open(conn.get(), kHost, closed.port())), RefusedText(kHost));
    EXPECT_EQ(conn->socket->sock, -1);
    EXPECT_EQ(OpenDescriptorCount(), fds_before);
    EXPECT_STREQ(conn->serverVersion->string, "3.3.7");
    EXPECT_FALSE(String_IsSet(conn->serverName));
  }

  // Opened again, under another name for the same server, with a new session.
  ASSERT_EQ(Take(ServerConn_Open(conn.get(), "localhost", server.port())), "status 0");
  EXPECT_EQ(LinkSocket_TlsActive(conn->socket), 1);
  EXPECT_STREQ(conn->serverName->string, "localhost");
  EXPECT_EQ(conn->port, server.port());
  EXPECT_EQ(Echo(conn->socket, "again"), "again");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

}  // namespace
