// SPDX-License-Identifier: MIT
// MD5: the RFC 1321 test suite, OpenSSL's MD5 as referee on random inputs
// of every length around the block and padding boundaries, and the same
// digests when the input arrives in pieces of any size.

// OpenSSL's low-level MD5 interface is the one that lets a test preset the
// length counter.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string Zolt(const void* data, size_t size) {
  uint8_t digest[zolt::kMd5Size];
  zolt::Md5_Digest(data, size, digest);
  return Hex(digest, sizeof digest);
}

std::string OpenSsl(const void* data, size_t size) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data, size, md, &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(len, zolt::kMd5Size);
  return Hex(md, len);
}

// Feeds `data` in pieces of the given sizes, cycling through them.
std::string Pieces(const Bytes& data, const std::vector<size_t>& sizes) {
  zolt::Md5 ctx;
  zolt::Md5_Init(&ctx);
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    zolt::Md5_Update(&ctx, data.data() + at, n);
    at += n;
  }
  uint8_t digest[zolt::kMd5Size];
  zolt::Md5_Final(&ctx, digest);
  return Hex(digest, sizeof digest);
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

TEST(Md5Test, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Zolt(c.text, strlen(c.text)), c.digest) << '"' << c.text << '"';
  }
}

TEST(Md5Test, MatchesOpenSslForEveryLengthUpTo300) {
  std::mt19937 rng(20240601);
  for (size_t len = 0; len <= 300; len++) {
    // One byte in front puts the input off its natural alignment.
    Bytes buf = RandomBytes(rng, len + 1);
    EXPECT_EQ(Zolt(buf.data() + 1, len), OpenSsl(buf.data() + 1, len)) << "length " << len;
  }
}

TEST(Md5Test, PiecesOfAnySizeGiveTheSameDigest) {
  std::mt19937 rng(7);
  // Every split of every short input into two parts, an empty part included.
  for (size_t len = 0; len <= 140; len++) {
    Bytes data = RandomBytes(rng, len);
    const std::string whole = OpenSsl(data.data(), data.size());
    for (size_t cut = 0; cut <= len; cut++) {
      zolt::Md5 ctx;
      zolt::Md5_Init(&ctx);
      zolt::Md5_Update(&ctx, data.data(), cut);
      zolt::Md5_Update(&ctx, data.data() + cut, 0);
      zolt::Md5_Update(&ctx, data.data() + cut, len - cut);
      uint8_t digest[zolt::kMd5Size];
      zolt::Md5_Final(&ctx, digest);
      ASSERT_EQ(Hex(digest, sizeof digest), whole) << "length " << len << " cut at " << cut;
    }
  }
  // Longer inputs in runs of uneven pieces that straddle block boundaries.
  Bytes data = RandomBytes(rng, 5000);
  const std::string whole = OpenSsl(data.data(), data.size());
  const std::vector<std::vector<size_t>> patterns = {{1},  {3},  {55},     {56},         {63},
                                                     {64}, {65}, {127, 1}, {200, 7, 64}, {4999}};
  for (const auto& sizes : patterns) {
    EXPECT_EQ(Pieces(data, sizes), whole) << "first piece " << sizes[0];
  }
}

// The padding carries the length in bits as 64 bits: inputs past 2^32 bits
// need the upper word.  Rather than hash half a gigabyte, both digests start
// from the initial state with a byte count already standing at a block
// boundary, which is what hashing that much input would have left behind
// apart from the chaining values.
TEST(Md5Test, LengthBeyond32BitsOfBitCount) {
  std::mt19937 rng(99);
  const Bytes tail = RandomBytes(rng, 100);
  for (uint64_t before : {uint64_t{1} << 29, (uint64_t{3} << 29) + 320, uint64_t{1} << 32,
                          (uint64_t{1} << 60) - 64}) {
    zolt::Md5 ctx;
    zolt::Md5_Init(&ctx);
    ctx.length = before;
    zolt::Md5_Update(&ctx, tail.data(), tail.size());
    uint8_t digest[zolt::kMd5Size];
    zolt::Md5_Final(&ctx, digest);

    MD5_CTX ref;
    MD5_Init(&ref);
    ref.Nl = static_cast<MD5_LONG>(before << 3);
    ref.Nh = static_cast<MD5_LONG>(before >> 29);
    MD5_Update(&ref, tail.data(), tail.size());
    uint8_t expected[MD5_DIGEST_LENGTH];
    MD5_Final(expected, &ref);
    EXPECT_EQ(Hex(digest, sizeof digest), Hex(expected, sizeof expected))
        << before << " bytes before";
  }
}

}  // namespace
