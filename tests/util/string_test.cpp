// SPDX-License-Identifier: MIT
// Strings: unset versus empty, comparison and hashing, the Set/Append/Format
// families, and the diagnostics a caller sees in the log and on stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

// `line` without the log writer's prefix: "dd/mm/yyyy hh:mm:ss: ", or at the
// debug threshold "dd/mm/yyyy hh:mm:ss t<thread> : ".
std::string StripLogPrefix(const std::string& line) {
  // The timestamp shape is 19 characters. Each '0' in kShape stands for any digit, and every other
  // character must match exactly. A line that is too short, or whose start breaks the shape, comes
  // back unchanged, so text the writer wrote without a prefix still compares as written.
  static const char kShape[] = "00/00/0000 00:00:00";
  const size_t stamp = sizeof kShape - 1;
  // At least two characters must follow the stamp, so that the two-character compares below stay
  // within the line.
  if (line.size() < stamp + 2) return line;
  for (size_t i = 0; i < stamp; i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return line;
  }
  // The plain prefix is the 19-character stamp plus ": ", so 21 characters are dropped.
  if (line.compare(stamp, 2, ": ") == 0) return line.substr(stamp + 2);
  // At the debug threshold the stamp is followed by " t", a thread id and " : ". Everything
  // through the first " : " after the stamp is dropped. If no " : " follows, the line is kept
  // whole.
  if (line.compare(stamp, 2, " t") == 0) {
    size_t end = line.find(" : ", stamp + 2);
    if (end != std::string::npos) return line.substr(end + 3);
  }
  return line;
}

// Lines of the log file at `path`, prefixes removed.
std::vector<std::string> ReadLogLines(const std::string& path) {
  // A missing or unreadable file yields an empty vector, because the first getline already fails.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(StripLogPrefix(line));
  return lines;
}

