// SPDX-License-Identifier: MIT
// Packets on real TCP connections over 127.0.0.1: the wire format, the
// sequence and acknowledgement rule, bodies of every shape, error replies in
// both directions, packets damaged in transit, peers that close or stall,
// sends and receives that signals interrupt, an exchange with a server in a
// child process, and the signature text's formatter and parser.
//
// Damaged packets are made from real ones: LinkSocket_Send writes a packet,
// the far end reads its raw bytes, the test changes some and sends them on.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/internal.h"
#include "tests/net/net_support.h"

namespace {

using nettest::LinkedPair;
using nettest::Listener;
using nettest::NetTest;
using nettest::PlainNetError;
using nettest::RecvRaw;
using nettest::SecondsSince;
using nettest::SendRaw;
using nettest::SignalStorm;
using nettest::Take;
using Clock = std::chrono::steady_clock;

constexpr size_t kOverhead = 193;  // header, body terminator, signature text
constexpr char kTimedOutPartway[] = "friendly 998: Socket timed out partway through reading block";
constexpr char kInvalid[] = "internal 999: invalid signature on received packet";
constexpr char kMissing[] = "internal 999: missing signature on received packet";
constexpr char kOutOfOrder[] = "internal 999: out of order packet received";
constexpr char kShutDown[] = "internal 999: TLS session has been shut down";

std::string Header(uint32_t length, uint32_t seq, uint32_t ack) {
  char buf[40];
  snprintf(buf, sizeof buf, "ZOLT %08x %08x %08x\n", length, seq, ack);
  return buf;
}

// The bytes that the client's LinkSocket_Send puts on the wire for `body`
// as packet `seq` acknowledging `ack`, read raw at the server's end.
std::string Capture(const LinkedPair& pair, const std::string& body, uint32_t seq, uint32_t ack) {
  pair.client->sendSeq = seq - 1;
  pair.client->recvSeq = ack;
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, body.c_str())), "status 0");
  return RecvRaw(pair.server->sock, body.size() + kOverhead);
}

// The client's first packet, which makes the server adopt the client's
// acknowledgement; until then the server's packets are out of order.
void Greet(const LinkedPair& pair) {
  String* body = String_New();
  EXPECT_EQ(LinkSocket_Send(pair.client, "hello"), ZOLT_ERR_OK);
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body, 5)), "status 0");
  String_Destroy(body);
}

// Whether `s` is a signature text in the written form: two lines of 16
// groups of four lowercase hex digits separated by single spaces.
bool IsSignatureText(const std::string& s) {
  if (s.size() != 160) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i % 5 == 4) {
      if (s[i] != (i % 80 == 79 ? '\n' : ' ')) return false;
    } else if (!isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) {
      return false;
    }
  }
  return true;
}

// Whether nothing (more) is waiting on the raw descriptor.
bool Quiet(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 100) == 0;
}

class PacketTest : public NetTest {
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

TEST_F(PacketTest, PacketsOnTheWire) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  const uint32_t r = pair.client->recvSeq;

  ASSERT_EQ(LinkSocket_Send(pair.client, "abc"), ZOLT_ERR_OK);
  std::string wire = RecvRaw(pair.server->sock, 196);
  ASSERT_EQ(wire.size(), 196u);
  EXPECT_TRUE(Quiet(pair.server->sock));
  EXPECT_EQ(wire.substr(0, 32), Header(3, 1, r));
  EXPECT_EQ(wire.substr(32, 4), "abc\n");
  EXPECT_TRUE(IsSignatureText(wire.substr(36))) << wire.substr(36);

  // The signature covers header, body and terminator.
  Stream* stream = Stream_NewString(wire.substr(36).c_str());
  ASSERT_NE(stream, nullptr);
  uint8_t signature[ZOLT_SIG_LEN];
  EXPECT_EQ(Hex64_Parse(stream, signature), 0);
  Stream_Destroy(stream);
  EXPECT_EQ(Signature_Verify(pair.client->sig, wire.substr(0, 36).c_str(), signature), 0);
  EXPECT_EQ(Signature_Verify(pair.client->sig, wire.substr(0, 35).c_str(), signature), 1);

  ASSERT_EQ(LinkSocket_Send(pair.client, ""), ZOLT_ERR_OK);
  wire = RecvRaw(pair.server->sock, 193);
  ASSERT_EQ(wire.size(), 193u);
  EXPECT_TRUE(Quiet(pair.server->sock));
  EXPECT_EQ(wire.substr(0, 33), Header(0, 2, r) + "\n");
  EXPECT_TRUE(IsSignatureText(wire.substr(33))) << wire.substr(33);
  EXPECT_EQ(pair.client->sendSeq, 2u);
  EXPECT_EQ(pair.client->recvSeq, r);
}

