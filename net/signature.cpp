// SPDX-License-Identifier: MIT
// The packet signer: RSASSA-PKCS1-v1_5 with MD5 under the built-in transport
// key pair.  Signing uses the Chinese-remainder form (two 256-bit
// exponentiations); verifying raises to e = 65537.  All scratch numbers live
// on the caller's stack.
//
// The key pair is public data built into every peer, so none of this tries to
// run in constant time (no blinding either): nothing it handles is secret.
#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "net/bignum.h"
#include "net/internal.h"
#include "net/md5.h"
#include "net/transport_key.h"
#include "util/alloc.h"
#include "util/check.h"
#include "zolt/net.h"

namespace {

constexpr const char kUnit[] = "signature";

using zolt::bn::Modulus;
using zolt::bn::Num;

constexpr size_t kModulusBytes = 64;  // the transport pair's 512 bits
constexpr size_t kPrimeBytes = kModulusBytes / 2;
constexpr size_t kLimbs = kModulusBytes / 8;
constexpr size_t kPrimeLimbs = kPrimeBytes / 8;

// DER prefix of an MD5 DigestInfo; the 16 digest bytes follow it.
constexpr uint8_t kDigestInfoPrefix[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                           0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr size_t kDigestInfoLen = sizeof kDigestInfoPrefix + zolt::kMd5Size;  // 34
constexpr size_t kPaddingMin = 11;  // 00 01, at least eight FF, 00

// Everything the arithmetic needs about a key pair.  The transport pair's is
// derived at compile time; any other 512-bit pair (tests use their own) is
// prepared on the caller's stack.
struct PreparedKey {
  Modulus<kLimbs> n;
  Modulus<kPrimeLimbs> p, q;
};

template <size_t N>
constexpr Num<N> Tail(const uint8_t* array, size_t array_len) {
  return zolt::bn::FromBytes<N>(array + array_len - 8 * N, 8 * N);
}

// True when the leading `len - keep` bytes of the array are zero.
constexpr bool FitsIn(const uint8_t* array, size_t len, size_t keep) {
  for (size_t i = 0; i < len - keep; i++) {
    if (array[i] != 0) return false;
  }
  return true;
}

constexpr PreparedKey PrepareKey(const RsaPrivateKey& k) {
  return {
      zolt::bn::Prepare(Tail<kLimbs>(k.modulus, sizeof k.modulus)),
      zolt::bn::Prepare(Tail<kPrimeLimbs>(k.prime[0], sizeof k.prime[0])),
      zolt::bn::Prepare(Tail<kPrimeLimbs>(k.prime[1], sizeof k.prime[1])),
  };
}

constexpr PreparedKey kTransport = PrepareKey(zolt::kTransportPrivateKey);

static_assert(zolt::kTransportPrivateKey.bits == 8 * kModulusBytes);
static_assert(kTransport.n.n.limb[kLimbs - 1] >> 63 == 1);
static_assert(kTransport.p.n.limb[kPrimeLimbs - 1] >> 63 == 1);
static_assert(kTransport.q.n.limb[kPrimeLimbs - 1] >> 63 == 1);

void SignatureDestroy(void* obj) { Signature_Destroy(static_cast<Signature*>(obj)); }

constexpr FunctionTable kSignatureTable = {
    sizeof(Signature), "Signature", SignatureDestroy, nullptr, nullptr, nullptr,
};

void DigestInfo(const char* text, uint8_t out[kDigestInfoLen]) {
  memcpy(out, kDigestInfoPrefix, sizeof kDigestInfoPrefix);
  zolt::Md5_Digest(text, strlen(text), out + sizeof kDigestInfoPrefix);
}

// The key's modulus length in bytes, or 0 when it is not the size the
// arithmetic is built for.
size_t SupportedLength(uint16_t bits) {
  return (bits + 7u) / 8u == kModulusBytes ? kModulusBytes : 0;
}

// The arithmetic is built for a 512-bit modulus with two odd 256-bit primes.
bool PrivateKeyUsable(const RsaPrivateKey& k) {
  for (const auto* prime : k.prime) {
    if (!FitsIn(prime, sizeof k.prime[0], kPrimeBytes) || (prime[sizeof k.prime[0] - 1] & 1) == 0 ||
        prime[sizeof k.prime[0] - kPrimeBytes] < 0x80) {
      return false;
    }
  }
  return FitsIn(k.primeExponent[0], sizeof k.primeExponent[0], kPrimeBytes) &&
         FitsIn(k.primeExponent[1], sizeof k.primeExponent[1], kPrimeBytes) &&
         FitsIn(k.coefficient, sizeof k.coefficient, kPrimeBytes);
}

// x mod p for x < 2^512 and a 256-bit p: x_hi * 2^256 + x_lo with the high
// half moved down by one Montgomery product against R^2.
template <class Ops>
Num<kPrimeLimbs> ReduceToPrime(const Num<kLimbs>& x, const Modulus<kPrimeLimbs>& p) {
  Num<kPrimeLimbs> lo, hi;
  memcpy(lo.limb, x.limb, sizeof lo.limb);
  memcpy(hi.limb, x.limb + kPrimeLimbs, sizeof hi.limb);
  Num<kPrimeLimbs> r;
  Ops::Mul(r, hi, p.rr, p);  // hi * R mod p
  // r < p and lo < R < 2p, so the sum is below 3p.
  uint64_t carry = zolt::bn::Add(r, r, lo);
  while (carry != 0 || zolt::bn::Compare(r, p.n) >= 0) carry -= zolt::bn::Sub(r, r, p.n);
  return r;
}

// The RSA private operation m = c^d mod n in Chinese-remainder form.
template <class Ops>
Num<kLimbs> PrivateOp(const Num<kLimbs>& c, const RsaPrivateKey& k, const PreparedKey& key) {
  const uint8_t* dp = k.primeExponent[0] + sizeof k.primeExponent[0] - kPrimeBytes;
  const uint8_t* dq = k.primeExponent[1] + sizeof k.primeExponent[1] - kPrimeBytes;
  // The two halves side by side: see ModExpPair.
  Num<kPrimeLimbs> m1, m2;
  zolt::bn::ModExpPair<Ops>(m1, ReduceToPrime<Ops>(c, key.p), dp, key.p, m2,
                            ReduceToPrime<Ops>(c, key.q), dq, key.q, kPrimeBytes);

  // h = qinv * (m1 - m2) mod p; m2 < q < 2p needs at most one subtraction.
  Num<kPrimeLimbs> m2p = m2;
  if (zolt::bn::Compare(m2p, key.p.n) >= 0) zolt::bn::Sub(m2p, m2p, key.p.n);
  Num<kPrimeLimbs> diff;
  if (zolt::bn::Sub(diff, m1, m2p) != 0) zolt::bn::Add(diff, diff, key.p.n);
  auto qinv = Tail<kPrimeLimbs>(k.coefficient, sizeof k.coefficient);
  Num<kPrimeLimbs> h;
  Ops::Mul(h, diff, qinv, key.p);   // diff * qinv / R
  Ops::Mul(h, h, key.p.rr, key.p);  // * R

  // m = m2 + h * q, below n.
  Num<kLimbs> m{};
  for (size_t i = 0; i < kPrimeLimbs; i++) {
    uint64_t carry = 0;
    for (size_t j = 0; j < kPrimeLimbs; j++) {
      zolt::bn::u128 s =
          static_cast<zolt::bn::u128>(h.limb[i]) * key.q.n.limb[j] + m.limb[i + j] + carry;
      m.limb[i + j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    m.limb[i + kPrimeLimbs] = carry;
  }
  Num<kLimbs> m2wide{};
  memcpy(m2wide.limb, m2.limb, sizeof m2.limb);
  zolt::bn::Add(m, m, m2wide);
  return m;
}

Num<kLimbs> PrivateOp(const Num<kLimbs>& c, const RsaPrivateKey& k, const PreparedKey& key) {
  return zolt::UsingAdxArithmetic() ? PrivateOp<zolt::bn::Adx>(c, k, key)
                                    : PrivateOp<zolt::bn::Portable>(c, k, key);
}

// s^e mod n, e given as big-endian bytes without leading zeros.  e is short
// (65537): plain square-and-multiply beats a window table.
template <class Ops>
Num<kLimbs> RaisePublic(const Num<kLimbs>& s, const uint8_t* e, size_t elen,
                        const Modulus<kLimbs>& mod) {
  Num<kLimbs> base, x;
  Ops::Mul(base, s, mod.rr, mod);
  x = base;
  bool started = false;
  for (size_t i = 0; i < elen; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      bool one = (e[i] >> bit) & 1;
      if (!started) {
        started = one;
        continue;
      }
      Ops::Sqr(x, x, mod);
      if (one) Ops::Mul(x, x, base, mod);
    }
  }
  Ops::Mul(x, x, zolt::bn::One<kLimbs>(), mod);
  return x;
}

// kAuto but in tests and the instruction counter.
std::atomic<zolt::Arithmetic> g_arithmetic{zolt::Arithmetic::kAuto};

}  // namespace

namespace zolt {

bool AdxArithmeticAvailable() noexcept {
  // CPUID leaf 7 directly: clang 14's __builtin_cpu_supports knows "bmi2"
  // but not "adx".
  static const bool available = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kBmi2 = 1u << 8, kAdx = 1u << 19;
    return (ebx & kBmi2) != 0 && (ebx & kAdx) != 0;
  }();
  return available;
}

bool UsingAdxArithmetic() noexcept {
  switch (g_arithmetic.load(std::memory_order_relaxed)) {
    case Arithmetic::kPortable:
      return false;
    case Arithmetic::kAdx:
      return true;
    case Arithmetic::kAuto:
      break;
  }
  return AdxArithmeticAvailable();
}

Arithmetic SetArithmetic(Arithmetic choice) noexcept {
  return g_arithmetic.exchange(choice, std::memory_order_relaxed);
}

}  // namespace zolt

extern "C" {

Signature* Signature_New(int kind) noexcept {
  if (!ZOLT_CHECK(kind == ZOLT_SIGNATURE_TRANSPORT, "kind == 2")) return nullptr;
  auto* sig = static_cast<Signature*>(zolt::Alloc(sizeof(Signature)));
  if (sig == nullptr) {
    Log_Write(0, "Unable to allocate Signature sig");
    return nullptr;
  }
  sig->ftbl = &kSignatureTable;
  sig->kind = kind;
  sig->publicKey = &zolt::kTransportPublicKey;
  sig->privateKey = &zolt::kTransportPrivateKey;
  return sig;
}

void Signature_Destroy(Signature* sig) noexcept { zolt::Free(sig); }

int Signature_Sign(const Signature* sig, const char* text, uint8_t out[ZOLT_SIG_LEN]) noexcept {
  const RsaPrivateKey& k = *sig->privateKey;
  size_t len = SupportedLength(k.bits);
  if (len < kDigestInfoLen + kPaddingMin || !PrivateKeyUsable(k)) {
    return Error_Register(Error_CreateInternal("RSA_Encrypt_Private failed"));
  }
  // 00 01 FF..FF 00 DigestInfo, as long as the modulus.
  uint8_t block[kModulusBytes];
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xff, len - kDigestInfoLen - 3);
  block[len - kDigestInfoLen - 1] = 0x00;
  DigestInfo(text, block + len - kDigestInfoLen);

  auto c = zolt::bn::FromBytes<kLimbs>(block, len);
  if (&k == &zolt::kTransportPrivateKey) {
    zolt::bn::ToBytes(PrivateOp(c, k, kTransport), out);
  } else {
    zolt::bn::ToBytes(PrivateOp(c, k, PrepareKey(k)), out);
  }
  size_t siglen = len;
  ZOLT_CHECK(siglen == ZOLT_SIG_LEN, "siglen == ZOLT_SIG_LEN");
  return ZOLT_ERR_OK;
}

int Signature_Verify(const Signature* sig, const char* text,
                     const uint8_t signature[ZOLT_SIG_LEN]) noexcept {
  const RsaPublicKey& k = *sig->publicKey;
  size_t len = SupportedLength(k.bits);
  auto n = Tail<kLimbs>(k.modulus, sizeof k.modulus);
  if (len == 0 || !FitsIn(k.modulus, sizeof k.modulus, kModulusBytes) || (n.limb[0] & 1) == 0) {
    return 1;
  }
  const Modulus<kLimbs> mod =
      zolt::bn::Compare(n, kTransport.n.n) == 0 ? kTransport.n : zolt::bn::Prepare(n);
  auto s = zolt::bn::FromBytes<kLimbs>(signature, ZOLT_SIG_LEN);
  // A representative not below the modulus is no signature at all.
  if (zolt::bn::Compare(s, mod.n) >= 0) return 1;

  const uint8_t* e = k.exponent;
  size_t elen = sizeof k.exponent;
  while (elen > 0 && *e == 0) {
    e++;
    elen--;
  }
  const Num<kLimbs> x = zolt::UsingAdxArithmetic()
                            ? RaisePublic<zolt::bn::Adx>(s, e, elen, mod)
                            : RaisePublic<zolt::bn::Portable>(s, e, elen, mod);
  uint8_t block[kModulusBytes];
  zolt::bn::ToBytes(x, block);

  // 00 01, at least one FF, FF up to a 00, then the data.
  if (block[0] != 0x00 || block[1] != 0x01 || block[2] != 0xff) return 1;
  size_t i = 3;
  while (i < len && block[i] == 0xff) i++;
  if (i == len || block[i] != 0x00) return 1;
  size_t data_len = len - (i + 1);
  if (data_len > len - kPaddingMin || data_len != kDigestInfoLen) return 1;
  uint8_t expected[kDigestInfoLen];
  DigestInfo(text, expected);
  return memcmp(block + i + 1, expected, kDigestInfoLen) == 0 ? 0 : 1;
}

}  // extern "C"