std::vector<std::string> SourceLines(const char* relative) {
  // The path is resolved from this source file's directory, two levels up. This assumes the test
  // sits two directories below the root that holds util/string.cpp. If the file cannot be opened,
  // the result is empty, and the line checks below then fail instead of passing.
  std::filesystem::path file = std::filesystem::path(__FILE__).parent_path() / "../.." / relative;
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when `entry` (two log lines: the report and the empty line that its
// own trailing line feed leaves) reports `text` from util/string.cpp at a line
// that holds the check, i.e. whose statement carries the quoted text.
testing::AssertionResult IsAssertion(const std::vector<std::string>& lines, size_t at,
                                     const std::string& text) {
  // An entry needs two lines, the report and the empty line after it. A shorter log fails with its
  // size in the message.
  if (lines.size() < at + 2) return testing::AssertionFailure() << "log has " << lines.size();
  const std::string head = "Assertion failed: " + text + " in file util on line ";
  const std::string& line = lines[at];
  if (line.compare(0, head.size(), head) != 0) {
    return testing::AssertionFailure() << "line is \"" << line << "\"";
  }
  std::string number = line.substr(head.size());
  // The rest of the line must be all digits. Otherwise stoul below would throw, or would read only
  // a leading number.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return testing::AssertionFailure() << "no line number in \"" << line << "\"";
  }
  // The report ends in its own line feed, which shows up as an empty line after it. A missing
  // empty line means the report is not the one expected.
  if (!lines[at + 1].empty()) {
    return testing::AssertionFailure() << "no empty line after \"" << line << "\"";
  }
  std::vector<std::string> source = SourceLines("util/string.cpp");
  size_t n = std::stoul(number);
  const std::string quoted = "\"" + text + "\"";
  // The text may sit on a continuation line below the one that names the check.
  for (size_t i = n; i >= 1 && i <= source.size() && i <= n + 2; i++) {
    if (source[i - 1].find(quoted) != std::string::npos) return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "util/string.cpp:" << n << " does not hold " << quoted;
}

// The one-at-a-time hash, written out independently of the library.
uint32_t OneAtATime(const std::string& bytes) {
  // uint32_t makes every add and shift wrap modulo 2^32. The loop reads unsigned char, so a byte
  // like 0xff adds 255 rather than a negative value. The empty string hashes to 0, since every
  // step keeps zero at zero.
  uint32_t h = 0;
  for (unsigned char c : bytes) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// A String with the given text, or unset for null.
String* Make(const char* text) {
  // EXPECT_NE records a failure but does not stop the test, so a caller can still receive null.
  String* ps = text != nullptr ? String_NewFrom(text) : String_New();
  EXPECT_NE(ps, nullptr);
  return ps;
}

// Lets StringPtr release its String through String_Destroy rather than delete.
struct StringDeleter {
  void operator()(String* ps) const { String_Destroy(ps); }
};
using StringPtr = std::unique_ptr<String, StringDeleter>;

StringPtr Own(const char* text) { return StringPtr(Make(text)); }

// Gives trace text that keeps unset (null) apart from the empty string, which shows as a pair of
// quotes.
std::string Show(const char* text) {
  return text != nullptr ? "\"" + std::string(text) + "\"" : "unset";
}

// Points the log at a fresh file so each test reads only its own lines.  A
// test consumes the lines it expects with TakeLog; anything left over is an
// unexpected diagnostic.
class StringTest : public testing::Test {
 protected:
  // mkstemp fills in the XXXXXX and creates the file. The descriptor is closed at once, because
  // the log writer is given the path, not the descriptor. A failed ASSERT here stops the test
  // before it runs.
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "zolt_string_test_XXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  // Any line a test did not take with TakeLog fails the test here. The log path is then cleared
  // before the file is removed.
  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    Log_SetPath(nullptr);
    unlink(path_.c_str());
  }
  // Truncating after reading means a later TakeLog, or TearDown, sees only lines written after
  // this call. The method can be const because only the file changes.
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(path_);
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return lines;
  }

  std::string path_;
};

// Unset holds a null pointer while empty holds "". Both report length 0. Two unset Strings are not
// equal to each other, but two empty ones are.
TEST_F(StringTest, UnsetAndEmptyAreDistinct) {
  StringPtr unset = Own(nullptr), unset2 = Own(nullptr), empty = Own(""), empty2 = Own("");
  EXPECT_EQ(String_Length(unset.get()), 0);
  EXPECT_EQ(String_Length(empty.get()), 0);
  EXPECT_EQ(String_IsSet(unset.get()), 0);
  EXPECT_EQ(String_IsSet(empty.get()), 1);
  EXPECT_EQ(unset->string, nullptr);
  ASSERT_NE(empty->string, nullptr);
  EXPECT_EQ(empty->string[0], '\0');
  EXPECT_EQ(String_Equal(unset.get(), unset2.get()), 0);
  EXPECT_EQ(String_Equal(empty.get(), empty2.get()), 1);
  EXPECT_EQ(String_Equal(unset.get(), empty.get()), 0);
}

TEST_F(StringTest, EqualAndEqualIgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    int equal;
    int equal_ignore_case;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, 0}, {nullptr, "", 0, 0},  {"", "", 1, 1},
      {"abc", "abc", 1, 1},     {"abc", "ABC", 0, 1}, {"Hello World", "hELLO wORLD", 0, 1},
      {"abc", "abd", 0, 0},     {"abc", "ab", 0, 0},  {"abc", "abc ", 0, 0},
      {"\xc9", "\xe9", 0, 0},  // no case mapping beyond ASCII in the C locale
  };
  // Each case is checked in both argument orders, so any asymmetry in Equal or EqualIgnoreCase
  // shows up.
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " vs " + Show(c.b));
    StringPtr a = Own(c.a), b = Own(c.b);
    EXPECT_EQ(String_Equal(a.get(), b.get()), c.equal);
    EXPECT_EQ(String_Equal(b.get(), a.get()), c.equal);
    EXPECT_EQ(String_EqualIgnoreCase(a.get(), b.get()), c.equal_ignore_case);
    EXPECT_EQ(String_EqualIgnoreCase(b.get(), a.get()), c.equal_ignore_case);
    // The descriptor's Equal is what sets and vectors use.
    EXPECT_EQ(a->ftbl->Equal(a.get(), b.get()), c.equal);
  }
}

