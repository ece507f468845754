// SPDX-License-Identifier: MIT
/* TLS: OpenSSL 3 opened at run time, TLS 1.3 sessions with mutual
 * certificates under a LinkSocket, and the client's set-up exchange.
 *
 * The library never links OpenSSL.  Its start-up opens "libcrypto.so.3" and
 * "libssl.so.3" and binds the entry points it needs; when that fails, TLS is
 * unavailable for the life of the process and plain connections still work.
 * Ask Tls_IsAvailable before switching a connection to TLS.
 */
#ifndef ZOLT_TLS_H
#define ZOLT_TLS_H

#include <stdint.h>

#include "zolt/export.h"
#include "zolt/net.h"
#include "zolt/object.h"
#include "zolt/util.h"

ZOLT_BEGIN_DECLS

/* ---- Run-time binding --------------------------------------------------- */

/* Counts one load and, on the first outstanding one, opens and binds OpenSSL.
 * Always 0: without OpenSSL, TLS is merely unavailable.  The library's
 * start-up calls it once; call it yourself only to pair it with an unload. */
ZOLT_API int Tls_LoadLibraries(void) ZOLT_NOEXCEPT;
/* Undoes one load; the last one closes the libraries.  No-op without a load. */
ZOLT_API void Tls_UnloadLibraries(void) ZOLT_NOEXCEPT;
/* 1 while OpenSSL is open and every entry point is bound, else 0. */
ZOLT_API int Tls_IsAvailable(void) ZOLT_NOEXCEPT;

/* ---- Sessions ------------------------------------------------------------ */

#define TLS_ROLE_CLIENT 0
#define TLS_ROLE_SERVER 1 /* any value but TLS_ROLE_CLIENT */

/* Creates the connection's TLS context and session for `role` with the
 * built-in credentials and binds them to the descriptor, which becomes
 * non-blocking (every wait is the library's, with its limits); no byte moves
 * yet.  Under the socket's mutex.  0 or an error. */
ZOLT_API int LinkSocket_InitTls(LinkSocket* socket, int role) ZOLT_NOEXCEPT;
/* Server handshake after LinkSocket_InitTls(socket, TLS_ROLE_SERVER): 0,
 * NET_TIMED_OUT (the client sent no handshake bytes for 90 seconds) or an
 * error.  Under the socket's mutex. */
ZOLT_API int LinkSocket_TlsAccept(LinkSocket* socket) ZOLT_NOEXCEPT;
/* Client handshake after LinkSocket_InitTls(socket, TLS_ROLE_CLIENT): 0,
 * NET_TIMED_OUT (the server sent no handshake bytes for 90 seconds) or an
 * error.  Under the socket's mutex.  In TLS 1.3 the client finishes before
 * the server has checked its certificate: a server that refuses it is seen
 * at the first read ("Failed to read from TLS session: tlsv1 alert ..."). */
ZOLT_API int LinkSocket_TlsConnect(LinkSocket* socket) ZOLT_NOEXCEPT;
/* The three operations above for callers that already hold the mutex. */
ZOLT_API int LinkSocket_InitTlsUnlocked(LinkSocket* socket, int role) ZOLT_NOEXCEPT;
ZOLT_API int LinkSocket_TlsAcceptUnlocked(LinkSocket* socket) ZOLT_NOEXCEPT;
ZOLT_API int LinkSocket_TlsConnectUnlocked(LinkSocket* socket) ZOLT_NOEXCEPT;
/* 1 while a TLS session carries the connection's bytes, else 0. */
ZOLT_API int LinkSocket_TlsActive(const LinkSocket* socket) ZOLT_NOEXCEPT;

/* ---- Credentials and identity -------------------------------------------- */

/* Credentials for the TLS sessions of `role` (TLS_ROLE_CLIENT or TLS_ROLE_SERVER)
 * created from now on, as PEM texts: the certificate chain (leaf first), its
 * unencrypted private key (RSA, EC or Ed25519; PKCS#8 or traditional), and the
 * trusted certificates the peer's chain must lead to.  All three null restores
 * the built-in credentials.  0, or an error that names what could not be used
 * (unreadable PEM, key not matching the certificate, no trusted certificate);
 * after an error nothing has changed.  Thread-safe.  Sessions opened before
 * the call keep the credentials they were opened with; the texts are copied,
 * and forgotten when OpenSSL is closed at the library's shutdown. */
ZOLT_API int Tls_SetCredentials(int role, const char* certificatePem, const char* privateKeyPem,
                                const char* trustedPem) ZOLT_NOEXCEPT;