// The client numbers from 1 and acknowledges the random R that its connect
// chose; the server, still at 0, adopts R, so its first packet is R + 1,
// exactly what the client expects.  Then each direction counts on by one
// per packet, however many go one way in a row.
TEST_F(PacketTest, ServerAdoptsTheClientsAcknowledgement) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  LinkSocket* client = pair.client;
  LinkSocket* server = pair.server;
  const uint32_t r = client->recvSeq;
  EXPECT_EQ(client->sendSeq, 0u);
  EXPECT_EQ(server->recvSeq, 0u);
  EXPECT_EQ(server->sendSeq, 0u);

  ASSERT_EQ(LinkSocket_Send(client, "VERSION\n3.4.0\n"), ZOLT_ERR_OK);
  ASSERT_EQ(Take(LinkSocket_Receive(server, body_, 5)), "status 0");
  EXPECT_STREQ(body_->string, "VERSION\n3.4.0\n");
  EXPECT_EQ(server->recvSeq, 1u);
  EXPECT_EQ(server->sendSeq, r);

  ASSERT_EQ(LinkSocket_Send(server, "3.4.0"), ZOLT_ERR_OK);
  char header[33];
  ASSERT_EQ(recv(client->sock, header, 32, MSG_PEEK | MSG_WAITALL), 32);
  EXPECT_EQ(std::string(header, 32), Header(5, r + 1, 1));
  ASSERT_EQ(Take(LinkSocket_ReceiveReply(client, body_)), "status 0");
  EXPECT_STREQ(body_->string, "3.4.0");
  EXPECT_EQ(client->recvSeq, r + 1);

  uint32_t client_sent = 1, server_sent = 1;
  const struct {
    bool from_client;
    int count;
  } bursts[] = {{true, 3}, {false, 2}, {false, 1}, {true, 1}, {true, 4}, {false, 3}};
  for (const auto& b : bursts) {
    LinkSocket* from = b.from_client ? client : server;
    LinkSocket* to = b.from_client ? server : client;
    for (int i = 0; i < b.count; i++) {
      std::string text = (b.from_client ? "c" : "s") + std::to_string(i);
      ASSERT_EQ(LinkSocket_Send(from, text.c_str()), ZOLT_ERR_OK);
    }
    for (int i = 0; i < b.count; i++) {
      ASSERT_EQ(Take(LinkSocket_Receive(to, body_, 5)), "status 0");
      EXPECT_EQ(std::string(body_->string), (b.from_client ? "c" : "s") + std::to_string(i));
    }
    (b.from_client ? client_sent : server_sent) += static_cast<uint32_t>(b.count);
    EXPECT_EQ(client->sendSeq, client_sent);
    EXPECT_EQ(server->recvSeq, client_sent);
    EXPECT_EQ(server->sendSeq, r + server_sent);
    EXPECT_EQ(client->recvSeq, r + server_sent);
  }
}

TEST_F(PacketTest, SequenceNumbersWrapAround) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  pair.client->sendSeq = 0xfffffffeu;
  pair.server->recvSeq = 0xfffffffeu;
  pair.server->sendSeq = 77;
  pair.client->recvSeq = 77;
  for (uint32_t expected : {0xffffffffu, 0u, 1u}) {
    ASSERT_EQ(LinkSocket_Send(pair.client, "tick"), ZOLT_ERR_OK);
    ASSERT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), "status 0");
    EXPECT_EQ(pair.server->recvSeq, expected);
    // A sender that wrapped to 0 adopts the peer's acknowledgement again,
    // which is exactly the number it just sent: nothing changes.
    ASSERT_EQ(LinkSocket_Send(pair.server, "tock"), ZOLT_ERR_OK);
    ASSERT_EQ(Take(LinkSocket_Receive(pair.client, body_, 5)), "status 0");
    EXPECT_EQ(pair.client->sendSeq, expected);
  }
}

