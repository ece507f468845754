// SPDX-License-Identifier: MIT
// Helpers shared by the test suites: log text without its time stamps, and
// owning pointers for Strings and vectors.
#ifndef ZOLT_TESTS_SUPPORT_UTIL_TEST_SUPPORT_H
#define ZOLT_TESTS_SUPPORT_UTIL_TEST_SUPPORT_H

#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zolt/zolt.h"

namespace utiltest {

// Drops the log writer's time stamp: "dd/mm/yyyy hh:mm:ss: ", or with a
// thread mark "dd/mm/yyyy hh:mm:ss t<address> : ".
inline std::string WithoutStamp(const std::string& line) {
  static constexpr char kShape[] = "00/00/0000 00:00:00";
  const size_t n = sizeof kShape - 1;
  if (line.size() < n) return line;
  for (size_t i = 0; i < n; i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return line;
  }
  if (line.compare(n, 2, ": ") == 0) return line.substr(n + 2);
  size_t end = line.find(" : ", n);
  if (line.compare(n, 2, " t") == 0 && end != std::string::npos) return line.substr(end + 3);
  return line;
}

inline std::vector<std::string> ReadLogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(WithoutStamp(line));
  return lines;
}

// Length of the log writer's time stamp at the start of `line`:
// "DD/MM/YYYY hh:mm:ss: ", or "DD/MM/YYYY hh:mm:ss t<thread> : " at the
// debug threshold; 0 when the line has none.
inline size_t StampLength(const std::string& line) {
  static const char kShape[] = "99/99/9999 99:99:99";
  const size_t n = sizeof kShape - 1;
  if (line.size() < n + 2) return 0;
  for (size_t i = 0; i < n; i++) {
    bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == '9' ? !digit : line[i] != kShape[i]) return 0;
  }
  if (line.compare(n, 2, ": ") == 0) return n + 2;
  size_t colon = line.find(" : ", n);
  return line.compare(n, 2, " t") == 0 && colon != std::string::npos ? colon + 3 : 0;
}

// The log text as a reader sees it once the time stamps are taken away.
inline std::string WithoutStamps(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    out += line.substr(StampLength(line));
    pos = end;
  }
  return out;
}

struct StringDeleter {
  void operator()(String* ps) const { String_Destroy(ps); }
};
using StringPtr = std::unique_ptr<String, StringDeleter>;

struct VectorDeleter {
  void operator()(ObjectVector* v) const { Vector_Free(v); }
};
using VectorPtr = std::unique_ptr<ObjectVector, VectorDeleter>;

}  // namespace utiltest

#endif  // ZOLT_TESTS_SUPPORT_UTIL_TEST_SUPPORT_H
