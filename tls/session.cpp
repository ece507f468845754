// SPDX-License-Identifier: MIT
// TLS 1.3 under one LinkSocket: the session on the role's shared context
// (tls/context.cpp), the handshakes of both roles, the TLS side of the
// socket's byte steps, and the peer's verified identity.
//
// Each side presents its role's certificate and accepts a peer only when the
// peer's certificate leads to the role's trusted set: no system store, no
// host name check, no session resumption.  OpenSSL's error queue is per thread, and every call
// diagnosed here is preceded by ERR_clear_error, so the queued errors that
// LinkSocket_TlsError reads belong to that call.  errno is cleared with it
// for the same reason: a stale value would name the wrong system error.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "net/internal.h"
#include "tls/internal.h"
#include "util/alloc.h"
#include "util/check.h"
#include "util/internal.h"
#include "zolt/net.h"

using zolt::ossl::BIO;
using zolt::ossl::SSL;
using zolt::ossl::SSL_CTX;
using zolt::ossl::X509;
namespace ossl = zolt::ossl;

namespace {

constexpr const char kUnit[] = "tls";

SSL* Session(const LinkSocket* socket) { return static_cast<SSL*>(socket->tlsSession); }
SSL_CTX* Context(const LinkSocket* socket) { return static_cast<SSL_CTX*>(socket->tlsContext); }

void ClearErrors() {
  ossl::ERR_clear_error();
  errno = 0;
}

int Plain(const char* text) { return Error_Register(Error_CreateInternal("%s", text)); }

int Built(LinkSocket* socket, const char* message, int result) {
  return Error_Register(zolt::LinkSocket_TlsError(socket, message, result));
}

void ReleaseHandles(LinkSocket* socket) {
  if (socket->tlsSession != nullptr) {
    ossl::SSL_free(Session(socket));
    socket->tlsSession = nullptr;
  }
  if (socket->tlsContext != nullptr) {
    ossl::SSL_CTX_free(Context(socket));
    socket->tlsContext = nullptr;
  }
}

// OpenSSL writes to the descriptor with write(2), which raises SIGPIPE when
// the peer has hung up, and a host that keeps the default action would die
// of it.  For the length of one OpenSSL call the signal is blocked in this
// thread; one that the call raised is then taken out of the pending set
// before the old mask returns, also when the caller had SIGPIPE blocked (it
// would strike the moment the caller unblocked it).  A SIGPIPE that was
// pending before the call belongs to someone else and is left alone.  errno
// survives the guard, since the caller's diagnosis reads it.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    const int saved_errno = errno;
    sigset_t pending;
    if (!pending_before_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved_errno;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool pending_before_ = false;
};

// The readiness an OpenSSL want asks for, or 0 for any other outcome.
short WantedEvents(int error) {
  if (error == ossl::kSslErrorWantRead) return POLLIN;
  if (error == ossl::kSslErrorWantWrite) return POLLOUT;
  return 0;
}

// After a handshake: a read that meets only non-application records (such
// as TLS 1.3 session tickets) returns want-read to the caller, whose loop
// waits with its own time limit, instead of blocking inside OpenSSL.
void ClearAutoRetry(SSL* ssl) {
  ossl::SSL_ctrl(ssl, ossl::kSslCtrlClearMode, ossl::kSslModeAutoRetry, nullptr);
}

}  // namespace