TEST_F(PacketTest, BodiesArriveUnchanged) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  std::string large(200000, ' ');
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>('!' + i * 7919 % 94);
  const std::string bodies[] = {
      "",
      "x",
      "line one\nline two\n",
      "\n\n\n",
      "100% %s %n %08x",
      "\x01\x7f\x80\xfe\xff",
      Header(3, 1, 0) + "abc\n",  // a header inside a body is only text
      "ERROR 1 14\nnot an error for Receive",
      large,
  };
  bool from_client = true;
  for (const std::string& text : bodies) {
    SCOPED_TRACE(text.substr(0, 20));
    LinkSocket* from = from_client ? pair.client : pair.server;
    LinkSocket* to = from_client ? pair.server : pair.client;
    from_client = !from_client;
    ASSERT_EQ(LinkSocket_Send(from, text.c_str()), ZOLT_ERR_OK);
    ASSERT_EQ(Take(LinkSocket_Receive(to, body_, 5)), "status 0");
    EXPECT_TRUE(String_IsSet(body_));  // an empty body is an empty text
    EXPECT_EQ(body_->length, text.size());
    EXPECT_TRUE(std::string(body_->string) == text);
  }
}

struct ReplyCase {
  const char* name;
  std::function<int()> make;
  std::string body;
  std::string result;
};

const ReplyCase kReplyCases[] = {
    {"friendly",
     [] {
       return Error_Register(Error_CreateFriendly(14, "Unable to connect to server '%s' at %s: %s",
                                                  "db", "10.0.0.7", "Connection refused"));
     },
     "ERROR 1 14\nUnable to connect to server 'db' at 10.0.0.7: Connection refused",
     "friendly 14: Unable to connect to server 'db' at 10.0.0.7: Connection refused"},
    {"internal", [] { return Error_Register(Error_CreateInternal("index %d out of range", 7)); },
     "ERROR 0 999\nindex 7 out of range", "internal 999: index 7 out of range"},
    {"message of several lines",
     [] { return Error_Register(Error_CreateFriendly(3, "first line\nsecond line")); },
     "ERROR 1 3\nfirst line\nsecond line", "friendly 3: first line"},
    {"percent signs", [] { return Error_Register(Error_CreateFriendly(21, "%s", "100% of %d")); },
     "ERROR 1 21\n100% of %d", "friendly 21: 100% of %d"},
    {"network error", [] { return Error_Register(NetError_Create(111, "connect")); },
     "ERROR 1 998\nEncountered network error: Connection refused.  (Technical information: error "
     "ECONNREFUSED (111) while executing connect)",
     "friendly 998: Encountered network error: Connection refused.  (Technical information: "
     "error ECONNREFUSED (111) while executing connect)"},
    {"out of memory", [] { return ZOLT_ERR_NOMEM; }, "ERROR 1 997\nZOLT Out of memory",
     "friendly 997: ZOLT Out of memory"},
};

TEST_F(PacketTest, ErrorRepliesTravelBothWays) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  Greet(pair);
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    // Server to client, read as a reply.
    int code = c.make();
    ASSERT_EQ(Take(LinkSocket_SendError(pair.server, code)), "status 0");
    EXPECT_TRUE(Error_IsError(code));  // still the caller's
    Error_Discard(code);
    EXPECT_EQ(Take(LinkSocket_ReceiveReply(pair.client, body_)), c.result);
    ASSERT_TRUE(String_IsSet(body_));
    EXPECT_EQ(std::string(body_->string), c.body);  // the body stays either way

    // Client to server, read as a plain packet and parsed.
    code = c.make();
    ASSERT_EQ(Take(LinkSocket_SendError(pair.client, code)), "status 0");
    Error_Discard(code);
    ASSERT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), "status 0");
    ASSERT_TRUE(String_IsSet(body_));
    EXPECT_EQ(std::string(body_->string), c.body);
    EXPECT_EQ(Take(Net_ParseErrorReply(body_->string)), c.result);
  }
}

TEST_F(PacketTest, SendErrorOfNoErrorSendsNothing) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  const int stale = Error_Register(Error_CreateInternal("gone"));
  Error_Discard(stale);
  for (int code : {ZOLT_ERR_OK, -1, NET_PEER_CLOSED, NET_TIMED_OUT, stale}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Take(LinkSocket_SendError(pair.client, code)), "status 0");
    EXPECT_EQ(pair.client->sendSeq, 0u);
  }
  EXPECT_TRUE(Quiet(pair.server->sock));
}

TEST_F(PacketTest, ReceiveReplyPassesOtherOutcomesOn) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  Greet(pair);
  ASSERT_EQ(LinkSocket_Send(pair.server, "OK 12 rows"), ZOLT_ERR_OK);
  EXPECT_EQ(Take(LinkSocket_ReceiveReply(pair.client, body_)), "status 0");
  EXPECT_STREQ(body_->string, "OK 12 rows");

  pair.server->sendSeq += 40;  // far ahead of what the client expects
  ASSERT_EQ(LinkSocket_Send(pair.server, "late"), ZOLT_ERR_OK);
  EXPECT_EQ(Take(LinkSocket_ReceiveReply(pair.client, body_)), kOutOfOrder);

  LinkSocket_Close(pair.client);  // the rest of "late" is lost with the record
  LinkedPair next(listener);
  ASSERT_TRUE(next.ok());
  LinkSocket_Close(next.server);
  EXPECT_EQ(Take(LinkSocket_ReceiveReply(next.client, body_)), "status 1");
}

