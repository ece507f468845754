// SPDX-License-Identifier: MIT
// Fuzz target: CodeName_FromString over arbitrary bytes, and CodeName_ToString,
// CodeName_GetSymbol and CodeName_SetSymbol over arbitrary 64-bit codes.
//
// Input: the whole input is the text to pack, up to its first zero byte as
// a C string ends.  Its first eight bytes (little-endian, padded with zeros)
// are also a code to unpack, and byte 8, when present, a symbol value to
// store at every position of it.
//
// Properties, each an abort() when broken:
//  - the text packs to the code that the layout gives, worked out here on
//    its own: symbol i in bits 6i to 6i+5, only the low four bits at
//    position 10, 0 for a byte outside the set, bytes after the eleventh
//    ignored;
//  - that code unpacks to the text's characters up to the first byte
//    outside the set, the eleventh as the character of its low four bits;
//  - any code unpacks to at most 11 characters of the set, which pack back
//    to the code with every position after its first 0 cleared (so a code
//    with no gap round-trips exactly); a code whose first symbol is 0 leaves
//    the String unset;
//  - GetSymbol reads each position's bits; SetSymbol of what GetSymbol read
//    changes nothing, SetSymbol of any value changes only that position's
//    bits, and a position outside 0 to 10 gives "block index out of bounds"
//    and changes nothing;
//  - nothing is left in the error store.
//
// The seed corpus in corpus/codename/ holds the documented examples ("A",
// "AB", "ab-cd"), a name of eleven characters ending in 'O' and in 'z', one
// of twelve, eleven underscores, every character of the set, bytes above
// 127, and the codes 0, all ones and one with a gap in the middle.
//
//   codename_fuzz /tmp/cn fuzz/corpus/codename -max_total_time=300
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolt/zolt.h"

namespace {

constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

int ValueOf(char c) {
  if (c == '\0') return 0;
  const char* at = strchr(kSymbols, c);
  return at != nullptr ? static_cast<int>(at - kSymbols) + 1 : 0;
}

uint64_t BitsOf(int position) { return position == 10 ? 0xF : 0x3F; }

uint64_t Pack(const std::string& text) {
  uint64_t code = 0;
  for (size_t i = 0; i < text.size() && i < 11; i++) {
    code |= (static_cast<uint64_t>(ValueOf(text[i])) & BitsOf(static_cast<int>(i))) << (6 * i);
  }
  return code;
}

// The code with every position from its first 0 on cleared.
uint64_t UpToFirstGap(uint64_t code) {
  uint64_t kept = 0;
  for (int i = 0; i < 11; i++) {
    const uint64_t field = (code >> (6 * i)) & BitsOf(i);
    if (field == 0) break;
    kept |= field << (6 * i);
  }
  return kept;
}

CodeName* Make(uint64_t code) {
  CodeName* cn = CodeName_FromCode(&code);
  if (cn == nullptr || cn->code != code) abort();
  return cn;
}

// CodeName_ToString of `code`; "\x01" stands for an unset String.
std::string Unpack(uint64_t code) {
  CodeName* cn = Make(code);
  String* out = String_NewFrom("stale");
  if (out == nullptr) abort();
  if (CodeName_ToString(cn, out) != ZOLT_ERR_OK) abort();
  std::string text = "\x01";
  if (out->bIsSet) {
    if (strlen(out->string) != out->length) abort();
    text.assign(out->string, out->length);
  }
  String_Destroy(out);
  CodeName_Free(cn);
  return text;
}

void CheckText(const std::string& text) {
  CodeName* cn = CodeName_FromString(text.c_str());
  if (cn == nullptr) abort();
  const uint64_t code = cn->code;
  CodeName_Free(cn);
  if (code != Pack(text)) abort();

  std::string want;
  for (size_t i = 0; i < text.size() && i < 11; i++) {
    const int value = ValueOf(text[i]) & static_cast<int>(BitsOf(static_cast<int>(i)));
    if (value == 0) break;
    want += kSymbols[value - 1];
  }
  if (Unpack(code) != (want.empty() ? "\x01" : want)) abort();
}

void CheckCode(uint64_t code, int value) {
  const std::string text = Unpack(code);
  const uint64_t kept = UpToFirstGap(code);
  if (text == "\x01") {
    if (kept != 0) abort();
  } else {
    if (text.empty() || text.size() > 11) abort();
    for (char c : text) {
      if (ValueOf(c) == 0) abort();
    }
    CodeName* back = CodeName_FromString(text.c_str());
    if (back == nullptr || back->code != kept) abort();
    CodeName* copy = CodeName_Copy(back);
    CodeName* original = Make(code);
    if (copy == nullptr || CodeName_Equal(copy, back) != 1) abort();
    if (CodeName_Equal(original, back) != (kept == code ? 1 : 0)) abort();
    CodeName_Free(copy);
    CodeName_Free(original);
    CodeName_Free(back);
  }

  for (int position = 0; position < 11; position++) {
    const uint64_t mask = BitsOf(position) << (6 * position);
    const int symbol = CodeName_GetSymbol(code, position);
    if (static_cast<uint64_t>(symbol) != (code & mask) >> (6 * position)) abort();
    uint64_t same = code;
    if (CodeName_SetSymbol(&same, position, symbol) != ZOLT_ERR_OK || same != code) abort();
    uint64_t changed = code;
    if (CodeName_SetSymbol(&changed, position, value) != ZOLT_ERR_OK) abort();
    if ((changed & ~mask) != (code & ~mask)) abort();
    if (CodeName_GetSymbol(changed, position) != (value & static_cast<int>(BitsOf(position)))) {
      abort();
    }
  }
  for (int position : {11, 63, 64, -1, value - 128}) {
    if (position >= 0 && position <= 10) continue;
    if (CodeName_GetSymbol(code, position) != 0) abort();
    uint64_t untouched = code;
    int status = CodeName_SetSymbol(&untouched, position, value);
    Error* e = Error_IsError(status) && status != ZOLT_ERR_NOMEM ? Error_Release(status) : nullptr;
    if (e == nullptr || strcmp(e->message->string, "block index out of bounds") != 0) abort();
    Error_Destroy(e);
    if (untouched != code) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = size > 0 ? std::string(reinterpret_cast<const char*>(data), size) : "";
  CheckText(bytes.c_str());

  uint64_t code = 0;
  for (size_t i = 0; i < 8 && i < size; i++) code |= uint64_t{data[i]} << (8 * i);
  CheckCode(code, size > 8 ? data[8] : 0);

  if (ErrorStore_Count() != 0) abort();
  return 0;
}
