// SPDX-License-Identifier: MIT
// The limits of a plain connection, on real TCP connections over 127.0.0.1
// with the time limits shortened through their seam: sends to a peer that
// stops reading, writes to a peer that is gone in a process that keeps the
// default SIGPIPE action, the whole-packet deadline, packets that hold a zero
// byte, bodies over the limit on the sending side, bytes from the wire
// quoted in messages and in the log, and the waits of each stall.
//
// Packets are built here and signed with the transport key, so a test can
// put on the wire what no LinkSocket_Send would write: a signature made over
// a prefix of the packet, say, which is what a zero byte used to make of it.
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_support.h"
#include "util/timelimits.h"

namespace {

using nettest::LinkedPair;
using nettest::Listener;
using nettest::NetTest;
using nettest::PlainNetError;
using nettest::SecondsSince;
using nettest::SendRaw;
using nettest::Take;
using zolt::TimeLimit;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr size_t kOverhead = 193;  // header, body terminator, signature text
constexpr char kTimedOutPartway[] = "friendly 998: Socket timed out partway through reading block";
constexpr char kBroken[] = "internal 999: connection is broken after a failed send";
constexpr char kZeroByte[] = "internal 999: packet holds a zero byte";
constexpr char kSendOp[] = "send(packet) in LinkSocket_Write";

std::string Header(uint32_t length, uint32_t seq, uint32_t ack) {
  char buf[40];
  snprintf(buf, sizeof buf, "ZOLT %08x %08x %08x\n", length, seq, ack);
  return buf;
}

// `text` (header, body and terminator) followed by the signature text that
// Signature_Sign makes of it, which covers `text` up to its first zero byte.
std::string Signed(const LinkSocket* signer, const std::string& text) {
  uint8_t signature[ZOLT_SIG_LEN];
  EXPECT_EQ(Signature_Sign(signer->sig, text.c_str(), signature), ZOLT_ERR_OK);
  String* sigtext = String_New();
  EXPECT_EQ(Hex64_Format(sigtext, signature), ZOLT_ERR_OK);
  std::string wire = text + sigtext->string;
  String_Destroy(sigtext);
  return wire;
}

// A packet exactly as LinkSocket_Send would write it.
std::string Packet(const LinkSocket* signer, const std::string& body, uint32_t seq, uint32_t ack) {
  return Signed(signer, Header(static_cast<uint32_t>(body.size()), seq, ack) + body + "\n");
}

// The system error number an error carries; the error stays in the store.
uint32_t SystemCode(int status) {
  if (!Error_IsError(status) || status == ZOLT_ERR_NOMEM) return 0;
  Error* e = Error_Lookup(status);
  return e != nullptr ? e->systemCode : 0;
}

// Whether nothing (more) is waiting on the raw descriptor.
bool Quiet(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 100) == 0;
}