TEST_F(PacketTest, ErrorReplyBodiesParse) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {nullptr, "status 0"},
      {"", "status 0"},
      {"OK", "status 0"},
      {"ERRO", "status 0"},
      {"error 1 14\nM", "status 0"},
      {" ERROR 1 14\nM", "status 0"},
      {"ERROR 1 14\nM", "friendly 14: M"},
      {"ERROR 0 999\nM", "internal 999: M"},
      {"ERROR 0 14\nM", "internal 999: M"},
      {"ERROR 2 14\nM", "friendly 14: M"},
      {"ERROR -1 5\nM", "friendly 5: M"},
      {"ERROR 1 14 and more\nM", "friendly 14: M"},
      {"ERROR 1 14\nM\nlater lines are ignored", "friendly 14: M"},
      {"ERROR 1 14\n\nM", "friendly 14: "},
      {"ERROR 1 14\n", "friendly 14: "},
      {"ERROR 1 14", "friendly 14: "},
      // A marker without two numbers still reports the message.
      {"ERROR\nM", "internal 999: M"},
      {"ERROR 1\nM", "internal 999: M"},
      {"ERROR one two\nM", "internal 999: M"},
      {"ERRORS\nM", "internal 999: M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(Take(Net_ParseErrorReply(c.text)), c.result);
  }
}

// A packet "abc" numbered `seq` acknowledging 0x1234 is damaged by `change`
// on its way to a receiver whose counters were `recv`/`send`.
struct DamageCase {
  const char* name;
  uint32_t recv, send, seq;
  std::function<void(std::string&)> change;
  std::string expected;
  uint32_t recv_after, send_after;
};

void SetAt(std::string& w, size_t pos, const std::string& bytes) {
  w.replace(pos, bytes.size(), bytes);
}

// Offsets in the 196-byte packet: header 0-31 (seq 14-21, ack 23-30), body
// 32-34, terminator 35, signature text 36-115 and 116-195.
const DamageCase kDamageCases[] = {
    {"from the future", 3, 0, 5, [](std::string&) {}, kOutOfOrder, 3, 0},
    {"repeated", 3, 0, 3, [](std::string&) {}, kOutOfOrder, 3, 0},
    {"body byte changed", 0, 0, 1, [](std::string& w) { w[33] = 'X'; }, kInvalid, 0, 0x1234},
    {"terminator changed", 0, 0, 1, [](std::string& w) { w[35] = ' '; }, kInvalid, 0, 0x1234},
    {"acknowledgement changed", 0, 7, 1, [](std::string& w) { w[30] = '5'; }, kInvalid, 0, 7},
    {"number changed to the expected one", 1, 7, 3, [](std::string& w) { w[21] = '2'; }, kInvalid,
     1, 7},
    {"length changed", 0, 7, 1, [](std::string& w) { w[12] = '2'; }, kInvalid, 0, 7},
    {"signature digit changed", 0, 7, 1, [](std::string& w) { w[40] = w[40] == '0' ? '1' : '0'; },
     kInvalid, 0, 7},
    {"signature unreadable", 0, 7, 1,
     [](std::string& w) {
       for (size_t i = 116; i < 195; i++) {
         if (w[i] != ' ') w[i] = 'z';
       }
     },
     kMissing, 0, 7},
    {"signature a byte short", 0, 7, 1, [](std::string& w) { SetAt(w, 193, "  "); }, kMissing, 0,
     7},
    {"magic misspelt", 0, 0, 1, [](std::string& w) { w[3] = 'X'; },
     "internal 999: Incomplete packet header received: 'ZOLX 00000003 00000001 00001234\n'", 0, 0},
    {"numbers missing", 0, 0, 1, [](std::string& w) { SetAt(w, 5, "--------"); },
     "internal 999: Incomplete packet header received: 'ZOLT -------- 00000001 00001234\n'", 0, 0},
    // A header alone must not make the reader allocate what it announces.
    {"body above the limit", 0, 0, 1, [](std::string& w) { w = Header(0x04000001, 1, 0x1234); },
     "internal 999: packet body of 67108865 bytes exceeds the limit of 67108864 bytes", 0, 0x1234},
    {"four-gigabyte body", 0, 0, 1, [](std::string& w) { w = Header(0xffffffff, 1, 0x1234); },
     "internal 999: packet body of 4294967295 bytes exceeds the limit of 67108864 bytes", 0,
     0x1234},
    // Signature texts that differ from the written form but hold the same
    // 64 bytes are accepted.
    {"signature in capitals", 0, 0, 1,
     [](std::string& w) {
       for (size_t i = 36; i < w.size(); i++) w[i] = static_cast<char>(toupper(w[i]));
     },
     "status 0", 1, 0x1234},
    {"signature groups separated by tabs", 0, 0, 1,
     [](std::string& w) {
       for (size_t i = 36; i < w.size(); i++) {
         if (w[i] == ' ') w[i] = '\t';
       }
     },
     "status 0", 1, 0x1234},
    {"signature lines joined", 0, 0, 1, [](std::string& w) { w[115] = ' '; }, "status 0", 1,
     0x1234},
};

