// SPDX-License-Identifier: MIT
// Fuzz target: the packet reader fed arbitrary bytes through a socketpair.
// The bytes are written to one end, which is then closed; a LinkSocket on
// the other end receives packets until LinkSocket_Receive returns non-zero.
//
// Input: byte 0 holds flags, bytes 1 to 4 the receiver's recvSeq
// (little-endian), and the rest is what the peer sends (at most 64 KiB).
//  - flag 1: the first header's sequence field is overwritten with
//    recvSeq + 1 in eight hex digits, so that most inputs pass the sequence
//    test instead of stopping there;
//  - flag 2: the first packet's signature text is replaced by the right one
//    for its header and body, so that inputs also reach acceptance;
//  - flag 4: the receiver's sendSeq starts at 7, so nothing is adopted.
//
// Properties, each an abort() when broken:
//  - every status is 0, NET_PEER_CLOSED or a live error; never
//    NET_TIMED_OUT, since all bytes are there before the peer closes;
//  - an accepted packet is one a signer made: its header parses, its
//    number is recvSeq + 1 (which becomes recvSeq), its signature text
//    holds a valid signature of its header, body and terminator, and the
//    body handed back is the packet's body (up to a zero byte, which a
//    text cannot hold);
//  - a rejected packet leaves recvSeq as it was;
//  - after the final status is discarded the error store is empty, and the
//    record closes and frees without leaks (AddressSanitizer's leak check).
//
// The seed corpus in corpus/packet_reader/ holds packets that
// LinkSocket_Write put on a socketpair (a short body, an empty one, two in a
// row, an error reply, a body of 1,000 bytes numbered across the wrap from
// 0xffffffff to 0), the same spoiled (a changed body byte, a cut signature
// text, a wrong magic, a capitalised signature text), a header announcing a
// body above the limit, a hand-written packet that the flags number and
// sign, and an empty stream.
//
//   packet_reader_fuzz /tmp/pr fuzz/corpus/packet_reader -max_total_time=600
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolt/zolt.h"

namespace {

constexpr size_t kHeaderLen = 32;
constexpr size_t kSigTextLen = 160;
constexpr size_t kMaxStream = 64 * 1024;

bool ParseHeader(const std::string& s, size_t at, unsigned* length, unsigned* seq, unsigned* ack) {
  if (s.size() < at + kHeaderLen) return false;
  std::string header = s.substr(at, kHeaderLen);
  return sscanf(header.c_str(), "ZOLT %x %x %x\n", length, seq, ack) == 3;
}

// Puts the right signature text after the first packet's body.
void Resign(const Signature* sig, std::string& s) {
  unsigned length = 0, seq = 0, ack = 0;
  if (!ParseHeader(s, 0, &length, &seq, &ack) || length > kMaxStream) return;
  const size_t signed_len = kHeaderLen + length + 1;
  if (s.size() < signed_len) return;
  uint8_t signature[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, s.substr(0, signed_len).c_str(), signature) != ZOLT_ERR_OK) abort();
  String* text = String_New();
  if (text == nullptr || Hex64_Format(text, signature) != ZOLT_ERR_OK) abort();
  if (s.size() < signed_len + kSigTextLen) s.resize(signed_len + kSigTextLen);
  s.replace(signed_len, kSigTextLen, text->string, kSigTextLen);
  String_Destroy(text);
}

// Whether the packet at `at` is what a signer would have sent: checked
// independently of the reader, from the raw bytes.
bool SignedPacketAt(const Signature* sig, const std::string& s, size_t at, unsigned length) {
  const size_t signed_len = kHeaderLen + length + 1;
  if (s.size() < at + signed_len + kSigTextLen) return false;
  Stream* stream = Stream_NewString(s.substr(at + signed_len, kSigTextLen).c_str());
  if (stream == nullptr) abort();
  uint8_t signature[ZOLT_SIG_LEN];
  int parsed = Hex64_Parse(stream, signature);
  Stream_Destroy(stream);
  return parsed == 0 && Signature_Verify(sig, s.substr(at, signed_len).c_str(), signature) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Signature* const sig = Signature_New(ZOLT_SIGNATURE_TRANSPORT);
  if (sig == nullptr) abort();
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  uint32_t recv_seq = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                      static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  std::string stream(reinterpret_cast<const char*>(data) + 5, size - 5);
  if (stream.size() > kMaxStream) stream.resize(kMaxStream);
  if ((flags & 1) != 0 && stream.size() >= 22) {
    char seq[9];
    snprintf(seq, sizeof seq, "%08x", recv_seq + 1);
    stream.replace(14, 8, seq);
  }
  if ((flags & 2) != 0) Resign(sig, stream);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int bufsize = static_cast<int>(4 * kMaxStream);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  for (size_t done = 0; done < stream.size();) {
    ssize_t n = send(fds[1], stream.data() + done, stream.size() - done, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abort();  // the buffer holds every input this target takes
    done += static_cast<size_t>(n);
  }
  close(fds[1]);

  LinkSocket* ls = LinkSocket_New(fds[0]);
  String* body = String_New();
  if (ls == nullptr || body == nullptr) abort();
  ls->recvSeq = recv_seq;
  ls->sendSeq = (flags & 4) != 0 ? 7 : 0;

  size_t at = 0;  // where the next packet starts in the stream
  int status = ZOLT_ERR_OK;
  while (status == ZOLT_ERR_OK) {
    const uint32_t before = ls->recvSeq;
    status = LinkSocket_Receive(ls, body, 0);
    if (status == NET_TIMED_OUT) abort();
    if (status != ZOLT_ERR_OK) {
      if (status != NET_PEER_CLOSED && !Error_IsError(status)) abort();
      if (status == ZOLT_ERR_NOMEM) abort();  // nothing here runs out of memory
      if (ls->recvSeq != before) abort();
      break;
    }
    unsigned length = 0, seq = 0, ack = 0;
    if (!ParseHeader(stream, at, &length, &seq, &ack)) abort();
    if (seq != before + 1 || ls->recvSeq != seq) abort();
    if (!SignedPacketAt(sig, stream, at, length)) abort();
    std::string expected = stream.substr(at + kHeaderLen, length).c_str();
    if (!String_IsSet(body) || expected != body->string) abort();
    at += kHeaderLen + length + 1 + kSigTextLen;
  }
  Error_Discard(status);
  if (ErrorStore_Count() != 0) abort();

  LinkSocket_Close(ls);
  LinkSocket_Free(ls);
  String_Destroy(body);
  return 0;
}
