// SPDX-License-Identifier: MIT
// The socket layer: Socket, LinkSocket, host lookup, readiness waits and the
// exact-length block reader under every packet.
//
// Interrupted system calls (EINTR) are retried here, keeping each wait's
// deadline, so a signal never surfaces as a failure or as the end of a
// stream.  The reads themselves, plain or TLS, are the byte stream's
// (net/io.cpp); the close notification of a TLS session is tls/session.cpp's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "net/internal.h"
#include "tls/internal.h"
#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "util/timelimits.h"
#include "zolt/net.h"

namespace {

ZOLT_PULLS_STARTUP();

constexpr const char kUnit[] = "net";

std::atomic<uint16_t> g_default_port{ZOLT_DEFAULT_PORT};
std::atomic<unsigned> g_connect_timeout_ms{0};  // 0: as long as the system waits

void SocketDestroyEntry(void* obj) { Socket_Destroy(static_cast<Socket*>(obj)); }
void LinkSocketDestroyEntry(void* obj) { LinkSocket_Free(static_cast<LinkSocket*>(obj)); }

constexpr FunctionTable kSocketTable = {
    sizeof(Socket), "Socket", SocketDestroyEntry, nullptr, nullptr, nullptr,
};
constexpr FunctionTable kLinkSocketTable = {
    sizeof(LinkSocket), "LinkSocket", LinkSocketDestroyEntry, nullptr, nullptr, nullptr,
};

int NetError(int number, const char* operation) {
  return Error_Register(NetError_Create(number, operation));
}

// Every packet leaves in one write and waits for its answer, the pattern
// Nagle's algorithm stalls against delayed acknowledgements (a TLS
// handshake's small flights by tens of milliseconds).  The bytes on the wire
// do not change.  Best effort: a descriptor that is not TCP keeps its
// behaviour.
void SetNoDelay(int fd) {
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The host lookup, reentrant: several threads may connect at once.
int LookupHost(const char* host, uint8_t address[4]) {
  struct hostent entry {};
  struct hostent* result = nullptr;
  int herr = 0;
  char stack_buf[2048];
  char* buf = stack_buf;
  size_t size = sizeof stack_buf;
  int rc;
  while ((rc = gethostbyname_r(host, &entry, buf, size, &result, &herr)) == ERANGE) {
    if (buf != stack_buf) zolt::Free(buf);
    size *= 2;
    buf = static_cast<char*>(zolt::Alloc(size));
    if (buf == nullptr) return ZOLT_ERR_NOMEM;
  }
  int status = ZOLT_ERR_OK;
  if (rc != 0 || result == nullptr) {
    // The resolver's own error goes to the trace; the caller gets one that
    // names the server.
    int detail = NetError(herr, "gethostbyname");
    ZOLT_TRACE(detail);
    Error_Discard(detail);
    status = Error_Register(
        Error_CreateFriendly(14, "Unable to look up the address of server '%s'", host));
  } else if (result->h_length > 4) {
    status = Error_Register(Error_CreateFriendly(
        14, "The address of server '%s' is larger than an IPv4 address", host));
  } else {
    memcpy(address, result->h_addr_list[0], static_cast<size_t>(result->h_length));
  }
  if (buf != stack_buf) zolt::Free(buf);
  return status;
}

// The resolver's failure as the closest of its classic numbers, for the
// network error table: not found, try again, no recovery, no data.
int ResolverNumber(int eai) {
  switch (eai) {
    case EAI_AGAIN:
      return TRY_AGAIN;
    case EAI_FAIL:
      return NO_RECOVERY;
    case EAI_NODATA:
      return NO_DATA;
    case EAI_SYSTEM:
      return errno != 0 ? errno : NO_RECOVERY;
    default:
      return HOST_NOT_FOUND;
  }
}

// A host text without the brackets that set off an IPv6 literal ("[::1]").
// `buffer` holds the result when the brackets are cut.
const char* BareHost(const char* host, char* buffer, size_t size) {
  const size_t n = strlen(host);
  if (n < 2 || host[0] != '[' || host[n - 1] != ']' || n - 2 >= size) return host;
  memcpy(buffer, host + 1, n - 2);
  buffer[n - 2] = '\0';
  return buffer;
}

// Every address of `host` for a TCP connection to `port`, IPv6 and IPv4 in
// the resolver's order; a failure is the friendly error that names the host.
int ResolveAll(const char* host, uint16_t port, struct addrinfo** out) {
  char bare[INET6_ADDRSTRLEN + 1];
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  int rc = getaddrinfo(BareHost(host, bare, sizeof bare), service, &hints, out);
  if (rc == 0) return ZOLT_ERR_OK;
  if (rc == EAI_MEMORY) return ZOLT_ERR_NOMEM;
  // The resolver's own error goes to the trace; the caller gets one that
  // names the server.
  int detail = NetError(ResolverNumber(rc), "getaddrinfo");
  ZOLT_TRACE(detail);
  Error_Discard(detail);
  return Error_Register(
      Error_CreateFriendly(14, "Unable to look up the address of server '%s'", host));
}

// Connects `fd` to `address`, within `limit_ms` when it is not 0: 0 or the
// errno of the failure (ETIMEDOUT past the limit).  A limited connect runs
// on a non-blocking descriptor, which then gets its old mode back.
int ConnectWithin(int fd, const struct sockaddr* address, socklen_t length, unsigned limit_ms) {
  const int flags = limit_ms != 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (connect(fd, address, length) != 0) {
    err = errno;
    if (err == EINTR || err == EINPROGRESS) {
      // Under way in the background (an interrupted blocking connect goes on
      // too): wait for its outcome rather than start another.
      const int64_t ms = limit_ms != 0 ? static_cast<int64_t>(limit_ms) : INT64_MAX / 2;
      const int status = zolt::WaitReady(fd, POLLOUT, ms);
      if (status == NET_TIMED_OUT) {
        err = ETIMEDOUT;
      } else if (status != ZOLT_ERR_OK) {
        Error_Discard(status);
        err = EINTR;
      } else {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags);
  return err;
}

// The friendly error for a failed connect: the host, the address tried last
// and the reason from the network error for `err`.  Its systemCode is `err`,
// so that a caller can tell a time-out (ETIMEDOUT) from a refusal.
int ConnectFailure(int err, const char* host, const struct sockaddr* address) {
  int net = NetError(
      err, "connect( lsocket->sock, (const struct sockaddr *) &addr, sizeof(struct sockaddr_in) )");
  Error* released = Error_IsError(net) && net != ZOLT_ERR_NOMEM ? Error_Release(net) : nullptr;
  String* text = String_New();
  int status;
  if (text == nullptr) {
    status = ZOLT_ERR_NOMEM;
  } else if ((status = zolt::SocketAddressText(address, text)) == ZOLT_ERR_OK) {
    const char* reason = "unknown reason";
    if (released != nullptr) {
      reason = released->detail != nullptr ? released->detail->string : released->message->string;
    }
    status = Error_Register(Error_CreateFriendly(14, "Unable to connect to server '%s' at %s: %s",
                                                 host, text->string, reason));
    // Out of memory gives the one static error every caller shares: it
    // must not carry this connect's code.
    Error* e = status != ZOLT_ERR_NOMEM ? Error_Lookup(status) : nullptr;
    if (e != nullptr) e->systemCode = err;
  }
  if (text != nullptr) String_Destroy(text);
  if (released != nullptr) Error_Destroy(released);
  return status;
}

}  // namespace

extern "C" {

Socket* Socket_New(int family, int type, int protocol) noexcept {
  auto* s = static_cast<Socket*>(zolt::Alloc(sizeof(Socket)));
  if (s == nullptr) {
    Log_Write(0, "Unable to allocate Socket s");
    return nullptr;
  }
  s->ftbl = &kSocketTable;
  s->fd = socket(family, type, protocol);
  return s;
}

void Socket_Destroy(Socket* s) noexcept {
  if (!ZOLT_CHECK(s != nullptr, "s!=NULL")) return;
  if (s->fd >= 0) close(s->fd);
  zolt::Free(s);
}

LinkSocket* LinkSocket_New(int fd) noexcept {
  auto* ext = static_cast<zolt::LinkSocketExt*>(zolt::Alloc(sizeof(zolt::LinkSocketExt)));
  if (ext == nullptr) {
    Log_Write(0, "Unable to allocate LinkSocket socket");
    return nullptr;
  }
  ext->packetDeadline = 0;
  ext->broken = false;
  ext->buffer = nullptr;
  ext->bufferSize = 0;
  LinkSocket* ls = &ext->base;
  ls->ftbl = &kLinkSocketTable;
  ls->sock = -1;
  ls->recvSeq = 0;
  ls->sendSeq = 0;
  ls->sig = Signature_New(ZOLT_SIGNATURE_TRANSPORT);
  ls->lastUsed = static_cast<int64_t>(time(nullptr));
  ls->peerName = String_NewFrom("unset");
  ls->tlsState = TLS_NONE;
  ls->tlsContext = nullptr;
  ls->tlsSession = nullptr;
  bool mutex_ok = Mutex_Init(&ls->mutex) == 0;
  if (ls->sig == nullptr || ls->peerName == nullptr || !mutex_ok) {
    LinkSocket_Free(ls);  // sock is still -1: the caller keeps `fd`
    return nullptr;
  }
  ls->sock = fd;
  if (fd >= 0) SetNoDelay(fd);
  return ls;
}

void LinkSocket_Free(LinkSocket* socket) noexcept {
  if (!ZOLT_CHECK(socket != nullptr, "socket != NULL")) return;
  LinkSocket_Close(socket);
  if (socket->sig != nullptr) Signature_Destroy(socket->sig);
  Mutex_Destroy(&socket->mutex);
  if (socket->peerName != nullptr) String_Destroy(socket->peerName);
  zolt::Free(zolt::Ext(socket)->buffer);
  zolt::Free(socket);
}

void LinkSocket_Close(LinkSocket* socket) noexcept {
  // The close notification goes out before the descriptor closes.
  if (socket->tlsSession != nullptr || socket->tlsContext != nullptr) zolt::TlsClose(socket);
  socket->tlsState = TLS_NONE;
  zolt::ResetConnectionState(socket);
  if (socket->sock != -1) {
    if (zolt::TraceEnabled()) Log_Write(100, "Closing %d", socket->sock);
    close(socket->sock);
  }
  socket->sock = -1;
}

int LinkSocket_Open(LinkSocket* socket, const char* host, uint16_t port) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  return LinkSocket_Connect(socket, host, port);
}

int LinkSocket_Connect(LinkSocket* socket, const char* host, uint16_t port) noexcept {
  struct addrinfo* list = nullptr;
  int status = ResolveAll(host, port, &list);
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  const unsigned limit_ms = g_connect_timeout_ms.load(std::memory_order_relaxed);
  int err = 0;
  const struct addrinfo* tried = nullptr;
  // Each address in turn, each within the limit, until one connects.  A
  // failed attempt's descriptor is closed before the next; the last stays
  // in `sock` for LinkSocket_Close, as a single failed connect's does.
  for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (socket->sock >= 0) {
      close(socket->sock);
      socket->sock = -1;
    }
    socket->sock = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket->sock < 0) {
      err = errno;
      if (a->ai_next != nullptr) continue;  // another family may work
      freeaddrinfo(list);
      status = NetError(err, "socket(AF_INET,SOCK_STREAM,0) in LinkSocket_Connect");
      ZOLT_TRACE(status);
      return status;
    }
    tried = a;
    err = ConnectWithin(socket->sock, a->ai_addr, a->ai_addrlen, limit_ms);
    if (err == 0) break;
  }
  if (err != 0) {
    status = tried != nullptr
                 ? ConnectFailure(err, host, tried->ai_addr)
                 : NetError(err, "socket(AF_INET,SOCK_STREAM,0) in LinkSocket_Connect");
    freeaddrinfo(list);
    ZOLT_TRACE(status);
    return status;
  }
  freeaddrinfo(list);
  SetNoDelay(socket->sock);
  uint32_t seq = 0;
  status = Random_Next(&seq);
  if (status == ZOLT_ERR_OK) {
    socket->recvSeq = seq;
    socket->sendSeq = 0;
    status = String_Set(socket->peerName, host);
  }
  ZOLT_TRACE(status);
  return status;
}

int LinkSocket_SetPeerName(LinkSocket* socket, const char* text) noexcept {
  return String_Set(socket->peerName, text);
}

int LinkSocket_Poll(LinkSocket* socket, unsigned seconds) noexcept {
  // Bytes that the TLS session has already decrypted are invisible to poll.
  if (zolt::TlsHasPending(socket)) return ZOLT_ERR_OK;
  return zolt::WaitReady(socket->sock, POLLIN, zolt::SecondsToMs(seconds));
}

int safe_read(LinkSocket* socket, char* buffer, int length, unsigned seconds) noexcept {
  // The same limit for the first byte and for every later pause, except that
  // a caller who would not wait at all still gets a second for the rest of a
  // block that has begun.
  const zolt::ReadLimits limits = {zolt::SecondsToMs(seconds),
                                   zolt::SecondsToMs(seconds == 0 ? 1 : seconds), true, false};
  return zolt::ReadBlock(socket, buffer, length, limits, nullptr);
}

int Net_LookupHost(const char* host, uint8_t address[4]) noexcept {
  return LookupHost(host, address);
}

int Net_AddressToText(const uint8_t address[4], String* text) noexcept {
  char buf[16];
  if (inet_ntop(AF_INET, address, buf, sizeof buf) == nullptr) {
    return Error_Register(
        Error_CreateFriendly(14, "Could not convert IP address to string (errno=%d)", errno));
  }
  return String_Set(text, buf);
}

void Net_SetConnectTimeout(unsigned milliseconds) noexcept {
  g_connect_timeout_ms.store(milliseconds, std::memory_order_relaxed);
}

int LinkSocket_SetKeepAlive(LinkSocket* socket, unsigned idleSeconds) noexcept {
  // About idleSeconds of silence, then three probes five seconds apart: a
  // peer that answers none of them has gone, and the kernel fails the
  // connection with ETIMEDOUT, which the next wait reports.
  constexpr int kProbeInterval = 5;
  constexpr int kProbes = 3;
  const int on = idleSeconds != 0 ? 1 : 0;
  const int idle = idleSeconds > 32767 ? 32767 : static_cast<int>(idleSeconds);  // the kernel's cap
  int rc = setsockopt(socket->sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (rc == 0 && on != 0) {
    rc = setsockopt(socket->sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    if (rc == 0) {
      rc = setsockopt(socket->sock, IPPROTO_TCP, TCP_KEEPINTVL, &kProbeInterval,
                      sizeof kProbeInterval);
    }
    if (rc == 0) rc = setsockopt(socket->sock, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes);
  }
  if (rc == 0) return ZOLT_ERR_OK;
  int status = NetError(errno, "setsockopt in LinkSocket_SetKeepAlive");
  ZOLT_TRACE(status);
  return status;
}

uint16_t Net_GetDefaultPort(void) noexcept {
  return g_default_port.load(std::memory_order_relaxed);
}

void Net_SetDefaultPort(uint16_t port) noexcept {
  g_default_port.store(port, std::memory_order_relaxed);
}

int Net_Startup(void) noexcept { return ZOLT_ERR_OK; }

}  // extern "C"

namespace zolt {

int SocketAddressText(const struct sockaddr* address, String* text) noexcept {
  char buf[INET6_ADDRSTRLEN];
  const void* bytes = nullptr;
  int family = address->sa_family;
  if (family == AF_INET) {
    bytes = &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr;
  } else if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    bytes = &in6->sin6_addr;
    // An IPv4 peer of a listener that takes both families: its own address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      family = AF_INET;
      bytes = in6->sin6_addr.s6_addr + 12;
    }
  }
  if (bytes == nullptr || inet_ntop(family, bytes, buf, sizeof buf) == nullptr) {
    return Error_Register(Error_CreateFriendly(14,
                                               "Could not convert IP address to string (errno=%d)",
                                               bytes == nullptr ? EAFNOSUPPORT : errno));
  }
  return String_Set(text, buf);
}

void ResetConnectionState(LinkSocket* socket) noexcept { Ext(socket)->broken = false; }

}  // namespace zolt
