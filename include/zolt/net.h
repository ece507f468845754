// SPDX-License-Identifier: MIT
/* Network transport: network errors and the packet signer.
 *
 * A failing socket or resolver call becomes an Error through NetError_Create;
 * every packet carries a 64-byte RSASSA-PKCS1-v1_5 MD5 signature made with
 * the transport key pair that all peers share.
 */
#ifndef ZOLT_NET_H
#define ZOLT_NET_H

#include <stddef.h>
#include <stdint.h>

#include "zolt/export.h"
#include "zolt/object.h"
#include "zolt/util.h"

ZOLT_BEGIN_DECLS

/* ---- Network errors --------------------------------------------------- */

/* Fills name (nameSize bytes), text (textSize bytes) and level from the
 * network error table; each output may be null.  Names and texts are cut to
 * their buffer and always end with a zero byte. */
ZOLT_API void NetError_Describe(int number, char* name, size_t nameSize, char* text,
                                size_t textSize, int* level) ZOLT_NOEXCEPT;

/* A new, unregistered error for a failed `operation` with system or resolver
 * error `number`; null for number 0 or when out of memory.  Register at once:
 * Error_Register(NetError_Create(errno, "...")). */
ZOLT_API Error* NetError_Create(int number, const char* operation) ZOLT_NOEXCEPT;

/* ---- Packet signer ---------------------------------------------------- */

#define ZOLT_SIG_LEN 64
#define ZOLT_MAX_RSA_MODULUS_LEN 128
#define ZOLT_MAX_RSA_PRIME_LEN 64
#define ZOLT_SIGNATURE_TRANSPORT 2 /* the transport key pair */

/* Key records: numbers are big-endian byte strings, right-aligned. */
typedef struct RsaPublicKey {
  uint16_t bits;                              /* modulus length in bits */
  uint8_t modulus[ZOLT_MAX_RSA_MODULUS_LEN];  /* n */
  uint8_t exponent[ZOLT_MAX_RSA_MODULUS_LEN]; /* e */
} RsaPublicKey;

typedef struct RsaPrivateKey {
  uint16_t bits;                                    /* modulus length in bits */
  uint8_t modulus[ZOLT_MAX_RSA_MODULUS_LEN];        /* n */
  uint8_t publicExponent[ZOLT_MAX_RSA_MODULUS_LEN]; /* e */
  uint8_t exponent[ZOLT_MAX_RSA_MODULUS_LEN];       /* d */
  uint8_t prime[2][ZOLT_MAX_RSA_PRIME_LEN];         /* p, q */
  uint8_t primeExponent[2][ZOLT_MAX_RSA_PRIME_LEN]; /* d mod (p-1), d mod (q-1) */
  uint8_t coefficient[ZOLT_MAX_RSA_PRIME_LEN];      /* q^-1 mod p */
} RsaPrivateKey;

typedef struct Signature {
  const FunctionTable* ftbl;
  int kind;                        /* built-in key set; 2 is the transport pair */
  const RsaPublicKey* publicKey;   /* static, not owned */
  const RsaPrivateKey* privateKey; /* static, not owned */
} Signature;

/* A signer for key set `kind` (2, the transport pair), or null. */
ZOLT_API Signature* Signature_New(int kind) ZOLT_NOEXCEPT;
ZOLT_API void Signature_Destroy(Signature* sig) ZOLT_NOEXCEPT;
/* Signs the bytes of `text` up to its terminating zero into `out`
 * (ZOLT_SIG_LEN bytes).  0, or an error reference.  Thread-safe. */
ZOLT_API int Signature_Sign(const Signature* sig, const char* text,
                            uint8_t out[ZOLT_SIG_LEN]) ZOLT_NOEXCEPT;
/* 0 when `signature` is valid for `text`, 1 otherwise; registers no error.
 * Thread-safe. */
ZOLT_API int Signature_Verify(const Signature* sig, const char* text,
                              const uint8_t signature[ZOLT_SIG_LEN]) ZOLT_NOEXCEPT;

/* ---- Sockets -------------------------------------------------------------- */

/* Transport statuses beside those of the error store; not error objects. */
#define NET_PEER_CLOSED 1 /* the peer closed before the data was complete */
#define NET_TIMED_OUT 2   /* nothing arrived within the time-out */

/* tlsState values. */
#define TLS_NONE 0      /* bytes flow plain */
#define TLS_ACTIVE 1    /* a TLS session carries them */
#define TLS_SHUT_DOWN 2 /* the TLS session failed; reads and writes refuse */

#define ZOLT_DEFAULT_PORT 27100

typedef struct Socket {
  const FunctionTable* ftbl;
  int fd; /* owned descriptor; negative when socket() failed */
} Socket;

