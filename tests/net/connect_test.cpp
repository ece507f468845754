// SPDX-License-Identifier: MIT
// Connecting: every address of a name tried in turn (a hosts file of the
// test's own names both loopback addresses, in either order), IPv6 literals,
// the IPv4-only lookup, the time limit of each attempt against an address
// that drops every SYN (with signals arriving too), and TCP keepalive: its
// options, and a peer that stops answering, in a network namespace whose
// loopback stops carrying packets.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_support.h"

namespace {

using nettest::BoundSocket;
using nettest::Child;
using nettest::NetTest;
using nettest::SamePort;
using nettest::Say;
using nettest::SecondsSince;
using nettest::SignalStorm;
using nettest::Take;
using nettest::TakeWithCode;
using Clock = std::chrono::steady_clock;

// What a loaded machine (or a sanitizer) may add to a wait that has a limit.
constexpr double kSlack = 2.5;

constexpr char kRefused[] = "Connection refused (systemCode 111)";
constexpr char kTimedOut[] = "Timeout from remote connection (systemCode 110)";

// The connect limit belongs to the whole process: put it back after each
// test.
class ConnectTest : public NetTest {
 protected:
  void TearDown() override {
    Net_SetConnectTimeout(0);
    NetTest::TearDown();
  }
};

// "key: value" lines of a child's report.
std::map<std::string, std::string> Lines(const std::string& report) {
  std::map<std::string, std::string> out;
  size_t p = 0;
  while (p < report.size()) {
    size_t nl = report.find('\n', p);
    if (nl == std::string::npos) nl = report.size();
    const std::string line = report.substr(p, nl - p);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
    p = nl + 1;
  }
  return out;
}

// A number from a report; -1 where the child never said.
double Number(const std::string& text) { return text.empty() ? -1 : strtod(text.c_str(), nullptr); }

// Ends a child's report with the reason its test cannot run here.
int Skip(int out, const std::string& why) {
  Say(out, "SKIP: " + why);
  return 0;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// ---- Every address of a name ------------------------------------------------

// The two orders in which the resolver may hand out a name's loopback
// addresses.  Precedence lines in gai.conf replace the whole default table.
struct Order {
  const char* name;
  const char* gai;
};
const Order kOrders[] = {
    {"IPv6 first", "precedence ::1/128 50\nprecedence ::/0 40\nprecedence ::ffff:0:0/96 10\n"},
    {"IPv4 first", "precedence ::ffff:0:0/96 100\nprecedence ::/0 10\n"},
};

// One LinkSocket_Open of "localhost" in the child: its outcome, the peer
// name, whether the connection reached `listening`, and any descriptor that
// a failed attempt left behind; `seconds` gets the time it took.
std::string OpenLocalhost(uint16_t port, const BoundSocket* listening, double* seconds) {
  const int before = nettest::OpenDescriptorCount();
  LinkSocket* ls = LinkSocket_New(-1);
  if (ls == nullptr) return "no record";
  const auto start = Clock::now();
  std::string out = TakeWithCode(LinkSocket_Open(ls, "localhost", port));
  *seconds = SecondsSince(start);
  out += ", peer " + std::string(ls->peerName->string);
  if (listening != nullptr) {
    const int fd = listening->Accept(5);
    out += fd >= 0 ? ", accepted" : ", never arrived";
    if (fd >= 0) close(fd);
  }
  LinkSocket_Free(ls);
  const int left = nettest::OpenDescriptorCount() - before;
  if (left != 0) out += ", " + std::to_string(left) + " descriptors left open";
  return out;
}

// The child's part: "localhost" against listeners on one family, on none,
// and, with a connect limit, against a first address that drops every SYN.
int TryEveryAddress(int out, const Order& order) {
  const std::string why =
      nettest::UseOwnResolverFiles("127.0.0.1 localhost\n::1 localhost\n", order.gai);
  const std::string resolved = nettest::ResolvedAddresses("localhost");
  if (!why.empty()) {
    // Without a mount namespace the machine's own hosts file may still
    // name both addresses, in the machine's order.
    if (resolved != "::1 127.0.0.1" && resolved != "127.0.0.1 ::1") {
      Say(out, "SKIP: " + why + ", and localhost resolves to '" + resolved + "' here");
      return 0;
    }
    Say(out, "hosts: the machine's");
  }
  Say(out, "order: " + resolved);
  const std::string first = resolved.substr(0, resolved.find(' '));
  const std::string last = resolved.substr(resolved.find(' ') + 1);
  double seconds = 0;

  for (const char* family : {"127.0.0.1", "::1"}) {
    const char* other = family[0] == ':' ? "127.0.0.1" : "::1";
    SamePort ports(family, BoundSocket::kListening, other, BoundSocket::kRefusing);
    if (!ports.ok()) return Skip(out, ports.why);
    Say(out, std::string(family) +
                 " listens: " + OpenLocalhost(ports.port(), ports.first.get(), &seconds));
  }
  {
    SamePort ports("127.0.0.1", BoundSocket::kRefusing, "::1", BoundSocket::kRefusing);
    if (!ports.ok()) return Skip(out, ports.why);
    Say(out, "none listens: " + OpenLocalhost(ports.port(), nullptr, &seconds));
  }

  Net_SetConnectTimeout(300);
  {
    SamePort ports(first.c_str(), BoundSocket::kSilent, last.c_str(), BoundSocket::kListening);
    if (!ports.ok()) return Skip(out, ports.why);
    Say(out, "first silent: " + OpenLocalhost(ports.port(), ports.second.get(), &seconds));
    Say(out, "first silent, seconds: " + std::to_string(seconds));
  }
  {
    SamePort ports(first.c_str(), BoundSocket::kSilent, last.c_str(), BoundSocket::kSilent);
    if (!ports.ok()) return Skip(out, ports.why);
    Say(out, "both silent: " + OpenLocalhost(ports.port(), nullptr, &seconds));
    Say(out, "both silent, seconds: " + std::to_string(seconds));
  }

  // The old lookup still answers with the IPv4 address, whatever the order.
  uint8_t address[4] = {};
  String* text = String_New();
  const int status = Net_LookupHost("localhost", address);
  if (status == ZOLT_ERR_OK) Net_AddressToText(address, text);
  Say(out, "lookup: " + (status == ZOLT_ERR_OK ? std::string(text->string) : Take(status)));
  String_Destroy(text);
  return ErrorStore_Count() == 0 ? 0 : 3;
}

// A name whose first address refuses (or stays silent) is reached through
// its next one; the failure of every address names the last one tried.  Run
// in a child whose own hosts file gives "localhost" both addresses, once in
// each order, so that each family takes its turn at failing first.
TEST_F(ConnectTest, EveryAddressOfANameIsTriedInTurn) {
  if (!nettest::HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  std::vector<std::string> orders_seen;
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.name);
    Child child([&order](int out) { return TryEveryAddress(out, order); });
    ASSERT_TRUE(child.started());
    const std::string report = child.ReadAll(60);
    EXPECT_EQ(nettest::HowItEnded(child.Wait(10)), "exit 0") << report;
    auto lines = Lines(report);
    if (lines.count("SKIP") != 0) GTEST_SKIP() << lines["SKIP"];

    const std::string resolved = lines["order"];
    ASSERT_TRUE(resolved == "::1 127.0.0.1" || resolved == "127.0.0.1 ::1") << report;
    orders_seen.push_back(resolved);
    const std::string last = resolved.substr(resolved.find(' ') + 1);
    const std::string failed = "friendly 14: Unable to connect to server 'localhost' at " + last;
    EXPECT_EQ(lines["127.0.0.1 listens"], "status 0 (systemCode 0), peer localhost, accepted");
    EXPECT_EQ(lines["::1 listens"], "status 0 (systemCode 0), peer localhost, accepted");
    EXPECT_EQ(lines["none listens"], failed + ": " + kRefused + ", peer unset");
    // Each attempt has the whole limit: a silent first address costs one.
    EXPECT_EQ(lines["first silent"], "status 0 (systemCode 0), peer localhost, accepted");
    EXPECT_GE(Number(lines["first silent, seconds"]), 0.29);
    EXPECT_LT(Number(lines["first silent, seconds"]), 0.3 + kSlack);
    EXPECT_EQ(lines["both silent"], failed + ": " + kTimedOut + ", peer unset");
    EXPECT_GE(Number(lines["both silent, seconds"]), 0.58);
    EXPECT_LT(Number(lines["both silent, seconds"]), 0.6 + kSlack);
    EXPECT_EQ(lines["lookup"], "127.0.0.1");
    if (lines.count("hosts") != 0) break;  // the machine's order is the only one
  }
  if (orders_seen.size() == 2) {
    EXPECT_NE(orders_seen[0], orders_seen[1]);
  }
}

// ---- IPv6 literals and the IPv4 lookup ------------------------------------

std::string Header(uint32_t length, uint32_t seq, uint32_t ack) {
  char buf[40];
  snprintf(buf, sizeof buf, "ZOLT %08x %08x %08x\n", length, seq, ack);
  return buf;
}

TEST_F(ConnectTest, Ipv6LiteralsConnectAndCarryTheSamePackets) {
  if (!nettest::HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  BoundSocket listener("::1", 0, BoundSocket::kListening);
  ASSERT_TRUE(listener.ok()) << listener.why();
  String* body = String_New();
  ASSERT_NE(body, nullptr);
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    LinkSocket* client = LinkSocket_New(-1);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(Take(LinkSocket_Open(client, host, listener.port())), "status 0");
    EXPECT_STREQ(client->peerName->string, host);  // as given, brackets and all
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    LinkSocket* server = LinkSocket_New(fd);
    ASSERT_NE(server, nullptr);

    ASSERT_EQ(LinkSocket_Send(client, "over IPv6"), ZOLT_ERR_OK);
    EXPECT_EQ(Take(LinkSocket_Receive(server, body, 5)), "status 0");
    EXPECT_STREQ(body->string, "over IPv6");
    ASSERT_EQ(LinkSocket_Send(server, "and back"), ZOLT_ERR_OK);
    EXPECT_EQ(Take(LinkSocket_ReceiveReply(client, body)), "status 0");
    EXPECT_STREQ(body->string, "and back");

    // The bytes themselves are those of an IPv4 connection.
    const uint32_t ack = client->recvSeq;
    ASSERT_EQ(LinkSocket_Send(client, "raw"), ZOLT_ERR_OK);
    const std::string wire = nettest::RecvRaw(server->sock, 3 + 193);
    ASSERT_EQ(wire.size(), 3u + 193u);
    EXPECT_EQ(wire.substr(0, 36), Header(3, 2, ack) + "raw\n");

    LinkSocket_Free(server);
    LinkSocket_Free(client);
  }
  String_Destroy(body);
}

TEST_F(ConnectTest, Ipv6LiteralsThatFail) {
  if (!nettest::HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  BoundSocket refusing("::1", 0, BoundSocket::kRefusing);
  ASSERT_TRUE(refusing.ok()) << refusing.why();
  const std::string lookup = "friendly 14: Unable to look up the address of server ";
  const struct {
    const char* host;
    std::string expected;
  } cases[] = {
      {"::1", std::string("friendly 14: Unable to connect to server '::1' at ::1: ") + kRefused},
      {"[::1]",
       std::string("friendly 14: Unable to connect to server '[::1]' at ::1: ") + kRefused},
      {"[::1", lookup + "'[::1' (systemCode 0)"},
      {"::1]", lookup + "'::1]' (systemCode 0)"},
      {"[]", lookup + "'[]' (systemCode 0)"},
      {"[::1]]", lookup + "'[::1]]' (systemCode 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(TakeWithCode(LinkSocket_Open(ls, c.host, refusing.port())), c.expected);
    EXPECT_STREQ(ls->peerName->string, "unset");
    LinkSocket_Free(ls);
  }
}

TEST_F(ConnectTest, LookupHostStaysWithFourByteAddresses) {
  uint8_t address[4] = {9, 9, 9, 9};
  ASSERT_EQ(Take(Net_LookupHost("localhost", address)), "status 0");
  const uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(memcmp(address, loopback, 4), 0);
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    uint8_t untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(Take(Net_LookupHost(host, untouched)),
              std::string("friendly 14: Unable to look up the address of server '") + host + "'");
    EXPECT_EQ(untouched[0], 9);
  }
}

// ---- The connect limit -------------------------------------------------------

// An address whose SYNs go unanswered is given up at the limit, with the
// time-out's own reason and errno, and a storm of signals neither cuts the
// wait short nor starts it again.
TEST_F(ConnectTest, LimitEndsAConnectToASilentAddress) {
  BoundSocket silent("127.0.0.1", 0, BoundSocket::kSilent);
  if (!silent.ok()) GTEST_SKIP() << silent.why();
  Net_SetConnectTimeout(300);
  for (bool storm : {false, true}) {
    SCOPED_TRACE(storm ? "under a storm of signals" : "undisturbed");
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    std::unique_ptr<SignalStorm> signals;
    if (storm) signals = std::make_unique<SignalStorm>(pthread_self());
    const auto start = Clock::now();
    const int status = LinkSocket_Open(ls, "127.0.0.1", silent.port());
    const double took = SecondsSince(start);
    const long hits = signals != nullptr ? signals->Stop() : 0;
    EXPECT_EQ(TakeWithCode(status),
              std::string("friendly 14: Unable to connect to server '127.0.0.1' at 127.0.0.1: ") +
                  kTimedOut);
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 0.3 + kSlack);
    if (storm) {
      EXPECT_GT(hits, 20);  // the wait really was interrupted
    }
    EXPECT_STREQ(ls->peerName->string, "unset");
    LinkSocket_Free(ls);
  }
}

// Without a limit the connect blocks in the system call itself.  A listener
// whose queue is full drops the SYN, so the call stays blocked until the
// client's SYN is sent again after room was made; every signal meanwhile
// interrupts it, and an interruption is no reason to give up.
TEST_F(ConnectTest, BlockingConnectOutlastsSignalsUntilAccepted) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  // Backlog 0 holds one finished connection; it fills the queue.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Room is made once the client has been interrupted a good many times;
  // then every connection waiting is accepted.
  std::atomic<bool> waiting{true};
  std::vector<int> accepted;
  std::thread server([&] {
    usleep(150 * 1000);
    while (waiting.load()) {
      struct pollfd pfd = {listener, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted.push_back(fd);
      }
    }
  });
  LinkSocket* ls = LinkSocket_New(-1);
  ASSERT_NE(ls, nullptr);
  SignalStorm storm(pthread_self());
  const int status = LinkSocket_Open(ls, "127.0.0.1", port);
  const long hits = storm.Stop();
  waiting.store(false);
  server.join();
  EXPECT_EQ(Take(status), "status 0");
  EXPECT_GT(hits, 20);  // the connect really was interrupted, again and again
  EXPECT_STREQ(ls->peerName->string, "127.0.0.1");
  EXPECT_EQ(accepted.size(), 2u);  // the filler and the client
  LinkSocket_Free(ls);
  for (int fd : accepted) close(fd);
  close(filler);
  close(listener);
}

