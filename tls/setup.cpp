// SPDX-License-Identifier: MIT
// The client's set-up exchange: a new connection announces the protocol
// version, learns the server's, and switches to TLS as the connection's mode
// and both ends allow.  Runs on the caller's thread without holding the
// socket's mutex across the exchange; each socket step locks for itself.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/internal.h"
#include "tls/internal.h"
#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "util/timelimits.h"
#include "zolt/tls.h"

namespace {

constexpr const char kUnit[] = "tls";

constexpr const char kAnnouncement[] = "VERSION\n" ZOLT_PROTOCOL_VERSION "\n";

void ServerConnDestroyEntry(void* obj) { ServerConn_Destroy(static_cast<ServerConn*>(obj)); }

constexpr FunctionTable kServerConnTable = {
    sizeof(ServerConn), "ServerConn", ServerConnDestroyEntry, nullptr, nullptr, nullptr,
};

int Friendly(int id, const char* text) {
  return Error_Register(Error_CreateFriendly(id, "%s", text));
}

// Three dot-separated decimal numbers, or false.
bool ParseVersion(const char* text, long out[3]) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int i = 0; i < 3; i++) {
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    out[i] = strtol(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    if (i < 2) {
      if (*p != '.') return false;
      p++;
    }
  }
  return true;
}

// The first line of `body` into `out` (empty when there is none).
int FirstLine(const String* body, String* out) {
  Stream* stream = Stream_NewString(String_IsSet(body) ? body->string : "");
  if (stream == nullptr) return ZOLT_ERR_NOMEM;
  String* line = String_New();
  int status = line != nullptr ? Stream_ReadLine(stream, line) : ZOLT_ERR_NOMEM;
  if (status == ZOLT_ERR_OK) {
    bool none = Stream_IsEof(stream) || !String_IsSet(line);
    status = String_Set(out, none ? "" : line->string);
  }
  if (line != nullptr) String_Destroy(line);
  Stream_Destroy(stream);
  return status;
}

// Receives a reply and reads its first line into `line`.  NET_PEER_CLOSED
// is passed on when `closed_is_error`, else it leaves `line` empty.
int ReceiveFirstLine(LinkSocket* socket, String* line, bool closed_is_error) {
  String* body = String_New();
  if (body == nullptr) return ZOLT_ERR_NOMEM;
  int status = LinkSocket_ReceiveReply(socket, body);
  if (status == NET_PEER_CLOSED && !closed_is_error) {
    String_Clear(body);
    status = ZOLT_ERR_OK;
  }
  if (status == ZOLT_ERR_OK) status = FirstLine(body, line);
  String_Destroy(body);
  return status;
}

// A text from the server quoted safely for a message: `text` itself when it
// is printable, else a copy in `*owned` (zolt::Free it).  Null when out of
// memory.
const char* Quoted(const char* text, char** owned) {
  *owned = nullptr;
  const size_t n = strlen(text);
  if (zolt::IsPlainText(text, n)) return text;
  *owned = zolt::EscapedCopy(text, n);
  return *owned;
}

