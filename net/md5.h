// SPDX-License-Identifier: MIT
// MD5 message digest (RFC 1321), for the packet signer.  Written here rather
// than taken from OpenSSL because the signer must work where OpenSSL is
// absent.
#ifndef ZOLT_NET_MD5_H
#define ZOLT_NET_MD5_H

#include <cstddef>
#include <cstdint>

namespace zolt {

constexpr size_t kMd5Size = 16;

struct Md5 {
  uint32_t state[4];   // a, b, c, d
  uint64_t length;     // bytes hashed so far
  uint8_t buffer[64];  // a partial block
};

void Md5_Init(Md5* ctx) noexcept;
void Md5_Update(Md5* ctx, const void* data, size_t size) noexcept;
void Md5_Final(Md5* ctx, uint8_t digest[kMd5Size]) noexcept;
// One-shot digest of `size` bytes.
void Md5_Digest(const void* data, size_t size, uint8_t digest[kMd5Size]) noexcept;

}  // namespace zolt

#endif  // ZOLT_NET_MD5_H