typedef struct LinkSocket {
  const FunctionTable* ftbl;
  int sock;         /* TCP descriptor, -1 when closed */
  Mutex mutex;      /* held for a whole packet exchange */
  uint32_t recvSeq; /* last packet accepted from the peer */
  uint32_t sendSeq; /* last packet sent */
  Signature* sig;   /* owned signer, the transport key pair */
  int64_t lastUsed; /* seconds since the epoch; refreshed by the caller */
  String* peerName; /* owned; "unset" until a connect succeeds */
  void* tlsContext; /* owned TLS context, or null */
  void* tlsSession; /* owned TLS session, or null */
  int tlsState;     /* TLS_NONE, TLS_ACTIVE or TLS_SHUT_DOWN */
} LinkSocket;

/* A Socket owning socket(family, type, protocol), or null.  A negative `fd`
 * is the caller's to detect. */
ZOLT_API Socket* Socket_New(int family, int type, int protocol) ZOLT_NOEXCEPT;
ZOLT_API void Socket_Destroy(Socket* s) ZOLT_NOEXCEPT;

/* A record for descriptor `fd` (an accepted connection, which it then owns),
 * or -1 for one that will connect later.  Null on failure; `fd` then still
 * belongs to the caller. */
ZOLT_API LinkSocket* LinkSocket_New(int fd) ZOLT_NOEXCEPT;
/* Closes and frees the record. */
ZOLT_API void LinkSocket_Free(LinkSocket* socket) ZOLT_NOEXCEPT;
/* Ends TLS and closes the descriptor; the record can be opened again. */
ZOLT_API void LinkSocket_Close(LinkSocket* socket) ZOLT_NOEXCEPT;
/* Connects a closed record to host:port under its mutex.  `host` is a name,
 * an IPv4 or IPv6 literal ("::1" or "[::1]"); every address it resolves to
 * is tried in turn, each within the connect limit (Net_SetConnectTimeout),
 * until one connects.  After a failure the record may hold a descriptor:
 * LinkSocket_Close it. */
ZOLT_API int LinkSocket_Open(LinkSocket* socket, const char* host, uint16_t port) ZOLT_NOEXCEPT;
/* LinkSocket_Open without the lock. */
ZOLT_API int LinkSocket_Connect(LinkSocket* socket, const char* host, uint16_t port) ZOLT_NOEXCEPT;
ZOLT_API int LinkSocket_SetPeerName(LinkSocket* socket, const char* text) ZOLT_NOEXCEPT;
/* Waits up to `seconds` for readability: 0, NET_TIMED_OUT or an error. */
ZOLT_API int LinkSocket_Poll(LinkSocket* socket, unsigned seconds) ZOLT_NOEXCEPT;
/* Reads exactly `length` bytes into `buffer` and zero-terminates it (the
 * buffer holds length + 1 bytes).  `seconds` bounds each wait.  0,
 * NET_PEER_CLOSED, NET_TIMED_OUT (nothing arrived) or an error. */
ZOLT_API int safe_read(LinkSocket* socket, char* buffer, int length,
                       unsigned seconds) ZOLT_NOEXCEPT;
/* Resolves `host` (a name or dotted IPv4 text) to 4 address bytes: its first
 * IPv4 address.  (LinkSocket_Open tries every address, IPv6 too.) */
ZOLT_API int Net_LookupHost(const char* host, uint8_t address[4]) ZOLT_NOEXCEPT;
ZOLT_API int Net_AddressToText(const uint8_t address[4], String* text) ZOLT_NOEXCEPT;
ZOLT_API uint16_t Net_GetDefaultPort(void) ZOLT_NOEXCEPT;
ZOLT_API void Net_SetDefaultPort(uint16_t port) ZOLT_NOEXCEPT;
/* The network start-up hook of the library's start-up sequence; 0. */
ZOLT_API int Net_Startup(void) ZOLT_NOEXCEPT;

/* The time limit for each connect attempt made from now on by LinkSocket_Open
 * and ServerConn_Open, in milliseconds; 0 (the default) waits as long as the
 * system does.  Past it: the network error for ETIMEDOUT (carried, like every
 * connect failure, by a friendly error 14 whose systemCode is the errno). */
ZOLT_API void Net_SetConnectTimeout(unsigned milliseconds) ZOLT_NOEXCEPT;
/* Turns on TCP keepalive: a peer that stops answering is detected after about
 * idleSeconds + 3 probes 5 seconds apart, and the next wait returns the
 * network error for ETIMEDOUT.  0 turns it off.  0 or an error. */
ZOLT_API int LinkSocket_SetKeepAlive(LinkSocket* socket, unsigned idleSeconds) ZOLT_NOEXCEPT;

/* ---- Listener ------------------------------------------------------------- */