// String_Compare only promises a sign, so results are reduced to -1, 0 or 1. For example, Sign(-7)
// is 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST_F(StringTest, CompareOrdersUnsetFirstAndBytesUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Unset sorts before everything, even "". Bytes compare as unsigned, so "\x80" (0x80) follows
  // "a" (0x61). "B" (0x42) precedes "a".
  const Case cases[] = {
      {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {nullptr, "a", -1},
      {"a", nullptr, 1},     {"", "", 0},       {"a", "b", -1},   {"b", "a", 1},
      {"ab", "abc", -1},     {"abc", "ab", 1},  {"\x80", "a", 1}, {"B", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " vs " + Show(c.b));
    StringPtr a = Own(c.a), b = Own(c.b);
    String* pa = a.get();
    String* pb = b.get();
    // Compare takes pointers to String pointers, the shape used when the elements being sorted are
    // String*. The descriptor's Compare must agree with it.
    EXPECT_EQ(Sign(String_Compare(&pa, &pb)), c.sign);
    EXPECT_EQ(Sign(pa->ftbl->Compare(&pa, &pb)), c.sign);
  }
}

TEST_F(StringTest, VectorSortUsesStringOrder) {
  ObjectVector* v = Vector_NewOwning();
  ASSERT_NE(v, nullptr);
  for (const char* text : {"pear", static_cast<const char*>(nullptr), "apple", "", "\xff", "fig",
                           static_cast<const char*>(nullptr), "Fig"}) {
    // Vector_Append returns null on failure, and the test stops there.
    ASSERT_NE(Vector_Append(v, Make(text)), nullptr);
  }
  Vector_Sort(v);
  std::vector<std::string> sorted;
  for (int64_t i = 0; i < Vector_Length(v); i++) {
    const String* ps = static_cast<const String*>(Vector_GetAt(v, i));
    // bIsSet is read before string, because an unset String's text pointer is null.
    sorted.push_back(ps->bIsSet ? "\"" + std::string(ps->string) + "\"" : "unset");
  }
  // Both unset entries lead, then "". "Fig" comes before "apple" because 'F' (0x46) is below 'a'
  // (0x61), and "\xff" sorts last as byte 255.
  EXPECT_EQ(sorted, (std::vector<std::string>{"unset", "unset", "\"\"", "\"Fig\"", "\"apple\"",
                                              "\"fig\"", "\"pear\"", "\"\xff\""}));
  Vector_Free(v);
}

