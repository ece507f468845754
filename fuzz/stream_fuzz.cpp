// SPDX-License-Identifier: MIT
// Fuzz target: the line readers of the three stream kinds and the logical
// line builder over arbitrary bytes.
//
// Input: all of it is the source.  It is read
//  - as a STRING_STREAM over the text (which ends at its first zero byte);
//  - as a FILE_STREAM over fmemopen() of all the bytes;
//  - as a HANDLE_STREAM over a pipe into which this target writes the bytes
//    (at most 60,000 of them, so that the pipe takes them in one go) before
//    closing it;
//  - with Stream_ReadLogicalLine over a STRING_STREAM of the text;
// each until the end flag, then once more.
//
// Properties, each an abort() when broken:
//  - every read succeeds and the end comes after at most one read per line
//    plus one;
//  - the lines are exactly those that the rules for the kind give, worked
//    out here from the bytes: a text's lines between its line feeds, with no
//    empty line after a final line feed nor for an empty line that is the
//    last byte; a FILE's pieces of at most 1,023 bytes up to and including a
//    line feed, without that line feed and cut at a zero byte, then the empty
//    text at the end; a descriptor's lines without their trailing carriage
//    returns, an unterminated last line as it is, then the empty text at the
//    end (this one is checked on inputs without zero bytes);
//  - the read after the end leaves the line alone (text, FILE) or unset
//    (descriptor) with the end flag still set; Stream_GetLastLine gives the
//    line just read;
//  - logical lines hold no line feed and no backslash, and neither begin nor
//    end with whitespace; together they keep every byte of the text that is
//    neither whitespace nor a backslash, in order;
//  - no error is left in the store, no descriptor stays open.
//
// The seed corpus in corpus/stream/ holds the documented cases ("a\nb",
// "a\n\nb", "a\n\n", "a\r\n", an unterminated last line, a line longer than
// 128 bytes, the logical-line examples), an empty input, a zero byte inside a
// line, lone carriage returns, and a line of exactly 1,023 bytes.
//
//   stream_fuzz /tmp/st fuzz/corpus/stream -max_total_time=300
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zolt/zolt.h"

namespace {

constexpr size_t kMaxPipe = 60000;
constexpr size_t kFilePiece = 1023;

struct Line {
  std::string text;
  bool set;
  int eof;
  bool operator==(const Line& o) const {
    return set == o.set && eof == o.eof && (!set || text == o.text);
  }
};

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> segs;
  size_t from = 0;
  for (size_t lf; (lf = s.find('\n', from)) != std::string::npos; from = lf + 1) {
    segs.push_back(s.substr(from, lf - from));
  }
  segs.push_back(s.substr(from));
  return segs;
}

// Reads until the end flag, then once more; each read goes into the same
// String, which starts as "?", so an untouched line shows the previous text.
std::vector<Line> ReadAll(Stream* s, size_t max_lines) {
  std::vector<Line> reads;
  String* line = String_NewFrom("?");
  String* last = String_New();
  if (line == nullptr || last == nullptr) abort();
  bool ended = false;
  for (size_t i = 0; i <= max_lines + 1; i++) {
    if (Stream_ReadLine(s, line) != ZOLT_ERR_OK) abort();
    reads.push_back({line->bIsSet ? std::string(line->string, line->length) : "", line->bIsSet != 0,
                     Stream_IsEof(s)});
    if (Stream_GetLastLine(s, last) != ZOLT_ERR_OK) abort();
    if (last->bIsSet != line->bIsSet) abort();
    if (line->bIsSet &&
        (last->length != line->length || memcmp(last->string, line->string, line->length) != 0)) {
      abort();
    }
    if (ended) break;
    ended = Stream_IsEof(s) != 0;
  }
  if (!ended) abort();  // more reads than the source has lines
  String_Destroy(line);
  String_Destroy(last);
  return reads;
}

void Expect(const std::vector<Line>& got, const std::vector<Line>& want) {
  if (got != want) abort();
}