TEST_F(PacketTest, DamagedPacketsAreRejected) {
  Listener listener;
  for (const DamageCase& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    std::string wire = Capture(pair, "abc", c.seq, 0x1234);
    ASSERT_EQ(wire.size(), 196u);
    c.change(wire);
    pair.server->recvSeq = c.recv;
    pair.server->sendSeq = c.send;
    ASSERT_TRUE(SendRaw(pair.client->sock, wire));
    EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), c.expected);
    EXPECT_EQ(pair.server->recvSeq, c.recv_after);
    EXPECT_EQ(pair.server->sendSeq, c.send_after);
    if (c.expected == "status 0") {
      EXPECT_STREQ(body_->string, "abc");
    }
    // The record closes and frees (in the pair) whatever is left unread.
    LinkSocket_Close(pair.server);
  }
}

// A peer that stops somewhere in the packet "hello world" (204 bytes).
struct PeerCase {
  const char* name;
  std::vector<std::pair<int, size_t>> pieces;  // pause in ms, then bytes up to this offset
  bool close_at_end;
  std::string expected;
  uint32_t send_after;
};

const PeerCase kPeerCases[] = {
    {"sends nothing", {}, false, "status 2", 0},
    {"closes before anything", {}, true, "status 1", 0},
    {"closes inside the header", {{0, 10}}, true, "status 1", 0},
    {"closes after the header", {{0, 32}}, true, "status 1", 0x1234},
    {"closes inside the body", {{0, 38}}, true, "status 1", 0x1234},
    {"closes after the body", {{0, 44}}, true, "status 1", 0x1234},
    {"closes inside the signature", {{0, 120}}, true, "status 1", 0x1234},
    {"closes one byte short", {{0, 203}}, true, "status 1", 0x1234},
    {"stalls inside the header", {{0, 10}}, false, kTimedOutPartway, 0},
    // Inside a packet a pause may last 20 seconds, whatever the header wait.
    {"pauses longer than the header wait", {{0, 32}, {1500, 204}}, false, "status 0", 0x1234},
    {"sends in pieces", {{0, 5}, {100, 33}, {100, 100}, {100, 204}}, false, "status 0", 0x1234},
};

TEST_F(PacketTest, PeersThatCloseOrStall) {
  Listener listener;
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair(listener);
    ASSERT_TRUE(pair.ok());
    const std::string wire = Capture(pair, "hello world", 1, 0x1234);
    ASSERT_EQ(wire.size(), 204u);
    const int peer = pair.client->sock;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      size_t sent = 0;
      for (const auto& [pause, upto] : c.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        const size_t end = upto;
        SendRaw(peer, wire.substr(sent, end - sent));
        sent = end;
      }
      if (c.close_at_end) shutdown(peer, SHUT_WR);
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    int status = LinkSocket_Receive(pair.server, body_, 1);
    done.store(true);
    writer.join();
    EXPECT_EQ(Take(status), c.expected);
    EXPECT_EQ(pair.server->recvSeq, status == ZOLT_ERR_OK ? 1u : 0u);
    EXPECT_EQ(pair.server->sendSeq, c.send_after);
    if (status == ZOLT_ERR_OK) {
      EXPECT_STREQ(body_->string, "hello world");
    }
  }
}

TEST_F(PacketTest, HeaderAnnouncingTheLargestBodyIsAccepted) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SendRaw(pair.client->sock, Header(ZOLT_MAX_PACKET_BODY, 1, 9) + "only this"));
  shutdown(pair.client->sock, SHUT_WR);
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), "status 1");
  EXPECT_EQ(pair.server->sendSeq, 9u);
}