// A limited connect runs on a non-blocking descriptor; the connection it
// hands over must block again, as an unlimited one does.  A refusal is no
// reason to wait out the limit.
TEST_F(ConnectTest, LimitedConnectsHandOverABlockingDescriptor) {
  nettest::Listener listener;
  BoundSocket refusing("127.0.0.1", 0, BoundSocket::kRefusing);
  ASSERT_TRUE(refusing.ok()) << refusing.why();
  for (unsigned limit : {0u, 300u, 60000u}) {
    SCOPED_TRACE(limit);
    Net_SetConnectTimeout(limit);
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    ASSERT_EQ(Take(LinkSocket_Open(ls, "127.0.0.1", listener.port())), "status 0");
    const int flags = fcntl(ls->sock, F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(nettest::SendRaw(peer, "ping"));
    char buf[5];
    EXPECT_EQ(safe_read(ls, buf, 4, 5), ZOLT_ERR_OK);
    EXPECT_STREQ(buf, "ping");
    close(peer);
    LinkSocket_Close(ls);

    const auto start = Clock::now();
    EXPECT_EQ(TakeWithCode(LinkSocket_Open(ls, "127.0.0.1", refusing.port())),
              std::string("friendly 14: Unable to connect to server '127.0.0.1' at 127.0.0.1: ") +
                  kRefused);
    EXPECT_LT(SecondsSince(start), kSlack);
    LinkSocket_Free(ls);
  }
}

// ---- Keepalive -----------------------------------------------------------------

TEST_F(ConnectTest, KeepAliveSetsItsOptionsAndTurnsOff) {
  nettest::Listener listener;
  nettest::LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  const int fd = pair.client->sock;
  const struct {
    unsigned idle;
    int kernel_idle;  // the kernel takes at most 32767 seconds
  } cases[] = {{1, 1}, {600, 600}, {32767, 32767}, {40000, 32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    ASSERT_EQ(Take(LinkSocket_SetKeepAlive(pair.client, c.idle)), "status 0");
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.kernel_idle);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  }
  ASSERT_EQ(Take(LinkSocket_SetKeepAlive(pair.client, 0)), "status 0");
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);

  // The connection still carries packets.
  String* body = String_New();
  ASSERT_EQ(LinkSocket_Send(pair.client, "still here"), ZOLT_ERR_OK);
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body, 5)), "status 0");
  EXPECT_STREQ(body->string, "still here");
  String_Destroy(body);

  LinkSocket* closed = LinkSocket_New(-1);
  ASSERT_NE(closed, nullptr);
  for (unsigned idle : {1u, 0u}) {
    SCOPED_TRACE(idle);
    EXPECT_EQ(Take(LinkSocket_SetKeepAlive(closed, idle)),
              nettest::BareNetError(9, "EBADF", "setsockopt in LinkSocket_SetKeepAlive"));
  }
  LinkSocket_Free(closed);
}

