// SPDX-License-Identifier: MIT
// Framed, numbered, signed packets:
//
//   "ZOLT %08x %08x %08x\n"  body length, sequence number, acknowledgement
//   body, "\n"
//   160 characters of signature text over everything above
//
// Each side numbers its packets from one past the peer's acknowledgement, so
// a lost, repeated or reordered packet breaks the sequence, and an altered
// one breaks the signature.  An error crosses the connection as a body that
// begins "ERROR".
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "net/internal.h"
#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "util/timelimits.h"
#include "zolt/net.h"

namespace {

constexpr const char kUnit[] = "net";
constexpr int kHeaderLen = 32;
constexpr int kSigTextLen = 160;

int Fail(const char* message) { return Error_Register(Error_CreateInternal("%s", message)); }

// A packet's text ends at its first zero byte for the signer and for the
// String it is delivered in, so a zero inside would shorten what is checked
// and what arrives without anyone noticing.
bool HoldsZero(const char* data, size_t n) { return memchr(data, '\0', n) != nullptr; }

constexpr char kHexDigits[] = "0123456789abcdef";

// Each character's hex value, or -1: one load per digit on the packet path.
constexpr struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; c++) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                        : int8_t{-1};
    }
  }
} kHex;

int HexValue(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

// Each byte's two lower-case hex digits.
constexpr struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    for (int b = 0; b < 256; b++) {
      pair[b][0] = kHexDigits[b >> 4];
      pair[b][1] = kHexDigits[b & 0xf];
    }
  }
} kPairs;

// The signature text: 32 groups of four hex digits, separated by spaces,
// with a line feed after the 16th and the 32nd.
void FormatSignatureText(char out[kSigTextLen], const uint8_t bytes[ZOLT_SIG_LEN]) {
  for (size_t g = 0; g < 32; g++) {
    char* p = out + 5 * g;
    memcpy(p, kPairs.pair[bytes[2 * g]], 2);
    memcpy(p + 2, kPairs.pair[bytes[2 * g + 1]], 2);
    p[4] = (g % 16 == 15) ? '\n' : ' ';
  }
}

// A signature text as written parses to its bytes directly; anything else
// takes the general scanner.
bool ParseCanonical(const char* text, uint8_t bytes[ZOLT_SIG_LEN]) {
  for (size_t g = 0; g < 32; g++) {
    const char* p = text + 5 * g;
    char sep = (g % 16 == 15) ? '\n' : ' ';
    if (p[4] != sep) return false;
    int d[4] = {HexValue(p[0]), HexValue(p[1]), HexValue(p[2]), HexValue(p[3])};
    if ((d[0] | d[1] | d[2] | d[3]) < 0) return false;
    bytes[2 * g] = static_cast<uint8_t>(d[0] << 4 | d[1]);
    bytes[2 * g + 1] = static_cast<uint8_t>(d[2] << 4 | d[3]);
  }
  return true;
}

void PutHex8(char* out, uint32_t v) {
  for (int i = 7; i >= 0; i--, v >>= 4) out[i] = kHexDigits[v & 0xf];
}

// "ZOLT %08x %08x %08x\n": always exactly kHeaderLen characters.
void FormatHeader(char out[kHeaderLen], uint32_t length, uint32_t seq, uint32_t ack) {
  static constexpr char kMagic[5] = {'Z', 'O', 'L', 'T', ' '};
  memcpy(out, kMagic, sizeof kMagic);
  PutHex8(out + 5, length);
  out[13] = ' ';
  PutHex8(out + 14, seq);
  out[22] = ' ';
  PutHex8(out + 23, ack);
  out[31] = '\n';
}