void CheckStringStream(const std::string& text) {
  std::vector<std::string> lines;
  if (!text.empty()) {
    lines = SplitLines(text);
    if (text.back() == '\n') {
      lines.pop_back();
      if (!lines.empty() && lines.back().empty()) lines.pop_back();
    }
  }
  std::vector<Line> want;
  for (const std::string& l : lines) want.push_back({l, true, 0});
  const std::string untouched = lines.empty() ? "?" : lines.back();
  want.push_back({untouched, true, 1});
  want.push_back({untouched, true, 1});

  Stream* s = Stream_NewString(text.c_str());
  if (s == nullptr) abort();
  Expect(ReadAll(s, lines.size()), want);
  Stream_Destroy(s);
}

void CheckFileStream(const uint8_t* data, size_t size) {
  std::vector<char> bytes(data, data + size);
  FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
  if (f == nullptr) {
    if (size == 0) return;  // a C library may refuse an empty buffer
    abort();
  }
  std::vector<Line> want;
  for (size_t pos = 0; pos < size;) {
    size_t take = 0;
    while (take < kFilePiece && pos + take < size && bytes[pos + take++] != '\n') {
    }
    std::string piece(bytes.data() + pos, take);
    pos += take;
    piece.resize(strnlen(piece.c_str(), piece.size()));
    if (!piece.empty() && piece.back() == '\n') piece.pop_back();
    want.push_back({piece, true, 0});
  }
  size_t lines = want.size();
  want.push_back({"", true, 1});
  want.push_back({"", true, 1});

  Stream* s = Stream_NewFile(f);
  if (s == nullptr) abort();
  Expect(ReadAll(s, lines), want);
  Stream_Destroy(s);
  fclose(f);
}

void CheckHandleStream(const uint8_t* data, size_t size) {
  if (size > kMaxPipe) size = kMaxPipe;
  int fds[2];
  if (pipe(fds) != 0) abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fds[1]);

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> segs = SplitLines(bytes);
  Stream* s = Stream_NewHandle(fds[0]);
  if (s == nullptr) abort();
  std::vector<Line> got = ReadAll(s, segs.size());
  Stream_Destroy(s);
  close(fds[0]);

  for (const Line& l : got) {
    if (l.text.find('\n') != std::string::npos) abort();
  }
  if (bytes.find('\0') != std::string::npos) return;  // a text cannot hold it
  std::vector<Line> want;
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    std::string l = segs[i];
    while (!l.empty() && l.back() == '\r') l.pop_back();
    want.push_back({l, true, 0});
  }
  if (!segs.back().empty()) want.push_back({segs.back(), true, 0});
  want.push_back({"", true, 1});
  want.push_back({"", false, 1});
  Expect(got, want);
}

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string Content(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!IsSpace(c) && c != '\\') out += c;
  }
  return out;
}

void CheckLogicalLines(const std::string& text) {
  Stream* s = Stream_NewString(text.c_str());
  String* out = String_New();
  if (s == nullptr || out == nullptr) abort();
  const size_t max_reads = SplitLines(text).size() + 2;
  std::string all;
  size_t reads = 0;
  do {
    if (++reads > max_reads) abort();
    if (Stream_ReadLogicalLine(s, out) != ZOLT_ERR_OK || !out->bIsSet) abort();
    const std::string l(out->string, out->length);
    if (l.find_first_of("\n\\") != std::string::npos) abort();
    if (!l.empty() && (IsSpace(l.front()) || IsSpace(l.back()))) abort();
    all += l;
  } while (!Stream_IsEof(s));
  if (Content(all) != Content(text)) abort();
  String_Destroy(out);
  Stream_Destroy(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* chars = reinterpret_cast<const char*>(data);
  const std::string text = size > 0 ? std::string(chars, strnlen(chars, size)) : std::string();
  CheckStringStream(text);
  CheckFileStream(data, size);
  CheckHandleStream(data, size);
  CheckLogicalLines(text);
  if (ErrorStore_Count() != 0) abort();
  return 0;
}
