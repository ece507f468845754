// SPDX-License-Identifier: MIT
// Shared by the files of tls/ and net/ (and by tests); not part of the public
// interface.
#ifndef ZOLT_TLS_INTERNAL_H
#define ZOLT_TLS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "zolt/tls.h"

namespace zolt {
namespace ossl {

// OpenSSL's types, opaque: the library builds without OpenSSL's headers.
// They live in this namespace so that a program linking OpenSSL itself (the
// tests do) never sees two definitions of one name.
struct SSL;
struct SSL_CTX;
struct SSL_METHOD;
struct BIO;
struct BIO_METHOD;
struct EVP_MD;
struct EVP_PKEY;
struct RSA;
struct X509;
struct X509_STORE;
struct X509_STORE_CTX;
struct X509_NAME;
using SSL_verify_cb = int (*)(int, X509_STORE_CTX*);
using pem_password_cb = int(char* buf, int size, int rwflag, void* userdata);

// Constants of OpenSSL 3's published interface.
constexpr int kSslErrorNone = 0;
constexpr int kSslErrorSsl = 1;
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kSslErrorSyscall = 5;
constexpr int kSslErrorZeroReturn = 6;
constexpr int kSslCtrlSetMinProtoVersion = 123;
constexpr int kSslCtrlClearMode = 78;
constexpr long kSslModeAutoRetry = 4;
constexpr long kTls13Version = 0x0304;
constexpr int kSslVerifyPeerRequireCert = 3;            // SSL_VERIFY_PEER | _FAIL_IF_NO_PEER_CERT
constexpr int kSslCtrlChainCert = 89;                   // SSL_CTX_add1_chain_cert with larg 1
constexpr unsigned long kNameFlagsRfc2253 = 0x1110317;  // XN_FLAG_RFC2253
// An error code's library and reason (ERR_GET_LIB, ERR_GET_REASON), and the
// PEM reader's "no start line": the text holds no further block.
constexpr unsigned long kErrSystemFlag = 0x80000000UL;
constexpr int ErrLib(unsigned long e) {
  return (e & kErrSystemFlag) != 0 ? 2 : static_cast<int>((e >> 23) & 0xFF);
}
constexpr int ErrReason(unsigned long e) {
  return (e & kErrSystemFlag) != 0 ? static_cast<int>(e & 0x7FFFFFFF)
                                   : static_cast<int>(e & 0x7FFFFF);
}
constexpr int kErrLibPem = 9;
constexpr int kPemReasonNoStartLine = 108;

// The bound entry points, in binding order: library, result, name, parameter
// list, argument list.  One row generates the table slot, its lookup and its
// call-through wrapper, so the three cannot drift apart.
#define ZOLT_TLS_FUNCTIONS(X)                                                                      \
  X(ssl, int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))                              \
  X(ssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),                      \
    (ctx, cmd, larg, parg))                                                                        \
  X(ssl, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                               \
  X(ssl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))                         \
  X(ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))                              \
  X(ssl, int, SSL_CTX_set_num_tickets, (SSL_CTX * ctx, size_t count), (ctx, count))                \
  X(ssl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),              \
    (ctx, mode, callback))                                                                         \
  X(ssl, int, SSL_CTX_up_ref, (SSL_CTX * ctx), (ctx))                                              \
  X(ssl, int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY * key), (ctx, key))                 \
  X(ssl, int, SSL_CTX_use_RSAPrivateKey, (SSL_CTX * ctx, RSA * rsa), (ctx, rsa))                   \
  X(ssl, int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509 * x), (ctx, x))                        \
  X(ssl, int, SSL_accept, (SSL * s), (s))                                                          \
  X(ssl, int, SSL_connect, (SSL * s), (s))                                                         \
  X(ssl, long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))          \
  X(ssl, void, SSL_free, (SSL * s), (s))                                                           \
  X(ssl, X509*, SSL_get1_peer_certificate, (const SSL* s), (s))                                    \
  X(ssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                          \
  X(ssl, long, SSL_get_verify_result, (const SSL* s), (s))                                         \
  X(ssl, int, SSL_has_pending, (const SSL* s), (s))                                                \
  X(ssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                    \
  X(ssl, int, SSL_pending, (const SSL* s), (s))                                                    \
  X(ssl, int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))                              \
  X(ssl, int, SSL_set_fd, (SSL * s, int fd), (s, fd))                                              \
  X(ssl, int, SSL_shutdown, (SSL * s), (s))                                                        \
  X(ssl, int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))                       \
  X(ssl, const SSL_METHOD*, TLS_client_method, (void), ())                                         \
  X(ssl, const SSL_METHOD*, TLS_server_method, (void), ())                                         \
  X(crypto, int, BIO_free, (BIO * a), (a))                                                         \
  X(crypto, BIO*, BIO_new, (const BIO_METHOD* type), (type))                                       \
  X(crypto, int, BIO_puts, (BIO * bp, const char* buf), (bp, buf))                                 \
  X(crypto, int, BIO_read, (BIO * b, void* data, int length), (b, data, length))                   \
  X(crypto, const BIO_METHOD*, BIO_s_mem, (void), ())                                              \
  X(crypto, void, ERR_clear_error, (void), ())                                                     \
  X(crypto, unsigned long, ERR_get_error, (void), ())                                              \
  X(crypto, const char*, ERR_reason_error_string, (unsigned long e), (e))                          \
  X(crypto, void, EVP_PKEY_free, (EVP_PKEY * key), (key))                                          \
  X(crypto, const EVP_MD*, EVP_sha256, (void), ())                                                 \
  X(crypto, EVP_PKEY*, PEM_read_bio_PrivateKey,                                                    \
    (BIO * bp, EVP_PKEY * *x, pem_password_cb * cb, void* u), (bp, x, cb, u))                      \
  X(crypto, RSA*, PEM_read_bio_RSAPrivateKey, (BIO * bp, RSA * *x, pem_password_cb * cb, void* u), \
    (bp, x, cb, u))                                                                                \
  X(crypto, X509*, PEM_read_bio_X509, (BIO * bp, X509 * *x, pem_password_cb * cb, void* u),        \
    (bp, x, cb, u))                                                                                \
  X(crypto, void, RSA_free, (RSA * r), (r))                                                        \
  X(crypto, void, X509_free, (X509 * a), (a))                                                      \
  X(crypto, int, X509_NAME_print_ex,                                                               \
    (BIO * out, const X509_NAME* name, int indent, unsigned long flags),                           \
    (out, name, indent, flags))                                                                    \
  X(crypto, int, X509_STORE_add_cert, (X509_STORE * xs, X509 * x), (xs, x))                        \
  X(crypto, int, X509_check_purpose, (X509 * x, int id, int ca), (x, id, ca))                      \
  X(crypto, int, X509_digest,                                                                      \
    (const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* length),               \
    (data, type, md, length))                                                                      \
  X(crypto, X509_NAME*, X509_get_subject_name, (const X509* x), (x))

