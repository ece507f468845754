// SPDX-License-Identifier: MIT
// The listener on real sockets: the addresses it listens on (IPv4, IPv6,
// every interface at once, a name), refusals, a restart on the port of the
// last run while its connections linger in TIME_WAIT, the accept wait and
// its time limit under signals, a process out of descriptors (in a child
// with a low limit), descriptors that must not reach an executed program,
// and allocation failures while opening and accepting.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_support.h"

namespace {

using nettest::BoundSocket;
using nettest::Child;
using nettest::NetTest;
using nettest::Say;
using nettest::SecondsSince;
using nettest::SignalStorm;
using nettest::Take;
using nettest::TakeWithCode;
using Clock = std::chrono::steady_clock;

// What a loaded machine (or a sanitizer) may add to a wait that has a limit.
constexpr double kSlack = 2.5;

constexpr char kTooManyFiles[] =
    "There may be too many files, sockets or resources in use on your machine.";

struct ListenerClose {
  void operator()(::Listener* l) const { Listener_Destroy(l); }
};
using ListenerPtr = std::unique_ptr<::Listener, ListenerClose>;
struct LinkSocketFree {
  void operator()(LinkSocket* s) const { LinkSocket_Free(s); }
};
using LinkSocketPtr = std::unique_ptr<LinkSocket, LinkSocketFree>;

class ListenerTest : public NetTest {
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

  static ListenerPtr Open(const char* host, uint16_t port = 0) {
    int status = -99;
    ListenerPtr listener(Listener_Open(host, port, 16, &status));
    EXPECT_EQ(Take(status), "status 0") << (host != nullptr ? host : "(every interface)");
    EXPECT_NE(listener, nullptr);
    return listener;
  }

  // A client of the library connecting to `host` and the record that
  // Listener_Accept makes of it; `outcome` says how far it got.
  struct Connection {
    LinkSocketPtr client, server;
    std::string outcome;
  };
  static Connection Connect(::Listener* listener, const char* host) {
    Connection c;
    c.client.reset(LinkSocket_New(-1));
    int status = LinkSocket_Open(c.client.get(), host, Listener_Port(listener));
    if (status != ZOLT_ERR_OK) {
      c.outcome = "connect: " + TakeWithCode(status);
      return c;
    }
    LinkSocket* server = nullptr;
    status = Listener_Accept(listener, &server, 5000);
    c.server.reset(server);
    c.outcome = "accept: " + Take(status);
    if (server != nullptr) c.outcome += ", peer " + std::string(server->peerName->string);
    return c;
  }

  // A packet each way between the two ends.
  void RoundTrip(LinkSocket* client, LinkSocket* server) {
    ASSERT_EQ(LinkSocket_Send(client, "hello"), ZOLT_ERR_OK);
    ASSERT_EQ(Take(LinkSocket_Receive(server, body_, 5)), "status 0");
    EXPECT_STREQ(body_->string, "hello");
    ASSERT_EQ(LinkSocket_Send(server, "welcome"), ZOLT_ERR_OK);
    ASSERT_EQ(Take(LinkSocket_ReceiveReply(client, body_)), "status 0");
    EXPECT_STREQ(body_->string, "welcome");
  }