TEST_F(PacketTest, FailedTlsSessionRefusesBothWays) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  pair.client->tlsState = TLS_SHUT_DOWN;
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, "x")), kShutDown);
  EXPECT_EQ(pair.client->sendSeq, 0u);
  EXPECT_TRUE(Quiet(pair.server->sock));

  pair.client->tlsState = TLS_NONE;
  ASSERT_EQ(LinkSocket_Send(pair.client, "x"), ZOLT_ERR_OK);
  pair.server->tlsState = TLS_SHUT_DOWN;
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), kShutDown);
  pair.server->tlsState = TLS_NONE;
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 5)), "status 0");  // nothing was read
  EXPECT_STREQ(body_->string, "x");
}

TEST_F(PacketTest, SendingToAPeerThatIsGone) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  struct linger lg = {1, 0};
  ASSERT_EQ(setsockopt(pair.server->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  LinkSocket_Close(pair.server);                            // a reset
  ASSERT_EQ(LinkSocket_Poll(pair.client, 5), ZOLT_ERR_OK);  // ...which has arrived

  constexpr char kOp[] = "send(packet) in LinkSocket_Write";
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, "anyone there?")),
            PlainNetError(104, "ECONNRESET", "Connection reset by peer", kOp));
  EXPECT_EQ(pair.client->sendSeq, 1u);  // a failed send still counts
  EXPECT_EQ(Take(LinkSocket_Send(pair.client, "anyone there?")),
            PlainNetError(32, "EPIPE", "Connection closed", kOp));
  EXPECT_EQ(pair.client->sendSeq, 2u);
}

// The server runs in a child process: every byte crosses between processes.
TEST_F(PacketTest, ExchangeWithAServerProcess) {
  Listener listener;
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = listener.Accept();
    LinkSocket* ls = fd >= 0 ? LinkSocket_New(fd) : nullptr;
    String* body = String_New();
    if (ls == nullptr || body == nullptr) _exit(2);
    for (;;) {
      if (LinkSocket_Receive(ls, body, 10) != ZOLT_ERR_OK) _exit(3);
      if (strcmp(body->string, "bye") == 0) break;
      int status;
      if (strncmp(body->string, "fail ", 5) == 0) {
        int code = Error_Register(Error_CreateFriendly(42, "cannot %s", body->string + 5));
        status = LinkSocket_SendError(ls, code);
        Error_Discard(code);
      } else {
        std::string reply = std::string("echo ") + body->string;
        status = LinkSocket_Send(ls, reply.c_str());
      }
      if (status != ZOLT_ERR_OK) _exit(4);
    }
    String_Destroy(body);
    LinkSocket_Free(ls);
    _exit(ErrorStore_Count() == 0 ? 0 : 5);
  }

  LinkSocket* client = LinkSocket_New(-1);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(LinkSocket_Open(client, "127.0.0.1", listener.port()), ZOLT_ERR_OK);
  const uint32_t r = client->recvSeq;
  for (int i = 0; i < 100; i++) {
    std::string request = i == 50 ? "fail now" : "request " + std::to_string(i);
    ASSERT_EQ(LinkSocket_Send(client, request.c_str()), ZOLT_ERR_OK);
    std::string expected = i == 50 ? "friendly 42: cannot now" : "status 0";
    ASSERT_EQ(Take(LinkSocket_ReceiveReply(client, body_)), expected);
    if (i != 50) {
      EXPECT_EQ(std::string(body_->string), "echo " + request);
    }
  }
  EXPECT_EQ(client->sendSeq, 100u);
  EXPECT_EQ(client->recvSeq, r + 100);
  ASSERT_EQ(LinkSocket_Send(client, "bye"), ZOLT_ERR_OK);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  LinkSocket_Free(client);
}

