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

ZOLT_END_DECLS

#endif /* ZOLT_NET_H */
