// The socket layer: Socket, LinkSocket, host lookup, readiness waits and the
// exact-length block reader under every packet.
//
// Interrupted system calls (EINTR) are retried here, keeping each wait's
// deadline, so a signal never surfaces as a failure or as the end of a
// stream.  The reads themselves, plain or TLS, are the byte stream's
// (net/io.cpp); the close notification of a TLS session is tls/session.cpp's.
#include <arpa/inet.h>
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

constexpr const char kUnit[] = "net";

std::atomic<uint16_t> g_default_port{ZOLT_DEFAULT_PORT};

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

// Builds the friendly error for a failed connect from the network error.
int ConnectFailure(int err, const char* host, const uint8_t address[4]) {
  int net = NetError(
      err, "connect( lsocket->sock, (const struct sockaddr *) &addr, sizeof(struct sockaddr_in) )");
  Error* released = Error_IsError(net) && net != ZOLT_ERR_NOMEM ? Error_Release(net) : nullptr;
  String* dotted = String_New();
  int status;
  if (dotted == nullptr) {
    status = ZOLT_ERR_NOMEM;
  } else if ((status = Net_AddressToText(address, dotted)) == ZOLT_ERR_OK) {
    const char* reason = "unknown reason";
    if (released != nullptr) {
      reason = released->detail != nullptr ? released->detail->string : released->message->string;
    }
    status = Error_Register(Error_CreateFriendly(14, "Unable to connect to server '%s' at %s: %s",
                                                 host, dotted->string, reason));
  }
  if (dotted != nullptr) String_Destroy(dotted);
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
  uint8_t address[4] = {};
  int status = Net_LookupHost(host, address);
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  memcpy(&addr.sin_addr, address, sizeof address);

  socket->sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket->sock < 0) {
    status = NetError(errno, "socket(AF_INET,SOCK_STREAM,0) in LinkSocket_Connect");
    ZOLT_TRACE(status);
    return status;
  }
  int rc = connect(socket->sock, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    // An interrupted connect carries on in the background; wait for its
    // outcome rather than start another.
    struct pollfd pfd = {socket->sock, POLLOUT, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(socket->sock, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    status = ConnectFailure(errno, host, address);
    ZOLT_TRACE(status);
    return status;
  }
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

uint16_t Net_GetDefaultPort(void) noexcept {
  return g_default_port.load(std::memory_order_relaxed);
}

void Net_SetDefaultPort(uint16_t port) noexcept {
  g_default_port.store(port, std::memory_order_relaxed);
}

int Net_Startup(void) noexcept { return ZOLT_ERR_OK; }

}  // extern "C"

namespace zolt {

void ResetConnectionState(LinkSocket* socket) noexcept { Ext(socket)->broken = false; }

}  // namespace zolt