TEST_F(StringTest, HashIsOneAtATimeOverUnsignedBytes) {
  struct Case {
    const char* text;
    uint32_t expected;  // 0 where only the reference decides
  };
  const Case cases[] = {
      {"a", 0xca2e9442u},
      {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
      {"\xff", 0xc7b20f1du},
      {"\x80zolt\xe9", 0xe7663a45u},
      {"abc", 0},
      {"ZOLT Out of memory", 0},
  };
  // An expected value of 0 means that case is checked only against OneAtATime. The other cases pin
  // the library and the reference to the same fixed number.
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.text));
    StringPtr ps = Own(c.text);
    uint32_t h = String_Hash(ps.get());
    EXPECT_EQ(h, OneAtATime(c.text));
    if (c.expected != 0) {
      EXPECT_EQ(h, c.expected);
    }
    // The descriptor's Hash returns int32_t, so the unsigned result is cast before comparing. A
    // hash with its top bit set, such as 0xca2e9442, then matches by bit pattern.
    EXPECT_EQ(ps->ftbl->Hash(ps.get()), static_cast<int32_t>(h));
  }
  // Unset and empty Strings both hash to 0. For empty, this agrees with OneAtATime over zero
  // bytes.
  EXPECT_EQ(String_Hash(Own(nullptr).get()), 0u);
  EXPECT_EQ(String_Hash(Own("").get()), 0u);

  // The hash follows the bytes, not how the String was built.
  StringPtr built = Own(nullptr);
  // The pieces are 0x80, then "zolt", then only the first byte of "\xe9xyz" because the limit is
  // 1. Together they give the same six bytes as the fourth case above, so the hash must match its
  // fixed value.
  ASSERT_EQ(String_AppendChar(built.get(), '\x80'), ZOLT_ERR_OK);
  ASSERT_EQ(String_Append(built.get(), "zolt"), ZOLT_ERR_OK);
  ASSERT_EQ(String_AppendN(built.get(), "\xe9xyz", 1), ZOLT_ERR_OK);
  EXPECT_EQ(String_Hash(built.get()), 0xe7663a45u);
}

TEST_F(StringTest, FindStartsWithEndsWith) {
  struct Case {
    const char* text;
    const char* pattern;
    int find;
    int starts;
    int ends;
  };
  // Find gives the index of the first match, so "aXbXc" gives 1 and a miss gives -1. An empty
  // pattern matches at 0 and satisfies both StartsWith and EndsWith on any set String. An unset
  // String matches nothing, not even "".
  const Case cases[] = {
      {"abcb", "b", 1, 0, 1},   {"abcb", "cb", 2, 0, 1},  {"abcb", "abcb", 0, 1, 1},
      {"abcb", "ab", 0, 1, 0},  {"abcb", "x", -1, 0, 0},  {"abcb", "", 0, 1, 1},
      {"ab", "abc", -1, 0, 0},  {"abc", "bcd", -1, 0, 0}, {"aXbXc", "X", 1, 0, 0},
      {"", "", 0, 1, 1},        {"", "a", -1, 0, 0},      {nullptr, "", -1, 0, 0},
      {nullptr, "a", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.text) + " with " + Show(c.pattern));
    StringPtr ps = Own(c.text);
    EXPECT_EQ(String_Find(ps.get(), c.pattern), c.find);
    EXPECT_EQ(String_StartsWith(ps.get(), c.pattern), c.starts);
    EXPECT_EQ(String_EndsWith(ps.get(), c.pattern), c.ends);
  }
}

TEST_F(StringTest, SetAndSetNReplaceTheText) {
  static const char kEmbedded[] = "ab\0cd";
  struct Case {
    const char* text;
    int max_len;  // INT32_MIN: String_Set
    const char* expected;
  };
  // A max_len of INT32_MIN selects String_Set. SetN copies at most max_len bytes and stops early
  // at a NUL, so kEmbedded with 5 yields "ab". A max_len of zero or below gives a set empty
  // String, not an unset one.
  const Case cases[] = {
      {"abc", INT32_MIN, "abc"}, {"", INT32_MIN, ""}, {"abc", 10, "abc"}, {"abcdef", 2, "ab"},
      {"abc", 3, "abc"},         {"abcdef", 0, ""},   {"abcdef", -5, ""}, {kEmbedded, 5, "ab"},
  };
  // Every case runs from both an unset and a set String. The result must not depend on the earlier
  // text.
  for (const char* before : {static_cast<const char*>(nullptr), "previous text"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Show(before) + " set to " + Show(c.text) + " max " + std::to_string(c.max_len));
      StringPtr ps = Own(before);
      int status = c.max_len == INT32_MIN ? String_Set(ps.get(), c.text)
                                          : String_SetN(ps.get(), c.text, c.max_len);
      EXPECT_EQ(status, ZOLT_ERR_OK);
      EXPECT_EQ(String_IsSet(ps.get()), 1);
      EXPECT_STREQ(ps->string, c.expected);
      EXPECT_EQ(String_Length(ps.get()), static_cast<int>(strlen(c.expected)));
    }
  }
}