bool IsScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One %x conversion as the C library's scanner makes it: leading white
// space, a sign, a 0x prefix, then hex digits read as an unsigned long (all
// ones on overflow, negated after a minus) and narrowed to 32 bits.
bool ScanHex(const char*& p, uint32_t& out) {
  while (IsScanSpace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool overflow = false;
  size_t digits = 0;
  if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    digits = 1;  // the 0 is a number even when no digit follows the x
  }
  for (int d; (d = HexValue(*p)) >= 0; p++, digits++) {
    if (value >> 60 != 0) overflow = true;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  if (digits == 0) return false;
  if (overflow) {
    value = ~uint64_t{0};
  } else if (negative) {
    value = 0 - value;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

namespace zolt {

bool ParsePacketHeader(const char* header, uint32_t& length, uint32_t& seq,
                       uint32_t& ack) noexcept {
  // As written: three fields of eight digits, each at its place.
  if (memcmp(header, "ZOLT ", 5) == 0 && header[13] == ' ' && header[22] == ' ' &&
      header[31] == '\n') {
    uint32_t v[3] = {0, 0, 0};
    int bad = 0;
    for (size_t f = 0; f < 3; f++) {
      const char* p = header + 5 + 9 * f;
      for (int i = 0; i < 8; i++) {
        int d = HexValue(p[i]);
        bad |= d;
        v[f] = v[f] << 4 | static_cast<uint32_t>(d & 0xf);
      }
    }
    if (bad >= 0) {
      length = v[0];
      seq = v[1];
      ack = v[2];
      return true;
    }
  }
  // Anything else is read as the format "ZOLT %x %x %x\n" reads it, which
  // is what peers have always been held to.
  if (strncmp(header, "ZOLT", 4) != 0) return false;
  const char* p = header + 4;
  return ScanHex(p, length) && ScanHex(p, seq) && ScanHex(p, ack);
}

}  // namespace zolt

namespace {

// Packets are built and read in a buffer the connection keeps, so that a
// warm connection allocates nothing per packet.  Only the thread holding the
// record's mutex touches it.
constexpr size_t kFirstBuffer = 1024;              // covers most packets from the start
constexpr size_t kKeptBuffer = size_t{64} * 1024;  // larger buffers go after their packet

// The connection's buffer with room for `size` bytes (its contents kept),
// or null when it cannot grow.
char* PacketBuffer(LinkSocket* socket, size_t size) {
  zolt::LinkSocketExt* ext = zolt::Ext(socket);
  if (size > ext->bufferSize) {
    const size_t want = size < kFirstBuffer ? kFirstBuffer : size;
    auto* grown = static_cast<char*>(zolt::Realloc(ext->buffer, want));
    if (grown == nullptr) return nullptr;
    ext->buffer = grown;
    ext->bufferSize = want;
  }
  return ext->buffer;
}

// One large packet should not pin its memory for the connection's life.
void ReleaseLargePacketBuffer(LinkSocket* socket) {
  zolt::LinkSocketExt* ext = zolt::Ext(socket);
  if (ext->bufferSize > kKeptBuffer) {
    zolt::Free(ext->buffer);
    ext->buffer = nullptr;
    ext->bufferSize = 0;
  }
}

void DestroyString(String* s) {
  if (s != nullptr) String_Destroy(s);
}

}  // namespace

extern "C" {

int Hex64_Format(String* text, const uint8_t bytes[ZOLT_SIG_LEN]) noexcept {
  // Built in one buffer and appended once: the same text as 32 appends of
  // "%02x%02x " groups, without 32 reallocations.
  char buf[kSigTextLen + 1];
  FormatSignatureText(buf, bytes);
  buf[kSigTextLen] = '\0';
  int status = String_Append(text, buf);
  if (status != ZOLT_ERR_OK) ZOLT_TRACE(status);
  return status;
}

int Hex64_Parse(Stream* stream, uint8_t bytes[ZOLT_SIG_LEN]) noexcept {
  String* line = String_New();
  if (line == nullptr) return ZOLT_ERR_NOMEM;
  int count = 0;
  int status = ZOLT_ERR_OK;
  while (count < ZOLT_SIG_LEN) {
    status = Stream_ReadLine(stream, line);
    if (status != ZOLT_ERR_OK || Stream_IsEof(stream)) break;
    if (!line->bIsSet) continue;
    const char* text = line->string;
    size_t pos = 0;
    while (count < ZOLT_SIG_LEN && pos < line->length) {
      unsigned value = 0;
      if (sscanf(text + pos, "%2x", &value) != 1) break;
      bytes[count++] = static_cast<uint8_t>(value);
      pos += 2;
      while (pos < line->length && isspace(static_cast<unsigned char>(text[pos]))) pos++;
    }
  }
  String_Destroy(line);
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  return count == ZOLT_SIG_LEN ? 0 : 1;
}

int LinkSocket_Write(LinkSocket* socket, const char* body) noexcept {
  const size_t n = strlen(body);
  if (n > static_cast<size_t>(ZOLT_MAX_PACKET_BODY)) {
    // Every reader would refuse it; better to say so before a byte leaves.
    int status = Error_Register(Error_CreateInternal(
        "packet body of %zu bytes exceeds the limit of %u bytes", n, ZOLT_MAX_PACKET_BODY));
    ZOLT_TRACE(status);
    return status;
  }
  const size_t size = n + kHeaderLen + kSigTextLen + 2;
  char* packet = PacketBuffer(socket, size);
  if (packet == nullptr) {
    Log_Write(0, "Failed to allocate block of %zu bytes", size);
    ZOLT_TRACE(ZOLT_ERR_NOMEM);
    return ZOLT_ERR_NOMEM;
  }
  uint8_t signature[ZOLT_SIG_LEN];
  // The number is spent only when the packet starts to leave: one that
  // failed before (out of memory while signing, say) must not leave a gap
  // that makes the peer refuse every later packet as out of order.
  const uint32_t seq = socket->sendSeq + 1;
  int status = zolt::StreamRefusal(socket);
  if (status == ZOLT_ERR_OK) {
    FormatHeader(packet, static_cast<uint32_t>(n), seq, socket->recvSeq);
    memcpy(packet + kHeaderLen, body, n);
    packet[kHeaderLen + n] = '\n';
    packet[kHeaderLen + n + 1] = '\0';
    status = Signature_Sign(socket->sig, packet, signature);
    if (status != ZOLT_ERR_OK) {
      Error_Discard(status);  // superseded by the transport's own error
      status = Fail("failed to sign packet");
    }
  }
  if (status == ZOLT_ERR_OK) {
    FormatSignatureText(packet + kHeaderLen + n + 1, signature);
    socket->sendSeq = seq;
    status = zolt::WriteAll(socket, packet, n + kHeaderLen + 1 + kSigTextLen);
  }
  ReleaseLargePacketBuffer(socket);
  ZOLT_TRACE(status);
  return status;
}

int LinkSocket_Send(LinkSocket* socket, const char* body) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  return LinkSocket_Write(socket, body);
}

int LinkSocket_ReadPacket(LinkSocket* socket, String* body, unsigned seconds) noexcept {
  // As for any block read: the caller's seconds bound the header's first
  // byte and each pause in it, and a caller who would not wait at all still
  // gets a second for the rest of a header that has begun.
  return zolt::ReadPacketWithin(socket, body, zolt::SecondsToMs(seconds),
                                zolt::SecondsToMs(seconds == 0 ? 1 : seconds));
}

int LinkSocket_Receive(LinkSocket* socket, String* body, unsigned seconds) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  return LinkSocket_ReadPacket(socket, body, seconds);
}

int LinkSocket_ReceiveReply(LinkSocket* socket, String* body) noexcept {
  int status;
  {
    zolt::MutexGuard guard(&socket->mutex);
    const int64_t wait = zolt::TimeLimitMs(zolt::TimeLimit::kReplyWait);
    status = zolt::ReadPacketWithin(socket, body, wait, wait);
  }
  if (Error_IsError(status)) {
    ZOLT_TRACE(status);
    return status;
  }
  if (status == NET_TIMED_OUT) return zolt::NoResponseError(socket);
  if (status == ZOLT_ERR_OK) return Net_ParseErrorReply(body->string);
  return status;
}

void LinkSocket_SetPacketDeadline(LinkSocket* socket, unsigned seconds) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  zolt::Ext(socket)->packetDeadline = seconds;
}

}  // extern "C"

