// TLS 1.3 under one LinkSocket: the per-connection context and session, the
// handshakes of both roles, and the TLS side of the socket's byte steps.
//
// Each side presents its built-in certificate and trusts exactly the other
// role's built-in certificate: no system store, no host name check, no
// session resumption.  OpenSSL's error queue is per thread, and every call
// diagnosed here is preceded by ERR_clear_error, so the queued errors that
// LinkSocket_TlsError reads belong to that call.  errno is cleared with it
// for the same reason: a stale value would name the wrong system error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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

int TlsReadStep(LinkSocket* socket, char* buffer, int length, int* got) noexcept {
  *got = 0;
  ClearErrors();
  int r = ossl::SSL_read(Session(socket), buffer, length);
  if (r > 0) {
    *got = r;
    return ZOLT_ERR_OK;
  }
  switch (ossl::SSL_get_error(Session(socket), r)) {
    case ossl::kSslErrorZeroReturn:
      return NET_PEER_CLOSED;
    case ossl::kSslErrorWantRead:
    case ossl::kSslErrorWantWrite:
      return ZOLT_ERR_OK;
    default:
      return Built(socket, "Failed to read from TLS session", r);
  }
}

int TlsWritePacket(LinkSocket* socket, const char* packet, size_t length) noexcept {
  if (length > static_cast<size_t>(INT_MAX)) return Plain("Incomplete write to TLS session");
  const int n = static_cast<int>(length);
  int r = 0;
  for (;;) {
    ClearErrors();
    r = ossl::SSL_write(Session(socket), packet, n);
    if (r > 0) break;
    int e = ossl::SSL_get_error(Session(socket), r);
    if (e != ossl::kSslErrorWantRead && e != ossl::kSslErrorWantWrite) {
      return Built(socket, "Failed to write to TLS session", r);
    }
  }
  return r == n ? ZOLT_ERR_OK : Plain("Incomplete write to TLS session");
}

void TlsClose(LinkSocket* socket) noexcept {
  if (socket->tlsSession != nullptr && socket->tlsState == TLS_ACTIVE) {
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
        if (r <= 0) status = Built(socket, "Failed to associate socket with OpenSSL", r);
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
  ClearErrors();
  for (;;) {
    int r = ossl::SSL_accept(ssl);
    if (r > 0) break;
    if (ossl::SSL_get_error(ssl, r) != ossl::kSslErrorWantRead) {
      int status = Built(socket, "Failed to accept a TLS session from the client", r);
      ZOLT_TRACE(status);
      return status;
    }
    int status = LinkSocket_Poll(socket, 90);
    if (status != ZOLT_ERR_OK) return status;
    if (zolt::TraceEnabled()) Log_Write(100, "Retrying TLS accept");
  }
  long verified = ossl::SSL_get_verify_result(ssl);
  if (verified != 0) {
    int status = Error_Register(Error_CreateInternal(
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
  ClearErrors();
  int r = ossl::SSL_connect(ssl);
  if (r <= 0) {
    int status = Built(socket, "Failed to establish a TLS session with the server", r);
    ZOLT_TRACE(status);
    return status;
  }
  long verified = ossl::SSL_get_verify_result(ssl);
  if (verified != 0) {
    int status = Error_Register(Error_CreateInternal(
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