TEST_F(StringTest, AppendFamily) {
  struct Case {
    const char* before;
    std::function<int(String*)> op;
    const char* expected;
  };
  // Appending "" to an unset String makes it set and empty. AppendN with a negative count leaves
  // the text as it was, or "" when it started unset. A count past the source's end stops at its
  // terminator, so "abc" with 10 gives "xabc".
  const Case cases[] = {
      {nullptr, [](String* ps) { return String_Append(ps, "abc"); }, "abc"},
      {nullptr, [](String* ps) { return String_Append(ps, ""); }, ""},
      {"", [](String* ps) { return String_Append(ps, "abc"); }, "abc"},
      {"ab", [](String* ps) { return String_Append(ps, "cd"); }, "abcd"},
      {"ab", [](String* ps) { return String_Append(ps, ""); }, "ab"},
      {nullptr, [](String* ps) { return String_AppendN(ps, "abcdef", 3); }, "abc"},
      {nullptr, [](String* ps) { return String_AppendN(ps, "abcdef", -1); }, ""},
      {"x", [](String* ps) { return String_AppendN(ps, "abcdef", 3); }, "xabc"},
      {"x", [](String* ps) { return String_AppendN(ps, "abc", 10); }, "xabc"},
      {"x", [](String* ps) { return String_AppendN(ps, "abc", -7); }, "x"},
      {nullptr, [](String* ps) { return String_AppendChar(ps, 'c'); }, "c"},
      {"", [](String* ps) { return String_AppendChar(ps, 'c'); }, "c"},
      {"ab", [](String* ps) { return String_AppendChar(ps, 'c'); }, "abc"},
      {nullptr, [](String* ps) { return String_AppendFormat(ps, "%d", 5); }, "5"},
      {"a=", [](String* ps) { return String_AppendFormat(ps, "%d/%s", 5, "x"); }, "a=5/x"},
      {"a=", [](String* ps) { return String_AppendFormat(ps, "%s", ""); }, "a="},
  };
  // The trace uses the case index, since a lambda cannot be printed.
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " from " + Show(c.before));
    StringPtr ps = Own(c.before);
    EXPECT_EQ(c.op(ps.get()), ZOLT_ERR_OK);
    EXPECT_EQ(String_IsSet(ps.get()), 1);
    EXPECT_STREQ(ps->string, c.expected);
    EXPECT_EQ(String_Length(ps.get()), static_cast<int>(strlen(c.expected)));
  }
}

TEST_F(StringTest, FormatIntoAndFormat) {
  StringPtr ps = Own("old text that is longer");
  // FormatInto replaces the old text and does not append to it. "%05.1f" of 3.14159 is "003.1":
  // one decimal, zero-padded to width 5. That makes the whole result 10 characters.
  EXPECT_EQ(String_FormatInto(ps.get(), "%d-%s-%05.1f", 42, "x", 3.14159), ZOLT_ERR_OK);
  EXPECT_STREQ(ps->string, "42-x-003.1");
  EXPECT_EQ(String_Length(ps.get()), 10);
  EXPECT_EQ(String_FormatInto(ps.get(), "%s", ""), ZOLT_ERR_OK);
  EXPECT_EQ(String_IsSet(ps.get()), 1);
  EXPECT_EQ(String_Length(ps.get()), 0);

  // "%%" produces a single '%', so "load=75%" is 8 characters.
  StringPtr formatted(String_Format("%s=%u%%", "load", 75u));
  ASSERT_NE(formatted, nullptr);
  EXPECT_STREQ(formatted->string, "load=75%");
  EXPECT_EQ(String_Length(formatted.get()), 8);

  // A long result is measured and built in one go.
  StringPtr wide(String_Format("%100000d|", 7));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(String_Length(wide.get()), 100001);
  EXPECT_EQ(std::string(wide->string).substr(99999), "7|");

  const char* no_format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  EXPECT_EQ(String_Format(no_format), nullptr);
#pragma GCC diagnostic pop
}

