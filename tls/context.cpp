// SPDX-License-Identifier: MIT
// Shared TLS contexts and the application's credentials.
//
// One OpenSSL context per role serves every session of that role: it is
// made on first use from the role's credentials (the application's, or the
// built-in ones), and each session holds a reference of its own.  Changing
// a role's credentials makes the next context from the new set and drops
// the process's reference to the old one, so sessions opened before the
// change go on with what they were opened with.  Parsing the credentials
// once and signing no session tickets (none is ever resumed) is most of what
// a handshake costs beyond the handshake itself.
//
// The application's PEM texts are kept, wiped when they go, so that the
// context can be made again after OpenSSL was closed and opened.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tls/internal.h"
#include "util/alloc.h"
#include "util/check.h"
#include "zolt/tls.h"

using zolt::ossl::BIO;
using zolt::ossl::EVP_PKEY;
using zolt::ossl::RSA;
using zolt::ossl::SSL_CTX;
using zolt::ossl::X509;
using zolt::ossl::X509_STORE;
namespace ossl = zolt::ossl;

namespace {

constexpr const char kUnit[] = "tls";

// One role's credentials as the application gave them: three PEM texts in
// one block, each ending with its zero byte.
struct Credentials {
  size_t size;  // bytes of the block, for the wipe
  const char* certificate;
  const char* key;
  const char* trusted;
  char text[1];  // the three texts, back to back
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;  // guards the two below
SSL_CTX* g_context[2] = {};                          // per role; null until first use
Credentials* g_credentials[2] = {};                  // per role; null: built-in

int RoleIndex(int role) { return role == TLS_ROLE_CLIENT ? 0 : 1; }

int Plain(const char* text) { return Error_Register(Error_CreateInternal("%s", text)); }

int Queued(const char* message) { return Error_Register(zolt::TlsQueueError(message)); }

void Wipe(void* block, size_t size) {
  if (block == nullptr) return;
  explicit_bzero(block, size);
  zolt::Free(block);
}

void FreeCredentials(Credentials* c) {
  if (c != nullptr) Wipe(c, c->size);
}

Credentials* CopyCredentials(const char* certificate, const char* key, const char* trusted) {
  const size_t a = strlen(certificate) + 1;
  const size_t b = strlen(key) + 1;
  const size_t c = strlen(trusted) + 1;
  const size_t size = offsetof(Credentials, text) + a + b + c;
  auto* copy = static_cast<Credentials*>(zolt::Alloc(size));
  if (copy == nullptr) return nullptr;
  copy->size = size;
  char* at = copy->text;
  memcpy(at, certificate, a);
  copy->certificate = at;
  memcpy(at += a, key, b);
  copy->key = at;
  memcpy(at += b, trusted, c);
  copy->trusted = at;
  return copy;
}

// The plain text of a scrambled credential in a fresh buffer, or null.
char* Unscrambled(const char* scrambled, size_t* size) {
  *size = strlen(scrambled) + 1;
  auto* plain = static_cast<char*>(zolt::Alloc(*size));
  if (plain != nullptr) zolt::Tls_Unscramble(plain, scrambled);
  return plain;
}

// Keys are never encrypted here: a callback that refuses keeps OpenSSL from
// falling back to asking for a pass phrase on the terminal.
int NoPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return -1; }

// OpenSSL works out a certificate's extensions on its first use and keeps
// them; done now, before the context is shared, the handshakes of several
// threads only ever read them.
void CacheExtensions(X509* cert) { (void)ossl::X509_check_purpose(cert, -1, 0); }

// After a loop that read PEM blocks until one could not be read: 0 when the
// text simply held no further block, else the error of the block that was
// there but could not be read (a certificate cut short, damaged base64).
int EndOfBlocks(const char* message) {
  unsigned long first_other = 0;
  for (unsigned long e; (e = ossl::ERR_get_error()) != 0;) {
    const bool end =
        ossl::ErrLib(e) == ossl::kErrLibPem && ossl::ErrReason(e) == ossl::kPemReasonNoStartLine;
    if (!end && first_other == 0) first_other = e;
  }
  if (first_other == 0) return ZOLT_ERR_OK;
  const char* reason = ossl::ERR_reason_error_string(first_other);
  return Error_Register(Error_CreateInternal(
      "%s: %s", message, reason != nullptr ? reason : "SSL error: cannot determine error"));
}

// A memory BIO holding `text`, or null (with its error in *status).
BIO* TextBio(const char* text, const char* create_failure, const char* write_failure, int* status) {
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (bio == nullptr) {
    *status = Queued(create_failure);
  } else if (text[0] != '\0' && ossl::BIO_puts(bio, text) <= 0) {
    *status = Queued(write_failure);
    ossl::BIO_free(bio);
    bio = nullptr;
  }
  return bio;
}

// The application's certificate chain (leaf first) into the context.
int InstallChain(SSL_CTX* ctx, const char* pem) {
  int status = ZOLT_ERR_OK;
  BIO* bio = TextBio(pem, "Failed to create BIO for certificate",
                     "Failed to write certificate to BIO", &status);
  if (bio == nullptr) return status;
  X509* leaf = ossl::PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
  if (leaf == nullptr) {
    status = Queued("Failed to read the certificate chain");
  } else if (ossl::SSL_CTX_use_certificate(ctx, leaf) <= 0) {
    status = Queued("Failed to register certificate");
  } else {
    // The rest of the chain goes to the peer with the leaf.
    X509* next = nullptr;
    while (status == ZOLT_ERR_OK &&
           (next = ossl::PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) != nullptr) {
      CacheExtensions(next);
      if (ossl::SSL_CTX_ctrl(ctx, ossl::kSslCtrlChainCert, 1, next) <= 0) {
        status = Queued("Failed to add a certificate to the chain");
      }
      ossl::X509_free(next);
    }
    if (status == ZOLT_ERR_OK) status = EndOfBlocks("Failed to read the certificate chain");
  }
  if (leaf != nullptr) ossl::X509_free(leaf);
  ossl::BIO_free(bio);
  return status;
}

// The application's private key (any type OpenSSL reads, PKCS#8 or
// traditional, unencrypted), which must belong to the leaf certificate.
int InstallKey(SSL_CTX* ctx, const char* pem) {
  int status = ZOLT_ERR_OK;
  BIO* bio = TextBio(pem, "Failed to create BIO for private key",
                     "Failed to write private key to BIO", &status);
  if (bio == nullptr) return status;
  EVP_PKEY* key = ossl::PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  if (key == nullptr) {
    status = Queued("Failed to read the private key");
  } else if (ossl::SSL_CTX_use_PrivateKey(ctx, key) <= 0 ||
             ossl::SSL_CTX_check_private_key(ctx) <= 0) {
    status = Queued("The private key does not match the certificate");
  }
  if (key != nullptr) ossl::EVP_PKEY_free(key);
  ossl::BIO_free(bio);
  return status;
}

// Every certificate of `pem` into the context's store; at least one.
int InstallTrusted(SSL_CTX* ctx, const char* pem) {
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return Queued("Failed to get certificate store");
  int status = ZOLT_ERR_OK;
  BIO* bio = TextBio(pem, "Failed to create BIO for certificate",
                     "Failed to write certificate to BIO", &status);
  if (bio == nullptr) return status;
  int count = 0;
  X509* cert = nullptr;
  while (status == ZOLT_ERR_OK &&
         (cert = ossl::PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) != nullptr) {
    CacheExtensions(cert);
    if (ossl::X509_STORE_add_cert(store, cert) <= 0) {
      status = Queued("Failed to install certificate");
    } else {
      count++;
    }
    ossl::X509_free(cert);
  }
  if (status == ZOLT_ERR_OK) status = EndOfBlocks("Failed to read the trusted certificates");
  if (status == ZOLT_ERR_OK && count == 0) {
    status = Plain("No trusted certificate could be read: the text holds none");
  }
  ossl::ERR_clear_error();
  ossl::BIO_free(bio);
  return status;
}

// A new context for `role` from `user`, or from the built-in credentials
// when `user` is null.
int MakeContext(int role, const Credentials* user, SSL_CTX** out) {
  *out = nullptr;
  const bool client = role == TLS_ROLE_CLIENT;
  ossl::ERR_clear_error();
  SSL_CTX* ctx = ossl::SSL_CTX_new(client ? ossl::TLS_client_method() : ossl::TLS_server_method());
  if (ctx == nullptr) return Queued("Failed to create OpenSSL context");
  int status = ZOLT_ERR_OK;
  if (ossl::SSL_CTX_ctrl(ctx, ossl::kSslCtrlSetMinProtoVersion, ossl::kTls13Version, nullptr) <=
      0) {
    status = Queued("Failed to set minimum TLS protocol version");
  } else {
    ossl::SSL_CTX_set_verify(ctx, ossl::kSslVerifyPeerRequireCert, nullptr);
    // No session is ever resumed, so tickets would only cost the server
    // their encryption and the client their bytes.
    if (!client) (void)ossl::SSL_CTX_set_num_tickets(ctx, 0);
    if (user != nullptr) {
      status = InstallChain(ctx, user->certificate);
      if (status == ZOLT_ERR_OK) status = InstallKey(ctx, user->key);
      if (status == ZOLT_ERR_OK) status = InstallTrusted(ctx, user->trusted);
    } else {
      status = client ? zolt::Tls_InstallOwnCredentials(ctx, zolt::kTlsClientCertificate,
                                                        zolt::kTlsClientKey)
                      : zolt::Tls_InstallOwnCredentials(ctx, zolt::kTlsServerCertificate,
                                                        zolt::kTlsServerKey);
      if (status == ZOLT_ERR_OK) {
        status = zolt::Tls_TrustPeerCertificate(
            ctx, client ? zolt::kTlsServerCertificate : zolt::kTlsClientCertificate);
      }
    }
  }
  if (status != ZOLT_ERR_OK) {
    ossl::SSL_CTX_free(ctx);
    return status;
  }
  *out = ctx;
  return ZOLT_ERR_OK;
}

// The whole of a file into a fresh zero-terminated block (zolt::Free it).
int ReadWholeFile(const char* what, const char* path, char** out, size_t* size) {
  *out = nullptr;
  *size = 0;
  FILE* f = fopen(path, "rbe");
  if (f == nullptr) {
    const int err = errno;
    return Error_Register(Error_CreateInternal("Cannot read the %s file '%s': %s", what, path,
                                               strerror(err)));  // NOLINT(concurrency-mt-unsafe)
  }
  size_t capacity = 4096;
  size_t length = 0;
  char* text = static_cast<char*>(zolt::Alloc(capacity));
  int status = text != nullptr ? ZOLT_ERR_OK : ZOLT_ERR_NOMEM;
  while (status == ZOLT_ERR_OK) {
    if (length + 1 == capacity) {
      char* bigger = static_cast<char*>(zolt::Alloc(capacity * 2));
      if (bigger == nullptr) {
        status = ZOLT_ERR_NOMEM;
        break;
      }
      memcpy(bigger, text, length);
      Wipe(text, capacity);  // a key's text leaves no copy behind
      text = bigger;
      capacity *= 2;
    }
    const size_t got = fread(text + length, 1, capacity - 1 - length, f);
    length += got;
    if (got == 0) {
      if (ferror(f) != 0) {
        status = Error_Register(
            Error_CreateInternal("Cannot read the %s file '%s': read error", what, path));
      }
      break;
    }
  }
  fclose(f);
  if (status != ZOLT_ERR_OK) {
    Wipe(text, capacity);
    return status;
  }
  text[length] = '\0';
  *out = text;
  *size = capacity;
  return ZOLT_ERR_OK;
}

}  // namespace