// Bytes waiting unread on a descriptor.
int Unread(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Reads whatever arrives until the descriptor stays quiet for 200 ms.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, 200);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return out;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void SetBuffer(int fd, int option, int bytes) {
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

// Writes `wire` to a raw descriptor in pieces: before each, a pause in ms,
// then the bytes up to an offset.  Stops early once told to.
class Trickle {
 public:
  Trickle(int fd, std::string wire, std::vector<std::pair<int, size_t>> pieces)
      : thread_([this, fd, wire = std::move(wire), pieces = std::move(pieces)] {
          size_t sent = 0;
          for (const auto& [pause, upto] : pieces) {
            auto until = Clock::now() + std::chrono::milliseconds(pause);
            while (!stop_.load() && Clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (stop_.load()) return;
            SendRaw(fd, wire.substr(sent, upto - sent));
            sent = upto;
          }
        }) {}
  ~Trickle() {
    stop_.store(true);
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pieces of `size` bytes each after `pause` ms, the first after `first` ms,
// up to `total` bytes.
std::vector<std::pair<int, size_t>> Pieces(size_t total, size_t size, int first, int pause) {
  std::vector<std::pair<int, size_t>> pieces;
  for (size_t at = 0; at < total; at += size) {
    pieces.emplace_back(at == 0 ? first : pause, std::min(total, at + size));
  }
  return pieces;
}

// Puts every time limit back after each test, whatever it shortened.
class LimitsTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    body_ = String_NewFrom("untouched");
    ASSERT_NE(body_, nullptr);
  }
  void TearDown() override {
    zolt::TimeLimitTest_Reset();
    String_Destroy(body_);
    NetTest::TearDown();
  }
  String* body_ = nullptr;
};

// ---- Sends ------------------------------------------------------------------

TEST_F(LimitsTest, SendToAPeerThatStopsReadingFailsAfterTheStallAndBreaksTheConnection) {
  zolt::TimeLimitTest_Set(TimeLimit::kSendStall, 300);
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  LinkSocket* client = pair.client;
  const int peer = pair.server->sock;  // read raw, and not until the send gave up
  SetBuffer(client->sock, SO_SNDBUF, 16384);
  SetBuffer(peer, SO_RCVBUF, 16384);
  const std::string big(8 << 20, 'b');

  auto start = Clock::now();
  int status = LinkSocket_Send(client, big.c_str());
  const double took = SecondsSince(start);
  EXPECT_EQ(SystemCode(status), 110u);
  EXPECT_EQ(Take(status),
            PlainNetError(110, "ETIMEDOUT", "Timeout from remote connection", kSendOp));
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 15.0);  // the stall limit, not the 90 seconds it stands for
  EXPECT_EQ(client->sendSeq, 1u);

  // Part of the packet left: its start, and no more than part.
  const std::string arrived = Drain(peer);
  EXPECT_GT(arrived.size(), 32u);
  EXPECT_LT(arrived.size(), big.size() + kOverhead);
  EXPECT_EQ(arrived.substr(0, 32), Header(8 << 20, 1, client->recvSeq));

  // A packet waits for the client, unread, while it refuses every use.
  ASSERT_EQ(LinkSocket_Send(pair.server, "pending"), ZOLT_ERR_OK);
  ASSERT_EQ(LinkSocket_Poll(client, 5), ZOLT_ERR_OK);
  const int pending = Unread(client->sock);
  EXPECT_EQ(pending, static_cast<int>(7 + kOverhead));

  EXPECT_EQ(Take(LinkSocket_Send(client, "next")), kBroken);
  EXPECT_EQ(client->sendSeq, 1u);
  EXPECT_TRUE(Quiet(peer));
  const uint32_t recv_seq = client->recvSeq;
  EXPECT_EQ(Take(LinkSocket_Receive(client, body_, 5)), kBroken);
  EXPECT_EQ(Take(LinkSocket_ReceiveReply(client, body_)), kBroken);
  char buf[5];
  EXPECT_EQ(Take(safe_read(client, buf, 4, 1)), kBroken);
  EXPECT_EQ(client->recvSeq, recv_seq);
  EXPECT_STREQ(body_->string, "untouched");
  EXPECT_EQ(Unread(client->sock), pending);  // nothing was read

  // Closing ends the broken state with the connection; the record opens again.
  LinkSocket_Close(client);
  ASSERT_EQ(LinkSocket_Open(client, "127.0.0.1", listener.port()), ZOLT_ERR_OK);
  int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  LinkSocket* server = LinkSocket_New(fd);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(Take(LinkSocket_Send(client, "after")), "status 0");
  EXPECT_EQ(Take(LinkSocket_Receive(server, body_, 5)), "status 0");
  EXPECT_STREQ(body_->string, "after");
  EXPECT_EQ(client->sendSeq, 1u);
  LinkSocket_Free(server);
}

// The limit is on a stall, not on the whole send: a reader that keeps
// taking a little at a time, each pause shorter than the limit, lets a send
// that lasts several times the limit through.
TEST_F(LimitsTest, SendToASlowReaderIsNotCutOff) {
  zolt::TimeLimitTest_Set(TimeLimit::kSendStall, 500);
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  const int peer = pair.server->sock;
  SetBuffer(pair.client->sock, SO_SNDBUF, 16384);
  SetBuffer(peer, SO_RCVBUF, 16384);
  std::string big(256 << 10, ' ');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('!' + i * 7919 % 94);

  std::string arrived;
  std::thread reader([&] {
    char buf[8192];
    while (arrived.size() < big.size() + kOverhead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      struct pollfd pfd = {peer, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) return;
      ssize_t n = recv(peer, buf, sizeof buf, 0);
      if (n <= 0) return;
      arrived.append(buf, static_cast<size_t>(n));
    }
  });
  auto start = Clock::now();
  int status = LinkSocket_Send(pair.client, big.c_str());
  const double took = SecondsSince(start);
  reader.join();
  EXPECT_EQ(Take(status), "status 0");
  EXPECT_GT(took, 0.6);  // the reader really held it back for longer than the limit
  ASSERT_EQ(arrived.size(), big.size() + kOverhead);
  EXPECT_TRUE(arrived.compare(32, big.size(), big) == 0);
}

// The test binary ignores SIGPIPE; a host that keeps the default action is
// tried in a child, which reports what its sends returned through a pipe and
// must end by exiting, not by a signal.
TEST_F(LimitsTest, SendToAClosedPeerReturnsAnErrorInsteadOfRaisingSigpipe) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    Listener listener;
    LinkedPair pair(listener);
    if (!pair.ok()) _exit(2);
    LinkSocket_Close(pair.server);
    // The first write after the close usually still goes out and draws a
    // reset; the ones after it fail.  Keep on until a write gets EPIPE, the
    // error that comes with the signal.
    std::string seen;
    int code = 3;
    for (int i = 0; i < 200; i++) {
      int status = LinkSocket_Send(pair.client, "anyone there?");
      if (status == ZOLT_ERR_OK) {
        usleep(5000);
        continue;
      }
      const uint32_t number = SystemCode(status);
      seen += std::to_string(number) + " " + Take(status) + "\n";
      if (number != 32 && number != 104) {
        code = 4;
        break;
      }
      if (number == 32) {
        code = 0;
        break;
      }
    }
    (void)!write(report[1], seen.data(), seen.size());
    _exit(code);
  }
  close(report[1]);
  std::string seen;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << seen;
  const std::string epipe = "32 " + PlainNetError(32, "EPIPE", "Connection closed", kSendOp) + "\n";
  const std::string reset =
      "104 " + PlainNetError(104, "ECONNRESET", "Connection reset by peer", kSendOp) + "\n";
  EXPECT_TRUE(seen == epipe || seen == reset + epipe) << seen;
}