  String* body_ = nullptr;
};

// A plain client socket connected to 127.0.0.1:port, or -1.
int RawClient(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Whether the server closed `fd` within `seconds`: a read that gives 0 (or
// a reset, when the close crossed bytes in flight).
bool ClosedWithin(int fd, double seconds) {
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// ---- Where it listens ------------------------------------------------------

TEST_F(ListenerTest, ListensWhereItIsTold) {
  const bool v6 = nettest::HaveIpv6Loopback();
  // The first address of the name is the one bound, and the one a client
  // of the name reaches first.
  const std::string resolved = nettest::ResolvedAddresses("localhost");
  const std::string localhost = resolved.substr(0, resolved.find(' '));
  const std::string refused = "connect: friendly 14: Unable to connect to server ";
  const struct {
    const char* listen_on;
    bool needs_v6;
    std::vector<std::pair<const char*, std::string>> clients;  // host, outcome
  } cases[] = {
      {"127.0.0.1",
       false,
       {{"127.0.0.1", "accept: status 0, peer 127.0.0.1"},
        {"::1", refused + "'::1' at ::1: Connection refused (systemCode 111)"}}},
      {"::1",
       true,
       {{"::1", "accept: status 0, peer ::1"},
        {"127.0.0.1", refused + "'127.0.0.1' at 127.0.0.1: Connection refused (systemCode 111)"}}},
      {"[::1]", true, {{"[::1]", "accept: status 0, peer ::1"}}},
      // Every interface: one descriptor for both families, and an IPv4
      // client is named by its own address, not the mapped IPv6 form.
      {nullptr,
       false,
       {{"127.0.0.1", "accept: status 0, peer 127.0.0.1"}, {"::1", "accept: status 0, peer ::1"}}},
      {"localhost", false, {{"localhost", "accept: status 0, peer " + localhost}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen_on != nullptr ? c.listen_on : "(every interface)");
    if (c.needs_v6 && !v6) continue;
    ListenerPtr listener = Open(c.listen_on);
    ASSERT_NE(listener, nullptr);
    EXPECT_NE(Listener_Port(listener.get()), 0);  // port 0 asked for a free one
    for (const auto& [host, outcome] : c.clients) {
      SCOPED_TRACE(host);
      if (strchr(host, ':') != nullptr && !v6) continue;
      Connection conn = Connect(listener.get(), host);
      EXPECT_EQ(conn.outcome, outcome);
    }
    LinkSocket* none = nullptr;
    EXPECT_EQ(Listener_Accept(listener.get(), &none, 0), NET_TIMED_OUT);  // no stray arrival
  }
}

TEST_F(ListenerTest, RefusalsComeBackThroughStatus) {
  nettest::Listener taken;  // 127.0.0.1 at a port of its own
  const struct {
    const char* host;
    uint16_t port;
    std::string expected;
  } cases[] = {
      {"no-such-host.invalid", 0,
       "friendly 14: Unable to look up the address 'no-such-host.invalid' to listen on "
       "(systemCode 0)"},
      // A documentation address that no interface of this machine has.
      {"192.0.2.1", 0,
       nettest::BareNetError(99, "99", "bind or listen in Listener_Open") + " (systemCode 99)"},
      {"127.0.0.1", taken.port(),
       nettest::BareNetError(98, "EADDRINUSE", "bind or listen in Listener_Open") +
           " (systemCode 98)"},
      {nullptr, taken.port(),
       nettest::BareNetError(98, "EADDRINUSE", "bind or listen in Listener_Open") +
           " (systemCode 98)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(every interface)");
    int status = -99;
    EXPECT_EQ(Listener_Open(c.host, c.port, 16, &status), nullptr);
    EXPECT_EQ(TakeWithCode(status), c.expected);
    // Without a place to report it, the error is not left in the store.
    EXPECT_EQ(Listener_Open(c.host, c.port, 16, nullptr), nullptr);
    EXPECT_EQ(ErrorStore_Count(), 0u);
  }
}

// ---- Restart ----------------------------------------------------------------

// TIME_WAIT entries of TCP connections whose local port is `port`, over
// both families.
int TimeWaitCount(uint16_t port) {
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream table(nettest::ReadFile(path));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && state == "06" &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        n++;
      }
    }
  }
  return n;
}

// A server that closes its connections first leaves them in TIME_WAIT on its
// own port; when it restarts at once it must get the port back.
TEST_F(ListenerTest, RestartsAtOnceOnThePortOfItsLastRun) {
  const bool v6 = nettest::HaveIpv6Loopback();
  const struct {
    const char* listen_on;
    const char* client;
    const char* plain_bind;  // what a socket without address reuse binds
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      {nullptr, "127.0.0.1", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen_on != nullptr ? c.listen_on : "(every interface)");
    if (strchr(c.plain_bind, ':') != nullptr && !v6) continue;
    ListenerPtr listener = Open(c.listen_on);
    ASSERT_NE(listener, nullptr);
    const uint16_t port = Listener_Port(listener.get());
    {
      Connection conn = Connect(listener.get(), c.client);
      ASSERT_EQ(conn.outcome.substr(0, 15), "accept: status ") << conn.outcome;
      ASSERT_NE(conn.server, nullptr) << conn.outcome;
      RoundTrip(conn.client.get(), conn.server.get());
      conn.server.reset();  // the server's side closes first...
      conn.client.reset();  // ...and ends up in TIME_WAIT once the client follows
    }
    listener.reset();
    for (int i = 0; i < 100 && TimeWaitCount(port) == 0; i++) usleep(10000);
    ASSERT_GT(TimeWaitCount(port), 0) << "no TIME_WAIT entry: the case shows nothing";
    // The entries do keep a socket without address reuse off the port.
    EXPECT_FALSE(BoundSocket(c.plain_bind, port, BoundSocket::kRefusing).ok());

    listener = Open(c.listen_on, port);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(Listener_Port(listener.get()), port);
    Connection again = Connect(listener.get(), c.client);
    EXPECT_EQ(again.outcome.substr(0, 16), "accept: status 0") << again.outcome;
  }
}

// ---- Accepting ----------------------------------------------------------------

TEST_F(ListenerTest, AcceptedConnectionHasNoDelayAndCarriesPackets) {
  ListenerPtr listener = Open("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  Connection conn = Connect(listener.get(), "127.0.0.1");
  ASSERT_EQ(conn.outcome, "accept: status 0, peer 127.0.0.1");
  const int fd = conn.server->sock;
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  // The listener waits without blocking; what it hands over blocks, as a
  // connected record's descriptor does.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(conn.server->tlsState, TLS_NONE);
  RoundTrip(conn.client.get(), conn.server.get());
  RoundTrip(conn.client.get(), conn.server.get());

  Listener_Destroy(nullptr);  // nothing, not even an assertion line in the log
}

// The wait has its limit, and signals neither cut it short nor stretch it;
// a client that is already waiting, or that comes within the limit, is taken.
TEST_F(ListenerTest, AcceptWaitsUpToItsLimit) {
  ListenerPtr listener = Open("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  const uint16_t port = Listener_Port(listener.get());
  const struct {
    const char* name;
    unsigned ms;
    int client_after_ms;  // -1: no client; 0: already waiting
    bool storm;
    int expected;
    double min_seconds, max_seconds;
  } cases[] = {
      {"nobody comes", 200, -1, false, NET_TIMED_OUT, 0.19, 0.2 + kSlack},
      {"nobody comes, signals do", 200, -1, true, NET_TIMED_OUT, 0.19, 0.2 + kSlack},
      {"no wait at all", 0, -1, false, NET_TIMED_OUT, 0, kSlack},
      {"already waiting, no wait", 0, 0, false, ZOLT_ERR_OK, 0, kSlack},
      {"comes in time", 5000, 150, false, ZOLT_ERR_OK, 0.14, 4.5},
      {"comes in time through signals", 5000, 150, true, ZOLT_ERR_OK, 0.14, 4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int client = c.client_after_ms == 0 ? RawClient(port) : -1;
    std::thread late;
    if (c.client_after_ms > 0) {
      late = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.client_after_ms));
        client = RawClient(port);
      });
    }
    std::unique_ptr<SignalStorm> signals;
    if (c.storm) signals = std::make_unique<SignalStorm>(pthread_self());
    LinkSocket unused{};
    LinkSocket* out = &unused;  // must be overwritten
    const auto start = Clock::now();
    const int status = Listener_Accept(listener.get(), &out, c.ms);
    const double took = SecondsSince(start);
    const long hits = signals != nullptr ? signals->Stop() : 0;
    if (late.joinable()) late.join();
    EXPECT_EQ(Take(status), Take(c.expected));
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.max_seconds);
    if (c.storm) {
      EXPECT_GT(hits, 20);  // the wait really was interrupted
    }
    if (c.expected == ZOLT_ERR_OK) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out->peerName->string, "127.0.0.1");
      LinkSocket_Free(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    if (client >= 0) close(client);
  }
}