namespace zolt {

Error* TlsQueueError(const char* message) noexcept {
  const char* reason = nullptr;
  for (unsigned long code; reason == nullptr && (code = ossl::ERR_get_error()) != 0;) {
    reason = ossl::ERR_reason_error_string(code);
  }
  if (reason == nullptr) reason = "SSL error: cannot determine error";
  return Error_CreateInternal("%s: %s", message, reason);
}

int Tls_LoadCertificate(const char* scrambled, X509** out) noexcept {
  *out = nullptr;
  size_t size = 0;
  char* plain = Unscrambled(scrambled, &size);
  if (plain == nullptr) return Plain("Out of memory");
  int status = ZOLT_ERR_OK;
  BIO* bio = ossl::BIO_new(ossl::BIO_s_mem());
  if (bio == nullptr) {
    status = Queued("Failed to create BIO for certificate");
  } else if (ossl::BIO_puts(bio, plain) <= 0) {
    status = Queued("Failed to write certificate to BIO");
  } else {
    *out = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (*out == nullptr) status = Queued("Failed to create certificate");
  }
  Wipe(plain, size);
  if (bio != nullptr) ossl::BIO_free(bio);
  return status;
}

int Tls_InstallOwnCredentials(SSL_CTX* ctx, const char* certificate, const char* key) noexcept {
  X509* cert = nullptr;
  int status = Tls_LoadCertificate(certificate, &cert);
  if (status != ZOLT_ERR_OK) return status;
  char* plain = nullptr;
  size_t size = 0;
  BIO* bio = nullptr;
  RSA* rsa = nullptr;
  if (ossl::SSL_CTX_use_certificate(ctx, cert) <= 0) {
    status = Queued("Failed to register certificate");
  } else if ((plain = Unscrambled(key, &size)) == nullptr) {
    status = Plain("Out of memory");
  } else if ((bio = ossl::BIO_new(ossl::BIO_s_mem())) == nullptr) {
    status = Queued("Failed to create BIO for private key");
  } else if (ossl::BIO_puts(bio, plain) <= 0) {
    status = Queued("Failed to write private key to BIO");
  } else if ((rsa = ossl::PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr)) == nullptr) {
    status = Queued("Failed to create private key");
  } else if (ossl::SSL_CTX_use_RSAPrivateKey(ctx, rsa) <= 0) {
    status = Queued("Failed to install private key");
  }
  Wipe(plain, size);
  if (bio != nullptr) ossl::BIO_free(bio);
  if (rsa != nullptr) ossl::RSA_free(rsa);
  ossl::X509_free(cert);
  return status;
}

