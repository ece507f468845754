// SPDX-License-Identifier: MIT
// Quoting bytes from a peer: printable text as it is, anything else written
// whole with \n, \r, \t, \\ and \xHH, into a buffer of exactly the size the
// quoted form needs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/alloc.h"
#include "util/internal.h"

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string input;  // may hold zero bytes
  std::string quoted;
};

const EscapeCase kCases[] = {
    {"empty", "", ""},
    {"printable text", "Incomplete header 'ZOLT 1 2 3'", "Incomplete header 'ZOLT 1 2 3'"},
    {"the printable edges", " ~", " ~"},
    {"a backslash alone stays", "C:\\temp\\x41", "C:\\temp\\x41"},
    {"a line feed", "one\ntwo", "one\\ntwo"},
    {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
    // Once quoting starts a backslash doubles: in a quoted text every
    // backslash begins an escape.
    {"a backslash beside a control byte", "C:\\temp\x01", "C:\\\\temp\\x01"},
    {"other control bytes", "\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
    {"delete and the high bytes", "\x7f\x80\xa0\xfe\xff", "\\x7f\\x80\\xa0\\xfe\\xff"},
    {"an embedded zero byte", "a\0b"s, "a\\x00b"},
    {"a zero byte alone", "\0"s, "\\x00"},
    {"lowercase hex", "\xab\xcd\xef", "\\xab\\xcd\\xef"},
    {"a forged log line", "ZOLT\n01/01/2026 00:00:00: stop\n",
     "ZOLT\\n01/01/2026 00:00:00: stop\\n"},
};

TEST(EscapeTest, QuotesExactlyTheBytesThatNeedIt) {
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* data = c.input.data();
    const size_t n = c.input.size();
    EXPECT_EQ(zolt::IsPlainText(data, n), c.quoted == c.input);
    const size_t size = zolt::EscapedSize(data, n);
    EXPECT_EQ(size, c.quoted.size());

    // A buffer of exactly the size announced: AddressSanitizer reports a
    // write past it.
    std::vector<char> out(size + 1, '#');
    zolt::EscapeInto(out.data(), data, n);
    EXPECT_EQ(std::string(out.data(), size), c.quoted);
    EXPECT_EQ(out[size], '\0');
    EXPECT_EQ(strlen(out.data()), size);

    char* copy = zolt::EscapedCopy(data, n);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), c.quoted);
    zolt::Free(copy);
  }
}

// Only the first n bytes count, whatever follows them.
TEST(EscapeTest, ReadsOnlyTheGivenLength) {
  const char text[] = "abc\ndef";
  EXPECT_TRUE(zolt::IsPlainText(text, 3));
  EXPECT_FALSE(zolt::IsPlainText(text, 4));
  EXPECT_EQ(zolt::EscapedSize(text, 3), 3u);
  char out[16];
  memset(out, '#', sizeof out);
  zolt::EscapeInto(out, text, 3);
  EXPECT_STREQ(out, "abc");
  char* copy = zolt::EscapedCopy(text, 5);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc\\nd");
  zolt::Free(copy);
}

TEST(EscapeTest, CopyIsNullWhenMemoryRunsOut) {
  for (const char* text : {"plain", "not\tplain"}) {
    SCOPED_TRACE(text);
    zolt::AllocTest_FailAt(1);
    char* copy = zolt::EscapedCopy(text, strlen(text));
    EXPECT_TRUE(zolt::AllocTest_Fired());
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(copy, nullptr);
    zolt::Free(copy);
  }
}

}  // namespace
