// SPDX-License-Identifier: MIT
// The built-in credentials: the four stored texts unscramble to PEM that
// OpenSSL accepts, each certificate is its own and only trust anchor, each key
// belongs to its certificate, and the scrambled form survives the bytes that
// need its escape.

// The RSA-level PEM reader is the one the library binds.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "tls/internal.h"

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using RsaPtr = std::unique_ptr<RSA, decltype(&RSA_free)>;

// Through a buffer of exactly the documented size, so that an overrun shows
// under AddressSanitizer.
std::string Unscramble(const char* scrambled) {
  size_t n = strlen(scrambled);
  std::unique_ptr<char[]> buffer(new char[n + 1]);
  memset(buffer.get(), 'x', n + 1);
  zolt::Tls_Unscramble(buffer.get(), scrambled);
  EXPECT_EQ(buffer[n], '\0');
  return std::string(buffer.get(), n);
}

// The reference: a text byte equal to the key is stored as the escape, the
// escape as the key, anything else as byte XOR key.
std::string Scramble(const std::string& plain) {
  const zolt::TlsScramble& s = zolt::kTlsScramble;
  std::string stored;
  unsigned key = s.seed;
  for (char c : plain) {
    unsigned b = static_cast<unsigned char>(c);
    stored += static_cast<char>(b == key ? s.escape : b == s.escape ? key : b ^ key);
    key = key * s.factor % s.modulus;
  }
  return stored;
}

X509Ptr ParseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  return certificate;
}

// Refuses any password: an encrypted key fails to parse instead of prompting.
int NoPassword(char*, int, int, void*) { return -1; }

RsaPtr ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  RsaPtr key(PEM_read_bio_RSAPrivateKey(bio, nullptr, NoPassword, nullptr), RSA_free);
  BIO_free(bio);
  return key;
}

// The X509_V_* result of verifying `certificate` for `purpose` against a
// store that holds only `anchor`.
int Verify(X509* certificate, X509* anchor, int purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, certificate, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  int ok = X509_verify_cert(ctx);
  int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok == 1 ? X509_V_OK : error;
}

TEST(TlsCredentials, StoredTextsUnscrambleToPem) {
  const struct {
    const char* name;
    const char* stored;
    const char* banner;
  } kCases[] = {
      {"server key", zolt::kTlsServerKey, "RSA PRIVATE KEY"},
      {"server certificate", zolt::kTlsServerCertificate, "CERTIFICATE"},
      {"client certificate", zolt::kTlsClientCertificate, "CERTIFICATE"},
      {"client key", zolt::kTlsClientKey, "RSA PRIVATE KEY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A stored NUL would cut the text short and lose its END line.
    std::string text = Unscramble(c.stored);
    std::string begin = std::string("-----BEGIN ") + c.banner + "-----\n";
    std::string end = std::string("-----END ") + c.banner + "-----\n";
    ASSERT_GT(text.size(), begin.size() + end.size());
    EXPECT_EQ(text.substr(0, begin.size()), begin);
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos);
    for (char ch : text) ASSERT_TRUE(ch > 0) << static_cast<int>(ch);
  }
}

struct Role {
  const char* name;
  const char* certificate;
  const char* key;
  int purpose;  // what the peer checks the certificate for
};
void PrintTo(const Role& role, std::ostream* os) { *os << role.name; }

const Role kServer = {"server", zolt::kTlsServerCertificate, zolt::kTlsServerKey,
                      X509_PURPOSE_SSL_SERVER};
const Role kClient = {"client", zolt::kTlsClientCertificate, zolt::kTlsClientKey,
                      X509_PURPOSE_SSL_CLIENT};

class TlsCredentialsRole : public testing::TestWithParam<std::tuple<Role, Role>> {
 protected:
  void SetUp() override {
    std::tie(own_, other_) = GetParam();
    certificate_ = ParseCertificate(Unscramble(own_.certificate));
    other_certificate_ = ParseCertificate(Unscramble(other_.certificate));
    key_ = ParseKey(Unscramble(own_.key));
    other_key_ = ParseKey(Unscramble(other_.key));
    ASSERT_NE(certificate_, nullptr);
    ASSERT_NE(other_certificate_, nullptr);
    ASSERT_NE(key_, nullptr) << "an unencrypted key must parse without a password";
    ASSERT_NE(other_key_, nullptr);
  }