// ---- Out of descriptors ----------------------------------------------------------

// The highest descriptor this process has open.
int HighestDescriptor() {
  int highest = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') highest = std::max(highest, atoi(entry->d_name));
  }
  closedir(dir);
  return highest;
}

// The child's part: a listener, then a descriptor table filled to its limit;
// two clients are turned away, then room is made and a third is served.
int ServeWithoutDescriptors(int out, const std::string& log) {
  if (Log_SetPath(log.c_str()) != ZOLT_ERR_OK) return 2;
  int status = 0;
  ::Listener* listener = Listener_Open("127.0.0.1", 0, 16, &status);
  if (listener == nullptr) return 3;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
  limit.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 8);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
  std::vector<int> filling;
  for (int fd; (fd = dup(out)) >= 0;) filling.push_back(fd);
  if (errno != EMFILE) return 6;
  Say(out, "port: " + std::to_string(Listener_Port(listener)));

  for (int round = 0; round < 2; round++) {
    LinkSocket* socket = nullptr;
    status = Listener_Accept(listener, &socket, 10000);
    Say(out, "turned away: " + TakeWithCode(status) + (socket != nullptr ? ", with a record" : ""));
  }
  for (int i = 0; i < 4; i++) {
    close(filling.back());
    filling.pop_back();
  }
  Say(out, "room again: yes");
  LinkSocket* socket = nullptr;
  status = Listener_Accept(listener, &socket, 10000);
  std::string served = Take(status);
  if (socket != nullptr) {
    String* body = String_New();
    served += ", peer " + std::string(socket->peerName->string);
    status = LinkSocket_Receive(socket, body, 10);
    served += ", " + Take(status) + " " + body->string;
    if (LinkSocket_Send(socket, "served") != ZOLT_ERR_OK) served += ", reply failed";
    String_Destroy(body);
  }
  Say(out, "served: " + served);
  if (socket != nullptr) {
    String* body = String_New();
    LinkSocket_Receive(socket, body, 10);  // until the client has read the reply and gone
    String_Destroy(body);
    LinkSocket_Free(socket);
  }
  Listener_Destroy(listener);
  return ErrorStore_Count() == 0 ? 0 : 7;
}

