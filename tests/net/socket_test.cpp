// SPDX-License-Identifier: MIT
// The socket layer on real TCP connections over 127.0.0.1: records and their
// life cycle, connecting (success, refusal, names that do not resolve, many
// threads at once), readiness waits, the exact-length block reader with its
// time-outs, peers that close, stall or reset, and waits that keep their
// time limits while signals interrupt them.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_support.h"

namespace {

using nettest::BareNetError;
using nettest::LinkedPair;
using nettest::Listener;
using nettest::NetTest;
using nettest::PlainNetError;
using nettest::SecondsSince;
using nettest::SendRaw;
using nettest::SignalStorm;
using nettest::Take;
using Clock = std::chrono::steady_clock;

class SocketTest : public NetTest {};

TEST_F(SocketTest, NewRecordStartsClosedAndSurvivesClosing) {
  const int64_t before = time(nullptr);
  LinkSocket* ls = LinkSocket_New(-1);
  ASSERT_NE(ls, nullptr);
  EXPECT_STREQ(ls->ftbl->typeName, "LinkSocket");
  EXPECT_EQ(ls->sock, -1);
  EXPECT_EQ(ls->recvSeq, 0u);
  EXPECT_EQ(ls->sendSeq, 0u);
  EXPECT_EQ(ls->tlsState, TLS_NONE);
  EXPECT_EQ(ls->tlsContext, nullptr);
  EXPECT_EQ(ls->tlsSession, nullptr);
  ASSERT_NE(ls->sig, nullptr);
  EXPECT_EQ(ls->sig->kind, ZOLT_SIGNATURE_TRANSPORT);
  EXPECT_GE(ls->lastUsed, before);
  EXPECT_LE(ls->lastUsed, static_cast<int64_t>(time(nullptr)));
  ASSERT_NE(ls->peerName, nullptr);
  EXPECT_STREQ(ls->peerName->string, "unset");

  LinkSocket_Close(ls);
  LinkSocket_Close(ls);
  EXPECT_EQ(ls->sock, -1);
  EXPECT_STREQ(ls->peerName->string, "unset");

  EXPECT_EQ(LinkSocket_SetPeerName(ls, "backup-7.example"), ZOLT_ERR_OK);
  EXPECT_STREQ(ls->peerName->string, "backup-7.example");
  // The descriptor's own destroy entry is LinkSocket_Free.
  ls->ftbl->Destroy(ls);
}

TEST_F(SocketTest, RecordOwnsTheDescriptorItWraps) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  LinkSocket* ls = LinkSocket_New(fds[0]);
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->sock, fds[0]);
  LinkSocket_Free(ls);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  close(fds[1]);
}

// "Closing %d" is a debug line, written only while the threshold is exactly
// 100 (or not yet settled).  The threshold belongs to the whole process and
// only rises, so each level is tried in a child of its own.
TEST_F(SocketTest, ClosingLogsTheDescriptorOnlyAtTheDebugThreshold) {
  constexpr int kFd = 57;
  const struct {
    int level;
    std::string log;
  } cases[] = {{100, "Closing 57\n"}, {150, ""}, {99, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string log = nettest::TempPath("zolt_close_log");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (Log_SetPath(log.c_str()) != ZOLT_ERR_OK) _exit(2);
      Log_RaiseLevel(c.level);
      LinkSocket* idle = LinkSocket_New(-1);  // holds nothing: no line
      LinkSocket_Close(idle);
      LinkSocket_Free(idle);
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || dup2(fds[0], kFd) != kFd) _exit(3);
      close(fds[0]);
      LinkSocket* ls = LinkSocket_New(kFd);
      LinkSocket_Close(ls);
      if (ls->sock != -1 || fcntl(kFd, F_GETFD) != -1) _exit(4);
      LinkSocket_Close(ls);  // nothing left to close: no second line
      LinkSocket_Free(ls);
      _exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_EQ(nettest::StripLogPrefixes(nettest::ReadFile(log)), c.log);
    unlink(log.c_str());
  }
}

