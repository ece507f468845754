// SPDX-License-Identifier: MIT
// Fixed-size unsigned big numbers on 64-bit limbs (least significant limb
// first) with Montgomery multiplication, sized at compile time for the
// signer's 512-bit modulus and its 256-bit primes.  Everything works on the
// caller's stack: no heap, no shared scratch, so any number of threads may
// sign and verify at once.  Keys are public data here (every peer holds the
// same pair), so the code does not try to run in constant time.
#ifndef ZOLT_NET_BIGNUM_H
#define ZOLT_NET_BIGNUM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Fully unrolled loops keep the accumulator in registers; an unoptimised
// build ignores the hint (and would warn about it).
#if defined(__OPTIMIZE__)
#define ZOLT_UNROLL _Pragma("GCC unroll 16")
#else
#define ZOLT_UNROLL
#endif

namespace zolt::bn {

__extension__ typedef unsigned __int128 u128;

template <size_t N>
struct Num {
  uint64_t limb[N];
};

// Reads `len` big-endian bytes (len <= 8 * N) into a number.
template <size_t N>
constexpr Num<N> FromBytes(const uint8_t* p, size_t len) {
  Num<N> r{};
  if (!std::is_constant_evaluated() && len == 8 * N) {
    // Whole limbs: one load and byte swap each (every packet takes this way).
    for (size_t i = 0; i < N; i++) {
      uint64_t v;
      memcpy(&v, p + 8 * (N - 1 - i), 8);
      r.limb[i] = __builtin_bswap64(v);
    }
    return r;
  }
  for (size_t i = 0; i < len; i++) {
    size_t bit = 8 * (len - 1 - i);
    r.limb[bit / 64] |= static_cast<uint64_t>(p[i]) << (bit % 64);
  }
  return r;
}

// Writes the number as exactly 8 * N big-endian bytes.
template <size_t N>
constexpr void ToBytes(const Num<N>& a, uint8_t* out) {
  if (!std::is_constant_evaluated()) {
    for (size_t i = 0; i < N; i++) {
      const uint64_t v = __builtin_bswap64(a.limb[N - 1 - i]);
      memcpy(out + 8 * i, &v, 8);
    }
    return;
  }
  for (size_t i = 0; i < 8 * N; i++) {
    size_t bit = 8 * (8 * N - 1 - i);
    out[i] = static_cast<uint8_t>(a.limb[bit / 64] >> (bit % 64));
  }
}

template <size_t N>
constexpr int Compare(const Num<N>& a, const Num<N>& b) {
  for (size_t i = N; i-- > 0;) {
    if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
  }
  return 0;
}

// r = a - b, returning the borrow.
template <size_t N>
constexpr uint64_t Sub(Num<N>& r, const Num<N>& a, const Num<N>& b) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < N; i++) {
    u128 d = static_cast<u128>(a.limb[i]) - b.limb[i] - borrow;
    r.limb[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// r = a + b, returning the carry.
template <size_t N>
constexpr uint64_t Add(Num<N>& r, const Num<N>& a, const Num<N>& b) {
  uint64_t carry = 0;
  for (size_t i = 0; i < N; i++) {
    u128 s = static_cast<u128>(a.limb[i]) + b.limb[i] + carry;
    r.limb[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

template <size_t N>
constexpr Num<N> One() {
  Num<N> r{};
  r.limb[0] = 1;
  return r;
}

// A modulus prepared for Montgomery arithmetic with R = 2^(64N).
// REQUIRES: the modulus is odd and above 1.
template <size_t N>
struct Modulus {
  Num<N> n;
  uint64_t n0inv;  // -n^-1 mod 2^64
  Num<N> rr;       // R^2 mod n, to enter the Montgomery domain
};

template <size_t N>
constexpr Modulus<N> Prepare(const Num<N>& n) {
  Modulus<N> m{n, 0, {}};
  // Newton's iteration doubles the correct low bits of n^-1 each round.
  uint64_t inv = 1;
  for (int i = 0; i < 6; i++) inv *= 2 - n.limb[0] * inv;
  m.n0inv = 0 - inv;
  // 2^(128N) mod n by doubling one, reducing as we go.
  Num<N> x = One<N>();
  for (size_t i = 0; i < 128 * N; i++) {
    uint64_t carry = Add(x, x, x);
    if (carry != 0 || Compare(x, n) >= 0) Sub(x, x, n);
  }
  m.rr = x;
  return m;
}

// A three-word accumulator for product scanning: it stays in registers,
// which is what makes the column-wise (Comba) form fast in plain C++.
struct Acc {
  uint64_t t0 = 0, t1 = 0, t2 = 0;
};

inline void Add128(Acc& acc, u128 p) {
  u128 s = ((static_cast<u128>(acc.t1) << 64) | acc.t0) + p;
  acc.t2 += s < p;
  acc.t0 = static_cast<uint64_t>(s);
  acc.t1 = static_cast<uint64_t>(s >> 64);
}

inline void Mac(Acc& acc, uint64_t x, uint64_t y) { Add128(acc, static_cast<u128>(x) * y); }

inline void Shift(Acc& acc) {
  acc.t0 = acc.t1;
  acc.t1 = acc.t2;
  acc.t2 = 0;
}

// Column i of a * b (Square: a * a, each cross product once, doubled).
template <size_t N, bool Square>
inline void Column(Acc& acc, const Num<N>& a, const Num<N>& b, size_t lo, size_t i) {
  if constexpr (Square) {
    ZOLT_UNROLL
    for (size_t j = lo; j < i - j; j++) {
      u128 p = static_cast<u128>(a.limb[j]) * a.limb[i - j];
      Add128(acc, p);
      Add128(acc, p);
    }
    if (i % 2 == 0) Mac(acc, a.limb[i / 2], a.limb[i / 2]);
  } else {
    ZOLT_UNROLL
    for (size_t j = lo; j <= i && j < N; j++) Mac(acc, a.limb[j], b.limb[i - j]);
  }
}

// Montgomery product a * b / R mod n, by product scanning with the
// reduction interleaved column by column.  REQUIRES: a < R, b < n (or, for
// a square, a < n).
template <size_t N, bool Square>
inline void MontProduct(Num<N>& r, const Num<N>& a, const Num<N>& b, const Modulus<N>& m) {
  uint64_t q[N];
  Num<N> out;
  Acc acc;
  ZOLT_UNROLL
  for (size_t i = 0; i < N; i++) {
    Column<N, Square>(acc, a, b, 0, i);
    ZOLT_UNROLL
    for (size_t j = 0; j < i; j++) Mac(acc, q[j], m.n.limb[i - j]);
    q[i] = acc.t0 * m.n0inv;  // makes the column's low word vanish
    Mac(acc, q[i], m.n.limb[0]);
    Shift(acc);
  }
  ZOLT_UNROLL
  for (size_t i = N; i < 2 * N - 1; i++) {
    Column<N, Square>(acc, a, b, i - N + 1, i);
    ZOLT_UNROLL
    for (size_t j = i - N + 1; j < N; j++) Mac(acc, q[j], m.n.limb[i - j]);
    out.limb[i - N] = acc.t0;
    Shift(acc);
  }
  out.limb[N - 1] = acc.t0;
  // The result is below 2n: one conditional subtraction brings it below n.
  if (acc.t1 != 0 || Compare(out, m.n) >= 0) Sub(out, out, m.n);
  r = out;
}

template <size_t N>
inline void MontMul(Num<N>& r, const Num<N>& a, const Num<N>& b, const Modulus<N>& m) {
  MontProduct<N, false>(r, a, b, m);
}

template <size_t N>
inline void MontSqr(Num<N>& r, const Num<N>& a, const Modulus<N>& m) {
  MontProduct<N, true>(r, a, a, m);
}

}  // namespace zolt::bn

// The same products written with mulx/adcx/adox (net/mont_x86.S), for CPUs
// with BMI2 and ADX only.  Same contract as MontMul: r = a * b / R mod n for
// a < R and b < n; r may alias a or b.
extern "C" {
void zolt_mont_mul4_adx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                        uint64_t n0inv) noexcept;
void zolt_mont_mul8_adx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                        uint64_t n0inv) noexcept;
// r = a * a / R mod n for a < n; r may alias a.
void zolt_mont_sqr4_adx(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0inv) noexcept;
// Squares x modulo mx and y modulo my in place, count >= 1 times each, the
// two alternating; each modulus is its four limbs followed by n0inv, as in
// Modulus<4>.  REQUIRES: x < mx's n, y < my's n, count >= 1.
void zolt_mont_sqr4x2_adx(uint64_t* x, const uint64_t* mx, uint64_t* y, const uint64_t* my,
                          uint64_t count) noexcept;
}

namespace zolt::bn {

// The two ways to multiply, as policies for the algorithms below: the signer
// picks one per call from what the CPU supports.
struct Portable {
  template <size_t N>
  static void Mul(Num<N>& r, const Num<N>& a, const Num<N>& b, const Modulus<N>& m) {
    MontMul(r, a, b, m);
  }
  template <size_t N>
  static void Sqr(Num<N>& r, const Num<N>& a, const Modulus<N>& m) {
    MontSqr(r, a, m);
  }
  // x squared `count` times modulo m, and y modulo k, the two chains
  // alternating.  REQUIRES: count >= 1.
  template <size_t N>
  static void SqrPair(Num<N>& x, const Modulus<N>& m, Num<N>& y, const Modulus<N>& k,
                      unsigned count) {
    for (unsigned j = 0; j < count; j++) {
      MontSqr(x, x, m);
      MontSqr(y, y, k);
    }
  }
};

struct Adx {
  template <size_t N>
  static void Mul(Num<N>& r, const Num<N>& a, const Num<N>& b, const Modulus<N>& m) {
    static_assert(N == 4 || N == 8, "the assembly covers 4 and 8 limbs");
    if constexpr (N == 4) {
      zolt_mont_mul4_adx(r.limb, a.limb, b.limb, m.n.limb, m.n0inv);
    } else {
      zolt_mont_mul8_adx(r.limb, a.limb, b.limb, m.n.limb, m.n0inv);
    }
  }
  template <size_t N>
  static void Sqr(Num<N>& r, const Num<N>& a, const Modulus<N>& m) {
    if constexpr (N == 4) {
      zolt_mont_sqr4_adx(r.limb, a.limb, m.n.limb, m.n0inv);
    } else {
      Mul(r, a, a, m);
    }
  }
  template <size_t N>
  static void SqrPair(Num<N>& x, const Modulus<N>& m, Num<N>& y, const Modulus<N>& k,
                      unsigned count) {
    if constexpr (N == 4) {
      // The assembly reads n0inv straight after the limbs.
      static_assert(offsetof(Modulus<4>, n) == 0 && offsetof(Modulus<4>, n0inv) == 32);
      zolt_mont_sqr4x2_adx(x.limb, m.n.limb, y.limb, k.n.limb, count);
    } else {
      for (unsigned j = 0; j < count; j++) {
        Sqr(x, x, m);
        Sqr(y, y, k);
      }
    }
  }
};

// a^e mod n for a < R, the exponent given as big-endian bytes.  A sliding
// window of up to five bits over a table of the sixteen odd powers a^1 ..
// a^31: about one product per six exponent bits besides the squarings.  The
// window follows the exponent's bits, which is fine here: the exponents are
// the public key pair's (see above), not secrets.
template <class Ops, size_t N>
inline Num<N> ModExp(const Num<N>& a, const uint8_t* e, size_t elen, const Modulus<N>& m) {
  constexpr int kWindow = 5;
  // REQUIRES: elen <= 8 * N.
  const Num<N> bits = FromBytes<N>(e, elen);
  auto bit = [&](size_t i) { return (bits.limb[i / 64] >> (i % 64)) & 1; };
  size_t top = 64 * N;
  while (top > 0 && bit(top - 1) == 0) top--;
  if (top == 0) {
    Num<N> one = One<N>();
    if (Compare(one, m.n) >= 0) one = Num<N>{};  // n == 1
    return one;
  }

  Num<N> table[1 << (kWindow - 1)];  // table[k] = a^(2k+1) * R mod n
  Ops::Mul(table[0], a, m.rr, m);
  Num<N> square;
  Ops::Sqr(square, table[0], m);
  for (size_t k = 1; k < sizeof table / sizeof table[0]; k++) {
    Ops::Mul(table[k], table[k - 1], square, m);
  }

  Num<N> x{};
  bool started = false;
  size_t i = top;  // bits [0, i) remain
  while (i > 0) {
    if (bit(i - 1) == 0) {
      Ops::Sqr(x, x, m);
      i--;
      continue;
    }
    // The longest window of at most kWindow bits that starts here and ends
    // on a one.
    size_t width = i < kWindow ? i : kWindow;
    while (bit(i - width) == 0) width--;
    unsigned value = 0;
    for (size_t k = 0; k < width; k++) value = value << 1 | bit(i - 1 - k);
    if (started) {
      for (size_t k = 0; k < width; k++) Ops::Sqr(x, x, m);
      Ops::Mul(x, x, table[value / 2], m);
    } else {
      x = table[value / 2];
      started = true;
    }
    i -= width;
  }
  Ops::Mul(x, x, One<N>(), m);  // leave the domain
  return x;
}

// Two exponentiations at once, x^d mod m and y^e mod k, their steps
// interleaved: each product waits on the one before it in its own chain, so
// running two independent chains side by side lets the CPU overlap them.
// A fixed 4-bit window keeps the two in step.  REQUIRES: dlen == elen.
template <class Ops, size_t N>
inline void ModExpPair(Num<N>& rx, const Num<N>& x, const uint8_t* d, const Modulus<N>& m,
                       Num<N>& ry, const Num<N>& y, const uint8_t* e, const Modulus<N>& k,
                       size_t len) {
  Num<N> tx[16], ty[16];
  Ops::Mul(tx[1], x, m.rr, m);
  Ops::Mul(ty[1], y, k.rr, k);
  Ops::Sqr(tx[2], tx[1], m);
  Ops::Sqr(ty[2], ty[1], k);
  for (int i = 3; i < 16; i++) {
    Ops::Mul(tx[i], tx[i - 1], tx[1], m);
    Ops::Mul(ty[i], ty[i - 1], ty[1], k);
  }
  Ops::Mul(tx[0], m.rr, One<N>(), m);  // R mod m: one in the domain
  Ops::Mul(ty[0], k.rr, One<N>(), k);
  Num<N> ax = tx[0], ay = ty[0];
  bool started_x = false, started_y = false;
  for (size_t i = 0; i < 2 * len; i++) {
    const unsigned nx = (d[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xf;
    const unsigned ny = (e[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xf;
    if (started_x && started_y) {
      Ops::SqrPair(ax, m, ay, k, 4);
    } else if (started_x) {
      for (int j = 0; j < 4; j++) Ops::Sqr(ax, ax, m);
    } else if (started_y) {
      for (int j = 0; j < 4; j++) Ops::Sqr(ay, ay, k);
    }
    if (nx != 0) {
      if (started_x) {
        Ops::Mul(ax, ax, tx[nx], m);
      } else {
        ax = tx[nx];
      }
      started_x = true;
    }
    if (ny != 0) {
      if (started_y) {
        Ops::Mul(ay, ay, ty[ny], k);
      } else {
        ay = ty[ny];
      }
      started_y = true;
    }
  }
  Ops::Mul(rx, ax, One<N>(), m);  // leave the domain
  Ops::Mul(ry, ay, One<N>(), k);
}

}  // namespace zolt::bn

#endif  // ZOLT_NET_BIGNUM_H