// One call-through wrapper per entry point, with OpenSSL's signature.  Only
// while Tls_IsAvailable() is 1.
#define ZOLT_TLS_DECLARE_WRAPPER(lib, result, name, params, args) result name params noexcept;
ZOLT_TLS_FUNCTIONS(ZOLT_TLS_DECLARE_WRAPPER)
#undef ZOLT_TLS_DECLARE_WRAPPER

}  // namespace ossl

// 0 when every entry point was found, 1 at the first missing one (traced).
int Tls_BindFunctions() noexcept;
// Outstanding loads, for tests.
int Tls_LoadCount() noexcept;
// The number of entry points bound, for tests: all of them or none.
int Tls_BoundCount() noexcept;

// ---- Built-in credentials (tls/credentials.cpp, generated) --------------

// The running key of the scrambled form: it starts at `seed`, becomes
// key * factor mod modulus after each byte, never reaches 0 and stays below
// 128; `escape` (top bit set) stands for a text byte equal to the key.
struct TlsScramble {
  uint8_t seed;
  uint8_t factor;
  uint8_t modulus;
  uint8_t escape;
};
extern const TlsScramble kTlsScramble;
extern const char kTlsServerKey[];
extern const char kTlsServerCertificate[];
extern const char kTlsClientCertificate[];
extern const char kTlsClientKey[];

// Writes the plain text of `scrambled` and a zero byte into `destination`,
// which holds strlen(scrambled) + 1 bytes.
void Tls_Unscramble(char* destination, const char* scrambled) noexcept;

// ---- Shared contexts and credentials (tls/context.cpp) -------------------

// A new reference to the context of `role` (TLS_ROLE_CLIENT or any other
// value for the server), made from the role's credentials on first use: the
// application's, or the built-in ones.  0 or the error of making it.
int TlsAcquireContext(int role, ossl::SSL_CTX** out) noexcept;
// Drops the contexts and the application's credentials; the binding calls
// it before it closes OpenSSL.
void TlsForgetContexts() noexcept;
// A new, unregistered internal error "<message>: <reason>" with the reason
// of the oldest queued OpenSSL error that has a text.
Error* TlsQueueError(const char* message) noexcept;

// The built-in credentials' steps on a context under construction.
int Tls_LoadCertificate(const char* scrambled, ossl::X509** out) noexcept;
int Tls_InstallOwnCredentials(ossl::SSL_CTX* context, const char* certificate,
                              const char* key) noexcept;
int Tls_TrustPeerCertificate(ossl::SSL_CTX* context, const char* certificate) noexcept;

// ---- Session internals (tls/session.cpp) --------------------------------

// A new, unregistered internal error "<message>: <reason>" for the OpenSSL
// call that returned `result`; may move the socket to TLS_SHUT_DOWN.
Error* LinkSocket_TlsError(LinkSocket* socket, const char* message, int result) noexcept;

// The TLS byte steps of the byte stream (net/io.cpp).  The session's
// descriptor is non-blocking, so each step returns at once: 0 with *want 0
// when it made progress, 0 with *want POLLIN or POLLOUT when it needs that
// readiness before it can go on, or what ended it.
// True when the session holds decrypted bytes that a poll cannot see.
bool TlsHasPending(const LinkSocket* socket) noexcept;
// True when part of a record has arrived but not yet the whole of it.
bool TlsHoldsPartialRecord(const LinkSocket* socket) noexcept;
// One SSL_read into buffer[0, length); `*got` gets the count.  Also
// NET_PEER_CLOSED on the peer's close notification, or an error.
int TlsReadStep(LinkSocket* socket, char* buffer, int length, int* got, short* want) noexcept;
// One SSL_write of the whole of data[0, length); call again with the same
// bytes after a want.  0 with *want 0 once all of it is written, or an error.
int TlsWriteStep(LinkSocket* socket, const char* data, int length, short* want) noexcept;
// One SSL_accept (server) or SSL_connect step; 0 with *want 0 when the
// handshake is complete, or the handshake's error.
int TlsHandshakeStep(LinkSocket* socket, bool server, short* want) noexcept;
// The close notification (only while TLS_ACTIVE) and the handles' release.
void TlsClose(LinkSocket* socket) noexcept;

// The pause in milliseconds before retry `retry` (1 for the first) of
// ServerConn_OpenWithRetries, given a random draw: 200 ms doubling up to
// 25,600 ms, then held, plus `random` % 50.
long RetryPauseMs(int retry, uint32_t random) noexcept;

}  // namespace zolt

#endif  // ZOLT_TLS_INTERNAL_H