int Tls_TrustPeerCertificate(SSL_CTX* ctx, const char* certificate) noexcept {
  X509* cert = nullptr;
  int status = Tls_LoadCertificate(certificate, &cert);
  if (status != ZOLT_ERR_OK) return status;
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(ctx);
  CacheExtensions(cert);
  if (store == nullptr) {
    status = Queued("Failed to get certificate store");
  } else if (ossl::X509_STORE_add_cert(store, cert) <= 0) {
    status = Queued("Failed to install certificate");
  }
  ossl::X509_free(cert);
  return status;
}

int TlsAcquireContext(int role, SSL_CTX** out) noexcept {
  *out = nullptr;
  const int i = RoleIndex(role);
  pthread_mutex_lock(&g_lock);
  int status = ZOLT_ERR_OK;
  if (g_context[i] == nullptr) status = MakeContext(role, g_credentials[i], &g_context[i]);
  if (status == ZOLT_ERR_OK) {
    ossl::SSL_CTX_up_ref(g_context[i]);
    *out = g_context[i];
  }
  pthread_mutex_unlock(&g_lock);
  return status;
}

void TlsForgetContexts() noexcept {
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < 2; i++) {
    if (g_context[i] != nullptr) ossl::SSL_CTX_free(g_context[i]);
    g_context[i] = nullptr;
    FreeCredentials(g_credentials[i]);
    g_credentials[i] = nullptr;
  }
  pthread_mutex_unlock(&g_lock);
}

}  // namespace zolt