class SlowKeepAliveTest : public NetTest {};

// A peer that stops answering altogether (the loopback between them no
// longer carries anything) is found out by the probes: a second of silence, then three
// probes five seconds apart, about 16 seconds in all, and the waiting read
// fails with ETIMEDOUT long before its own 60 seconds.
TEST_F(SlowKeepAliveTest, PeerThatStopsAnsweringIsFoundOut) {
  Child child([](int out) {
    std::string why = nettest::EnterNetworkNamespace();
    if (!why.empty()) return Skip(out, why);
    nettest::Listener listener;
    nettest::LinkedPair pair(listener);
    if (!pair.ok()) return 2;
    if (LinkSocket_SetKeepAlive(pair.client, 1) != ZOLT_ERR_OK) return 3;
    std::string how;
    why = nettest::CutOffLoopback(&how);
    if (!why.empty()) return Skip(out, why);
    Say(out, "cut off by: " + how);
    String* body = String_New();
    const auto start = Clock::now();
    const int status = LinkSocket_Receive(pair.client, body, 60);
    Say(out, "seconds: " + std::to_string(SecondsSince(start)));
    Say(out, "outcome: " + TakeWithCode(status));
    String_Destroy(body);
    return 0;
  });
  ASSERT_TRUE(child.started());
  const std::string report = child.ReadAll(90);
  EXPECT_EQ(nettest::HowItEnded(child.Wait(10)), "exit 0") << report;
  auto lines = Lines(report);
  if (lines.count("SKIP") != 0) GTEST_SKIP() << lines["SKIP"];
  RecordProperty("cut_off_by", lines["cut off by"]);
  EXPECT_EQ(lines["outcome"],
            nettest::PlainNetError(110, "ETIMEDOUT", "Timeout from remote connection",
                                   "recv in safe_read") +
                " (systemCode 110)");
  EXPECT_GT(Number(lines["seconds"]), 10.0);
  EXPECT_LT(Number(lines["seconds"]), 30.0);
}

}  // namespace
