// SPDX-License-Identifier: MIT
// The assembly Montgomery products against the portable C++ ones: the same
// result for every operand the signer can hand them, above all the limb
// patterns where carries run the whole length (zero, all ones, top bit
// alone), under the transport key's moduli and under random odd ones,
// including a modulus whose top limb is all ones (the tightest bound on the
// accumulator's spare limbs).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "net/bignum.h"
#include "net/internal.h"
#include "net/transport_key.h"

namespace {

using zolt::bn::Modulus;
using zolt::bn::Num;

class Operands {
 public:
  explicit Operands(uint64_t seed) : rng_(seed) {}

  // A limb drawn mostly from the patterns that stress carries.
  uint64_t Limb() {
    switch (rng_() % 8) {
      case 0:
        return 0;
      case 1:
        return ~uint64_t{0};
      case 2:
        return uint64_t{1} << 63;
      case 3:
        return 1;
      case 4:
        return ~uint64_t{0} - 1;
      case 5:
        return (uint64_t{1} << 63) - 1;
      default:
        return rng_();
    }
  }

  template <size_t N>
  Num<N> Any() {
    Num<N> x;
    for (auto& limb : x.limb) limb = Limb();
    return x;
  }

  // Below the modulus, as the products require of their second operand.
  template <size_t N>
  Num<N> Below(const Num<N>& n) {
    Num<N> x = Any<N>();
    while (zolt::bn::Compare(x, n) >= 0) x.limb[N - 1] >>= 1;
    return x;
  }

  // An odd modulus above 1; `top` fixes the top limb when not zero.
  template <size_t N>
  Num<N> OddModulus(uint64_t top) {
    Num<N> n = Any<N>();
    if (top != 0) n.limb[N - 1] = top;
    n.limb[0] |= 1;
    if (n.limb[N - 1] == 0) n.limb[N - 1] = 1;
    return n;
  }

 private:
  std::mt19937_64 rng_;
};

template <size_t N>
void ExpectSameProducts(const Modulus<N>& m, Operands& ops, int rounds) {
  for (int i = 0; i < rounds; i++) {
    const Num<N> a = ops.Any<N>();
    const Num<N> b = ops.Below<N>(m.n);
    Num<N> want, got;
    zolt::bn::Portable::Mul(want, a, b, m);
    zolt::bn::Adx::Mul(got, a, b, m);
    ASSERT_EQ(zolt::bn::Compare(got, want), 0) << "product, round " << i;
    ASSERT_LT(zolt::bn::Compare(got, m.n), 0);

    // Squares, written over their operand as the exponentiation does.
    zolt::bn::Portable::Sqr(want, b, m);
    got = b;
    zolt::bn::Adx::Sqr(got, got, m);
    ASSERT_EQ(zolt::bn::Compare(got, want), 0) << "square, round " << i;

    // The result may land on either operand.
    got = b;
    zolt::bn::Adx::Mul(got, a, got, m);
    zolt::bn::Portable::Mul(want, a, b, m);
    ASSERT_EQ(zolt::bn::Compare(got, want), 0) << "aliased product, round " << i;
  }
}

template <size_t N>
Num<N> Tail(const uint8_t* array, size_t len) {
  return zolt::bn::FromBytes<N>(array + len - 8 * N, 8 * N);
}

class BignumTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!zolt::AdxArithmeticAvailable()) GTEST_SKIP() << "the CPU lacks BMI2 or ADX";
  }
};

TEST_F(BignumTest, AssemblyMatchesPortableUnderTransportModuli) {
  const RsaPrivateKey& k = zolt::kTransportPrivateKey;
  Operands ops(1);
  ExpectSameProducts(zolt::bn::Prepare(Tail<8>(k.modulus, sizeof k.modulus)), ops, 4000);
  ExpectSameProducts(zolt::bn::Prepare(Tail<4>(k.prime[0], sizeof k.prime[0])), ops, 4000);
  ExpectSameProducts(zolt::bn::Prepare(Tail<4>(k.prime[1], sizeof k.prime[1])), ops, 4000);
}