// A blocking send that a signal interrupts after some bytes returns a short
// count; with small socket buffers and a signal every half millisecond a
// body of several MiB is sent in many such pieces, all of which must follow.
TEST_F(PacketTest, LargeBodySentInInterruptedPiecesArrivesWhole) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  int small = 16384;
  ASSERT_EQ(setsockopt(pair.client->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string big(4 << 20, ' ');
  uint32_t x = 12345;
  for (char& ch : big) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>('!' + (x >> 16) % 94);
  }

  int sent = -100;
  long signals = 0;
  std::thread sender([&] {
    SignalStorm storm(pthread_self(), 60);
    sent = LinkSocket_Send(pair.client, big.c_str());
    signals = storm.Stop();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the sender block
  int received = LinkSocket_Receive(pair.server, body_, 10);
  sender.join();
  EXPECT_EQ(Take(sent), "status 0");
  EXPECT_EQ(Take(received), "status 0");
  EXPECT_EQ(body_->length, big.size());
  EXPECT_TRUE(body_->string != nullptr && body_->string == big);
  EXPECT_GT(signals, 0);
}

TEST_F(PacketTest, ReceiveKeepsItsTimeLimitsUnderSignals) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  const std::string wire = Capture(pair, "interrupted", 1, 0x1234);
  ASSERT_EQ(wire.size(), 204u);
  SignalStorm storm(pthread_self());

  auto start = Clock::now();
  EXPECT_EQ(Take(LinkSocket_Receive(pair.server, body_, 1)), "status 2");
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 8.0);

  const int peer = pair.client->sock;
  std::thread writer([&] {
    const std::pair<size_t, size_t> pieces[] = {{0, 20}, {20, 20}, {40, 80}, {120, 84}};
    for (const auto& [at, n] : pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      SendRaw(peer, wire.substr(at, n));
    }
  });
  int status = LinkSocket_Receive(pair.server, body_, 5);
  writer.join();
  EXPECT_EQ(Take(status), "status 0");
  EXPECT_STREQ(body_->string, "interrupted");
  EXPECT_GT(storm.Stop(), 100);
}

constexpr char kSigOf0To63[] =
    "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f 1011 1213 1415 1617 1819 1a1b 1c1d 1e1f\n"
    "2021 2223 2425 2627 2829 2a2b 2c2d 2e2f 3031 3233 3435 3637 3839 3a3b 3c3d 3e3f\n";