// glibc refuses a field width beyond INT_MAX at once (EOVERFLOW), so the
// measure fails, every probe size up to 1 GiB fails too, and the format is
// given up.  The String a caller passed in keeps its text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
TEST_F(StringTest, FormatLongerThanIntMaxFails) {
  const char* kTooLong = "ZOLT Internal error: string length too large\n";
  testing::internal::CaptureStderr();
  // 2147483648 is one more than INT_MAX. The stderr text is captured so it can be compared
  // exactly.
  String* ps = String_Format("%2147483648d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kTooLong);
  EXPECT_EQ(ps, nullptr);
  // A String returned despite the failed expectation is still released.
  if (ps != nullptr) String_Destroy(ps);

  StringPtr kept = Own("keep");
  testing::internal::CaptureStderr();
  // Each of the two calls prints the message once, so stderr holds it twice. Both return
  // ZOLT_ERR_NOMEM, and "keep" is left untouched.
  EXPECT_EQ(String_FormatInto(kept.get(), "%2147483648d", 1), ZOLT_ERR_NOMEM);
  EXPECT_EQ(String_AppendFormat(kept.get(), "x%2147483648d", 1), ZOLT_ERR_NOMEM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kTooLong) + kTooLong);
  EXPECT_STREQ(kept->string, "keep");
  EXPECT_EQ(String_Length(kept.get()), 4);
}
#pragma GCC diagnostic pop

TEST_F(StringTest, CopyKeepsSetState) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "some text"}) {
    SCOPED_TRACE(Show(text));
    StringPtr src = Own(text);
    StringPtr copy(String_Copy(src.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(String_IsSet(copy.get()), String_IsSet(src.get()));
    EXPECT_EQ(String_Length(copy.get()), String_Length(src.get()));
    // Copying an unset String gives another unset String with a null text pointer. A set String
    // gets equal text in a separate buffer.
    if (text == nullptr) {
      EXPECT_EQ(copy->string, nullptr);
      continue;
    }
    EXPECT_EQ(String_Equal(copy.get(), src.get()), 1);
    EXPECT_NE(copy->string, src->string);  // its own text, not a shared one
  }
}

TEST_F(StringTest, Substring) {
  struct Case {
    int pos;
    int max_len;
    const char* expected;
  };
  // A position equal to the length (5) gives a set "". A max_len past the end is cut back to what
  // remains, and a negative max_len gives "".
  const Case cases[] = {
      {0, 5, "hello"}, {1, 3, "ell"}, {2, 100, "llo"}, {4, 1, "o"},
      {0, 0, ""},      {3, -1, ""},   {5, 3, ""},
  };
  StringPtr src = Own("hello");
  for (const Case& c : cases) {
    SCOPED_TRACE("pos " + std::to_string(c.pos) + " max " + std::to_string(c.max_len));
    StringPtr sub(String_Substring(src.get(), c.pos, c.max_len));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(String_IsSet(sub.get()), 1);
    EXPECT_STREQ(sub->string, c.expected);
    EXPECT_EQ(String_Length(sub.get()), static_cast<int>(strlen(c.expected)));
  }
  StringPtr unset = Own(nullptr);
  // Position 0 of an unset String returns an unset String, not null.
  StringPtr sub(String_Substring(unset.get(), 0, 3));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(String_IsSet(sub.get()), 0);

  // A position past the length, a negative position, and position 1 on an unset String (length 0)
  // each return null. Each logs one "pos <= ps->length" report of two lines, six lines in all.
  EXPECT_EQ(String_Substring(src.get(), 6, 1), nullptr);
  EXPECT_EQ(String_Substring(src.get(), -1, 2), nullptr);
  EXPECT_EQ(String_Substring(unset.get(), 1, 2), nullptr);
  std::vector<std::string> lines = TakeLog();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t at : {0u, 2u, 4u}) EXPECT_TRUE(IsAssertion(lines, at, "pos <= ps->length"));
  EXPECT_STREQ(src->string, "hello");
}