TEST_F(SocketTest, SocketOwnsItsDescriptor) {
  const int before = nettest::OpenDescriptorCount();
  Socket* s = Socket_New(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->ftbl->typeName, "Socket");
  EXPECT_GE(s->fd, 0);
  EXPECT_EQ(nettest::OpenDescriptorCount(), before + 1);
  s->ftbl->Destroy(s);
  EXPECT_EQ(nettest::OpenDescriptorCount(), before);

  // A refused socket() leaves a negative fd, which destruction skips.
  Socket* bad = Socket_New(-1, SOCK_STREAM, 0);
  ASSERT_NE(bad, nullptr);
  EXPECT_LT(bad->fd, 0);
  Socket_Destroy(bad);
  EXPECT_EQ(nettest::OpenDescriptorCount(), before);

  // The assertion format ends in a line feed of its own, before the one the
  // log writer adds.
  Socket_Destroy(nullptr);
  const std::string log = LogText();
  const std::string head = "Assertion failed: s!=NULL in file net on line ";
  ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
  size_t digits = log.find_first_not_of("0123456789", head.size());
  EXPECT_GT(digits, head.size()) << log;
  EXPECT_EQ(log.substr(digits), "\n\n") << log;
}

TEST_F(SocketTest, DefaultPortAndStartupHook) {
  EXPECT_EQ(Net_GetDefaultPort(), 27100);
  Net_SetDefaultPort(4242);
  EXPECT_EQ(Net_GetDefaultPort(), 4242);
  Net_SetDefaultPort(ZOLT_DEFAULT_PORT);
  EXPECT_EQ(Net_Startup(), ZOLT_ERR_OK);
}

TEST_F(SocketTest, LookupGivesFourBytesAndDottedTextGivesThemBack) {
  const struct {
    const char* host;
    uint8_t bytes[4];
    const char* dotted;
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, "127.0.0.1"},
      {"localhost", {127, 0, 0, 1}, "127.0.0.1"},
      {"10.200.3.4", {10, 200, 3, 4}, "10.200.3.4"},
      {"255.255.255.255", {255, 255, 255, 255}, "255.255.255.255"},
      {"0.0.0.0", {0, 0, 0, 0}, "0.0.0.0"},
  };
  String* text = String_New();
  ASSERT_NE(text, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    uint8_t address[4] = {9, 9, 9, 9};
    ASSERT_EQ(Net_LookupHost(c.host, address), ZOLT_ERR_OK);
    EXPECT_EQ(memcmp(address, c.bytes, 4), 0);
    ASSERT_EQ(Net_AddressToText(address, text), ZOLT_ERR_OK);
    EXPECT_STREQ(text->string, c.dotted);
  }
  String_Destroy(text);
}

TEST_F(SocketTest, OpenConnectsAndStartsTheNumbering) {
  Listener listener;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    for (int round = 0; round < 2; round++) {  // a closed record opens again
      ls->sendSeq = 41;
      ASSERT_EQ(LinkSocket_Open(ls, host, listener.port()), ZOLT_ERR_OK);
      int peer = listener.Accept();
      ASSERT_GE(peer, 0);
      EXPECT_GE(ls->sock, 0);
      EXPECT_EQ(ls->sendSeq, 0u);
      EXPECT_LE(ls->recvSeq, 2147483647u);
      EXPECT_STREQ(ls->peerName->string, host);
      EXPECT_NE(ls->peerName->string, host);  // a copy

      // The descriptor really is this connection.
      ASSERT_TRUE(SendRaw(peer, "ping"));
      char buf[5];
      EXPECT_EQ(safe_read(ls, buf, 4, 5), ZOLT_ERR_OK);
      EXPECT_STREQ(buf, "ping");
      close(peer);

      LinkSocket_Close(ls);
      EXPECT_EQ(ls->sock, -1);
      EXPECT_STREQ(ls->peerName->string, host);
    }
    LinkSocket_Free(ls);
  }
}