TEST_F(LimitsTest, BodyOverTheLimitIsRefusedBeforeAnythingIsSent) {
  // Should the body go out after all, with no one reading, the send ends
  // after this stall rather than the 90 seconds it stands for.
  zolt::TimeLimitTest_Set(TimeLimit::kSendStall, 5000);
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  std::string body(ZOLT_MAX_PACKET_BODY + 1, ' ');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('!' + i * 7919 % 94);

  EXPECT_EQ(Take(LinkSocket_Send(pair.client, body.c_str())),
            "internal 999: packet body of 67108865 bytes exceeds the limit of 67108864 bytes");
  EXPECT_EQ(pair.client->sendSeq, 0u);
  EXPECT_TRUE(Quiet(pair.server->sock));

#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer, signing and checking 64 MiB takes minutes; the
  // largest packet's round trip is left to the other builds.
  return;
#endif
  // One byte less is the largest packet there is, and it arrives whole.
  body.pop_back();
  int sent = -100;
  std::thread sender([&] { sent = LinkSocket_Send(pair.client, body.c_str()); });
  int received = LinkSocket_Receive(pair.server, body_, 60);
  sender.join();
  EXPECT_EQ(Take(sent), "status 0");
  EXPECT_EQ(Take(received), "status 0");
  EXPECT_EQ(body_->length, size_t{ZOLT_MAX_PACKET_BODY});
  EXPECT_TRUE(body_->string != nullptr && body_->string == body);
  EXPECT_EQ(pair.client->sendSeq, 1u);
  EXPECT_EQ(pair.server->recvSeq, 1u);
}

// ---- The whole-packet deadline ---------------------------------------------

// With a "second" of 20 ms: the header wait and every pause in the header of
// a LinkSocket_Receive(.., 25) are 500 ms, and the pause limit of the body
// is 2 seconds; the deadline counts from the packet's first byte.
struct DeadlineCase {
  const char* name;
  unsigned deadline;  // "seconds" of 20 ms
  std::vector<std::pair<int, size_t>> pieces;
  std::string expected;
  double min_seconds, max_seconds;
};

