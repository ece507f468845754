// SPDX-License-Identifier: MIT
// The packet signer and MD5 against OpenSSL's libcrypto under the same key:
// RSA-512 PKCS#1 v1.5 MD5 sign and verify of one 100-byte text (a packet's
// signed bytes are about that long), and MD5 throughput on 8 KiB.  OpenSSL is
// linked by this benchmark only.
//
// The baselines are made fair: OpenSSL's key context is set up once, outside
// the loop, as the library's signer is, and each iteration hashes the text
// with OpenSSL's MD5 and signs or verifies the digest.  OpenSSL still blinds
// its private operation (a random factor in and out of every signature, which
// costs a few percent); the library does not, since the key is public data
// built into every peer.  The _Portable runs force the library's portable
// arithmetic: the code the assembly products replace.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/openssl_baseline.h"
#include "net/internal.h"
#include "net/md5.h"
#include "net/transport_key.h"
#include "zolt/zolt.h"

namespace {

using benchopenssl::DigestContext;
using benchopenssl::OpenSslMd5;
using benchopenssl::TransportKey;

const std::string& Text() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 100; i++) t += static_cast<char>('a' + i % 26);
    return t;
  }();
  return text;
}

void SignLoop(benchmark::State& state, zolt::Arithmetic arithmetic) {
  zolt::Arithmetic was = zolt::SetArithmetic(arithmetic);
  Signature* sig = Signature_New(2);
  uint8_t out[ZOLT_SIG_LEN];
  for (auto _ : state) {
    if (Signature_Sign(sig, Text().c_str(), out) != 0) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  Signature_Destroy(sig);
  zolt::SetArithmetic(was);
}

void VerifyLoop(benchmark::State& state, zolt::Arithmetic arithmetic) {
  zolt::Arithmetic was = zolt::SetArithmetic(arithmetic);
  Signature* sig = Signature_New(2);
  uint8_t s[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, Text().c_str(), s) != 0) state.SkipWithError("sign failed");
  for (auto _ : state) {
    if (Signature_Verify(sig, Text().c_str(), s) != 0) {
      state.SkipWithError("verify failed");
      break;
    }
  }
  Signature_Destroy(sig);
  zolt::SetArithmetic(was);
}

void BM_Sign_Zolt(benchmark::State& state) { SignLoop(state, zolt::Arithmetic::kAuto); }
BENCHMARK(BM_Sign_Zolt);

void BM_Sign_Portable(benchmark::State& state) { SignLoop(state, zolt::Arithmetic::kPortable); }
BENCHMARK(BM_Sign_Portable);

void BM_Sign_Baseline(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = DigestContext(true);
  if (ctx == nullptr) state.SkipWithError("no OpenSSL signing context");
  uint8_t out[ZOLT_SIG_LEN];
  uint8_t digest[16];
  for (auto _ : state) {
    size_t len = sizeof out;
    if (!OpenSslMd5(Text(), digest) || EVP_PKEY_sign(ctx, out, &len, digest, sizeof digest) != 1) {
      state.SkipWithError("OpenSSL sign failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  // The same bytes as the library's signature, or the race is not fair.
  Signature* sig = Signature_New(2);
  uint8_t mine[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, Text().c_str(), mine) != 0 || memcmp(mine, out, sizeof out) != 0) {
    state.SkipWithError("OpenSSL's signature differs from the library's");
  }
  Signature_Destroy(sig);
  EVP_PKEY_CTX_free(ctx);
  state.SetLabel("context built once; OpenSSL blinds");
}
BENCHMARK(BM_Sign_Baseline);

void BM_Verify_Zolt(benchmark::State& state) { VerifyLoop(state, zolt::Arithmetic::kAuto); }
BENCHMARK(BM_Verify_Zolt);

void BM_Verify_Portable(benchmark::State& state) { VerifyLoop(state, zolt::Arithmetic::kPortable); }
BENCHMARK(BM_Verify_Portable);

void BM_Verify_Baseline(benchmark::State& state) {
  Signature* sig = Signature_New(2);
  uint8_t s[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, Text().c_str(), s) != 0) state.SkipWithError("sign failed");
  Signature_Destroy(sig);
  EVP_PKEY_CTX* ctx = DigestContext(false);
  if (ctx == nullptr) state.SkipWithError("no OpenSSL verifying context");
  uint8_t digest[16];
  for (auto _ : state) {
    if (!OpenSslMd5(Text(), digest) ||
        EVP_PKEY_verify(ctx, s, sizeof s, digest, sizeof digest) != 1) {
      state.SkipWithError("OpenSSL verify failed");
      break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetLabel("context built once");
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
