// SPDX-License-Identifier: MIT
// The byte stream under packets: exact-length reads and whole writes of a
// connection, plain or TLS, with a limit on every wait.
//
// One loop serves both kinds of connection.  A plain step is a recv or send
// with MSG_DONTWAIT; a TLS step is one SSL_read or SSL_write on the session's
// non-blocking descriptor, which answers with the readiness it needs next.
// Either way the loop then waits with poll, so no step can block without a
// limit, and a signal neither cuts a wait short nor makes it endless.
//
// Writes pass MSG_NOSIGNAL (the TLS side blocks SIGPIPE around OpenSSL's own
// writes): a peer that hangs up gives EPIPE, never a signal that ends the
// host.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "net/internal.h"
#include "tls/internal.h"
#include "util/check.h"
#include "util/internal.h"
#include "util/timelimits.h"

namespace {

constexpr const char kUnit[] = "net";

int NetError(int number, const char* operation) {
  return Error_Register(NetError_Create(number, operation));
}

int PartwayTimeout() {
  return Error_Register(
      Error_CreateFriendly(998, "Socket timed out partway through reading block"));
}

void StartClock(zolt::PacketClock* clock, int64_t now) {
  if (clock != nullptr && clock->limitMs > 0 && clock->deadlineAt == 0) {
    clock->deadlineAt = now + clock->limitMs;
  }
}

}  // namespace

namespace zolt {

int WaitReady(int fd, short events, int64_t ms) noexcept {
  const int64_t deadline = MonotonicMs() + (ms > 0 ? ms : 0);
  struct pollfd pfd = {fd, events, 0};
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left < 0) left = 0;
    int rc = poll(&pfd, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (rc > 0) return ZOLT_ERR_OK;
    if (rc == 0) return NET_TIMED_OUT;
    if (errno != EINTR) return NetError(errno, "select or poll in LinkSocket_Poll");
  }
}

int StreamRefusal(const LinkSocket* socket) noexcept {
  if (socket->tlsState == TLS_SHUT_DOWN) {
    return Error_Register(Error_CreateInternal("TLS session has been shut down"));
  }
  if (Ext(const_cast<LinkSocket*>(socket))->broken) {
    return Error_Register(Error_CreateInternal("connection is broken after a failed send"));
  }
  return ZOLT_ERR_OK;
}

int ReadBlock(LinkSocket* socket, char* buffer, int length, const ReadLimits& limits,
              PacketClock* clock) noexcept {
  int status = StreamRefusal(socket);
  if (status != ZOLT_ERR_OK) return status;
  if (length <= 0) {
    buffer[0] = '\0';
    return ZOLT_ERR_OK;
  }
  const bool tls = socket->tlsState == TLS_ACTIVE;
  const int64_t start = MonotonicMs();
  int64_t last = start;  // the last sign of life: a readiness or bytes
  int got = 0;
  // Part of the block has arrived, or, in TLS, part of a record: from then
  // on a silence is a pause inside a packet, not a peer with nothing to say.
  bool started = limits.continues;
  short want = limits.pollFirst ? POLLIN : 0;
  for (;;) {
    if (want != 0 && !(tls && TlsHasPending(socket))) {
      // Checked before every wait: a sender that trickles bytes just fast
      // enough would otherwise find each poll ready.
      if (clock != nullptr && clock->deadlineAt != 0 && MonotonicMs() >= clock->deadlineAt) {
        return PartwayTimeout();
      }
      int64_t until = started ? last + limits.pauseMs : start + limits.firstMs;
      if (clock != nullptr && clock->deadlineAt != 0 && clock->deadlineAt < until) {
        until = clock->deadlineAt;
      }
      status = WaitReady(socket->sock, want, until - MonotonicMs());
      if (status == NET_TIMED_OUT) return started ? PartwayTimeout() : NET_TIMED_OUT;
      if (status != ZOLT_ERR_OK) return status;
      last = MonotonicMs();
    }
    int n = 0;
    if (tls) {
      status = TlsReadStep(socket, buffer + got, length - got, &n, &want);
      if (status != ZOLT_ERR_OK) return status;
      if (n == 0 && !started && TlsHoldsPartialRecord(socket)) {
        started = true;
        StartClock(clock, last);
      }
    } else {
      ssize_t r = recv(socket->sock, buffer + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
      if (r == 0) return NET_PEER_CLOSED;
      if (r < 0) {
        if (errno == EINTR) {
          want = 0;
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return NetError(errno, "recv in safe_read");
        want = POLLIN;
        continue;
      }
      n = static_cast<int>(r);
      want = 0;  // more may be there already
    }
    if (n > 0) {
      last = MonotonicMs();
      if (!started) {
        started = true;
        StartClock(clock, last);
      }
      got += n;
      if (got >= length) {
        buffer[length] = '\0';
        return ZOLT_ERR_OK;
      }
    }
  }
}

int WriteAll(LinkSocket* socket, const char* data, size_t size) noexcept {
  int status = StreamRefusal(socket);
  if (status != ZOLT_ERR_OK) return status;
  const bool tls = socket->tlsState == TLS_ACTIVE;
  if (tls && size > static_cast<size_t>(INT_MAX)) {
    return Error_Register(Error_CreateInternal("Incomplete write to TLS session"));
  }
  const int64_t stall = TimeLimitMs(TimeLimit::kSendStall);
  int64_t last = MonotonicMs();  // the last progress: bytes taken, or room made
  size_t sent = 0;
  short want = 0;
  while (sent < size) {
    if (want != 0) {
      status = WaitReady(socket->sock, want, last + stall - MonotonicMs());
      if (status == NET_TIMED_OUT) {
        status = NetError(ETIMEDOUT, "send(packet) in LinkSocket_Write");
        break;
      }
      if (status != ZOLT_ERR_OK) break;
      last = MonotonicMs();
    }
    if (tls) {
      // OpenSSL wants the same buffer again after a want: it remembers how
      // much of it is already on its way.
      status = TlsWriteStep(socket, data, static_cast<int>(size), &want);
      if (status != ZOLT_ERR_OK) break;
      if (want == 0) sent = size;
      continue;
    }
    ssize_t w = send(socket->sock, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      sent += static_cast<size_t>(w);
      last = MonotonicMs();
      want = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want = POLLOUT;
    } else if (errno != EINTR) {
      status = NetError(errno, "send(packet) in LinkSocket_Write");
      break;
    }
  }
  // Part of a packet is out, or in TLS may be: the peer can no longer find
  // the start of the next one.
  if (status != ZOLT_ERR_OK && (tls || sent > 0)) Ext(socket)->broken = true;
  return status;
}

int DriveHandshake(LinkSocket* socket, bool server, const char* retry_trace) noexcept {
  for (;;) {
    short want = 0;
    int status = TlsHandshakeStep(socket, server, &want);
    if (status != ZOLT_ERR_OK || want == 0) return status;
    status = WaitReady(socket->sock, want, TimeLimitMs(TimeLimit::kHandshakeWait));
    if (status != ZOLT_ERR_OK) return status;
    if (retry_trace != nullptr && want == POLLIN && TraceEnabled()) {
      Log_Write(100, "%s", retry_trace);
    }
  }
}

}  // namespace zolt
