// The packet signer and MD5 against OpenSSL's libcrypto under the same key:
// EVP RSA-512 PKCS#1 v1.5 MD5 sign and verify of one 200-byte text, and MD5
// throughput on 8 KiB.  OpenSSL is linked by this benchmark only.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/md5.h"
#include "net/transport_key.h"
#include "zolt/zolt.h"

namespace {

// The transport pair as an OpenSSL key.
EVP_PKEY* TransportKey() {
  static EVP_PKEY* pkey = [] {
    const RsaPrivateKey& k = zolt::kTransportPrivateKey;
    auto bn = [](const uint8_t* p, size_t n) { return BN_bin2bn(p, static_cast<int>(n), nullptr); };
    BIGNUM* v[8] = {bn(k.modulus, 128),          bn(k.publicExponent, 128),
                    bn(k.exponent, 128),         bn(k.prime[0], 64),
                    bn(k.prime[1], 64),          bn(k.primeExponent[0], 64),
                    bn(k.primeExponent[1], 64),  bn(k.coefficient, 64)};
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

const std::string& Text() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 200; i++) t += static_cast<char>('a' + i % 26);
    return t;
  }();
  return text;
}

void BM_Sign_Zolt(benchmark::State& state) {
  Signature* sig = Signature_New(2);
  uint8_t out[ZOLT_SIG_LEN];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Signature_Sign(sig, Text().c_str(), out));
  }
  Signature_Destroy(sig);
}
BENCHMARK(BM_Sign_Zolt);

void BM_Sign_Baseline(benchmark::State& state) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[ZOLT_SIG_LEN];
  for (auto _ : state) {
    size_t len = sizeof out;
    EVP_DigestSignInit(ctx, nullptr, EVP_md5(), nullptr, TransportKey());
    benchmark::DoNotOptimize(EVP_DigestSign(
        ctx, out, &len, reinterpret_cast<const uint8_t*>(Text().data()), Text().size()));
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_Sign_Baseline);

void BM_Verify_Zolt(benchmark::State& state) {
  Signature* sig = Signature_New(2);
  uint8_t s[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, Text().c_str(), s) != 0) state.SkipWithError("sign failed");
  for (auto _ : state) {
    if (Signature_Verify(sig, Text().c_str(), s) != 0) state.SkipWithError("verify failed");
  }
  Signature_Destroy(sig);
}
BENCHMARK(BM_Verify_Zolt);

void BM_Verify_Baseline(benchmark::State& state) {
  Signature* sig = Signature_New(2);
  uint8_t s[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, Text().c_str(), s) != 0) state.SkipWithError("sign failed");
  Signature_Destroy(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestVerifyInit(ctx, nullptr, EVP_md5(), nullptr, TransportKey());
    if (EVP_DigestVerify(ctx, s, sizeof s, reinterpret_cast<const uint8_t*>(Text().data()),
                         Text().size()) != 1) {
      state.SkipWithError("verify failed");
    }
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_Verify_Baseline);

void BM_Md5_8KiB_Zolt(benchmark::State& state) {
  std::vector<uint8_t> data(8192, 0x5a);
  uint8_t digest[16];
  for (auto _ : state) {
    zolt::Md5_Digest(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_Md5_8KiB_Zolt);

void BM_Md5_8KiB_Baseline(benchmark::State& state) {
  std::vector<uint8_t> data(8192, 0x5a);
  uint8_t digest[16];
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_Md5_8KiB_Baseline);

}  // namespace

BENCHMARK_MAIN();
