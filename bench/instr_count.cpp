// SPDX-License-Identifier: MIT
// Fixed workloads for counting instructions under callgrind, which are
// deterministic where times on a shared machine are not.  Collection is
// switched on around the measured loop only (run with --collect-atstart=no):
//
//   instr_count sign|verify adx|portable <count>
//       <count> signatures (or verifications) of one 100-byte text.
//   instr_count roundtrip <count>
//       <count> packet round trips of a 100-byte body between two threads
//       over loopback TCP, both ends counted; scripts/bench.sh subtracts what
//       callgrind attributes to Signature_Sign and Signature_Verify.
//   instr_count framing <count>
//       the same bytes exchanged with a minimal hand-written framing and no
//       signer: header and signature text formatted and parsed by table.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "net/internal.h"
#include "zolt/zolt.h"

namespace {

using benchloop::Connect;
using benchloop::ReadExact;
using benchloop::WriteAll;

constexpr size_t kBody = 100;
constexpr size_t kPacket = kBody + 193;

int SignLoop(bool verify, int count) {
  Signature* sig = Signature_New(ZOLT_SIGNATURE_TRANSPORT);
  const std::string text(kBody, 't');
  uint8_t s[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, text.c_str(), s) != 0) return 1;
  int failures = 0;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < count; i++) {
    failures +=
        verify ? Signature_Verify(sig, text.c_str(), s) : Signature_Sign(sig, text.c_str(), s);
  }
  CALLGRIND_TOGGLE_COLLECT;
  Signature_Destroy(sig);
  return failures == 0 ? 0 : 1;
}

int RoundTrips(int count) {
  auto [cfd, sfd] = Connect();
  // Collection is switched per thread: the peer counts its own part, from
  // after the first exchange to the failed read that ends it.
  std::thread peer([sfd = sfd] {
    LinkSocket* server = LinkSocket_New(sfd);
    String* body = String_New();
    bool first = true;
    while (LinkSocket_Receive(server, body, 30) == 0 &&
           LinkSocket_Send(server, body->string) == 0) {
      if (first) CALLGRIND_TOGGLE_COLLECT;
      first = false;
    }
    if (!first) CALLGRIND_TOGGLE_COLLECT;
    String_Destroy(body);
    LinkSocket_Free(server);
  });
  LinkSocket* client = LinkSocket_New(cfd);
  const std::string request(kBody, 'q');
  String* reply = String_New();
  int status = 0;
  // One exchange first, so that both ends are warm.
  status = LinkSocket_Send(client, request.c_str());
  if (status == 0) status = LinkSocket_ReceiveReply(client, reply);
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < count && status == 0; i++) {
    status = LinkSocket_Send(client, request.c_str());
    if (status == 0) status = LinkSocket_ReceiveReply(client, reply);
  }
  CALLGRIND_TOGGLE_COLLECT;
  LinkSocket_Free(client);
  peer.join();
  String_Destroy(reply);
  return status == 0 ? 0 : 1;
}

// ---- The minimal framing ---------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void Hex8(char* out, uint32_t v) {
  for (int i = 7; i >= 0; i--, v >>= 4) out[i] = kHex[v & 0xf];
}

uint32_t Digit(char c) { return static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }

uint32_t Parse8(const char* in) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 4 | Digit(in[i]);
  return v;
}

// One framed packet out: header, body, terminator, signature text of fixed
// bytes (no signer), in one buffer and one send.
bool SendFramed(int fd, std::vector<char>& buf, const char* body, size_t n, uint32_t seq) {
  char* p = buf.data();
  memcpy(p, "ZOLT ", 5);
  Hex8(p + 5, static_cast<uint32_t>(n));
  p[13] = ' ';
  Hex8(p + 14, seq);
  p[22] = ' ';
  Hex8(p + 23, seq - 1);
  p[31] = '\n';
  memcpy(p + 32, body, n);
  p[32 + n] = '\n';
  static const uint8_t sig[ZOLT_SIG_LEN] = {0x5a};
  char* t = p + 33 + n;
  for (size_t g = 0; g < 32; g++) {
    t[5 * g] = kHex[sig[2 * g] >> 4];
    t[5 * g + 1] = kHex[sig[2 * g] & 0xf];
    t[5 * g + 2] = kHex[sig[2 * g + 1] >> 4];
    t[5 * g + 3] = kHex[sig[2 * g + 1] & 0xf];
    t[5 * g + 4] = g % 16 == 15 ? '\n' : ' ';
  }
  return WriteAll(fd, p, n + 193);
}

// One framed packet in: the body lands in `body`.
bool ReceiveFramed(int fd, std::vector<char>& buf, std::string& body) {
  char* p = buf.data();
  if (!ReadExact(fd, p, 32)) return false;
  uint32_t n = Parse8(p + 5);
  if (n > buf.size() - 193 || !ReadExact(fd, p + 32, n + 161)) return false;
  uint8_t sig[ZOLT_SIG_LEN];
  const char* t = p + 33 + n;
  for (size_t i = 0; i < ZOLT_SIG_LEN; i++) {
    const char* d = t + 5 * (i / 2) + 2 * (i % 2);
    sig[i] = static_cast<uint8_t>(Digit(d[0]) << 4 | Digit(d[1]));
  }
  body.assign(p + 32, n);
  return sig[0] == 0x5a;
}

int Framing(int count) {
  auto [cfd, sfd] = Connect();
  std::thread peer([sfd = sfd] {
    std::vector<char> buf(kPacket + 8);
    std::string body;
    body.reserve(kBody);
    for (uint32_t seq = 1; ReceiveFramed(sfd, buf, body); seq++) {
      if (!SendFramed(sfd, buf, body.data(), body.size(), seq)) break;
      if (seq == 1) CALLGRIND_TOGGLE_COLLECT;
    }
    CALLGRIND_TOGGLE_COLLECT;
    close(sfd);
  });
  std::vector<char> buf(kPacket + 8);
  const std::string request(kBody, 'q');
  std::string reply;
  reply.reserve(kBody);
  bool ok =
      SendFramed(cfd, buf, request.data(), request.size(), 1) && ReceiveFramed(cfd, buf, reply);
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < count && ok; i++) {
    ok = SendFramed(cfd, buf, request.data(), request.size(), static_cast<uint32_t>(i + 2)) &&
         ReceiveFramed(cfd, buf, reply);
  }
  CALLGRIND_TOGGLE_COLLECT;
  close(cfd);
  peer.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if ((what == "sign" || what == "verify") && argc == 4) {
    const std::string path = argv[2];
    zolt::SetArithmetic(path == "portable" ? zolt::Arithmetic::kPortable : zolt::Arithmetic::kAdx);
    return SignLoop(what == "verify", atoi(argv[3]));
  }
  if (what == "roundtrip" && argc == 3) {
    // valgrind runs the assembly products but hides ADX from CPUID.
    zolt::SetArithmetic(zolt::Arithmetic::kAdx);
    return RoundTrips(atoi(argv[2]));
  }
  if (what == "framing" && argc == 3) return Framing(atoi(argv[2]));
  fprintf(stderr,
          "usage: instr_count sign|verify adx|portable <count>\n"
          "       instr_count roundtrip|framing <count>\n");
  return 2;
}