TEST_F(LimitsTest, PacketDeadlineCountsFromTheFirstByte) {
  constexpr size_t kWire = 11 + kOverhead;  // "hello world"
  const DeadlineCase cases[] = {
      // 30 pieces 40 ms apart: 1.2 s in all, no pause near a limit.
      {"trickle past the deadline", 10, Pieces(kWire, 7, 0, 40), kTimedOutPartway, 0.19, 0.9},
      {"the same trickle without a deadline", 0, Pieces(kWire, 7, 0, 40), "status 0", 1.1, 10},
      {"silent past the deadline, then all at once", 10, {{350, kWire}}, "status 0", 0.34, 10},
      // 350 + 150 ms from the call, 150 ms from the first byte.
      {"silent past the deadline, then a trickle within it", 15, Pieces(kWire, 52, 350, 50),
       "status 0", 0.49, 10},
      {"silent throughout", 10, {}, "status 2", 0.49, 10},
      // A silence inside the packet ends at the deadline, well before the
      // pause limit, whether or not the body has begun.
      {"part of the body, then silent past it", 10, {{0, 40}}, kTimedOutPartway, 0.19, 1.5},
      {"the header, then silent past it", 10, {{0, 32}}, kTimedOutPartway, 0.19, 1.5},
  };
  zolt::TimeLimitTest_Set(TimeLimit::kSecond, 20);
  zolt::TimeLimitTest_Set(TimeLimit::kPacketPause, 2000);
  Listener listener;
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    LinkSocket_SetPacketDeadline(pair.server, c.deadline);
    const std::string wire = Packet(pair.client, "hello world", 1, 0x1234);
    ASSERT_EQ(wire.size(), kWire);
    String_Set(body_, "untouched");
    int status;
    double took;
    {
      Trickle trickle(pair.client->sock, wire, c.pieces);
      auto start = Clock::now();
      status = LinkSocket_Receive(pair.server, body_, 25);
      took = SecondsSince(start);
    }
    EXPECT_EQ(Take(status), c.expected);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.max_seconds);
    EXPECT_EQ(pair.server->recvSeq, status == ZOLT_ERR_OK ? 1u : 0u);
    EXPECT_STREQ(body_->string, status == ZOLT_ERR_OK ? "hello world" : "untouched");
  }
}

// ---- Zero bytes -------------------------------------------------------------

// The signer and the String that delivers a body both stop at a zero byte.
// A sender could therefore sign only what comes before one and have the
// rest of the packet, unsigned, cut off or taken as read.
TEST_F(LimitsTest, PacketsHoldingAZeroByteAreRefused) {
  std::string header_cut = Header(3, 1, 0x1234);
  header_cut[31] = '\0';
  std::string ack_cut = Header(3, 1, 0x1234);
  ack_cut.replace(27, 4, 4, '\0');
  const struct {
    const char* name;
    std::string text;  // signed up to its first zero byte
    std::string expected;
  } cases[] = {
      {"no zero byte (the packets are built right)", Header(7, 1, 0x1234) + "abc def\n",
       "status 0"},
      {"zero inside the body", Header(7, 1, 0x1234) + "abc\0def\n"s, kZeroByte},
      {"zero as the body's first byte", Header(3, 1, 0x1234) + "\0bc\n"s, kZeroByte},
      {"zero as the body's terminator", Header(3, 1, 0x1234) + "abc\0"s, kZeroByte},
      {"zero as the header's line feed", header_cut + "abc\n", kZeroByte},
      {"zeros for the last digits of the header", ack_cut + "abc\n", kZeroByte},
  };
  Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    const std::string wire = Signed(pair.client, c.text);
    ASSERT_EQ(wire.size(), c.text.size() + 160);
    String_Set(body_, "untouched");
    ASSERT_TRUE(SendRaw(pair.client->sock, wire));
    EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), c.expected);
    if (c.expected == "status 0") {
      EXPECT_STREQ(body_->string, "abc def");
      EXPECT_EQ(pair.server->recvSeq, 1u);
    } else {
      EXPECT_STREQ(body_->string, "untouched");
      EXPECT_EQ(pair.server->recvSeq, 0u);
    }
  }
}

// ---- Bytes from the wire in messages ---------------------------------------