TEST_F(PacketTest, SignatureTextFormatsAndParses) {
  uint8_t bytes[ZOLT_SIG_LEN];
  for (int i = 0; i < ZOLT_SIG_LEN; i++) bytes[i] = static_cast<uint8_t>(i);
  String* text = String_NewFrom("sig:");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(Hex64_Format(text, bytes), ZOLT_ERR_OK);
  EXPECT_EQ(std::string(text->string), std::string("sig:") + kSigOf0To63);
  String_Destroy(text);

  std::string upper = kSigOf0To63;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  std::string packed;
  for (char ch : std::string(kSigOf0To63)) {
    if (isxdigit(static_cast<unsigned char>(ch))) packed += ch;
  }
  const std::string canonical = kSigOf0To63;
  const struct {
    const char* name;
    std::string text;
    int status;
  } cases[] = {
      {"as written", canonical, 0},
      {"capitals", upper, 0},
      {"digits without separators", packed + "\n", 0},
      {"more than 64 bytes", canonical + "4041 4243\n", 0},
      {"a line of junk first", "zz top\n" + canonical, 0},
      {"63 bytes", canonical.substr(0, 157) + "\n", 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream* stream = Stream_NewString(c.text.c_str());
    ASSERT_NE(stream, nullptr);
    uint8_t parsed[ZOLT_SIG_LEN] = {};
    EXPECT_EQ(Hex64_Parse(stream, parsed), c.status);
    Stream_Destroy(stream);
    if (c.status == 0) {
      EXPECT_EQ(memcmp(parsed, bytes, ZOLT_SIG_LEN), 0);
    }
  }
}

// Waiting out the 20-second pause allowed inside a packet; the three cases
// run side by side so that the suite waits once.
// The reader parses headers without the C library's scanner; whatever a
// peer sends must still come out as the format "ZOLT %x %x %x\n" reads it:
// the same verdict and the same three numbers.
TEST(PacketHeaderTest, ParsesAsTheFormatDoes) {
  auto expect_same = [](const std::string& header) {
    ASSERT_EQ(header.size(), 32u);
    unsigned want[3] = {0, 0, 0};
    const bool want_ok =
        sscanf(header.c_str(), "ZOLT %x %x %x\n", &want[0], &want[1], &want[2]) == 3;
    uint32_t got[3] = {0, 0, 0};
    const bool got_ok = zolt::ParsePacketHeader(header.c_str(), got[0], got[1], got[2]);
    ASSERT_EQ(got_ok, want_ok) << "'" << header << "'";
    if (want_ok) {
      EXPECT_EQ(got[0], want[0]) << "'" << header << "'";
      EXPECT_EQ(got[1], want[1]) << "'" << header << "'";
      EXPECT_EQ(got[2], want[2]) << "'" << header << "'";
    }
  };
  const char* const kHeaders[] = {
      "ZOLT 00000003 00000001 00001234\n",  // as written
      "ZOLT 0000ABCD FFFFFFFF 0000aBcD\n",  // capitals
      "ZOLT 3 1 1234\n",                    // short fields
      "ZOLT\t3\n1\v1234\f\r\n",             // every white space
      "ZOLT3 1 1234\n",                     // no space after the magic
      "ZOLT +3 -1 -0\n",                    // signs
      "ZOLT 0x3 0X1 0x\n",                  // prefixes, one without digits
      "ZOLT 0xg 1 2\n",                     // a prefix the next field cannot use
      "ZOLT 123456789abcdef0 1 2\n",        // wider than 32 bits: narrowed
      "ZOLT 123456789abcdef01 1 2\n",       // wider than 64 bits: all ones
      "ZOLT -123456789abcdef01 1 2\n",      // and with a minus
      "ZOLT - 1 2 3\n",                     // a sign alone
      "ZOLT 1 2\n",                         // two numbers
      "ZOLT 00000003 00000001 0000123g\n",  // a stray letter at the end
      "ZOLT 0000000300000001 00001234\n",   // fields run together
      "ZOLX 00000003 00000001 00001234\n",  // misspelt
      " ZOLT 00000003 00000001 0000123\n",  // leading space
      "zolt 00000003 00000001 00001234\n",  // lower case
      "ZOLT 00000003 00000001 00001234 ",   // no line end
  };
  for (std::string header : kHeaders) {
    // Padded to the header's 32 characters with spaces before its line end.
    const bool line_end = header.back() == '\n';
    if (line_end) header.pop_back();
    header.resize(line_end ? 31 : 32, ' ');
    if (line_end) header += '\n';
    expect_same(header);
  }

  // Canonical headers with a few characters replaced by ones the scanner
  // treats specially.
  const std::string canonical = "ZOLT 0a0b0c0d 00000001 ffff1234\n";
  const char kSpecial[] = " \t\n+-0xXaAfFgZ9";
  std::mt19937 rng(14);
  for (int i = 0; i < 20000; i++) {
    std::string h = canonical;
    for (int k = static_cast<int>(rng() % 4); k >= 0; k--) {
      h[rng() % 32] = kSpecial[rng() % (sizeof kSpecial - 1)];
    }
    expect_same(h);
    if (testing::Test::HasFailure()) break;
  }
}

// After a warm-up, a connection sends and receives without a single
// allocation of the library's: packets are built and read in the
// connection's own buffer and each body lands in the caller's String.
TEST_F(PacketTest, WarmConnectionAllocatesNothingPerPacket) {
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(nettest::AllocationsOverWarmRoundTrips(pair, body_, 1000,
                                                   [&] { shutdown(pair.client->sock, SHUT_WR); }),
            0);
}

class SlowPacketTest : public NetTest {};

TEST_F(SlowPacketTest, PausesInsideAPacketEndAfterTwentySeconds) {
  const struct {
    const char* name;
    size_t sent;
    std::string expected;
  } cases[] = {
      // Nothing of the body came, but the packet had begun: "nothing
      // arrived" (2) would tell a caller that retries to read the body as a
      // header.
      {"after the header", 32, kTimedOutPartway},
      {"inside the body", 34, kTimedOutPartway},
      {"inside the signature", 36 + 80, kTimedOutPartway},
  };
  Listener listener;
  std::vector<std::unique_ptr<LinkedPair>> pairs;
  std::vector<std::thread> readers;
  int statuses[3] = {};
  double took[3] = {};
  String* bodies[3] = {};
  for (int i = 0; i < 3; i++) {
    pairs.push_back(std::make_unique<LinkedPair>(listener));
    ASSERT_TRUE(pairs[i]->ok());
    std::string wire = Capture(*pairs[i], "abc", 1, 0x1234);
    ASSERT_EQ(wire.size(), 196u);
    ASSERT_TRUE(SendRaw(pairs[i]->client->sock, wire.substr(0, cases[i].sent)));
    bodies[i] = String_New();
  }
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&, i] {
      auto start = Clock::now();
      statuses[i] = LinkSocket_Receive(pairs[i]->server, bodies[i], 1);
      took[i] = SecondsSince(start);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Take(statuses[i]), cases[i].expected);
    EXPECT_GE(took[i], 19.5);
    EXPECT_LT(took[i], 60.0);
    EXPECT_EQ(pairs[i]->server->recvSeq, 0u);
    String_Destroy(bodies[i]);
  }
}

}  // namespace