// A process with no descriptor left cannot accept a pending connection; the
// listener's spare makes room to take it and close it, so that the client
// learns at once instead of hanging, and the log says why.  Twice, as the
// spare must be taken back for the next time; then, with room again, the
// next client is served as usual.
TEST_F(ListenerTest, OutOfDescriptorsANewClientIsClosedAtOnce) {
  const std::string log = nettest::TempPath("zolt_emfile_log");
  Child child([&log](int out) { return ServeWithoutDescriptors(out, log); });
  ASSERT_TRUE(child.started());
  const std::string port_line = child.ReadLine(30);
  ASSERT_EQ(port_line.substr(0, 6), "port: ")
      << port_line << child.ReadAll(1) << nettest::HowItEnded(child.Wait(5));
  const auto port = static_cast<uint16_t>(std::stoi(port_line.substr(6)));

  const std::string turned_away =
      "turned away: " +
      nettest::PlainNetError(24, "EMFILE", kTooManyFiles, "accept in Listener_Accept") +
      " (systemCode 24)";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const int client = RawClient(port);
    ASSERT_GE(client, 0);
    const auto start = Clock::now();
    EXPECT_TRUE(ClosedWithin(client, 5.0));
    EXPECT_LT(SecondsSince(start), 1.0);
    close(client);
    EXPECT_EQ(child.ReadLine(10), turned_away);
  }
  EXPECT_EQ(child.ReadLine(10), "room again: yes");
  LinkSocket* client = LinkSocket_New(-1);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Take(LinkSocket_Open(client, "127.0.0.1", port)), "status 0");
  ASSERT_EQ(LinkSocket_Send(client, "hello"), ZOLT_ERR_OK);
  EXPECT_EQ(Take(LinkSocket_ReceiveReply(client, body_)), "status 0");
  EXPECT_STREQ(body_->string, "served");
  EXPECT_EQ(child.ReadLine(10), "served: status 0, peer 127.0.0.1, status 0 hello");
  LinkSocket_Free(client);
  EXPECT_EQ(child.ReadAll(10), "");
  EXPECT_EQ(nettest::HowItEnded(child.Wait(10)), "exit 0");

  const std::string line =
      "Out of file descriptors (EMFILE): closed a new connection from 127.0.0.1 at once\n";
  EXPECT_EQ(nettest::StripLogPrefixes(nettest::ReadFile(log)), line + line);
  unlink(log.c_str());
}

// ---- Close-on-exec -----------------------------------------------------------------

// Descriptor number -> what it refers to ("socket:[1234]", "/dev/null").
std::map<int, std::string> DescriptorTargets() {
  std::map<int, std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) out[atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return out;
}