TEST_F(LimitsTest, MalformedHeadersAreQuotedInTheirMessage) {
  const struct {
    const char* name;
    std::string header;  // 32 bytes
    std::string quoted;
  } cases[] = {
      // Printable headers read exactly as they always did, line feed and all.
      {"magic misspelt", "ZOLX 00000003 00000001 00001234\n", "ZOLX 00000003 00000001 00001234\n"},
      {"a backslash", "ZOLT 0000000\\ 00000001 00001234\n", "ZOLT 0000000\\ 00000001 00001234\n"},
      // The header's own last byte, a line feed, stays; one inside is quoted.
      {"a forged log line", "ZOLT\n01/01/2026 00:00:00: stop!\n",
       "ZOLT\\n01/01/2026 00:00:00: stop!\n"},
      {"a line feed that is not the last byte", "ZOLT\n01/01/2026 00:00:00: stop\n!",
       "ZOLT\\n01/01/2026 00:00:00: stop\\n!"},
      {"control and high bytes",
       "ZOLT \x1b[2J\r\t\\\x7f\x80\xff"
       "xxxxxxxxxxxxxxxx\n",
       "ZOLT \\x1b[2J\\r\\t\\\\\\x7f\\x80\\xffxxxxxxxxxxxxxxxx\n"},
  };
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.header.size(), 32u);
    ASSERT_TRUE(SendRaw(pair.client->sock, c.header));
    EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)),
              "internal 999: Incomplete packet header received: '" + c.quoted + "'");
    EXPECT_EQ(pair.server->recvSeq, 0u);
  }
}

// The trace of the error is a log line: in a child whose threshold lets
// trace lines through, a header that carries a line of its own, time stamp
// included, must not start a line in the log.
TEST_F(LimitsTest, ForgedHeaderLineDoesNotReachTheLog) {
  const std::string log = nettest::TempPath("zolt_forged_log");
  const std::string forged = "01/01/2026 00:00:00: stop";
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (Log_SetPath(log.c_str()) != ZOLT_ERR_OK) _exit(2);
    Log_RaiseLevel(100);
    Listener listener;
    LinkedPair pair(listener);
    String* body = String_New();
    if (!pair.ok() || body == nullptr) _exit(3);
    for (const std::string& header : {"ZOLT\n" + forged + "!\n", "ZOLT\n" + forged + "\n!"}) {
      if (!SendRaw(pair.client->sock, header)) _exit(4);
      int status = LinkSocket_Receive(pair.server, body, 5);
      if (!Error_IsError(status)) _exit(5);
      Error_Discard(status);
    }
    String_Destroy(body);
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  const std::string text = nettest::ReadFile(log);
  unlink(log.c_str());

  // At the debug threshold each line the writer starts carries the thread's
  // mark, which a forged stamp lacks.  The one line without a stamp is the
  // closing quote after a header's own line feed, which stays as it came.
  int traces = 0;
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string::npos ? text.size() : nl;
    const std::string line = text.substr(p, end - p);
    p = end + 1;
    SCOPED_TRACE(line);
    const size_t at = line.find(forged);
    if (at != std::string::npos) {  // only ever inside a quoted header
      EXPECT_TRUE(at >= 2 && line.compare(at - 2, 2, "\\n") == 0);
    }
    if (line == "'") continue;
    ASSERT_GT(nettest::LogPrefixLength(line), 0u);
    EXPECT_EQ(line.compare(19, 2, " t"), 0);
    if (line.find("Incomplete packet header received: 'ZOLT\\n" + forged) != std::string::npos) {
      traces++;
    }
  }
  EXPECT_GE(traces, 2) << text;  // both errors did reach the log
}