namespace zolt {

Error* LinkSocket_TlsError(LinkSocket* socket, const char* message, int result) noexcept {
  const int saved_errno = errno;
  const char* reason = nullptr;
  char buffer[64];
  SSL* ssl = Session(socket);
  if (ssl != nullptr) {
    const int e = ossl::SSL_get_error(ssl, result);
    switch (e) {
      case ossl::kSslErrorSyscall:
        if (saved_errno != 0) {
          NetError_Describe(saved_errno, buffer, sizeof buffer, nullptr, 0, nullptr);
          reason = buffer;
        } else {
          unsigned long code = ossl::ERR_get_error();
          reason = code == 0 ? "SSL error: no system call error is set"
                             : ossl::ERR_reason_error_string(code);
        }
        socket->tlsState = TLS_SHUT_DOWN;
        break;
      case ossl::kSslErrorSsl: {
        unsigned long code = ossl::ERR_get_error();
        reason = code == 0 ? "SSL protocol error" : ossl::ERR_reason_error_string(code);
        socket->tlsState = TLS_SHUT_DOWN;
        break;
      }
      case ossl::kSslErrorZeroReturn:
        reason = "SSL connection ended by peer";
        break;
      case ossl::kSslErrorNone:
        break;
      default: {
        snprintf(buffer, sizeof buffer, "Unexpected SSL retcode: %lu",
                 static_cast<unsigned long>(e));
        reason = buffer;
        break;
      }
    }
  }
  if (reason == nullptr) {
    unsigned long code = ossl::ERR_get_error();
    if (code != 0) reason = ossl::ERR_reason_error_string(code);
    if (reason == nullptr) reason = "SSL error: cannot determine error";
  }
  return Error_CreateInternal("%s: %s", message, reason);
}

bool TlsHasPending(const LinkSocket* socket) noexcept {
  return socket->tlsState != TLS_NONE && socket->tlsSession != nullptr &&
         ossl::SSL_pending(Session(socket)) != 0;
}

bool TlsHoldsPartialRecord(const LinkSocket* socket) noexcept {
  return socket->tlsSession != nullptr && ossl::SSL_has_pending(Session(socket)) != 0;
}

int TlsReadStep(LinkSocket* socket, char* buffer, int length, int* got, short* want) noexcept {
  *got = 0;
  *want = 0;
  int r = 0;
  int e = ossl::kSslErrorNone;
  {
    SigpipeGuard guard;  // a read may answer the peer (a key update, say)
    ClearErrors();
    r = ossl::SSL_read(Session(socket), buffer, length);
    if (r <= 0) e = ossl::SSL_get_error(Session(socket), r);
  }
  if (r > 0) {
    *got = r;
    return ZOLT_ERR_OK;
  }
  if (e == ossl::kSslErrorZeroReturn) return NET_PEER_CLOSED;
  *want = WantedEvents(e);
  if (*want != 0) return ZOLT_ERR_OK;
  return Built(socket, "Failed to read from TLS session", r);
}

int TlsWriteStep(LinkSocket* socket, const char* data, int length, short* want) noexcept {
  *want = 0;
  int r = 0;
  int e = ossl::kSslErrorNone;
  {
    SigpipeGuard guard;
    ClearErrors();
    r = ossl::SSL_write(Session(socket), data, length);
    if (r <= 0) e = ossl::SSL_get_error(Session(socket), r);
  }
  if (r > 0) return r == length ? ZOLT_ERR_OK : Plain("Incomplete write to TLS session");
  *want = WantedEvents(e);
  if (*want != 0) return ZOLT_ERR_OK;
  return Built(socket, "Failed to write to TLS session", r);
}

int TlsHandshakeStep(LinkSocket* socket, bool server, short* want) noexcept {
  *want = 0;
  SSL* ssl = Session(socket);
  int r = 0;
  int e = ossl::kSslErrorNone;
  {
    SigpipeGuard guard;
    ClearErrors();
    r = server ? ossl::SSL_accept(ssl) : ossl::SSL_connect(ssl);
    if (r <= 0) e = ossl::SSL_get_error(ssl, r);
  }
  if (r > 0) return ZOLT_ERR_OK;
  *want = WantedEvents(e);
  if (*want != 0) return ZOLT_ERR_OK;
  return Built(socket,
               server ? "Failed to accept a TLS session from the client"
                      : "Failed to establish a TLS session with the server",
               r);
}

void TlsClose(LinkSocket* socket) noexcept {
  if (socket->tlsSession != nullptr && socket->tlsState == TLS_ACTIVE) {
    SigpipeGuard guard;
    ClearErrors();
    int r = ossl::SSL_shutdown(Session(socket));
    if (r < 0 && zolt::TraceEnabled()) Log_Write(100, "Failed to shut down TLS session: %d", r);
  }
  ReleaseHandles(socket);
  socket->tlsState = TLS_NONE;
}

}  // namespace zolt