/* Tls_SetCredentials with the three texts read from files. */
ZOLT_API int Tls_SetCredentialFiles(int role, const char* certificateFile,
                                    const char* privateKeyFile,
                                    const char* trustedFile) ZOLT_NOEXCEPT;
/* The verified certificate of the peer of an active TLS session: its subject
 * in one-line RFC 2253 form into `subject`, and its SHA-256 fingerprint (of the
 * DER certificate) into `sha256`; either may be null.  0, or an error when no
 * TLS session is active.  Takes the socket's mutex. */
ZOLT_API int LinkSocket_PeerIdentity(LinkSocket* socket, String* subject,
                                     uint8_t sha256[32]) ZOLT_NOEXCEPT;

/* ---- Set-up exchange ----------------------------------------------------- */

#define TLS_MODE_NEVER 0  /* never ask for TLS */
#define TLS_MODE_ALWAYS 1 /* TLS or an error */
#define TLS_MODE_AUTO 2   /* TLS when both ends can; the default */

/* The protocol version this library announces, and the oldest server version
 * that can switch to TLS. */
#define ZOLT_PROTOCOL_VERSION "3.4.0"
#define ZOLT_TLS_MIN_SERVER_VERSION "3.3.0"

/* A client's connection to a server. */
typedef struct ServerConn {
  const FunctionTable* ftbl;
  LinkSocket* socket;       /* owned; closed until opened */
  String* minServerVersion; /* owned; unset or empty: no limit */
  String* serverVersion;    /* owned; "0.0.0" until a server answered */
  String* serverName;       /* owned; host of the last successful open */
  uint16_t port;            /* port of the last successful open, or 0 */
  int tlsMode;              /* TLS_MODE_NEVER, _ALWAYS or _AUTO */
} ServerConn;

/* A closed connection record, or null.  `minServerVersion` may be null. */
ZOLT_API ServerConn* ServerConn_New(const char* minServerVersion, int tlsMode) ZOLT_NOEXCEPT;
/* Closes and frees the record. */
ZOLT_API void ServerConn_Destroy(ServerConn* conn) ZOLT_NOEXCEPT;
/* Closes the connection; the record can be opened again. */
ZOLT_API void ServerConn_Close(ServerConn* conn) ZOLT_NOEXCEPT;

/* "never", "always", "auto" or 0, 1, 2 to a TLS_MODE_*; anything else is
 * logged at level 1 and gives TLS_MODE_AUTO. */
ZOLT_API int Tls_ParseMode(const char* text) ZOLT_NOEXCEPT;
/* Compares two "a.b.c" version texts number by number: negative, 0 or
 * positive.  Texts without three numbers compare equal to everything. */
ZOLT_API int Tls_CompareVersions(const char* a, const char* b) ZOLT_NOEXCEPT;

/* Connects to host:port, exchanges versions and switches to TLS as the mode
 * and both ends allow.  0 (LinkSocket_TlsActive tells whether TLS is on),
 * NET_PEER_CLOSED when the server hung up instead of answering, or an error
 * (friendly 16 when the server stops answering, in the handshake too).  A
 * record still open from an earlier attempt is closed first. */
ZOLT_API int ServerConn_Open(ServerConn* conn, const char* host, uint16_t port) ZOLT_NOEXCEPT;
/* The TLS request and switch on an open connection; 0 or an error. */
ZOLT_API int ServerConn_StartTls(ServerConn* conn) ZOLT_NOEXCEPT;
/* ServerConn_Open, retried up to `retries` more times after growing pauses
 * (200 ms doubling to 25.6 s, plus up to 49 ms) while the server cannot be
 * resolved or reached (error id 14).  Any other failure ends it at once. */
ZOLT_API int ServerConn_OpenWithRetries(ServerConn* conn, const char* host, uint16_t port,
                                        int retries) ZOLT_NOEXCEPT;

/* The server's side of the exchange.  Given the body of a request packet
 * just received on `socket`, answers it when it is a set-up request and sets
 * *handled to 1: a version announcement gets `version` as the reply's first
 * line; "TLS CONNECT" gets "TLS UNAVAILABLE" (no OpenSSL here), "TLS
 * DISABLED" (`tlsEnabled` 0) or "TLS ACCEPTED" followed by the server
 * handshake.  Any other body sets *handled to 0 and sends nothing.  0 or the
 * status of the failed step (NET_TIMED_OUT when the client went silent in
 * the handshake); after a failure, close the connection. */
ZOLT_API int Tls_AnswerSetupRequest(LinkSocket* socket, const char* request, const char* version,
                                    int tlsEnabled, int* handled) ZOLT_NOEXCEPT;

ZOLT_END_DECLS

#endif /* ZOLT_TLS_H */
