// SPDX-License-Identifier: MIT
// Helpers shared by the log suites: scratch directories, whole-file reads and
// a parser for log lines that checks each prefix against the wall clock.
#ifndef ZOLT_TESTS_LOG_LOG_SUPPORT_H
#define ZOLT_TESTS_LOG_LOG_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolt_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole contents of `path`; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* out);
void WriteWholeFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Sorted names in `dir`, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);

// Seconds of CLOCK_REALTIME: the clock the log's time stamps come from.
time_t WallSeconds();

// What the lines of a log text must look like besides their messages.
struct LineShape {
  bool thread = false;  // prefix carries " t<id> " (threshold 100 or more)
  std::string tid;      // when not empty, the id every line must carry
  time_t from = 0;      // every time stamp is a local time in [from, to]
  time_t to = 0;
};

// Success when `content` is exactly the given messages, one whole line each,
// every one with a prefix of the given shape.
testing::AssertionResult LogLinesAre(const std::string& content,
                                     const std::vector<std::string>& messages,
                                     const LineShape& shape);

}  // namespace zolt_test

#endif  // ZOLT_TESTS_LOG_LOG_SUPPORT_H