typedef struct Listener Listener; /* opaque; destroyed with Listener_Destroy */
/* Listens on host:port.  `host` may be a name (its first address that can be
 * bound), an IPv4 or IPv6 literal, or
 * null for every interface (IPv6 and IPv4 together where the system allows);
 * port 0 picks a free port.  The descriptor is close-on-exec and the address
 * reusable at once after a restart.  Null on failure, with the error
 * registered and reported through *status when status is not null. */
ZOLT_API Listener* Listener_Open(const char* host, uint16_t port, int backlog,
                                 int* status) ZOLT_NOEXCEPT;
/* The port actually bound. */
ZOLT_API uint16_t Listener_Port(const Listener* listener) ZOLT_NOEXCEPT;
/* Waits up to `milliseconds` for a connection and returns it as a new
 * LinkSocket in *out (TCP_NODELAY set; peerName set to the peer's address
 * text, e.g. "127.0.0.1" or "::1").  0, NET_TIMED_OUT, or an error.  When the
 * process is out of descriptors the pending connection is accepted and
 * closed at once (a spare descriptor is kept for this), so the client sees a
 * close rather than a hang, and a level-0 log line names the cause; the
 * call then returns the network error for EMFILE (or ENFILE). */
ZOLT_API int Listener_Accept(Listener* listener, LinkSocket** out,
                             unsigned milliseconds) ZOLT_NOEXCEPT;
ZOLT_API void Listener_Destroy(Listener* listener) ZOLT_NOEXCEPT;

/* ---- Packets -------------------------------------------------------------- */

/* The largest body a reader accepts; a header announcing more is refused
 * before anything is allocated. */
#define ZOLT_MAX_PACKET_BODY (64u * 1024u * 1024u)

/* Sends one signed packet with `body` (text up to its zero byte) under the
 * record's mutex.  0 or an error.  A body over ZOLT_MAX_PACKET_BODY is
 * refused before anything is sent.  A send that makes no progress for 90
 * seconds fails with the network error for ETIMEDOUT; after a send that
 * failed part-way, every send and read refuses ("connection is broken after
 * a failed send") until LinkSocket_Close.  Never raises SIGPIPE. */
ZOLT_API int LinkSocket_Send(LinkSocket* socket, const char* body) ZOLT_NOEXCEPT;
/* LinkSocket_Send without the lock. */
ZOLT_API int LinkSocket_Write(LinkSocket* socket, const char* body) ZOLT_NOEXCEPT;
/* Reads one packet into `body` under the record's mutex, waiting up to
 * `seconds` for the header and up to 20 seconds for each later piece.  0,
 * NET_PEER_CLOSED, NET_TIMED_OUT or an error.  A packet holding a zero byte
 * is refused ("packet holds a zero byte"). */
ZOLT_API int LinkSocket_Receive(LinkSocket* socket, String* body, unsigned seconds) ZOLT_NOEXCEPT;
/* LinkSocket_Receive without the lock. */
ZOLT_API int LinkSocket_ReadPacket(LinkSocket* socket, String* body,
                                   unsigned seconds) ZOLT_NOEXCEPT;
/* Receives a reply (90 seconds for its header).  An error reply of the peer
 * comes back as an error of this side; the body stays in `body` either way. */
ZOLT_API int LinkSocket_ReceiveReply(LinkSocket* socket, String* body) ZOLT_NOEXCEPT;
/* Bounds each packet that `socket` receives from now on: from the packet's
 * first byte to its last, at most `seconds` may pass, however the bytes
 * trickle in; past it the read fails with the friendly error 998.  0 (the
 * default) bounds only each pause.  Takes the record's mutex. */
ZOLT_API void LinkSocket_SetPacketDeadline(LinkSocket* socket, unsigned seconds) ZOLT_NOEXCEPT;
/* Sends the error `code` as an error reply; 0 without sending when `code` is
 * no error.  The error stays the caller's. */
ZOLT_API int LinkSocket_SendError(LinkSocket* socket, int code) ZOLT_NOEXCEPT;
/* 0, or the error that an error reply body reports (registered). */
ZOLT_API int Net_ParseErrorReply(const char* text) ZOLT_NOEXCEPT;
/* Appends the 160-character signature text of `bytes` to `text`. */
ZOLT_API int Hex64_Format(String* text, const uint8_t bytes[ZOLT_SIG_LEN]) ZOLT_NOEXCEPT;
/* Reads a signature text from `stream`: 0 when 64 bytes were read, 1 when
 * fewer, or an error. */
ZOLT_API int Hex64_Parse(Stream* stream, uint8_t bytes[ZOLT_SIG_LEN]) ZOLT_NOEXCEPT;

ZOLT_END_DECLS

#endif /* ZOLT_NET_H */
