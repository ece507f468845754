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
#include <cstdio>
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The signature text as written: 32 groups of four hex digits, separated by
// spaces, with a line feed after the 16th and the 32nd.  Such a text parses
// to its bytes directly; anything else takes the general scanner.
bool ParseCanonical(const char* text, uint8_t bytes[ZOLT_SIG_LEN]) {
  for (size_t g = 0; g < 32; g++) {
    const char* p = text + 5 * g;
    char sep = (g % 16 == 15) ? '\n' : ' ';
    if (p[4] != sep) return false;
    for (size_t k = 0; k < 2; k++) {
      int hi = HexValue(p[2 * k]);
      int lo = HexValue(p[2 * k + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes[2 * g + k] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return true;
}

void DestroyString(String* s) {
  if (s != nullptr) String_Destroy(s);
}

}  // namespace

extern "C" {

int Hex64_Format(String* text, const uint8_t bytes[ZOLT_SIG_LEN]) noexcept {
  // Built in one buffer and appended once: the same text as 32 appends of
  // "%02x%02x " groups, without 32 reallocations per packet.
  char buf[kSigTextLen + 1];
  for (size_t g = 0; g < 32; g++) {
    char* p = buf + 5 * g;
    p[0] = kHexDigits[bytes[2 * g] >> 4];
    p[1] = kHexDigits[bytes[2 * g] & 0xf];
    p[2] = kHexDigits[bytes[2 * g + 1] >> 4];
    p[3] = kHexDigits[bytes[2 * g + 1] & 0xf];
    p[4] = (g % 16 == 15) ? '\n' : ' ';
  }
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
  MemBlock* block = MemBlock_New(n + kHeaderLen + kSigTextLen + 2);
  if (block == nullptr || block->data == nullptr) {
    if (block != nullptr) MemBlock_Free(block);
    ZOLT_TRACE(ZOLT_ERR_NOMEM);
    return ZOLT_ERR_NOMEM;
  }
  char* packet = static_cast<char*>(block->data);
  String* sigtext = nullptr;
  int status = ZOLT_ERR_OK;
  uint8_t signature[ZOLT_SIG_LEN];
  uint32_t seq = 0;

  status = zolt::StreamRefusal(socket);
  if (status != ZOLT_ERR_OK) goto done;
  // The number is spent only when the packet starts to leave: one that
  // failed before (out of memory while signing, say) must not leave a gap
  // that makes the peer refuse every later packet as out of order.
  seq = socket->sendSeq + 1;
  if (snprintf(packet, kHeaderLen + 1, "ZOLT %08x %08x %08x\n", static_cast<unsigned>(n), seq,
               socket->recvSeq) != kHeaderLen) {
    status = Fail("packet header came out at wrong length");
    goto done;
  }
  memcpy(packet + kHeaderLen, body, n);
  packet[kHeaderLen + n] = '\n';
  packet[kHeaderLen + n + 1] = '\0';
  status = Signature_Sign(socket->sig, packet, signature);
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);  // superseded by the transport's own error
    status = Fail("failed to sign packet");
    goto done;
  }
  sigtext = String_New();
  if (sigtext == nullptr) {
    status = ZOLT_ERR_NOMEM;
    goto done;
  }
  status = Hex64_Format(sigtext, signature);
  if (status != ZOLT_ERR_OK) goto done;
  if (String_Length(sigtext) != kSigTextLen) {
    status = Fail("packet footer came out at wrong length");
    goto done;
  }
  memcpy(packet + kHeaderLen + n + 1, sigtext->string, kSigTextLen);
  socket->sendSeq = seq;
  status = zolt::WriteAll(socket, packet, n + kHeaderLen + 1 + kSigTextLen);

done:
  DestroyString(sigtext);
  MemBlock_Free(block);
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
  MemBlock* block = MemBlock_New(kHeaderLen + 1);
  if (block == nullptr || block->data == nullptr) {
    if (block != nullptr) MemBlock_Free(block);
    ZOLT_TRACE(ZOLT_ERR_NOMEM);
    return ZOLT_ERR_NOMEM;
  }
  // The packet's clock starts at its first byte, when a deadline is set.
  PacketClock clock;
  clock.limitMs = SecondsToMs(Ext(socket)->packetDeadline);
  Stream* stream = nullptr;
  unsigned length = 0, seq = 0, ack = 0;
  char* sigtext = nullptr;
  uint8_t signature[ZOLT_SIG_LEN];
  char* packet = static_cast<char*>(block->data);

  status = ReadBlock(socket, packet, kHeaderLen, {header_ms, header_pause_ms, true, false}, &clock);
  if (status != ZOLT_ERR_OK) goto done;
  if (HoldsZero(packet, kHeaderLen)) {
    status = Fail("packet holds a zero byte");
    goto done;
  }
  if (sscanf(packet, "ZOLT %x %x %x\n", &length, &seq, &ack) < 3) {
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
  status = MemBlock_Resize(block, length + kHeaderLen + 1 + kSigTextLen + 1);
  if (status != ZOLT_ERR_OK) goto done;
  packet = static_cast<char*>(block->data);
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
  packet[kHeaderLen + length] = '\0';
  status = String_Set(body, packet + kHeaderLen);
  if (status == ZOLT_ERR_OK) socket->recvSeq = seq;

done:
  if (stream != nullptr) Stream_Destroy(stream);
  MemBlock_Free(block);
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
