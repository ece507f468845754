// TLS 1.3 under one LinkSocket: the per-connection context and session, the
// handshakes of both roles, and the TLS side of the socket's byte steps.
//
// Each side presents its built-in certificate and trusts exactly the other
// role's built-in certificate: no system store, no host name check, no
// session resumption.  OpenSSL's error queue is per thread, and every call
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
using zolt::ossl::RSA;
using zolt::ossl::SSL;
using zolt::ossl::SSL_CTX;
using zolt::ossl::X509;
using zolt::ossl::X509_STORE;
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

// The plain text of a scrambled credential in a fresh buffer, or null.  Key
// texts are wiped before the buffer goes back.
char* Unscrambled(const char* scrambled, size_t* size) {
  *size = strlen(scrambled) + 1;
  auto* plain = static_cast<char*>(zolt::Alloc(*size));
  if (plain != nullptr) zolt::Tls_Unscramble(plain, scrambled);
  return plain;
}

void FreePlain(char* plain, size_t size) {
  if (plain == nullptr) return;
  explicit_bzero(plain, size);
  zolt::Free(plain);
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

int Tls_LoadCertificate(LinkSocket* socket, const char* scrambled, ossl::X509** out) noexcept {
  *out = nullptr;
  size_t size = 0;
  char* plain = Unscrambled(scrambled, &size);
  if (plain == nullptr) return Plain("Out of memory");
  int status = ZOLT_ERR_OK;
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (bio == nullptr) {
    status = Built(socket, "Failed to create BIO for certificate", 0);
  } else if (ossl::BIO_puts(bio, plain) <= 0) {
    status = Built(socket, "Failed to write certificate to BIO", 0);
  } else {
    *out = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (*out == nullptr) status = Built(socket, "Failed to create certificate", 0);
  }
  FreePlain(plain, size);
  if (bio != nullptr) ossl::BIO_free(bio);
  return status;
}

int Tls_InstallOwnCredentials(LinkSocket* socket, const char* certificate,
                              const char* key) noexcept {
  X509* cert = nullptr;
  int status = Tls_LoadCertificate(socket, certificate, &cert);
  if (status != ZOLT_ERR_OK) return status;
  char* plain = nullptr;
  size_t size = 0;
  BIO* bio = nullptr;
  RSA* rsa = nullptr;
  if (ossl::SSL_CTX_use_certificate(Context(socket), cert) <= 0) {
    status = Built(socket, "Failed to register certificate", 0);
  } else if ((plain = Unscrambled(key, &size)) == nullptr) {
    status = Plain("Out of memory");
  } else if ((bio = ossl::BIO_new(ossl::BIO_s_mem())) == nullptr) {
    status = Built(socket, "Failed to create BIO for private key", 0);
  } else if (ossl::BIO_puts(bio, plain) <= 0) {
    status = Built(socket, "Failed to write private key to BIO", 0);
  } else if ((rsa = ossl::PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr)) == nullptr) {
    status = Built(socket, "Failed to create private key", 0);
  } else if (ossl::SSL_CTX_use_RSAPrivateKey(Context(socket), rsa) <= 0) {
    status = Built(socket, "Failed to install private key", 0);
  }
  FreePlain(plain, size);
  if (bio != nullptr) ossl::BIO_free(bio);
  if (rsa != nullptr) ossl::RSA_free(rsa);
  ossl::X509_free(cert);
  return status;
}

int Tls_TrustPeerCertificate(LinkSocket* socket, const char* certificate) noexcept {
  X509* cert = nullptr;
  int status = Tls_LoadCertificate(socket, certificate, &cert);
  if (status != ZOLT_ERR_OK) return status;
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(Context(socket));
  if (store == nullptr) {
    status = Built(socket, "Failed to get certificate store", 0);
  } else if (ossl::X509_STORE_add_cert(store, cert) <= 0) {
    status = Built(socket, "Failed to install certificate", 0);
  }
  ossl::X509_free(cert);
  return status;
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
  const bool client = role == TLS_ROLE_CLIENT;
  const ossl::SSL_METHOD* method = client ? ossl::TLS_client_method() : ossl::TLS_server_method();
  ClearErrors();
  int status = ZOLT_ERR_OK;
  SSL_CTX* ctx = ossl::SSL_CTX_new(method);
  socket->tlsContext = ctx;
  if (ctx == nullptr) {
    status = Built(socket, "Failed to create OpenSSL context", 0);
  } else if (ossl::SSL_CTX_ctrl(ctx, ossl::kSslCtrlSetMinProtoVersion, ossl::kTls13Version,
                                nullptr) <= 0) {
    status = Built(socket, "Failed to set minimum TLS protocol version", 0);
  } else {
    ossl::SSL_CTX_set_verify(ctx, ossl::kSslVerifyPeerRequireCert, nullptr);
    status = client ? zolt::Tls_InstallOwnCredentials(socket, zolt::kTlsClientCertificate,
                                                      zolt::kTlsClientKey)
                    : zolt::Tls_InstallOwnCredentials(socket, zolt::kTlsServerCertificate,
                                                      zolt::kTlsServerKey);
    if (status == ZOLT_ERR_OK) {
      status = zolt::Tls_TrustPeerCertificate(
          socket, client ? zolt::kTlsServerCertificate : zolt::kTlsClientCertificate);
    }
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

}  // extern "C"