// The child's part: a listener, a connection through it (both ends), the
// descriptors they hold and a deliberate leak written to the report, then
// `ls -l /proc/self/fd` executed with its output going to the report too.
int ExecWithListenerOpen(int out) {
  const auto before = DescriptorTargets();
  int status = 0;
  ::Listener* listener = Listener_Open("127.0.0.1", 0, 16, &status);
  if (listener == nullptr) return 2;
  LinkSocket* client = LinkSocket_New(-1);
  if (client == nullptr || LinkSocket_Open(client, "127.0.0.1", Listener_Port(listener)) != 0) {
    return 3;
  }
  LinkSocket* server = nullptr;
  if (Listener_Accept(listener, &server, 5000) != ZOLT_ERR_OK) return 4;
  for (const auto& [fd, target] : DescriptorTargets()) {
    if (before.count(fd) == 0) Say(out, "held " + std::to_string(fd) + " " + target);
  }
  // dup() leaves close-on-exec off: this one must show up in the listing.
  const int leak = dup(server->sock);
  Say(out, "leak " + std::to_string(leak) + " " + DescriptorTargets()[leak]);
  // Standard streams on the report as well, so that they point at nothing
  // the library holds.
  if (dup2(out, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) return 5;
  setenv("LC_ALL", "C", 1);
  execlp("ls", "ls", "-l", "/proc/self/fd/", static_cast<char*>(nullptr));
  return 127;
}

TEST_F(ListenerTest, DescriptorsDoNotReachAnExecutedProgram) {
  Child child(ExecWithListenerOpen);
  ASSERT_TRUE(child.started());
  const std::string report = child.ReadAll(30);
  ASSERT_EQ(nettest::HowItEnded(child.Wait(10)), "exit 0") << report;

  std::map<int, std::string> held, inherited;
  int leak = -1;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "held" || first == "leak") {
      int fd = -1;
      std::string target;
      words >> fd >> target;
      (first == "held" ? held[fd] : inherited[fd]) = target;  // the leak is expected below
      if (first == "leak") leak = fd;
      continue;
    }
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t space = line.rfind(' ', arrow - 1);
    const int fd = atoi(line.substr(space + 1, arrow - space - 1).c_str());
    const std::string target = line.substr(arrow + 4);
    if (fd == leak) {
      EXPECT_EQ(target, inherited[leak]) << "the deliberate leak is missing: " << report;
      leak = -2;  // seen
      continue;
    }
    for (const auto& [held_fd, held_target] : held) {
      EXPECT_FALSE(fd == held_fd && target == held_target)
          << "descriptor " << fd << " (" << target << ") reached the executed program";
    }
  }
  EXPECT_EQ(leak, -2) << "the listing never showed the deliberate leak:\n" << report;
  // The listener, its spare, and the two ends of the connection.
  ASSERT_EQ(held.size(), 4u) << report;
  int sockets = 0, spares = 0;
  for (const auto& [fd, target] : held) {
    sockets += target.rfind("socket:", 0) == 0 ? 1 : 0;
    spares += target == "/dev/null" ? 1 : 0;
  }
  EXPECT_EQ(sockets, 3) << report;
  EXPECT_EQ(spares, 1) << report;
}

// ---- Memory ----------------------------------------------------------------------

TEST_F(ListenerTest, OpenOutOfMemoryLeavesNothingOpen) {
  for (const char* host : {"127.0.0.1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(host != nullptr ? host : "(every interface)");
    int status = -99;
    zolt::AllocTest_FailAt(1);
    EXPECT_EQ(Listener_Open(host, 0, 16, &status), nullptr);
    EXPECT_TRUE(zolt::AllocTest_Fired());
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(status, ZOLT_ERR_NOMEM);
    // The descriptor count is the fixture's to check, after the test.
  }
  EXPECT_EQ(LogText(),
            "Unable to allocate Listener listener\nUnable to allocate Listener listener\n");
}

// Each allocation of an accept failing in turn: the call reports it, hands
// out nothing, and closes the connection it took, so that the client learns
// at once; in the end an accept with no failure succeeds.
TEST_F(ListenerTest, AcceptOutOfMemoryClosesTheConnectionItTook) {
  ListenerPtr listener = Open("127.0.0.1");
  ASSERT_NE(listener, nullptr);
  const uint16_t port = Listener_Port(listener.get());
  int failures = 0;
  bool served = false;
  testing::internal::CaptureStderr();  // a failed text allocation says so there too
  for (uint64_t n = 1; n < 50 && !served; n++) {
    SCOPED_TRACE(n);
    const int client = RawClient(port);
    if (client < 0) {
      ADD_FAILURE() << "cannot connect: " << strerror(errno);
      break;
    }
    LinkSocket unused{};
    LinkSocket* out = &unused;  // must be overwritten
    zolt::AllocTest_FailAt(n);
    const int status = Listener_Accept(listener.get(), &out, 5000);
    const bool fired = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    if (fired) {
      failures++;
      EXPECT_EQ(Take(status), "status -2");
      EXPECT_EQ(out, nullptr);
      EXPECT_TRUE(ClosedWithin(client, 5.0));
    } else {
      served = true;
      EXPECT_EQ(Take(status), "status 0");
      EXPECT_NE(out, &unused);
      if (out != nullptr && out != &unused) {
        EXPECT_STREQ(out->peerName->string, "127.0.0.1");
        LinkSocket_Free(out);
      }
    }
    close(client);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served) << "the accept never got through";
  EXPECT_GT(failures, 0);
  // Every line is the report of a failed allocation.
  std::istringstream lines(LogText() + err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("Unable to allocate ", 0) == 0 ||
                line.rfind("Unable to malloc ", 0) == 0 || line == "ERROR: malloc failed!")
        << line;
  }
}

}  // namespace
