// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary signature and text bytes for Signature_Verify under
// the transport key pair.
//
// Input: the first ZOLT_SIG_LEN (64) bytes are the signature (a shorter
// input is padded with zero bytes and has the empty text); the rest is the
// text, which ends at its first zero byte as a C string does.
//
// Properties, each an abort() when broken:
//  - Signature_Verify returns 0 or 1 and registers no error;
//  - Signature_Sign succeeds on every text and its signature verifies;
//  - the scheme is deterministic, so a signature that verifies must be
//    exactly the one Signature_Sign makes for that text.
//
// The seed corpus in corpus/signature_verify/ was made once by a few lines
// of Python independent of this library and of OpenSSL: they read the
// private record from net/transport_key.h, build the block 00 01 FF..FF 00
// followed by the MD5 DigestInfo (hashlib.md5) and raise it with
// pow(block, d, n).  It holds valid pairs (empty text, a version text, a
// packet header and body, a text followed by a zero byte and junk), the same
// pairs spoiled (a flipped signature byte, a changed text), values not below
// the modulus (n itself, n plus a valid signature, all FF), properly raised
// blocks with a stray byte after the DigestInfo or of block type 2, and an
// input shorter than a signature.
//
// Run from a build with ZOLT_FUZZ, giving a scratch directory first so that
// what the fuzzer finds does not land in the committed corpus:
//   signature_verify_fuzz /tmp/sv fuzz/corpus/signature_verify -max_total_time=600
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zolt/zolt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Signature* const sig = Signature_New(ZOLT_SIGNATURE_TRANSPORT);
  if (sig == nullptr) abort();

  uint8_t signature[ZOLT_SIG_LEN] = {};
  size_t head = size < ZOLT_SIG_LEN ? size : ZOLT_SIG_LEN;
  if (head > 0) memcpy(signature, data, head);
  std::vector<char> text(data + head, data + size);
  text.push_back('\0');

  int verdict = Signature_Verify(sig, text.data(), signature);
  if (verdict != 0 && verdict != 1) abort();
  if (ErrorStore_Count() != 0) abort();

  uint8_t mine[ZOLT_SIG_LEN];
  if (Signature_Sign(sig, text.data(), mine) != ZOLT_ERR_OK) abort();
  if (Signature_Verify(sig, text.data(), mine) != 0) abort();
  if (verdict == 0 && memcmp(mine, signature, ZOLT_SIG_LEN) != 0) abort();
  return 0;
}