TEST_F(LimitsTest, ErrorReplyMessagesWithControlBytesComeBackQuoted) {
  const struct {
    const char* message;
    const char* result;
  } cases[] = {
      {"bad\x1b[31m\xff", "bad\\x1b[31m\\xff"},
      {"tab\tand\rreturn\x7f", "tab\\tand\\rreturn\\x7f"},
      // Printable text stays as it is; once quoting starts, a backslash
      // doubles so that it cannot pass for an escape.
      {"C:\\temp\\x41 is printable", "C:\\temp\\x41 is printable"},
      {"C:\\temp\x01", "C:\\\\temp\\x01"},
  };
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(LinkSocket_Send(pair.client, "hello"), ZOLT_ERR_OK);  // the server adopts the numbers
  ASSERT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), "status 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    int code = Error_Register(Error_CreateFriendly(42, "%s", c.message));
    ASSERT_EQ(Take(LinkSocket_SendError(pair.server, code)), "status 0");
    Error_Discard(code);
    EXPECT_EQ(Take(LinkSocket_ReceiveReply(pair.client, body_)),
              std::string("friendly 42: ") + c.result);
    // The body itself is delivered as it came.
    ASSERT_TRUE(String_IsSet(body_));
    EXPECT_EQ(std::string(body_->string), std::string("ERROR 1 42\n") + c.message);
    EXPECT_EQ(Take(Net_ParseErrorReply(body_->string)), std::string("friendly 42: ") + c.result);
    const std::string internal = std::string("ERROR 0 999\n") + c.message;
    EXPECT_EQ(Take(Net_ParseErrorReply(internal.c_str())),
              std::string("internal 999: ") + c.result);
  }
}

// ---- The wait of each stall -------------------------------------------------

// The peer sends the first `sent` bytes of a packet "abc" (196 bytes) and
// stops.  With a "second" of 20 ms, LinkSocket_Receive(.., 5) waits 100 ms
// for the header and for each pause in it; each limit that should not apply
// is set far above the one that should, so a wait taken from the wrong
// limit shows.
struct StallCase {
  const char* name;
  bool reply;  // LinkSocket_ReceiveReply, else LinkSocket_Receive(.., 5)
  size_t sent;
  int64_t pause_ms, reply_ms;
  std::string expected;
  double min_seconds;
};

constexpr char kNoResponse[] =
    "friendly 16: No response from the server 127.0.0.1.  Please make sure that the server is "
    "still visible on the network.";

const StallCase kStallCases[] = {
    {"nothing within the header wait", false, 0, 5000, 5000, "status 2", 0.09},
    {"a stall inside the header", false, 10, 5000, 5000, kTimedOutPartway, 0.09},
    // The packet has begun: a silence before the body's first byte is a
    // stall inside it, not "nothing arrived".
    {"a stall after the header", false, 32, 200, 5000, kTimedOutPartway, 0.19},
    {"a stall inside the body", false, 34, 200, 5000, kTimedOutPartway, 0.19},
    {"a stall inside the signature", false, 36 + 80, 200, 5000, kTimedOutPartway, 0.19},
    {"no reply", true, 0, 5000, 200, kNoResponse, 0.19},
    {"a stall inside the reply header", true, 10, 5000, 200, kTimedOutPartway, 0.19},
    {"a stall after the reply header", true, 32, 200, 5000, kTimedOutPartway, 0.19},
    {"a stall inside the reply body", true, 34, 200, 5000, kTimedOutPartway, 0.19},
};

TEST_F(LimitsTest, EachStallEndsAfterItsOwnLimit) {
  Listener listener;
  for (const StallCase& c : kStallCases) {
    SCOPED_TRACE(c.name);
    zolt::TimeLimitTest_Set(TimeLimit::kSecond, 20);
    zolt::TimeLimitTest_Set(TimeLimit::kPacketPause, c.pause_ms);
    zolt::TimeLimitTest_Set(TimeLimit::kReplyWait, c.reply_ms);
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    const std::string wire = Packet(pair.server, "abc", pair.client->recvSeq + 1, 1);
    ASSERT_EQ(wire.size(), 196u);
    ASSERT_TRUE(c.sent == 0 || SendRaw(pair.server->sock, wire.substr(0, c.sent)));
    const uint32_t recv_seq = pair.client->recvSeq;
    auto start = Clock::now();
    int status = c.reply ? LinkSocket_ReceiveReply(pair.client, body_)
                         : LinkSocket_Receive(pair.client, body_, 5);
    const double took = SecondsSince(start);
    EXPECT_EQ(Take(status), c.expected);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, 3.0);  // far below the 5 seconds of any other limit
    EXPECT_EQ(pair.client->recvSeq, recv_seq);
    EXPECT_STREQ(body_->string, "untouched");
  }
}

}  // namespace
