// SPDX-License-Identifier: MIT
#include "log_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zolt_test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zolt_log_XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, so on success pattern
  // holds the created directory's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    // ADD_FAILURE marks the test failed but lets it continue, so path_ then keeps the unreplaced
    // template.
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports problems through ignored instead of throwing, so the
  // destructor does not throw when the tree is already gone.
  std::filesystem::remove_all(path_, ignored);
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // Streaming the rdbuf copies every byte, and binary mode leaves line feeds exactly as they are
  // in the file.
  text << in.rdbuf();
  *out = text.str();
  return true;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // ASSERT_TRUE returns only from this void helper, so the calling test carries on after a failed
  // write.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator leaves out "." and "..".
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting keeps the result independent of the order in which the filesystem lists entries.
  std::sort(names.begin(), names.end());
  return names;
}

time_t WallSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

namespace {

std::string FormatStamp(time_t t) {
  struct tm local {};
  // localtime_r fills a caller-owned struct and converts to the local zone; the stamp puts the day
  // before the month.
  localtime_r(&t, &local);
  char text[80];
  snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
           local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool StampWithin(const std::string& stamp, time_t from, time_t to) {
  // The parsed stamp is not converted back to a time; instead every second in [from, to] is
  // formatted and compared. A window of N seconds costs N+1 formats, and from > to matches
  // nothing.
  for (time_t t = from; t <= to; t++) {
    if (FormatStamp(t) == stamp) return true;
  }
  return false;
}

struct ParsedLine {
  std::string stamp;
  bool has_thread = false;
  std::string thread;
  std::string message;
};

// "DD/MM/YYYY HH:MM:SS: message" or "DD/MM/YYYY HH:MM:SS t0x<hex> : message".
bool ParseLine(const std::string& line, ParsedLine* out) {
  static const char kShape[] = "00/00/0000 00:00:00";
  constexpr size_t kStampLen = sizeof kShape - 1;
  if (line.size() < kStampLen) return false;
  for (size_t i = 0; i < kStampLen; i++) {
    // A '0' in the shape stands for any digit; every other character must match exactly.
    bool ok =
        kShape[i] == '0' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (!ok) return false;
  }
  out->stamp = line.substr(0, kStampLen);
  size_t at = kStampLen;
  if (line.compare(at, 4, " t0x") == 0) {
    size_t hex_end = at + 4;
    // Only lowercase hex continues the run, so an uppercase digit stops it early and the " :"
    // check below then fails.
    while (hex_end < line.size() && isxdigit(static_cast<unsigned char>(line[hex_end])) &&
           !isupper(static_cast<unsigned char>(line[hex_end]))) {
      hex_end++;
    }
    if (hex_end == at + 4 || line.compare(hex_end, 2, " :") != 0) return false;
    out->has_thread = true;
    // Example "… t0x1f : msg": hex_end stops at the space, thread becomes "0x1f", and at moves
    // onto the colon so the ": " check below still applies.
    out->thread = line.substr(at + 2, hex_end - at - 2);
    at = hex_end + 1;
  }
  if (line.compare(at, 2, ": ") != 0) return false;
  out->message = line.substr(at + 2);
  return true;
}

}  // namespace

testing::AssertionResult LogLinesAre(const std::string& content,
                                     const std::vector<std::string>& messages,
                                     const LineShape& shape) {
  // Empty content counts as zero lines; any other text must end with a line feed.
  if (!content.empty() && content.back() != '\n') {
    return testing::AssertionFailure() << "text does not end with a line feed:\n" << content;
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < content.size();) {
    // The trailing line feed guarantees that find succeeds for every start before the end.
    size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != messages.size()) {
    return testing::AssertionFailure()
           << "expected " << messages.size() << " lines, found " << lines.size() << ":\n"
           << content;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    ParsedLine parsed;
    if (!ParseLine(lines[i], &parsed)) {
      return testing::AssertionFailure() << "line " << i << " has no log prefix: " << lines[i];
    }
    if (!StampWithin(parsed.stamp, shape.from, shape.to)) {
      return testing::AssertionFailure()
             << "line " << i << " has time stamp " << parsed.stamp << ", not local time between "
             << FormatStamp(shape.from) << " and " << FormatStamp(shape.to);
    }
    if (parsed.has_thread != shape.thread) {
      return testing::AssertionFailure() << "line " << i << (shape.thread ? " lacks" : " has")
                                         << " a thread identity: " << lines[i];
    }
    // An empty tid accepts any thread identity, including a line without one.
    if (!shape.tid.empty() && parsed.thread != shape.tid) {
      return testing::AssertionFailure()
             << "line " << i << " names thread " << parsed.thread << ", expected " << shape.tid;
    }
    if (parsed.message != messages[i]) {
      return testing::AssertionFailure() << "line " << i << " says \"" << parsed.message
                                         << "\", expected \"" << messages[i] << "\"";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace zolt_test
