// SPDX-License-Identifier: MIT
// Fuzz target: String_Wrap over arbitrary text, widths and prefixes.
//
// Input: byte 0 gives the first width and byte 1 the later width, each as
// (byte % 48) - 4, so that zero and negative widths come up too; byte 2
// chooses the prefix: with its top bit set there is none (null), otherwise
// its low three bits give the prefix's length in the bytes that follow.  The
// rest is the text, at most 2,048 bytes; text and prefix end at their first
// zero byte, as C strings do.
//
// Properties, each an abort() when broken:
//  - the wrap succeeds and registers no error; String_WrapWidth(w) gives
//    what String_Wrap(w, w, null) gives;
//  - nothing but breaks is added and nothing but spaces is lost: the result
//    is the text with "\r\n" and the prefix inserted at some points, where
//    such a break may stand in for spaces of the text that run from where it
//    stands to the end of their run, and with the prefix (only) also after a
//    run of the text's own carriage returns and line feeds;
//  - with both widths at least 1, on the text with its carriage returns and
//    line feeds made into 'x' (so that every "\r\n" of the result is a break)
//    and such a prefix: every line but the first starts with the prefix and
//    holds text after it; every line but the last holds at most its width
//    (the first width for the first line, the later one after) in text bytes;
//    the last line is longer only by spaces that end the text, or by those
//    and the one byte that follows them at the very end (the scan resumes one
//    byte past the first byte after a run of spaces, so that byte is never
//    measured).
//
// The seed corpus in corpus/string_wrap/ holds the documented examples
// (widths 8 and 5 over "aaa bbb ccc", width 3 over "abcdefgh", width 4 over
// "   abc def", a cut before a space that overflows, a kept line-end run with
// a prefix after it, different first and later widths with a prefix), a last
// byte that overflows right after a space, trailing spaces, zero and
// negative widths, an empty text and a longer mixed text.
//
//   string_wrap_fuzz /tmp/sw fuzz/corpus/string_wrap -max_total_time=300
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zolt/zolt.h"

namespace {

constexpr size_t kMaxText = 2048;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Wraps `text` and returns the result; aborts on failure.
std::string Wrap(const std::string& text, int first, int later, const char* prefix) {
  String* s = String_NewFrom(text.c_str());
  if (s == nullptr) abort();
  if (String_Wrap(s, first, later, prefix) != ZOLT_ERR_OK || !s->bIsSet) abort();
  if (strlen(s->string) != s->length) abort();
  std::string out(s->string, s->length);
  String_Destroy(s);
  return out;
}

// Whether `out` can be made from `in` by the edits the wrap may make (see
// above).  States are (input position, output position) pairs, explored in
// order of the output position.
bool IsWrapOf(const std::string& in, const std::string& out, const std::string& prefix) {
  const std::string brk = "\r\n" + prefix;
  const size_t n = in.size(), m = out.size();
  // run_end[i]: the first position at or after i that holds no space.
  std::vector<size_t> run_end(n + 1, n);
  for (size_t i = n; i-- > 0;) run_end[i] = in[i] == ' ' ? run_end[i + 1] : i;
  std::vector<std::vector<size_t>> at(m + 1);
  at[0].push_back(0);
  for (size_t j = 0; j <= m; j++) {
    std::vector<size_t>& here = at[j];
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    const bool is_break = out.compare(j, brk.size(), brk) == 0;
    for (size_t i : here) {
      if (i == n && j == m) return true;
      if (i < n && j < m && in[i] == out[j]) at[j + 1].push_back(i + 1);
      if (is_break) {
        // A break that drops nothing, or the spaces from here to the end of
        // their run.
        at[j + brk.size()].push_back(i);
        if (run_end[i] != i) at[j + brk.size()].push_back(run_end[i]);
      }
      if (!prefix.empty() && i > 0 && IsLineEnd(in[i - 1]) && (i == n || !IsLineEnd(in[i])) &&
          out.compare(j, prefix.size(), prefix) == 0) {
        at[j + prefix.size()].push_back(i);
      }
    }
  }
  return false;
}

size_t TrimmedLength(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') n--;
  return n;
}

// The line properties over a text without line ends and a prefix without
// them, so that the result's lines are exactly the wrap's lines.
void CheckLines(const std::string& text, int first, int later, const std::string& prefix) {
  const std::string out = Wrap(text, first, later, prefix.c_str());
  std::vector<std::string> lines;
  for (size_t from = 0;;) {
    size_t crlf = out.find("\r\n", from);
    lines.push_back(out.substr(from, crlf == std::string::npos ? std::string::npos : crlf - from));
    if (crlf == std::string::npos) break;
    from = crlf + 2;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    std::string body = lines[i];
    if (i > 0) {
      if (body.compare(0, prefix.size(), prefix) != 0) abort();
      body.erase(0, prefix.size());
      if (body.empty()) abort();  // only the first line can be empty
    }
    const size_t width = static_cast<size_t>(i == 0 ? first : later);
    if (i + 1 < lines.size()) {
      if (body.size() > width) abort();
    } else if (body.size() > width) {
      // The last line may run past its width by spaces that end the text, or
      // by those and one byte after them: the scan resumes one byte past the
      // first byte after a run of spaces, so a last byte there is never
      // measured.
      const std::string head = body.substr(0, body.size() - 1);
      const bool spaces_only = TrimmedLength(body) < width;
      const bool one_after_run = !head.empty() && head.back() == ' ' && TrimmedLength(head) < width;
      if (!spaces_only && !one_after_run) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int first = data[0] % 48 - 4;
  const int later = data[1] % 48 - 4;
  size_t pos = 3;
  const bool has_prefix = (data[2] & 0x80) == 0;
  std::string prefix;
  if (has_prefix) {
    size_t plen = data[2] & 7;
    if (plen > size - pos) plen = size - pos;
    prefix.assign(reinterpret_cast<const char*>(data + pos), plen);
    pos += plen;
    prefix.resize(strnlen(prefix.c_str(), prefix.size()));
  }
  std::string text(reinterpret_cast<const char*>(data + pos), size - pos);
  text.resize(strnlen(text.c_str(), text.size()));
  if (text.size() > kMaxText) text.resize(kMaxText);

  const std::string out = Wrap(text, first, later, has_prefix ? prefix.c_str() : nullptr);
  if (ErrorStore_Count() != 0) abort();
  if (!IsWrapOf(text, out, prefix)) abort();

  if (!has_prefix) {
    String* s = String_NewFrom(text.c_str());
    if (s == nullptr) abort();
    if (String_WrapWidth(s, first) != ZOLT_ERR_OK) abort();
    if (std::string(s->string, s->length) != Wrap(text, first, first, nullptr)) abort();
    String_Destroy(s);
  }

  if (first >= 1 && later >= 1) {
    std::string flat_text = text, flat_prefix = prefix;
    for (char& c : flat_text) c = IsLineEnd(c) ? 'x' : c;
    for (char& c : flat_prefix) c = IsLineEnd(c) ? 'x' : c;
    CheckLines(flat_text, first, later, flat_prefix);
  }
  return 0;
}