// Every peer holds the same key, so a recorded exchange would be accepted
// again if a connection's numbering were predictable: each open starts it
// at a new random number, the one the first packet acknowledges.
TEST_F(SocketTest, EachOpenStartsTheNumberingAfresh) {
  Listener listener;
  LinkSocket* ls = LinkSocket_New(-1);
  ASSERT_NE(ls, nullptr);
  std::set<std::string> firsts;
  constexpr int kOpens = 8;
  for (int i = 0; i < kOpens; i++) {
    ASSERT_EQ(LinkSocket_Open(ls, "127.0.0.1", listener.port()), ZOLT_ERR_OK);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(LinkSocket_Send(ls, "hello"), ZOLT_ERR_OK);
    // "ZOLT <length> <number> <acknowledged>\n": the first packet is number
    // 1 and acknowledges the number the receiver must continue from.
    const std::string header = nettest::RecvRaw(peer, 32);
    ASSERT_EQ(header.substr(0, 23), "ZOLT 00000005 00000001 ") << header;
    firsts.insert(header.substr(23, 8));
    close(peer);
    LinkSocket_Close(ls);
  }
  EXPECT_EQ(firsts.size(), static_cast<size_t>(kOpens));
  LinkSocket_Free(ls);
}

TEST_F(SocketTest, ConnectWhereNothingListensIsRefused) {
  // A bound socket that does not listen refuses connections and keeps the
  // port from being taken by anyone else meanwhile.
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  const struct {
    const char* host;
    const char* expected;
  } cases[] = {
      {"127.0.0.1",
       "friendly 14: Unable to connect to server '127.0.0.1' at 127.0.0.1: Connection refused"},
      {"localhost",
       "friendly 14: Unable to connect to server 'localhost' at 127.0.0.1: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(Take(LinkSocket_Open(ls, c.host, port)), c.expected);
    // The network error behind the reason was taken out of the store.
    EXPECT_EQ(ErrorStore_Count(), 0u);
    EXPECT_GE(ls->sock, 0);  // until the caller closes the record
    EXPECT_STREQ(ls->peerName->string, "unset");
    EXPECT_EQ(ls->sendSeq, 0u);
    LinkSocket_Close(ls);
    EXPECT_EQ(ls->sock, -1);
    LinkSocket_Free(ls);
  }
  close(blocker);
}

TEST_F(SocketTest, HostThatCannotBeResolved) {
  const std::string expected =
      "friendly 14: Unable to look up the address of server 'no-such-host.invalid'";
  uint8_t address[4] = {1, 2, 3, 4};
  EXPECT_EQ(Take(Net_LookupHost("no-such-host.invalid", address)), expected);
  // The resolver's own error went to the trace and is gone.
  EXPECT_EQ(ErrorStore_Count(), 0u);

  LinkSocket* ls = LinkSocket_New(-1);
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(Take(LinkSocket_Open(ls, "no-such-host.invalid", 27100)), expected);
  EXPECT_EQ(ErrorStore_Count(), 0u);
  EXPECT_EQ(ls->sock, -1);
  EXPECT_STREQ(ls->peerName->string, "unset");
  LinkSocket_Close(ls);
  LinkSocket_Free(ls);
}

// A lookup through a shared static result would hand one thread another's
// address now and then (or crash); every thread here asks for addresses of
// its own, often enough that such a race shows in most runs.
TEST_F(SocketTest, LookupsAndConnectsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kLookups = 10000;
  constexpr int kConnects = 5;
  Listener listener;
  std::atomic<int> wrong_address{0}, failed_lookups{0}, failed_connects{0};

  std::thread acceptor([&] {
    for (int i = 0; i < kThreads * kConnects; i++) {
      int fd = listener.Accept();
      if (fd < 0) break;
      close(fd);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookups; i++) {
        const uint8_t want[4] = {127, static_cast<uint8_t>(t + 1), static_cast<uint8_t>(i / 256),
                                 static_cast<uint8_t>(i % 256)};
        std::string host = std::to_string(want[0]) + "." + std::to_string(want[1]) + "." +
                           std::to_string(want[2]) + "." + std::to_string(want[3]);
        uint8_t got[4] = {};
        int status = Net_LookupHost(host.c_str(), got);
        if (status != ZOLT_ERR_OK) {
          Error_Discard(status);
          failed_lookups++;
        } else if (memcmp(got, want, 4) != 0) {
          wrong_address++;
        }
      }
      for (int i = 0; i < kConnects; i++) {
        const char* host = i % 2 == 0 ? "localhost" : "127.0.0.1";
        LinkSocket* ls = LinkSocket_New(-1);
        int status = ls != nullptr ? LinkSocket_Open(ls, host, listener.port()) : -1;
        if (status != ZOLT_ERR_OK || strcmp(ls->peerName->string, host) != 0) {
          Error_Discard(status);
          failed_connects++;
        }
        if (ls != nullptr) LinkSocket_Free(ls);
      }
    });
  }
  for (auto& t : threads) t.join();
  acceptor.join();
  EXPECT_EQ(wrong_address.load(), 0);
  EXPECT_EQ(failed_lookups.load(), 0);
  EXPECT_EQ(failed_connects.load(), 0);
}