void SleepMs(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace zolt {

long RetryPauseMs(int retry, uint32_t random) noexcept {
  // The doubling stops at 2^8, 25.6 s: a server down for minutes is retried
  // about twice a minute rather than ever more rarely.  The random part
  // spreads clients that lost the server together.
  const int doublings = retry < 0 ? 0 : (retry < 8 ? retry : 8);
  return 100L * (1L << doublings) + static_cast<long>(random % 50);
}

}  // namespace zolt

extern "C" {

ServerConn* ServerConn_New(const char* minServerVersion, int tlsMode) noexcept {
  auto* conn = static_cast<ServerConn*>(zolt::Alloc(sizeof(ServerConn)));
  if (conn == nullptr) {
    Log_Write(0, "Unable to allocate ServerConn conn");
    return nullptr;
  }
  conn->ftbl = &kServerConnTable;
  conn->socket = LinkSocket_New(-1);
  conn->minServerVersion =
      minServerVersion != nullptr ? String_NewFrom(minServerVersion) : String_New();
  conn->serverVersion = String_NewFrom("0.0.0");
  conn->serverName = String_New();
  conn->port = 0;
  conn->tlsMode = tlsMode;
  if (conn->socket == nullptr || conn->minServerVersion == nullptr ||
      conn->serverVersion == nullptr || conn->serverName == nullptr) {
    ServerConn_Destroy(conn);
    return nullptr;
  }
  return conn;
}

void ServerConn_Destroy(ServerConn* conn) noexcept {
  if (!ZOLT_CHECK(conn != nullptr, "conn != NULL")) return;
  if (conn->socket != nullptr) LinkSocket_Free(conn->socket);
  if (conn->minServerVersion != nullptr) String_Destroy(conn->minServerVersion);
  if (conn->serverVersion != nullptr) String_Destroy(conn->serverVersion);
  if (conn->serverName != nullptr) String_Destroy(conn->serverName);
  zolt::Free(conn);
}

void ServerConn_Close(ServerConn* conn) noexcept {
  LinkSocket_Close(conn->socket);
  String_Clear(conn->serverName);
  conn->port = 0;
}

int Tls_ParseMode(const char* text) noexcept {
  if (text != nullptr) {
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    if (end != text) {
      if (number == 0) return TLS_MODE_NEVER;
      if (number == 1) return TLS_MODE_ALWAYS;
      if (number == 2) return TLS_MODE_AUTO;
    } else if (strcmp(text, "always") == 0) {
      return TLS_MODE_ALWAYS;
    } else if (strcmp(text, "never") == 0) {
      return TLS_MODE_NEVER;
    } else if (strcmp(text, "auto") == 0) {
      return TLS_MODE_AUTO;
    }
  }
  Log_Write(1, "Cannot read '%s' as a TLS mode (never, always or auto); using auto",
            text != nullptr ? text : "");
  return TLS_MODE_AUTO;
}

int Tls_CompareVersions(const char* a, const char* b) noexcept {
  long x[3] = {};
  long y[3] = {};
  if (!ParseVersion(a, x) || !ParseVersion(b, y)) return 0;
  for (int i = 0; i < 3; i++) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

int ServerConn_Open(ServerConn* conn, const char* host, uint16_t port) noexcept {
  if (conn->tlsMode == TLS_MODE_ALWAYS && Tls_IsAvailable() == 0) {
    int status = Friendly(95, "TLS is required but OpenSSL is not available on the client");
    ZOLT_TRACE(status);
    return status;
  }
  LinkSocket* socket = conn->socket;
  // A record still open from an earlier attempt (one that failed after the
  // connect, say) would otherwise leak its descriptor and keep its TLS
  // objects in the way of the new session.
  if (socket->sock != -1 || socket->tlsSession != nullptr) LinkSocket_Close(socket);
  if (zolt::TraceEnabled()) Log_Write(100, "Connecting to %s port %u", host, port);
  int status = LinkSocket_Open(socket, host, port);
  if (status != ZOLT_ERR_OK) {
    if (zolt::TraceEnabled()) Log_Write(100, "Failed to connect to %s port %u", host, port);
    // A failed connect may leave its descriptor behind; every retry would
    // leak one.
    LinkSocket_Close(socket);
    ZOLT_TRACE(status);
    return status;
  }
  if (zolt::TraceEnabled())
    Log_Write(100, "Sending version %s to %s port %u", ZOLT_PROTOCOL_VERSION, host, port);
  status = LinkSocket_Send(socket, kAnnouncement);
  String* version = nullptr;
  if (status == ZOLT_ERR_OK) {
    version = String_New();
    status = version != nullptr ? ReceiveFirstLine(socket, version, true) : ZOLT_ERR_NOMEM;
  }
  if (status != ZOLT_ERR_OK) {
    if (version != nullptr) String_Destroy(version);
    LinkSocket_Close(socket);
    if (status != NET_PEER_CLOSED) ZOLT_TRACE(status);
    return status;
  }
  // The fresh text replaces the old one whole: a copy that ran out of memory
  // would leave the record without any version.
  String_Destroy(conn->serverVersion);
  conn->serverVersion = version;
  const char* server_version = conn->serverVersion->string;
  if (String_IsSet(conn->minServerVersion) &&
      Tls_CompareVersions(server_version, conn->minServerVersion->string) < 0) {
    LinkSocket_Close(socket);
    char* owned = nullptr;
    const char* quoted = Quoted(server_version, &owned);
    status = quoted == nullptr
                 ? ZOLT_ERR_NOMEM
                 : Error_Register(Error_CreateFriendly(
                       83,
                       "The server's version %s is older than version %s, the oldest this "
                       "client accepts",
                       quoted, conn->minServerVersion->string));
    zolt::Free(owned);
    ZOLT_TRACE(status);
    return status;
  }
  status = String_Set(conn->serverName, host);
  if (status != ZOLT_ERR_OK) {
    ZOLT_TRACE(status);
    return status;
  }
  conn->port = port;
  const bool tls_capable = Tls_CompareVersions(server_version, ZOLT_TLS_MIN_SERVER_VERSION) >= 0;
  if (conn->tlsMode == TLS_MODE_ALWAYS && !tls_capable) {
    char* owned = nullptr;
    const char* quoted = Quoted(server_version, &owned);
    status = quoted == nullptr
                 ? ZOLT_ERR_NOMEM
                 : Error_Register(Error_CreateFriendly(
                       90,
                       "TLS is required but needs a server at version %s or later; the server "
                       "is at %s",
                       ZOLT_TLS_MIN_SERVER_VERSION, quoted));
    zolt::Free(owned);
    ZOLT_TRACE(status);
    return status;
  }
  if (tls_capable && Tls_IsAvailable() != 0 && conn->tlsMode != TLS_MODE_NEVER) {
    status = ServerConn_StartTls(conn);
    ZOLT_TRACE(status);
    return status;
  }
  return ZOLT_ERR_OK;
}

int ServerConn_StartTls(ServerConn* conn) noexcept {
  if (zolt::TraceEnabled()) Log_Write(100, "Switching to TLS");
  LinkSocket* socket = conn->socket;
  int status = LinkSocket_InitTls(socket, TLS_ROLE_CLIENT);
  if (status == ZOLT_ERR_OK) status = LinkSocket_Send(socket, "TLS CONNECT");
  String* answer = nullptr;
  if (status == ZOLT_ERR_OK) {
    answer = String_New();
    status = answer != nullptr ? ReceiveFirstLine(socket, answer, false) : ZOLT_ERR_NOMEM;
  }
  if (status != ZOLT_ERR_OK) {
    if (answer != nullptr) String_Destroy(answer);
    ZOLT_TRACE(status);
    return status;
  }
  const bool always = conn->tlsMode == TLS_MODE_ALWAYS;
  if (strcmp(answer->string, "TLS UNAVAILABLE") == 0) {
    if (always) {
      status = Friendly(94, "TLS is required but OpenSSL is not available on the server");
    } else if (zolt::TraceEnabled()) {
      Log_Write(100, "TLS not available on server");
    }
  } else if (strcmp(answer->string, "TLS DISABLED") == 0) {
    if (always) {
      status = Friendly(92, "TLS is required but disabled on the server");
    } else if (zolt::TraceEnabled()) {
      Log_Write(100, "TLS disabled on server");
    }
  } else if (strcmp(answer->string, "TLS ACCEPTED") == 0) {
    if (zolt::TraceEnabled()) Log_Write(100, "Server accepted TLS");
    status = LinkSocket_TlsConnect(socket);
    // A server that goes silent in the handshake is a server that did not
    // answer, as when its reply never came.
    if (status == NET_TIMED_OUT) status = zolt::NoResponseError(socket);
    if (status == ZOLT_ERR_OK && zolt::TraceEnabled()) Log_Write(100, "TLS session established");
  } else {
    char* owned = nullptr;
    const char* quoted = Quoted(answer->string, &owned);
    status = quoted == nullptr ? ZOLT_ERR_NOMEM
                               : Error_Register(Error_CreateInternal(
                                     "malformed return from TLS CONNECT: '%s'", quoted));
    zolt::Free(owned);
  }
  String_Destroy(answer);
  ZOLT_TRACE(status);
  return status;
}

int ServerConn_OpenWithRetries(ServerConn* conn, const char* host, uint16_t port,
                               int retries) noexcept {
  for (int i = 0;;) {
    int status = ServerConn_Open(conn, host, port);
    if (!Error_IsError(status) || i >= retries) return status;
    const Error* e = Error_Lookup(status);
    if (e == nullptr || e->id != 14) return status;
    i++;
    Error* failure = Error_Release(status);
    if (failure != nullptr) {
      Log_Write(25, "%s", failure->message->string);
      Error_Destroy(failure);
    }
    uint32_t v = 0;
    int drawn = Random_Next(&v);
    if (drawn != ZOLT_ERR_OK) {
      Error* random_failure = Error_Release(drawn);
      if (random_failure != nullptr) {
        Log_Write(0, "%s", random_failure->message->string);
        Error_Destroy(random_failure);
      }
      v = 0;
    }
    const long pause = zolt::RetryPauseMs(i, v);
    Log_Write(50, "Connection to %s port %u failed; retrying in %ld ms", host, port, pause);
    // In seconds of the time-limit seam, which tests shorten.
    SleepMs(static_cast<long>(pause * zolt::TimeLimitMs(zolt::TimeLimit::kSecond) / 1000));
  }
}

}  // extern "C"