namespace zolt {

int ReadPacketWithin(LinkSocket* socket, String* body, int64_t header_ms,
                     int64_t header_pause_ms) noexcept {
  int status = StreamRefusal(socket);
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  char* packet = PacketBuffer(socket, kHeaderLen + 1);
  if (packet == nullptr) {
    Log_Write(0, "Failed to allocate block of %d bytes", kHeaderLen + 1);
    ZOLT_TRACE(ZOLT_ERR_NOMEM);
    return ZOLT_ERR_NOMEM;
  }
  // The packet's clock starts at its first byte, when a deadline is set.
  PacketClock clock;
  clock.limitMs = SecondsToMs(Ext(socket)->packetDeadline);
  Stream* stream = nullptr;
  uint32_t length = 0, seq = 0, ack = 0;
  char* sigtext = nullptr;
  uint8_t signature[ZOLT_SIG_LEN];
  size_t size = 0;

  status = ReadBlock(socket, packet, kHeaderLen, {header_ms, header_pause_ms, true, false}, &clock);
  if (status != ZOLT_ERR_OK) goto done;
  if (HoldsZero(packet, kHeaderLen)) {
    status = Fail("packet holds a zero byte");
    goto done;
  }
  if (!ParsePacketHeader(packet, length, seq, ack)) {
    // Quoted safely for the log; the header's own line end, its last byte,
    // is the frame's and stays as it came.
    char quoted[4 * kHeaderLen + 1];
    const bool line_end = packet[kHeaderLen - 1] == '\n';
    const size_t n = line_end ? kHeaderLen - 1 : kHeaderLen;
    const size_t quoted_length = EscapedSize(packet, n);
    EscapeInto(quoted, packet, n);
    if (line_end) {
      quoted[quoted_length] = '\n';
      quoted[quoted_length + 1] = '\0';
    }
    status =
        Error_Register(Error_CreateInternal("Incomplete packet header received: '%s'", quoted));
    goto done;
  }
  if (seq != socket->recvSeq + 1) {
    status = Fail("out of order packet received");
    goto done;
  }
  if (socket->sendSeq == 0) socket->sendSeq = ack;
  if (length > ZOLT_MAX_PACKET_BODY) {
    // Refused before allocating: a header alone must not claim 4 GiB.
    status = Error_Register(Error_CreateInternal(
        "packet body of %u bytes exceeds the limit of %u bytes", length, ZOLT_MAX_PACKET_BODY));
    goto done;
  }
  // Body, terminator and signature text in one read: they usually arrive
  // together, and each pause inside them may still last 20 seconds.  The
  // packet has begun, so a silence even before the body's first byte is a
  // stall inside it (998), not a peer with nothing to send.
  size = length + kHeaderLen + 1 + kSigTextLen + 1;
  packet = PacketBuffer(socket, size);
  if (packet == nullptr) {
    Log_Write(0, "Failed to re-allocate block of %zu bytes", size);
    status = Error_Register(Error_CreateInternal("Memory re-allocation of size %zu failed", size));
    goto done;
  }
  {
    const int64_t pause = TimeLimitMs(TimeLimit::kPacketPause);
    status = ReadBlock(socket, packet + kHeaderLen, static_cast<int>(length) + 1 + kSigTextLen,
                       {pause, pause, false, true}, &clock);
  }
  if (status != ZOLT_ERR_OK) goto done;
  // The body and its terminator: the signature text is checked by parsing.
  if (HoldsZero(packet + kHeaderLen, length + 1)) {
    status = Fail("packet holds a zero byte");
    goto done;
  }
  sigtext = packet + kHeaderLen + length + 1;

  if (!ParseCanonical(sigtext, signature)) {
    stream = Stream_NewString(sigtext);
    if (stream == nullptr) {
      status = ZOLT_ERR_NOMEM;
      goto done;
    }
    status = Hex64_Parse(stream, signature);
    if (status != ZOLT_ERR_OK) {
      if (status == 1) status = Fail("missing signature on received packet");
      goto done;
    }
  }
  sigtext[0] = '\0';  // the signed text ends after the body terminator
  if (Signature_Verify(socket->sig, packet, signature) != 0) {
    status = Fail("invalid signature on received packet");
    goto done;
  }
  status = StringAssign(body, packet + kHeaderLen, length);
  if (status == ZOLT_ERR_OK) socket->recvSeq = seq;

done:
  if (stream != nullptr) Stream_Destroy(stream);
  ReleaseLargePacketBuffer(socket);
  ZOLT_TRACE(status);
  return status;
}

int NoResponseError(const LinkSocket* socket) noexcept {
  return Error_Register(Error_CreateFriendly(
      16,
      "No response from the server %s.  Please make sure that the server is still visible on "
      "the network.",
      socket->peerName != nullptr && socket->peerName->string != nullptr ? socket->peerName->string
                                                                         : "unset"));
}

}  // namespace zolt