extern "C" {

int LinkSocket_InitTlsUnlocked(LinkSocket* socket, int role) noexcept {
  if (socket->tlsContext != nullptr || socket->tlsSession != nullptr) {
    return Plain("OpenSSL already initialized");
  }
  // The wrappers are unbound without OpenSSL; refuse rather than crash.
  if (Tls_IsAvailable() == 0) return Plain("TLS is not available: OpenSSL could not be loaded");
  ClearErrors();
  SSL_CTX* ctx = nullptr;
  int status = zolt::TlsAcquireContext(role, &ctx);
  socket->tlsContext = ctx;
  if (status == ZOLT_ERR_OK) {
    SSL* ssl = ossl::SSL_new(ctx);
    socket->tlsSession = ssl;
    if (ssl == nullptr) {
      status = Built(socket, "Failed to create OpenSSL object", 0);
    } else {
      int r = ossl::SSL_set_fd(ssl, socket->sock);
      if (r <= 0) {
        status = Built(socket, "Failed to associate socket with OpenSSL", r);
      } else {
        // OpenSSL must never wait inside a call: the byte stream waits,
        // with its limits, for the readiness each step asks for.
        int flags = fcntl(socket->sock, F_GETFL);
        if (flags >= 0) (void)fcntl(socket->sock, F_SETFL, flags | O_NONBLOCK);
      }
    }
  }
  if (status != ZOLT_ERR_OK) {
    ReleaseHandles(socket);
    ZOLT_TRACE(status);
  }
  return status;
}

int LinkSocket_TlsAcceptUnlocked(LinkSocket* socket) noexcept {
  SSL* ssl = Session(socket);
  if (ssl == nullptr) return Plain("TLS session has not been set up");
  int status = zolt::DriveHandshake(socket, true, "Retrying TLS accept");
  if (status != ZOLT_ERR_OK) {
    if (status != NET_TIMED_OUT) ZOLT_TRACE(status);
    return status;
  }
  long verified = ossl::SSL_get_verify_result(ssl);
  if (verified != 0) {
    status = Error_Register(Error_CreateInternal(
        "Failed to verify the identity of the client: X509 error %d", static_cast<int>(verified)));
    ZOLT_TRACE(status);
    return status;
  }
  ClearAutoRetry(ssl);
  socket->tlsState = TLS_ACTIVE;
  return ZOLT_ERR_OK;
}

int LinkSocket_TlsConnectUnlocked(LinkSocket* socket) noexcept {
  SSL* ssl = Session(socket);
  if (ssl == nullptr) return Plain("TLS session has not been set up");
  int status = zolt::DriveHandshake(socket, false, nullptr);
  if (status != ZOLT_ERR_OK) {
    if (status != NET_TIMED_OUT) ZOLT_TRACE(status);
    return status;
  }
  long verified = ossl::SSL_get_verify_result(ssl);
  if (verified != 0) {
    status = Error_Register(Error_CreateInternal(
        "Failed to verify the identity of the server: X509 error %d", static_cast<int>(verified)));
    ZOLT_TRACE(status);
    return status;
  }
  ClearAutoRetry(ssl);
  socket->tlsState = TLS_ACTIVE;
  return ZOLT_ERR_OK;
}

int LinkSocket_InitTls(LinkSocket* socket, int role) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  return LinkSocket_InitTlsUnlocked(socket, role);
}

int LinkSocket_TlsAccept(LinkSocket* socket) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  return LinkSocket_TlsAcceptUnlocked(socket);
}

int LinkSocket_TlsConnect(LinkSocket* socket) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  return LinkSocket_TlsConnectUnlocked(socket);
}

int LinkSocket_TlsActive(const LinkSocket* socket) noexcept {
  return socket->tlsState == TLS_ACTIVE ? 1 : 0;
}

int LinkSocket_PeerIdentity(LinkSocket* socket, String* subject, uint8_t sha256[32]) noexcept {
  zolt::MutexGuard guard(&socket->mutex);
  if (socket->tlsState != TLS_ACTIVE || socket->tlsSession == nullptr) {
    return Plain("No TLS session is active on the connection");
  }
  ClearErrors();
  X509* cert = ossl::SSL_get1_peer_certificate(Session(socket));
  if (cert == nullptr) return Built(socket, "The peer presented no certificate", 0);
  int status = ZOLT_ERR_OK;
  if (sha256 != nullptr) {
    unsigned int length = 0;
    if (ossl::X509_digest(cert, ossl::EVP_sha256(), sha256, &length) <= 0 || length != 32) {
      status = Error_Register(zolt::TlsQueueError("Failed to digest the peer's certificate"));
    }
  }
  if (status == ZOLT_ERR_OK && subject != nullptr) {
    BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
    if (bio == nullptr) {
      status = Error_Register(zolt::TlsQueueError("Failed to create BIO for the subject"));
    } else {
      if (ossl::X509_NAME_print_ex(bio, ossl::X509_get_subject_name(cert), 0,
                                   ossl::kNameFlagsRfc2253) < 0) {
        status = Error_Register(zolt::TlsQueueError("Failed to print the peer's subject"));
      } else {
        // Taken out in pieces: a subject has no length limit, and a cut one
        // could name somebody else.
        status = String_Set(subject, "");
        char piece[512];
        int length = 0;
        while (status == ZOLT_ERR_OK && (length = ossl::BIO_read(bio, piece, sizeof piece)) > 0) {
          status = String_AppendN(subject, piece, length);
        }
      }
      ossl::BIO_free(bio);
    }
  }
  ossl::X509_free(cert);
  ZOLT_TRACE(status);
  return status;
}

}  // extern "C"