TEST_F(StringTest, ClearMakesUnset) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "abc"}) {
    SCOPED_TRACE(Show(text));
    StringPtr ps = Own(text);
    // Clear makes any String unset, whether it was unset, empty or holding text, and a later
    // AppendChar works as on a fresh one.
    String_Clear(ps.get());
    EXPECT_EQ(String_IsSet(ps.get()), 0);
    EXPECT_EQ(ps->string, nullptr);
    EXPECT_EQ(String_Length(ps.get()), 0);
    // Usable again afterwards.
    EXPECT_EQ(String_AppendChar(ps.get(), 'z'), ZOLT_ERR_OK);
    EXPECT_STREQ(ps->string, "z");
  }
}

TEST_F(StringTest, NullTextIsReported) {
  struct Case {
    std::function<int(String*)> op;
    const char* expected;  // text afterwards
  };
  // A null source still returns ZOLT_ERR_OK. Set and SetN leave a set "", while Append and AppendN
  // keep "abc". Each call logs one "chars != NULL" report, which is taken per case so that
  // TearDown finds nothing left.
  const Case cases[] = {
      {[](String* ps) { return String_Set(ps, nullptr); }, ""},
      {[](String* ps) { return String_SetN(ps, nullptr, 4); }, ""},
      {[](String* ps) { return String_Append(ps, nullptr); }, "abc"},
      {[](String* ps) { return String_AppendN(ps, nullptr, 4); }, "abc"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    StringPtr ps = Own("abc");
    EXPECT_EQ(cases[i].op(ps.get()), ZOLT_ERR_OK);
    EXPECT_EQ(String_IsSet(ps.get()), 1);
    EXPECT_STREQ(ps->string, cases[i].expected);
    EXPECT_EQ(String_Length(ps.get()), static_cast<int>(strlen(cases[i].expected)));
    std::vector<std::string> lines = TakeLog();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(IsAssertion(lines, 0, "chars != NULL"));
  }
}

TEST_F(StringTest, ValidateReportsBrokenStrings) {
  // These three calls on a null String each log a "ps != NULL" report: Validate returns 0, Length
  // returns 0 and Set returns -1.
  EXPECT_EQ(String_Validate(nullptr), 0);
  EXPECT_EQ(String_Length(nullptr), 0);
  EXPECT_EQ(String_Set(nullptr, "x"), -1);

  // Break the invariants by hand, then restore them so the String can be freed.
  StringPtr set_without_text = Own(nullptr);
  // Set with a null text pointer is reported as "ps->string != NULL".
  set_without_text->bIsSet = 1;
  EXPECT_EQ(String_Validate(set_without_text.get()), 0);
  set_without_text->bIsSet = 0;

  char stray[] = "stray";
  StringPtr unset_with_text = Own(nullptr);
  // stray is a stack array. The pointer is reset to null below before the String is destroyed.
  unset_with_text->string = stray;
  EXPECT_EQ(String_Validate(unset_with_text.get()), 0);
  unset_with_text->string = nullptr;

  // A valid String, set or unset, logs nothing. That leaves five reports, ten lines.
  EXPECT_EQ(String_Validate(Own("ok").get()), 1);
  EXPECT_EQ(String_Validate(Own(nullptr).get()), 1);

  std::vector<std::string> lines = TakeLog();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_TRUE(IsAssertion(lines, 0, "ps != NULL"));
  EXPECT_TRUE(IsAssertion(lines, 2, "ps != NULL"));
  EXPECT_TRUE(IsAssertion(lines, 4, "ps != NULL"));
  EXPECT_TRUE(IsAssertion(lines, 6, "ps->string != NULL"));
  EXPECT_TRUE(IsAssertion(lines, 8, "ps->string == NULL"));
}

// `line` must read "Unable to malloc <bytes> bytes at util:N" where source
// line N of util/string.cpp is the call that passed its own line.
void ExpectMallocLine(const std::string& line, int bytes) {
  // Unlike an assertion report, this message is a single line with no empty line after it. A
  // failed ASSERT returns only from this helper, not from the calling test.
  const std::string head = "Unable to malloc " + std::to_string(bytes) + " bytes at util:";
  ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
  std::string number = line.substr(head.size());
  ASSERT_FALSE(number.empty());
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
  std::vector<std::string> source = SourceLines("util/string.cpp");
  size_t n = std::stoul(number);
  ASSERT_TRUE(n >= 1 && n <= source.size()) << line;
  // The source line must contain __LINE__, meaning the allocation site passed its own line number.
  EXPECT_NE(source[n - 1].find("__LINE__"), std::string::npos)
      << "util/string.cpp:" << n << " is \"" << source[n - 1] << "\"";
}

TEST_F(StringTest, FailedSetLeavesUnsetAndSaysSo) {
  StringPtr ps = Own("old");
  testing::internal::CaptureStderr();
  // Set returns ZOLT_ERR_NOMEM and AllocTest_Fired reports the failure. The old text is gone and
  // the String is unset. The log line asks for 4 bytes: "abc" plus its terminator.
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(String_Set(ps.get(), "abc"), ZOLT_ERR_NOMEM);
  EXPECT_TRUE(zolt::AllocTest_Fired());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: malloc failed!\n");
  EXPECT_EQ(String_IsSet(ps.get()), 0);
  EXPECT_EQ(ps->string, nullptr);
  EXPECT_EQ(String_Length(ps.get()), 0);
  std::vector<std::string> lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  ExpectMallocLine(lines[0], 4);

  // An append to an unset String is a Set and fails the same way.
  testing::internal::CaptureStderr();
  zolt::AllocTest_FailAt(1);
  EXPECT_EQ(String_AppendChar(ps.get(), 'q'), ZOLT_ERR_NOMEM);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: malloc failed!\n");
  EXPECT_EQ(String_IsSet(ps.get()), 0);
  lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  // 2 bytes is 'q' plus its terminator.
  ExpectMallocLine(lines[0], 2);
}

TEST_F(StringTest, FailedAppendKeepsOldText) {
  struct Case {
    const char* name;
    std::function<int(String*)> op;
  };
  const Case cases[] = {
      {"Append", [](String* ps) { return String_Append(ps, "def"); }},
      {"AppendN", [](String* ps) { return String_AppendN(ps, "defgh", 3); }},
      {"AppendChar", [](String* ps) { return String_AppendChar(ps, 'd'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringPtr ps = Own("abc");
    // The failure must keep "abc" set at length 3. The retry must then succeed, giving text that
    // starts with "abcd" for all three operations. No TakeLog follows, so TearDown requires that
    // these failures write nothing to the log.
    zolt::AllocTest_FailAt(1);
    EXPECT_EQ(c.op(ps.get()), ZOLT_ERR_NOMEM);
    EXPECT_TRUE(zolt::AllocTest_Fired());
    EXPECT_EQ(String_IsSet(ps.get()), 1);
    EXPECT_STREQ(ps->string, "abc");
    EXPECT_EQ(String_Length(ps.get()), 3);
    // Still usable.
    EXPECT_EQ(c.op(ps.get()), ZOLT_ERR_OK);
    EXPECT_EQ(String_StartsWith(ps.get(), "abcd"), 1);
  }
}

}  // namespace