TEST_F(BignumTest, AssemblyMatchesPortableUnderRandomModuli) {
  Operands ops(2);
  // Top limbs: free, all ones (the accumulator's spare limbs fill up), top
  // bit alone, and small (most operands reduced hard).
  for (uint64_t top : {uint64_t{0}, ~uint64_t{0}, uint64_t{1} << 63, uint64_t{3}}) {
    for (int i = 0; i < 50; i++) {
      ExpectSameProducts(zolt::bn::Prepare(ops.OddModulus<4>(top)), ops, 40);
      ExpectSameProducts(zolt::bn::Prepare(ops.OddModulus<8>(top)), ops, 40);
    }
  }
}

// Runs of squarings on two chains at once, against the portable squares one
// by one.  Top limbs: the transport primes', all ones (the reduction's top
// limb fills up), top bit alone, and small.
TEST_F(BignumTest, PairedSquaringsMatchPortable) {
  const RsaPrivateKey& k = zolt::kTransportPrivateKey;
  const auto p = zolt::bn::Prepare(Tail<4>(k.prime[0], sizeof k.prime[0]));
  const auto q = zolt::bn::Prepare(Tail<4>(k.prime[1], sizeof k.prime[1]));
  constexpr uint64_t kOnes = ~uint64_t{0};
  struct Case {
    uint64_t top_x, top_y;  // 0: the transport primes
  };
  const Case cases[] = {
      {0, 0},
      {kOnes, kOnes},
      {uint64_t{1} << 63, 3},
      {3, kOnes - 1},
  };
  Operands ops(3);
  for (const Case& c : cases) {
    for (int i = 0; i < 40; i++) {
      const auto mx = c.top_x == 0 ? p : zolt::bn::Prepare(ops.OddModulus<4>(c.top_x));
      const auto my = c.top_y == 0 ? q : zolt::bn::Prepare(ops.OddModulus<4>(c.top_y));
      // The operands' extremes first: zero and n - 1.
      Num<4> x = ops.Below<4>(mx.n), y = ops.Below<4>(my.n);
      if (i == 0) x = Num<4>{};
      if (i == 1) {
        x = mx.n;
        x.limb[0]--;
        y = my.n;
        y.limb[0]--;
      }
      for (unsigned count : {1u, 4u, 7u}) {
        Num<4> want_x = x, want_y = y, got_x = x, got_y = y;
        zolt::bn::Portable::SqrPair(want_x, mx, want_y, my, count);
        zolt::bn::Adx::SqrPair(got_x, mx, got_y, my, count);
        ASSERT_EQ(zolt::bn::Compare(got_x, want_x), 0)
            << "x, tops " << c.top_x << "/" << c.top_y << ", round " << i << ", count " << count;
        ASSERT_EQ(zolt::bn::Compare(got_y, want_y), 0)
            << "y, tops " << c.top_x << "/" << c.top_y << ", round " << i << ", count " << count;
      }
    }
  }
}

TEST_F(BignumTest, AssemblyMatchesPortableAtTheExtremes) {
  // n = R - 1, a = R - 1, b = n - 1: every partial sum carries.
  Num<4> n4;
  Num<8> n8;
  for (auto& limb : n4.limb) limb = ~uint64_t{0};
  for (auto& limb : n8.limb) limb = ~uint64_t{0};
  const auto m4 = zolt::bn::Prepare(n4);
  const auto m8 = zolt::bn::Prepare(n8);
  Num<4> b4 = n4;
  Num<8> b8 = n8;
  b4.limb[0]--;
  b8.limb[0]--;
  Num<4> want4, got4;
  Num<8> want8, got8;
  zolt::bn::Portable::Mul(want4, n4, b4, m4);
  zolt::bn::Adx::Mul(got4, n4, b4, m4);
  EXPECT_EQ(zolt::bn::Compare(got4, want4), 0);
  zolt::bn::Portable::Mul(want8, n8, b8, m8);
  zolt::bn::Adx::Mul(got8, n8, b8, m8);
  EXPECT_EQ(zolt::bn::Compare(got8, want8), 0);
  // Zero times anything, and one into the domain and out.
  const Num<4> zero{};
  zolt::bn::Adx::Mul(got4, zero, b4, m4);
  EXPECT_EQ(zolt::bn::Compare(got4, zero), 0);
  zolt::bn::Adx::Mul(got4, m4.rr, zolt::bn::One<4>(), m4);
  zolt::bn::Portable::Mul(want4, m4.rr, zolt::bn::One<4>(), m4);
  EXPECT_EQ(zolt::bn::Compare(got4, want4), 0);
}

}  // namespace