  // X509_check_private_key's answer for `key` against the own certificate.
  int Matches(RSA* key) {
    EVP_PKEY* pkey = EVP_PKEY_new();
    EVP_PKEY_set1_RSA(pkey, key);
    int result = X509_check_private_key(certificate_.get(), pkey);
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return result;
  }

  Role own_{}, other_{};
  X509Ptr certificate_{nullptr, X509_free};
  X509Ptr other_certificate_{nullptr, X509_free};
  RsaPtr key_{nullptr, RSA_free};
  RsaPtr other_key_{nullptr, RSA_free};
};

TEST_P(TlsCredentialsRole, CertificateIsTrustedOnlyAsItself) {
  EXPECT_EQ(Verify(certificate_.get(), certificate_.get(), own_.purpose), X509_V_OK);
  EXPECT_EQ(Verify(certificate_.get(), other_certificate_.get(), own_.purpose),
            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

TEST_P(TlsCredentialsRole, KeyBelongsToItsCertificate) {
  EXPECT_EQ(RSA_bits(key_.get()), 2048);
  EXPECT_EQ(Matches(key_.get()), 1);
  EXPECT_EQ(Matches(other_key_.get()), 0);
}

// Valid from 2000 on, so that a peer whose clock lags behind the day the
// credentials were made still connects, and for a century after that day.
TEST_P(TlsCredentialsRole, ValidFromTwoThousandForAHundredYears) {
  std::tm from{}, to{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(certificate_.get()), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate_.get()), &to), 1);
  EXPECT_EQ(std::make_tuple(from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour,
                            from.tm_min, from.tm_sec),
            std::make_tuple(2000, 0, 1, 0, 0, 0));
  EXPECT_GE(to.tm_year + 1900, 2126);
}

INSTANTIATE_TEST_SUITE_P(TlsCredentials, TlsCredentialsRole,
                         testing::Values(std::make_tuple(kServer, kClient),
                                         std::make_tuple(kClient, kServer)),
                         [](const auto& p) { return std::get<0>(p.param).name; });

TEST(TlsCredentials, RunningKeyNeverZeroAndBelow128) {
  const zolt::TlsScramble& s = zolt::kTlsScramble;
  EXPECT_GE(s.escape, 0x80);
  unsigned key = s.seed;
  for (int i = 0; i < 10000; i++) {
    ASSERT_NE(key, 0u) << "step " << i;
    ASSERT_LT(key, 128u) << "step " << i;
    key = key * s.factor % s.modulus;
  }
}

TEST(TlsCredentials, UnscrambleRoundTripsHandScrambledText) {
  const zolt::TlsScramble& s = zolt::kTlsScramble;
  // Every byte equal to the running key, for longer than the key's period.
  std::string on_key;
  unsigned key = s.seed;
  for (int i = 0; i < 300; i++, key = key * s.factor % s.modulus) on_key += static_cast<char>(key);
  std::string all_ascii;
  for (int c = 1; c < 128; c++) all_ascii += static_cast<char>(c);
  const std::string kCases[] = {
      "",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      on_key,
      all_ascii + all_ascii,
      std::string("a") + static_cast<char>(s.escape) + "b" + static_cast<char>(s.escape),
  };
  for (const std::string& plain : kCases) {
    SCOPED_TRACE(testing::PrintToString(plain));
    std::string stored = Scramble(plain);
    ASSERT_EQ(stored.find('\0'), std::string::npos);
    EXPECT_EQ(Unscramble(stored.c_str()), plain);
  }
  EXPECT_EQ(Scramble(on_key), std::string(on_key.size(), static_cast<char>(s.escape)));
}

}  // namespace
