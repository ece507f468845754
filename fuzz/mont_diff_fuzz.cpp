// SPDX-License-Identifier: MIT
// Fuzz target: the assembly Montgomery products against the portable C++
// ones on arbitrary operands.
//
// Input: byte 0 picks the size (even: 4 limbs, odd: 8); then the modulus,
// the first operand and the second, 8 * limbs bytes each as little-endian
// limbs (a short input is padded with zero bytes).  The modulus is made odd
// with a non-zero top limb; the second operand is brought below it by halving its top
// limb, as the products require.
//
// Properties, each an abort() when broken: the product, the square of the
// second operand and a product written over its own operand are the same on
// both paths and below the modulus.  On a CPU without BMI2 and ADX there is
// nothing to compare and every input passes.
//
// The seed corpus in corpus/mont_diff/ holds the limb patterns where carries
// run the whole length: zero, all ones, the top bit alone, a modulus of all
// ones, and the transport key's modulus with all-ones operands.
//
//   mont_diff_fuzz /tmp/md fuzz/corpus/mont_diff -max_total_time=600
#include <cstdlib>
#include <cstring>

#include "net/bignum.h"
#include "net/internal.h"

namespace {

using zolt::bn::Num;

template <size_t N>
void Check(const uint8_t* data, size_t size) {
  uint8_t bytes[3 * 8 * N] = {};
  memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  Num<N> n, a, b;
  memcpy(n.limb, bytes, 8 * N);
  memcpy(a.limb, bytes + 8 * N, 8 * N);
  memcpy(b.limb, bytes + 16 * N, 8 * N);
  // Odd, and with a top limb, so that halving the operand's top limb ends.
  n.limb[0] |= 1;
  if (n.limb[N - 1] == 0) n.limb[N - 1] = 1;
  while (zolt::bn::Compare(b, n) >= 0) b.limb[N - 1] >>= 1;
  const auto m = zolt::bn::Prepare(n);

  Num<N> want, got;
  zolt::bn::Portable::Mul(want, a, b, m);
  zolt::bn::Adx::Mul(got, a, b, m);
  if (zolt::bn::Compare(got, want) != 0 || zolt::bn::Compare(got, n) >= 0) abort();
  zolt::bn::Portable::Sqr(want, b, m);
  zolt::bn::Adx::Sqr(got, b, m);
  if (zolt::bn::Compare(got, want) != 0) abort();
  zolt::bn::Portable::Mul(want, a, b, m);
  got = b;
  zolt::bn::Adx::Mul(got, a, got, m);
  if (zolt::bn::Compare(got, want) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !zolt::AdxArithmeticAvailable()) return 0;
  if (data[0] % 2 == 0) {
    Check<4>(data + 1, size - 1);
  } else {
    Check<8>(data + 1, size - 1);
  }
  return 0;
}
