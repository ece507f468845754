// SPDX-License-Identifier: MIT
// A listening socket that hands out accepted connections as LinkSockets.
//
// The listener keeps one spare descriptor (on /dev/null).  When the process
// runs out of descriptors, a pending connection cannot be accepted, stays
// in the kernel's queue, and keeps the listener readable: a server loop
// would spin, and the client would hang until its own time-out.  Giving up
// the spare makes room to accept that connection and close it at once, so
// the client sees a close; the same free slot lets the log write the line
// that says why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/internal.h"
#include "util/alloc.h"
#include "util/check.h"
#include "util/timelimits.h"
#include "zolt/net.h"

struct Listener {
  int fd;         // the listening descriptor, non-blocking
  int spare;      // kept free for accepting when descriptors run out; -1 if none
  uint16_t port;  // the port bound
};

namespace {

constexpr const char kUnit[] = "net";

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

int NetError(int number, const char* operation) {
  return Error_Register(NetError_Create(number, operation));
}

// A listening descriptor on `address`, or -1 with the errno in *err.
int ListenOn(const struct sockaddr* address, socklen_t length, int backlog, bool dual, int* err) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // A restarted server binds again at once, despite connections of its
  // previous run in TIME_WAIT.
  const int on = 1;
  const int v6only = dual ? 0 : 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) {
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, address, length) != 0 || listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  struct sockaddr_storage bound {};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&bound)->sin6_port);
  }
  return ntohs(reinterpret_cast<const struct sockaddr_in*>(&bound)->sin_port);
}

// Every interface: IPv6 and IPv4 on one descriptor where the system has
// IPv6, else IPv4 alone.
int ListenEverywhere(uint16_t port, int backlog, int* err) {
  struct sockaddr_in6 any6 {};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  int fd =
      ListenOn(reinterpret_cast<const struct sockaddr*>(&any6), sizeof any6, backlog, true, err);
  if (fd >= 0) return fd;
  if (*err != EAFNOSUPPORT && *err != EADDRNOTAVAIL) return -1;
  struct sockaddr_in any4 {};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return ListenOn(reinterpret_cast<const struct sockaddr*>(&any4), sizeof any4, backlog, false,
                  err);
}

// Accepts the pending connection only to close it: the process has no
// descriptor for it.
void TurnAway(Listener* listener, int err) {
  if (listener->spare >= 0) {
    close(listener->spare);
    listener->spare = -1;
  }
  struct sockaddr_storage peer {};
  socklen_t length = sizeof peer;
  int fd = accept4(listener->fd, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  char name[INET6_ADDRSTRLEN] = "an unknown address";
  if (fd >= 0) {
    close(fd);
    String* text = String_New();
    if (text != nullptr &&
        zolt::SocketAddressText(reinterpret_cast<const struct sockaddr*>(&peer), text) == 0) {
      snprintf(name, sizeof name, "%s", text->string);
    }
    if (text != nullptr) String_Destroy(text);
  }
  // The slot just freed is the one the log needs to open its file.
  char reason[128];
  NetError_Describe(err, reason, sizeof reason, nullptr, 0, nullptr);
  Log_Write(0, "Out of file descriptors (%s): closed a new connection from %s at once", reason,
            name);
  listener->spare = OpenSpare();
}

}  // namespace

extern "C" {

Listener* Listener_Open(const char* host, uint16_t port, int backlog, int* status) noexcept {
  int result = ZOLT_ERR_OK;
  int err = 0;
  int fd = -1;
  if (host == nullptr) {
    fd = ListenEverywhere(port, backlog, &err);
  } else {
    char bare[INET6_ADDRSTRLEN + 1];
    const size_t n = strlen(host);
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']' && n - 2 < sizeof bare) {
      memcpy(bare, host + 1, n - 2);
      bare[n - 2] = '\0';
      host = bare;
    }
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
      result = rc == EAI_MEMORY ? ZOLT_ERR_NOMEM
                                : Error_Register(Error_CreateFriendly(
                                      14, "Unable to look up the address '%s' to listen on", host));
    } else {
      for (const struct addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ListenOn(a->ai_addr, a->ai_addrlen, backlog, false, &err);
      }
      freeaddrinfo(list);
    }
  }
  if (result == ZOLT_ERR_OK && fd < 0) result = NetError(err, "bind or listen in Listener_Open");
  Listener* listener = nullptr;
  if (result == ZOLT_ERR_OK) {
    listener = static_cast<Listener*>(zolt::Alloc(sizeof(Listener)));
    if (listener == nullptr) {
      Log_Write(0, "Unable to allocate Listener listener");
      close(fd);
      result = ZOLT_ERR_NOMEM;
    } else {
      listener->fd = fd;
      listener->port = BoundPort(fd);
      listener->spare = OpenSpare();
    }
  }
  if (result != ZOLT_ERR_OK) ZOLT_TRACE(result);
  if (status != nullptr) {
    *status = result;
  } else {
    Error_Discard(result);
  }
  return listener;
}

uint16_t Listener_Port(const Listener* listener) noexcept { return listener->port; }

int Listener_Accept(Listener* listener, LinkSocket** out, unsigned milliseconds) noexcept {
  *out = nullptr;
  const int64_t deadline = zolt::MonotonicMs() + milliseconds;
  for (;;) {
    int status = zolt::WaitReady(listener->fd, POLLIN, deadline - zolt::MonotonicMs());
    if (status != ZOLT_ERR_OK) return status;
    struct sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    int fd =
        accept4(listener->fd, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        TurnAway(listener, err);
        status = NetError(err, "accept in Listener_Accept");
        ZOLT_TRACE(status);
        return status;
      }
      // Gone before it was taken (reset, aborted), taken by another thread,
      // or a signal: wait on, within the same deadline.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO || err == EPERM) {
        continue;
      }
      status = NetError(err, "accept in Listener_Accept");
      ZOLT_TRACE(status);
      return status;
    }
    LinkSocket* socket = LinkSocket_New(fd);  // sets TCP_NODELAY
    if (socket == nullptr) {
      close(fd);
      return ZOLT_ERR_NOMEM;
    }
    String* text = String_New();
    status = text != nullptr
                 ? zolt::SocketAddressText(reinterpret_cast<const struct sockaddr*>(&peer), text)
                 : ZOLT_ERR_NOMEM;
    if (status == ZOLT_ERR_OK) status = LinkSocket_SetPeerName(socket, text->string);
    if (text != nullptr) String_Destroy(text);
    if (status != ZOLT_ERR_OK) {
      LinkSocket_Free(socket);
      ZOLT_TRACE(status);
      return status;
    }
    *out = socket;
    return ZOLT_ERR_OK;
  }
}

void Listener_Destroy(Listener* listener) noexcept {
  if (listener == nullptr) return;
  close(listener->fd);
  if (listener->spare >= 0) close(listener->spare);
  zolt::Free(listener);
}

}  // extern "C"
