// SPDX-License-Identifier: MIT
// MD5 after RFC 1321.  The round functions are written in the forms that
// keep the dependency chain on `b` short (F and G as masked selects, G with
// its two terms added separately), which is where the speed of MD5 lies.
#include "net/md5.h"

#include <cstring>

namespace zolt {
namespace {

// Rotates left by s bits; every step below passes an s from 4 to 23, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Reads one little-endian word through memcpy, so `p` may sit at any alignment, since whole blocks
// are hashed straight from the caller's bytes.
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);  // x86-64 is little-endian, as MD5's words are
  return v;
}

// A masked select: where a bit of x is 1 the result takes y's bit ((y^z)^z), where it is 0 it
// takes z's bit; for x=1, y=0, z=1 it gives 0.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each step folds the round function, message word X[k] and constant t into `a`, rotates by s and
// adds b; the macros expand to several statements, so they serve only as whole statements.
#define STEP_F(a, b, c, d, k, s, t) \
  a += MD5_F(b, c, d) + X[k] + (t); \
  a = Rotl(a, s) + (b)
// G(b,c,d) is (b&d)|(c&~d); the two terms never share a 1 bit, so OR equals addition and each can
// be added alone, the one without b first, while b's newest value is still being computed.
#define STEP_G(a, b, c, d, k, s, t) \
  a += X[k] + (t) + ((~(d)) & (c)); \
  a += (d) & (b);                   \
  a = Rotl(a, s) + (b)
#define STEP_H(a, b, c, d, k, s, t) \
  a += MD5_H(b, c, d) + X[k] + (t); \
  a = Rotl(a, s) + (b)
#define STEP_I(a, b, c, d, k, s, t) \
  a += MD5_I(b, c, d) + X[k] + (t); \
  a = Rotl(a, s) + (b)

// Hashes `count` whole 64-byte blocks, holding the chaining words in locals and storing them to
// `state` once after the last block; Md5_Update supplies the buffering.
void Transform(uint32_t state[4], const uint8_t* blocks, size_t count) noexcept {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; count--, blocks += 64) {
    uint32_t X[16];
    for (size_t i = 0; i < 16; i++) X[i] = LoadLe32(blocks + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    STEP_F(a, b, c, d, 0, 7, 0xd76aa478);
    STEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
    STEP_F(c, d, a, b, 2, 17, 0x242070db);
    STEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
    STEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
    STEP_F(d, a, b, c, 5, 12, 0x4787c62a);
    STEP_F(c, d, a, b, 6, 17, 0xa8304613);
    STEP_F(b, c, d, a, 7, 22, 0xfd469501);
    STEP_F(a, b, c, d, 8, 7, 0x698098d8);
    STEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
    STEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
    STEP_F(b, c, d, a, 11, 22, 0x895cd7be);
    STEP_F(a, b, c, d, 12, 7, 0x6b901122);
    STEP_F(d, a, b, c, 13, 12, 0xfd987193);
    STEP_F(c, d, a, b, 14, 17, 0xa679438e);
    STEP_F(b, c, d, a, 15, 22, 0x49b40821);

    // Round two takes words (1 + 5i) mod 16: 1, 6, 11, 0, 5 and so on, so each of the 16 words is
    // used once per round.
    STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
    STEP_G(d, a, b, c, 6, 9, 0xc040b340);
    STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
    STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
    STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
    STEP_G(d, a, b, c, 10, 9, 0x02441453);
    STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
    STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
    STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
    STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
    STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
    STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
    STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
    STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
    STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
    STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

    STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
    STEP_H(d, a, b, c, 8, 11, 0x8771f681);
    STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
    STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
    STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
    STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
    STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
    STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
    STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
    STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
    STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
    STEP_H(b, c, d, a, 6, 23, 0x04881d05);
    STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
    STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
    STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
    STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

    STEP_I(a, b, c, d, 0, 6, 0xf4292244);
    STEP_I(d, a, b, c, 7, 10, 0x432aff97);
    STEP_I(c, d, a, b, 14, 15, 0xab9423a7);
    STEP_I(b, c, d, a, 5, 21, 0xfc93a039);
    STEP_I(a, b, c, d, 12, 6, 0x655b59c3);
    STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
    STEP_I(c, d, a, b, 10, 15, 0xffeff47d);
    STEP_I(b, c, d, a, 1, 21, 0x85845dd1);
    STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
    STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
    STEP_I(c, d, a, b, 6, 15, 0xa3014314);
    STEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
    STEP_I(a, b, c, d, 4, 6, 0xf7537e82);
    STEP_I(d, a, b, c, 11, 10, 0xbd3af235);
    STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
    STEP_I(b, c, d, a, 9, 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

void Md5_Init(Md5* ctx) noexcept {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->length = 0;
}

void Md5_Update(Md5* ctx, const void* data, size_t size) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  // length % 64 is how many bytes already wait in `buffer`; with length 60 and size 10, 4 bytes
  // fill the buffer, it is hashed, and 6 bytes remain at its start, matching 70 % 64.
  size_t used = ctx->length % 64;
  ctx->length += size;
  if (used != 0) {
    size_t take = 64 - used < size ? 64 - used : size;
    memcpy(ctx->buffer + used, p, take);
    p += take;
    size -= take;
    // The buffer is still short of a block: all the input was taken and there is nothing to hash
    // yet.
    if (used + take < 64) return;
    Transform(ctx->state, ctx->buffer, 1);
  }
  if (size >= 64) {
    Transform(ctx->state, p, size / 64);
    p += size / 64 * 64;
    size %= 64;
  }
  if (size > 0) memcpy(ctx->buffer, p, size);
}

void Md5_Final(Md5* ctx, uint8_t digest[kMd5Size]) noexcept {
  uint64_t bits = ctx->length * 8;
  size_t used = ctx->length % 64;
  uint8_t pad[72] = {0x80};
  // Pads to 56 mod 64 so the 8-byte count ends a block: used 10 gives 46 bytes, used 60 gives 60
  // and two blocks; the largest, used 56, needs 64 + 8 = 72, the size of pad.
  size_t pad_len = (used < 56 ? 56 : 120) - used;
  for (int i = 0; i < 8; i++) pad[pad_len + i] = static_cast<uint8_t>(bits >> (8 * i));
  // Md5_Update would count the padding into `length`; that no longer matters.
  Md5_Update(ctx, pad, pad_len + 8);
  // The words are copied in memory order, so on the little-endian target the digest is a, b, c, d,
  // each low byte first.
  memcpy(digest, ctx->state, kMd5Size);
}

void Md5_Digest(const void* data, size_t size, uint8_t digest[kMd5Size]) noexcept {
  Md5 ctx;
  Md5_Init(&ctx);
  Md5_Update(&ctx, data, size);
  Md5_Final(&ctx, digest);
}

}  // namespace zolt
