// SPDX-License-Identifier: MIT
// The transport's time limits, in one place.  Every wait of a connection is
// measured in milliseconds read from here: the caller's seconds are scaled
// by the length of a "second", and the fixed pauses (the reply wait, the
// pause inside a packet, the handshake and send stalls) have their own
// entries.  Tests shorten them through TimeLimitTest_Set so that a case that
// waits out a limit takes milliseconds; nothing public changes them.
#ifndef ZOLT_UTIL_TIMELIMITS_H
#define ZOLT_UTIL_TIMELIMITS_H

#include <cstdint>

namespace zolt {

enum class TimeLimit : int {
  kSecond = 0,     // one second of a caller-given time-out or deadline: 1,000
  kReplyWait,      // the reply header in LinkSocket_ReceiveReply: 90,000
  kPacketPause,    // each pause inside a packet's body and signature: 20,000
  kHandshakeWait,  // each wait for the peer's next handshake bytes: 90,000
  kSendStall,      // a send that makes no progress: 90,000
  kCount
};

// The limit in milliseconds.
int64_t TimeLimitMs(TimeLimit which) noexcept;
// `seconds` of a caller's time-out in milliseconds.
int64_t SecondsToMs(uint64_t seconds) noexcept;

// Test controls: set one limit (milliseconds), or put them all back.
void TimeLimitTest_Set(TimeLimit which, int64_t ms) noexcept;
void TimeLimitTest_Reset() noexcept;

// Milliseconds of the monotonic clock.
int64_t MonotonicMs() noexcept;

}  // namespace zolt

#endif  // ZOLT_UTIL_TIMELIMITS_H
