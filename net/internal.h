// SPDX-License-Identifier: MIT
// Shared by the files of net/ and tls/ (and by tests); not part of the
// public interface.
#ifndef ZOLT_NET_INTERNAL_H
#define ZOLT_NET_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "zolt/net.h"

struct sockaddr;

namespace zolt {

// What the library keeps for a connection beyond the public record.  Every
// LinkSocket is allocated by LinkSocket_New with this tail behind it, so the
// public layout stays as callers know it.  Guarded like the record: by its
// mutex during packet operations, by the caller otherwise.
struct LinkSocketExt {
  LinkSocket base;          // the public record; first, so the two convert
  uint32_t packetDeadline;  // seconds from a packet's first byte to its last; 0: none
  bool broken;              // a send failed part-way; cleared by LinkSocket_Close
  char* buffer;             // the packet being built or read, kept for the next
  size_t bufferSize;        // bytes allocated at buffer; 0 when it is null
};

inline LinkSocketExt* Ext(LinkSocket* socket) noexcept {
  return reinterpret_cast<LinkSocketExt*>(socket);
}

// The numeric text of an IPv4 or IPv6 socket address ("127.0.0.1", "::1";
// an IPv4-mapped IPv6 address as its IPv4 text) into `text`.
int SocketAddressText(const struct sockaddr* address, String* text) noexcept;

// Clears what LinkSocket_Close ends: the broken flag.  The deadline is a
// setting of the record and survives.
void ResetConnectionState(LinkSocket* socket) noexcept;

// ---- The byte stream under packets (net/io.cpp) --------------------------
//
// Every read and write of a connection goes through here, plain or TLS, with
// a limit on every wait.  The descriptor may be blocking or not: plain steps
// pass MSG_DONTWAIT, and a TLS session's descriptor is made non-blocking when
// the session is created.  The TLS side (tls/session.cpp) supplies single
// OpenSSL steps that say which readiness they need next.

// Waits up to `ms` for `events` (POLLIN or POLLOUT) on `fd`: 0 when ready,
// NET_TIMED_OUT, or the network error of the failed poll.  Signals neither
// shorten nor stretch the wait.
int WaitReady(int fd, short events, int64_t ms) noexcept;

// Limits of one block read.
struct ReadLimits {
  int64_t firstMs;  // the wait for the block's first byte
  int64_t pauseMs;  // each later pause
  bool pollFirst;   // wait before the first read (data is not expected yet)
  bool continues;   // the block continues a packet that has begun: any silence
                    // is a pause inside it
};

// Per-packet clock: the deadline from a packet's first byte, when one is set.
struct PacketClock {
  int64_t limitMs = 0;     // 0: no deadline
  int64_t deadlineAt = 0;  // monotonic ms; 0 until the packet's first byte
};

// Reads exactly `length` bytes into `buffer` and zero-terminates it.  0,
// NET_PEER_CLOSED, NET_TIMED_OUT (nothing arrived within firstMs), the
// friendly 998 error (a pause, or the packet's deadline, ran out part-way),
// or an error.  `clock` may be null.
int ReadBlock(LinkSocket* socket, char* buffer, int length, const ReadLimits& limits,
              PacketClock* clock) noexcept;

// Writes all of `data`: 0 or an error.  A send that makes no progress for the
// send-stall limit fails with the network error for ETIMEDOUT; a failure
// after part of the data left marks the connection broken.
int WriteAll(LinkSocket* socket, const char* data, size_t size) noexcept;

// Refusals shared by every read and write: a TLS session that has been shut
// down, a connection broken by a failed send.  0 when the stream may be used.
int StreamRefusal(const LinkSocket* socket) noexcept;

// Drives a TLS handshake step (SSL_connect or SSL_accept) until it completes:
// 0, NET_TIMED_OUT when the peer sends nothing for the handshake limit, or
// the step's error.  `retry_trace`, when not null, is written at level 100
// before each retry after a wait for readability.
int DriveHandshake(LinkSocket* socket, bool server, const char* retry_trace) noexcept;

// ---- The signer's arithmetic (net/signature.cpp) ---------------------------

// True when the CPU has BMI2 and ADX, which the assembly products need.
bool AdxArithmeticAvailable() noexcept;

// Which products the signer uses.  kAuto: the assembly ones when the CPU
// reports BMI2 and ADX, else the portable ones.  Tests force kPortable to run
// the portable code on a CPU that could take the other path; the instruction
// counter forces kAdx under valgrind, which runs the instructions but hides
// ADX from CPUID.  Forcing kAdx on a CPU without them would crash.
enum class Arithmetic : int { kAuto, kPortable, kAdx };

// Sets the choice and returns the previous one.
Arithmetic SetArithmetic(Arithmetic choice) noexcept;

// True when the signer takes the assembly products now.
bool UsingAdxArithmetic() noexcept;

// ---- Packets (net/packet.cpp) ---------------------------------------------

// Reads a packet header (kHeaderLen characters, zero-terminated) as the
// format "ZOLT %x %x %x\n" would: true with the three numbers, false when
// fewer than three are found.
bool ParsePacketHeader(const char* header, uint32_t& length, uint32_t& seq, uint32_t& ack) noexcept;

// LinkSocket_ReadPacket with its header's limits in milliseconds: the wait
// for the first byte and each later pause inside the header.
int ReadPacketWithin(LinkSocket* socket, String* body, int64_t header_ms,
                     int64_t header_pause_ms) noexcept;

// The friendly error (id 16) for a server that sent no reply in time.
int NoResponseError(const LinkSocket* socket) noexcept;

}  // namespace zolt

#endif  // ZOLT_NET_INTERNAL_H
