// SPDX-License-Identifier: MIT
// Fuzz target: Hex64_Parse over a string stream of arbitrary text, and the
// round trip of Hex64_Format.
//
// Input: the text to parse, up to its first zero byte as a C string ends.
// The same bytes, repeated and mixed with their positions, are also the 64
// signature bytes of the round trip.
//
// Properties, each an abort() when broken:
//  - Hex64_Parse returns 0 or 1 and registers no error;
//  - bytes that it returns with 0 format and parse back to themselves;
//  - Hex64_Format makes 160 characters: 32 groups of four lowercase hex
//    digits, a line feed after the 16th and the 32nd group, spaces between
//    the others; that text parses back to the bytes it came from, and so do
//    its forms with capitals and with tabs for spaces, which the general
//    scanner (not the fast path for the written form) has to read.
//
// The seed corpus in corpus/hex64_parse/ holds the written form of the
// bytes 0 to 63, the same in capitals, as one run of digits, with 63 bytes,
// with more than 64, after a line of junk, and a real packet's signature
// text.
//
//   hex64_parse_fuzz /tmp/hp fuzz/corpus/hex64_parse -max_total_time=600
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolt/zolt.h"

namespace {

int Parse(const std::string& text, uint8_t bytes[ZOLT_SIG_LEN]) {
  Stream* stream = Stream_NewString(text.c_str());
  if (stream == nullptr) abort();
  int status = Hex64_Parse(stream, bytes);
  Stream_Destroy(stream);
  if (status != 0 && status != 1) abort();
  if (ErrorStore_Count() != 0) abort();
  return status;
}

bool WrittenForm(const std::string& s) {
  if (s.size() != 160) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char want = i % 5 != 4 ? 'x' : (i % 80 == 79 ? '\n' : ' ');
    if (want == 'x' ? !(isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'a' && s[i] <= 'f'))
                    : s[i] != want) {
      return false;
    }
  }
  return true;
}

void ParsesBack(const std::string& text, const uint8_t bytes[ZOLT_SIG_LEN]) {
  uint8_t again[ZOLT_SIG_LEN];
  if (Parse(text, again) != 0 || memcmp(again, bytes, ZOLT_SIG_LEN) != 0) abort();
}

void RoundTrip(const uint8_t bytes[ZOLT_SIG_LEN]) {
  String* text = String_New();
  if (text == nullptr || Hex64_Format(text, bytes) != ZOLT_ERR_OK) abort();
  const std::string written = text->string;
  String_Destroy(text);
  if (!WrittenForm(written)) abort();
  ParsesBack(written, bytes);
  std::string upper = written, tabs = written;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (char& c : tabs) c = c == ' ' ? '\t' : c;
  ParsesBack(upper, bytes);
  ParsesBack(tabs, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
  uint8_t parsed[ZOLT_SIG_LEN];
  if (Parse(text, parsed) == 0) RoundTrip(parsed);

  uint8_t bytes[ZOLT_SIG_LEN];
  for (size_t i = 0; i < ZOLT_SIG_LEN; i++) {
    bytes[i] = static_cast<uint8_t>((size > 0 ? data[i % size] : 0) ^ (i * 37));
  }
  RoundTrip(bytes);
  return 0;
}
