// SPDX-License-Identifier: MIT
// The OpenSSL side of the benchmarks' baselines: the transport pair as an
// OpenSSL key, and contexts for signing and verifying an MD5 digest with it
// that are built once, outside any timed loop, as the library's signer is.
#ifndef ZOLT_BENCH_OPENSSL_BASELINE_H
#define ZOLT_BENCH_OPENSSL_BASELINE_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

#include "net/transport_key.h"

namespace benchopenssl {

// The transport pair as an OpenSSL key.
inline EVP_PKEY* TransportKey() {
  static EVP_PKEY* pkey = [] {
    const RsaPrivateKey& k = zolt::kTransportPrivateKey;
    auto bn = [](const uint8_t* p, size_t n) { return BN_bin2bn(p, static_cast<int>(n), nullptr); };
    BIGNUM* v[8] = {bn(k.modulus, 128),         bn(k.publicExponent, 128),
                    bn(k.exponent, 128),        bn(k.prime[0], 64),
                    bn(k.prime[1], 64),         bn(k.primeExponent[0], 64),
                    bn(k.primeExponent[1], 64), bn(k.coefficient, 64)};
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    for (int i = 0; i < 8; i++) OSSL_PARAM_BLD_push_BN(bld, names[i], v[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : v) BN_free(b);
    return key;
  }();
  return pkey;
}

// RSA with PKCS#1 v1.5 padding and MD5, ready for EVP_PKEY_sign or
// EVP_PKEY_verify on a digest.
inline EVP_PKEY_CTX* DigestContext(bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(TransportKey(), nullptr);
  if (ctx == nullptr || (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

inline bool OpenSslMd5(const std::string& text, uint8_t digest[16]) {
  unsigned len = 0;
  return EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

}  // namespace benchopenssl

#endif  // ZOLT_BENCH_OPENSSL_BASELINE_H