TEST_F(SocketTest, PollReportsDataTimeOutAndHangUp) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());

  auto start = Clock::now();
  EXPECT_EQ(LinkSocket_Poll(pair.client, 0), NET_TIMED_OUT);
  EXPECT_LT(SecondsSince(start), 0.9);  // zero means no wait at all
  start = Clock::now();
  EXPECT_EQ(LinkSocket_Poll(pair.client, 1), NET_TIMED_OUT);
  EXPECT_GE(SecondsSince(start), 0.9);

  ASSERT_TRUE(SendRaw(pair.server->sock, "x"));
  EXPECT_EQ(LinkSocket_Poll(pair.client, 5), ZOLT_ERR_OK);
  char buf[2];
  EXPECT_EQ(safe_read(pair.client, buf, 1, 0), ZOLT_ERR_OK);

  // A hang-up counts as readable; the read that follows tells what it was.
  LinkSocket_Close(pair.server);
  EXPECT_EQ(LinkSocket_Poll(pair.client, 5), ZOLT_ERR_OK);
  EXPECT_EQ(safe_read(pair.client, buf, 1, 5), NET_PEER_CLOSED);
}

// What the peer does while safe_read of 32 bytes waits, and the outcome.
struct ReadCase {
  const char* name;
  unsigned seconds;
  std::string before;                              // already sent when the read starts
  std::vector<std::pair<int, std::string>> later;  // pause in ms, then these bytes
  bool close_at_end;                               // then end the stream
  std::string expected;
  double min_seconds;  // the read must have waited this long
  double max_seconds;  // ...and no longer than this, very loosely
};

constexpr char kTimedOutPartway[] = "friendly 998: Socket timed out partway through reading block";
const std::string k32 = "0123456789abcdefghijklmnopqrstuv";

// clang-format off
const ReadCase kReadCases[] = {
    {"whole block at once", 5, k32, {}, false, "status 0", 0, 10},
    {"block in three pieces", 5, "",
     {{150, "0123456789"}, {150, "abcdefghijkl"}, {150, "mnopqrstuv"}}, false, "status 0", 0.3, 10},
    {"ten bytes then the end", 5, "0123456789", {}, true, "status 1", 0, 10},
    {"the end before anything", 5, "", {}, true, "status 1", 0, 10},
    {"the end after a pause", 5, "", {{200, ""}}, true, "status 1", 0.15, 10},
    {"nothing at all", 1, "", {}, false, "status 2", 0.9, 10},
    {"ten bytes then silence", 1, "0123456789", {}, false, kTimedOutPartway, 0.9, 10},
    {"silence after a late first piece", 1, "", {{300, "0123456789"}}, false, kTimedOutPartway, 1.2,
     10},
    // A zero time-out means "only what is there", but once a piece has
    // arrived the rest of the block gets a second per wait.
    {"zero wait, nothing there", 0, "", {}, false, "status 2", 0, 0.9},
    {"zero wait, block there", 0, k32, {}, false, "status 0", 0, 0.9},
    {"zero wait, rest follows", 0, "0123456789", {{300, "abcdefghijklmnopqrstuv"}}, false,
     "status 0", 0.25, 10},
    {"zero wait, rest never comes", 0, "0123456789", {}, false, kTimedOutPartway, 0.9, 10},
    {"zero wait, then the end", 0, "0123456789", {{200, ""}}, true, "status 1", 0.15, 10},
};
// clang-format on

TEST_F(SocketTest, SafeReadWaitsForTheWholeBlock) {
  Listener listener;
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    const int peer = pair.server->sock;
    ASSERT_TRUE(c.before.empty() || SendRaw(peer, c.before));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (const auto& [pause, bytes] : c.later) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if (!bytes.empty()) SendRaw(peer, bytes);
      }
      if (c.close_at_end) shutdown(peer, SHUT_WR);
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    char buf[33];
    memset(buf, '#', sizeof buf);
    auto start = Clock::now();
    int status = safe_read(pair.client, buf, 32, c.seconds);
    double took = SecondsSince(start);
    done.store(true);
    writer.join();
    EXPECT_EQ(Take(status), c.expected);
    if (status == ZOLT_ERR_OK) {
      EXPECT_EQ(std::string(buf, 32), k32);
      EXPECT_EQ(buf[32], '\0');
    }
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LE(took, c.max_seconds);
  }
}

