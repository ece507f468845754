// SPDX-License-Identifier: MIT
// The built-in credentials are stored scrambled so that the binary holds no
// readable PEM text; this undoes that just before a text is parsed.  The
// running key is kept below 128 and never 0, so a stored byte is never NUL
// and strlen of the stored text is the length of the plain text.
#include "tls/internal.h"

namespace zolt {

void Tls_Unscramble(char* destination, const char* scrambled) noexcept {
  const unsigned factor = kTlsScramble.factor;
  const unsigned modulus = kTlsScramble.modulus;
  const unsigned escape = kTlsScramble.escape;
  unsigned key = kTlsScramble.seed;
  for (; *scrambled != '\0'; ++scrambled, ++destination) {
    const unsigned b = static_cast<unsigned char>(*scrambled);
    const unsigned plain = b == escape ? key : b == key ? escape : b ^ key;
    *destination = static_cast<char>(plain);
    key = key * factor % modulus;
  }
  *destination = '\0';
}

}  // namespace zolt