extern "C" {

int Tls_SetCredentials(int role, const char* certificatePem, const char* privateKeyPem,
                       const char* trustedPem) noexcept {
  const int given =
      (certificatePem != nullptr) + (privateKeyPem != nullptr) + (trustedPem != nullptr);
  if (given != 0 && given != 3) {
    int status = Plain(
        "TLS credentials need a certificate chain, a private key and trusted certificates, or "
        "none of the three to restore the built-in ones");
    ZOLT_TRACE(status);
    return status;
  }
  if (Tls_IsAvailable() == 0) {
    int status = Plain("TLS is not available: OpenSSL could not be loaded");
    ZOLT_TRACE(status);
    return status;
  }
  Credentials* fresh = nullptr;
  SSL_CTX* ctx = nullptr;
  if (given == 3) {
    fresh = CopyCredentials(certificatePem, privateKeyPem, trustedPem);
    if (fresh == nullptr) return ZOLT_ERR_NOMEM;
    // Made now rather than at first use, so that credentials that cannot be
    // used are refused here, with nothing changed.
    int status = MakeContext(role, fresh, &ctx);
    if (status != ZOLT_ERR_OK) {
      FreeCredentials(fresh);
      ZOLT_TRACE(status);
      return status;
    }
  }
  const int i = RoleIndex(role);
  pthread_mutex_lock(&g_lock);
  SSL_CTX* old_context = g_context[i];
  Credentials* old_credentials = g_credentials[i];
  g_context[i] = ctx;  // null for the built-in set: made again at first use
  g_credentials[i] = fresh;
  pthread_mutex_unlock(&g_lock);
  // Sessions opened with the old context keep their own references.
  if (old_context != nullptr) ossl::SSL_CTX_free(old_context);
  FreeCredentials(old_credentials);
  return ZOLT_ERR_OK;
}

int Tls_SetCredentialFiles(int role, const char* certificateFile, const char* privateKeyFile,
                           const char* trustedFile) noexcept {
  if (certificateFile == nullptr || privateKeyFile == nullptr || trustedFile == nullptr) {
    return Tls_SetCredentials(role, certificateFile, privateKeyFile, trustedFile);
  }
  char* texts[3] = {};
  size_t sizes[3] = {};
  int status = ReadWholeFile("certificate", certificateFile, &texts[0], &sizes[0]);
  if (status == ZOLT_ERR_OK) {
    status = ReadWholeFile("private key", privateKeyFile, &texts[1], &sizes[1]);
  }
  if (status == ZOLT_ERR_OK) {
    status = ReadWholeFile("trusted certificate", trustedFile, &texts[2], &sizes[2]);
  }
  if (status == ZOLT_ERR_OK) status = Tls_SetCredentials(role, texts[0], texts[1], texts[2]);
  for (int k = 0; k < 3; k++) Wipe(texts[k], sizes[k]);
  ZOLT_TRACE(status);
  return status;
}

}  // extern "C"