TEST_F(SocketTest, SafeReadTakesNoMoreThanItWasAskedFor) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SendRaw(pair.server->sock, "headerbody-and-more"));
  char a[7], b[5], c[10];
  EXPECT_EQ(safe_read(pair.client, a, 6, 5), ZOLT_ERR_OK);
  EXPECT_EQ(safe_read(pair.client, b, 4, 5), ZOLT_ERR_OK);
  EXPECT_EQ(safe_read(pair.client, c, 9, 5), ZOLT_ERR_OK);
  EXPECT_STREQ(a, "header");
  EXPECT_STREQ(b, "body");
  EXPECT_STREQ(c, "-and-more");
  EXPECT_EQ(safe_read(pair.client, c, 1, 0), NET_TIMED_OUT);
}

TEST_F(SocketTest, ReadFailuresBecomeErrorsAndLeaveTheRecordClosable) {
  char buf[9];
  {
    // The peer resets the connection: linger 0 turns its close into a RST.
    Listener listener;
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    struct linger lg = {1, 0};
    ASSERT_EQ(setsockopt(pair.server->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    LinkSocket_Close(pair.server);
    ASSERT_EQ(LinkSocket_Poll(pair.client, 5), ZOLT_ERR_OK);
    EXPECT_EQ(Take(safe_read(pair.client, buf, 8, 5)),
              PlainNetError(104, "ECONNRESET", "Connection reset by peer", "recv in safe_read"));
  }
  {
    // recv on something that is no socket.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "12345678", 8), 8);
    LinkSocket* ls = LinkSocket_New(fds[0]);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(Take(safe_read(ls, buf, 8, 1)), BareNetError(88, "ENOTSOCK", "recv in safe_read"));
    LinkSocket_Close(ls);
    LinkSocket_Free(ls);
    close(fds[1]);
  }
  {
    // A closed record has no descriptor: the wait comes first, and poll
    // ignores a negative descriptor, so nothing arrives in time.
    LinkSocket* ls = LinkSocket_New(-1);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(safe_read(ls, buf, 8, 0), NET_TIMED_OUT);
    LinkSocket_Free(ls);
  }
  {
    // A failed TLS session refuses before touching the descriptor.
    Listener listener;
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(SendRaw(pair.server->sock, "12345678"));
    pair.client->tlsState = TLS_SHUT_DOWN;
    EXPECT_EQ(Take(safe_read(pair.client, buf, 8, 1)),
              "internal 999: TLS session has been shut down");
    pair.client->tlsState = TLS_NONE;
    EXPECT_EQ(safe_read(pair.client, buf, 8, 1), ZOLT_ERR_OK);
    EXPECT_STREQ(buf, "12345678");
  }
}

// With an empty handler installed without SA_RESTART, every blocking call of
// the reading thread keeps failing with EINTR.  A wait must neither give up
// early nor start its time-out again after each signal (which would never
// end while the signals keep coming).
TEST_F(SocketTest, SignalsNeitherCutWaitsShortNorMakeThemEndless) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  char buf[9];
  SignalStorm storm(pthread_self());

  auto start = Clock::now();
  EXPECT_EQ(LinkSocket_Poll(pair.client, 1), NET_TIMED_OUT);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 8.0);

  start = Clock::now();
  EXPECT_EQ(safe_read(pair.client, buf, 8, 1), NET_TIMED_OUT);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 8.0);

  const int peer = pair.server->sock;
  std::thread writer([peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendRaw(peer, "abcd");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendRaw(peer, "efgh");
  });
  EXPECT_EQ(safe_read(pair.client, buf, 8, 5), ZOLT_ERR_OK);
  writer.join();
  EXPECT_STREQ(buf, "abcdefgh");
  EXPECT_GT(storm.Stop(), 100);  // the waits really were interrupted
}

}  // namespace