extern "C" {

int LinkSocket_SendError(LinkSocket* socket, int code) noexcept {
  if (!Error_IsError(code)) return ZOLT_ERR_OK;
  Error* e = Error_Lookup(code);
  String* text = String_NewFrom("ERROR ");
  if (text == nullptr) return ZOLT_ERR_NOMEM;
  int status = String_AppendFormat(text, "%d %d\n", e->bFriendly, e->id);
  if (status == ZOLT_ERR_OK) status = String_Append(text, e->message->string);
  if (status == ZOLT_ERR_OK) status = LinkSocket_Send(socket, text->string);
  String_Destroy(text);
  ZOLT_TRACE(status);
  return status;
}

int Net_ParseErrorReply(const char* text) noexcept {
  // Most replies are not errors: say so before building a stream.
  if (text == nullptr || strncmp(text, "ERROR", 5) != 0) return ZOLT_ERR_OK;
  Stream* stream = Stream_NewString(text);
  String* line = String_New();
  int status = ZOLT_ERR_NOMEM;
  if (stream != nullptr && line != nullptr) status = Stream_ReadLine(stream, line);
  if (status == ZOLT_ERR_OK) {
    int friendly = 0;
    int id = 999;
    // A marker without two numbers comes back as an internal error.
    if (sscanf(line->string + 5, " %d %d", &friendly, &id) != 2) friendly = 0;
    status = Stream_ReadLine(stream, line);
    if (status == ZOLT_ERR_OK) {
      const char* message = line->string != nullptr && !Stream_IsEof(stream) ? line->string : "";
      // The peer's text becomes this side's message, and so maybe a log
      // line: control bytes in it are quoted, not passed on.
      char* quoted = nullptr;
      if (!zolt::IsPlainText(message, strlen(message))) {
        quoted = zolt::EscapedCopy(message, strlen(message));
        message = quoted;
      }
      if (message == nullptr) {
        status = ZOLT_ERR_NOMEM;
      } else {
        status = friendly != 0 ? Error_Register(Error_CreateFriendly(id, "%s", message))
                               : Error_Register(Error_CreateInternal("%s", message));
      }
      zolt::Free(quoted);
    }
  }
  if (stream != nullptr) Stream_Destroy(stream);
  DestroyString(line);
  return status;
}

}  // extern "C"
