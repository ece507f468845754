// SPDX-License-Identifier: MIT
// Text utilities: the in-place edits, splitting and joining, rewrapping with
// CRLF breaks, and what the caller sees when memory runs out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/alloc.h"
#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::ReadLogLines;
using utiltest::StringPtr;
using utiltest::VectorPtr;

// True when lines[at] reports `text` from util/text.cpp at a line that holds
// the check, followed by the empty line its own line feed leaves.
testing::AssertionResult IsAssertion(const std::vector<std::string>& lines, size_t at,
                                     const std::string& text) {
  if (lines.size() < at + 2) return testing::AssertionFailure() << "log has " << lines.size();
  const std::string head = "Assertion failed: " + text + " in file util on line ";
  const std::string& line = lines[at];
  if (line.compare(0, head.size(), head) != 0) {
    return testing::AssertionFailure() << "line is \"" << line << "\"";
  }
  std::string number = line.substr(head.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return testing::AssertionFailure() << "no line number in \"" << line << "\"";
  }
  if (!lines[at + 1].empty()) return testing::AssertionFailure() << "no empty line after it";
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../util/text.cpp");
  std::vector<std::string> source;
  for (std::string l; std::getline(in, l);) source.push_back(l);
  size_t n = std::stoul(number);
  // A check spread over several lines may carry its text a line or two off.
  for (size_t i = n > 2 ? n - 2 : 1; i <= n + 2 && i <= source.size(); i++) {
    if (source[i - 1].find("\"" + text + "\"") != std::string::npos) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure() << "util/text.cpp:" << n << " does not hold the text";
}

// A String with the given text, or unset for null.
StringPtr Own(const char* text) {
  String* ps = text != nullptr ? String_NewFrom(text) : String_New();
  EXPECT_NE(ps, nullptr);
  return StringPtr(ps);
}

constexpr char kUnset[] = "<unset>";

// The text of `ps`, checked against its length field; kUnset when unset.
std::string Text(const String* ps) {
  if (!ps->bIsSet) {
    EXPECT_EQ(ps->string, nullptr);
    EXPECT_EQ(ps->length, 0u);
    return kUnset;
  }
  EXPECT_EQ(strlen(ps->string), ps->length) << "length field out of step with the text";
  return std::string(ps->string, ps->length);
}

std::vector<std::string> Texts(ObjectVector* v) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < Vector_Length(v); i++) {
    out.push_back(Text(static_cast<const String*>(Vector_GetAt(v, i))));
  }
  return out;
}

std::string Show(const char* text) {
  if (text == nullptr) return kUnset;
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; p++) {
    if (*p == '\r') {
      out += "\\r";
    } else if (*p == '\n') {
      out += "\\n";
    } else if (*p == '\t') {
      out += "\\t";
    } else {
      out += *p;
    }
  }
  return out + "\"";
}

// The lines an allocation failure inside these operations may leave.
bool IsAllocationFailureLine(const std::string& line) {
  for (const char* fixed : {"Unable to allocate String ps", "Unable to allocate ObjectVector vec",
                            "Unable to allocate Stream stream"}) {
    if (line == fixed) return true;
  }
  unsigned long bytes = 0, at = 0;
  int used = 0;
  return sscanf(line.c_str(), "Unable to malloc %lu bytes at util:%lu%n", &bytes, &at, &used) ==
             2 &&
         static_cast<size_t>(used) == line.size();
}

// Points the log at a fresh file so each test reads only its own lines; a
// test consumes what it expects with TakeLog, and anything left is a fault.
class TextTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "zolt_text_test_XXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    Log_SetPath(nullptr);
    unlink(path_.c_str());
  }
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(path_);
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return lines;
  }
  // Checks that a run that failed an allocation left at most one line, an
  // allocation-failure line, and the String layer's note on stderr at most.
  void ExpectFailureTraces(const std::string& err) {
    std::vector<std::string> lines = TakeLog();
    EXPECT_LE(lines.size(), 1u);
    for (const std::string& line : lines) EXPECT_TRUE(IsAllocationFailureLine(line)) << line;
    EXPECT_TRUE(err.empty() || err == "ERROR: malloc failed!\n") << err;
  }

  std::string path_;
};

TEST_F(TextTest, InPlaceEdits) {
  struct Case {
    const char* op;
    std::function<void(String*)> edit;
    const char* in;  // null: unset
    const char* want;
  };
  auto lower = [](String* ps) { String_ToLower(ps); };
  auto trim = [](String* ps) { String_Trim(ps); };
  auto collapse = [](String* ps) { String_CollapseSpaces(ps); };
  auto chomp = [](String* ps) { String_ChompLineEnd(ps); };
  auto truncate_to = [](int n) { return [n](String* ps) { String_Truncate(ps, n); }; };
  auto erase = [](int start, int count) {
    return [start, count](String* ps) { String_DeleteRange(ps, start, count); };
  };
  const Case cases[] = {
      {"ToLower", lower, "MiXeD 123 ABC", "mixed 123 abc"},
      {"ToLower", lower, "\xC4Z", "\xC4z"},  // no mapping beyond ASCII in the C locale
      {"ToLower", lower, "", ""},
      {"ToLower", lower, nullptr, nullptr},
      {"Trim", trim, "  \t\r\n ", ""},
      {"Trim", trim, " a b ", "a b"},
      {"Trim", trim, "\t\r\nx y\n\r\t", "x y"},
      {"Trim", trim, "abc", "abc"},
      {"Trim", trim, "\va\f", "\va\f"},  // vertical tab and form feed are not trimmed
      {"Trim", trim, "", ""},
      {"Trim", trim, nullptr, nullptr},
      {"CollapseSpaces", collapse, "  a \t\n b  ", "a b"},
      {"CollapseSpaces", collapse, "one\r\ntwo\tthree", "one two three"},
      {"CollapseSpaces", collapse, " \t\r\n ", ""},
      {"CollapseSpaces", collapse, "a  b   c", "a b c"},
      {"CollapseSpaces", collapse, "a\vb", "a\vb"},
      {"CollapseSpaces", collapse, nullptr, nullptr},
      {"ChompLineEnd", chomp, "x\r\n\r\n", "x"},
      {"ChompLineEnd", chomp, "\n", ""},
      {"ChompLineEnd", chomp, "\r\r\n\n\r", ""},
      {"ChompLineEnd", chomp, "x \r", "x "},
      {"ChompLineEnd", chomp, "a\r\nb", "a\r\nb"},
      {"ChompLineEnd", chomp, nullptr, nullptr},
      {"Truncate 3", truncate_to(3), "abcdef", "abc"},
      {"Truncate 3", truncate_to(3), "abc", "abc"},
      {"Truncate 10", truncate_to(10), "abc", "abc"},
      {"Truncate 0", truncate_to(0), "abc", ""},
      {"Truncate -1", truncate_to(-1), "abc", "abc"},
      {"Truncate 2", truncate_to(2), nullptr, nullptr},
      {"DeleteRange 1,2", erase(1, 2), "abcdef", "adef"},
      {"DeleteRange 0,6", erase(0, 6), "abcdef", ""},
      {"DeleteRange 4,2", erase(4, 2), "abcdef", "abcd"},
      {"DeleteRange 6,0", erase(6, 0), "abcdef", "abcdef"},
      {"DeleteRange 0,0", erase(0, 0), "", ""},
      {"DeleteRange 0,1", erase(0, 1), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " of " + Show(c.in));
    StringPtr s = Own(c.in);
    c.edit(s.get());
    EXPECT_EQ(Text(s.get()), c.want != nullptr ? c.want : kUnset);
  }
}

TEST_F(TextTest, DeleteRangeBeyondTheTextAssertsAndChangesNothing) {
  struct Case {
    int start;
    int count;
  };
  const Case cases[] = {{4, 3}, {7, 0}, {0, 7}, {-1, 1}, {1, -1}, {INT32_MAX, INT32_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
    StringPtr s = Own("abcdef");
    String_DeleteRange(s.get(), c.start, c.count);
    EXPECT_EQ(Text(s.get()), "abcdef");
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(IsAssertion(log, 0, "start + count <= ps->length"));
  }
}

TEST_F(TextTest, SplitAtFirstSeparator) {
  struct Case {
    const char* in;
    char sep;
    int status;
    const char* left;
    const char* right;
  };
  // Status 1 leaves left and right at their "L" and "R" sentinels.
  const Case cases[] = {
      {"key=value", '=', 0, "key", "value"},
      {"a=b=c", '=', 0, "a", "b=c"},
      {"=v", '=', 0, "", "v"},
      {"k=", '=', 0, "k", ""},
      {"=", '=', 0, "", ""},
      {"novalue", '=', 1, "L", "R"},
      {"", '=', 1, "L", "R"},
      {nullptr, '=', 1, "L", "R"},
      {"abc", '\0', 1, "L", "R"},  // the terminator is not part of the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.in) + " at '" + std::string(1, c.sep) + "'");
    StringPtr s = Own(c.in), left = Own("L"), right = Own("R");
    EXPECT_EQ(String_SplitAt(s.get(), c.sep, left.get(), right.get()), c.status);
    EXPECT_EQ(Text(left.get()), c.left);
    EXPECT_EQ(Text(right.get()), c.right);
    EXPECT_EQ(Text(s.get()), c.in != nullptr ? c.in : kUnset) << "the source is not changed";
  }
}

TEST_F(TextTest, SplitAppendsEverySegmentAfterWhatIsThere) {
  struct Case {
    const char* in;
    char sep;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {"", ',', {""}},
      {",", ',', {"", ""}},
      {"a,b,", ',', {"a", "b", ""}},
      {",a", ',', {"", "a"}},
      {"no separator", ',', {"no separator"}},
      {"a b  c", ' ', {"a", "b", "", "c"}},
      {"abc", '\0', {"abc"}},  // never found: the text is one segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.in));
    VectorPtr v(Vector_NewOwning());
    ASSERT_NE(v, nullptr);
    ASSERT_NE(Vector_Append(v.get(), String_NewFrom("before")), nullptr);
    EXPECT_EQ(String_Split(c.in, c.sep, v.get()), ZOLT_ERR_OK);
    std::vector<std::string> want = {"before"};
    want.insert(want.end(), c.segments.begin(), c.segments.end());
    EXPECT_EQ(Texts(v.get()), want);
  }
}

// Fails each allocation of the split in turn: every run must report -2, keep
// the segments appended before the failure, and leak nothing.
TEST_F(TextTest, SplitOutOfMemoryKeepsTheSegmentsAlreadyAppended) {
  const std::vector<std::string> full = {"before", "a", "bb", "", "c"};
  std::set<size_t> kept_counts;
  size_t last_kept = 1;
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    zolt::AllocTest_Track(true);
    ObjectVector* v = Vector_NewOwning();
    ASSERT_NE(v, nullptr);
    ASSERT_NE(Vector_Append(v, String_NewFrom("before")), nullptr);
    testing::internal::CaptureStderr();
    zolt::AllocTest_FailAt(n);
    int status = String_Split("a,bb,,c", ',', v);
    bool fired = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> texts = Texts(v);
    if (fired) {
      EXPECT_EQ(status, ZOLT_ERR_NOMEM);
      ASSERT_GE(texts.size(), 1u);
      ASSERT_LT(texts.size(), full.size());
      EXPECT_EQ(texts, std::vector<std::string>(full.begin(), full.begin() + texts.size()));
      EXPECT_GE(texts.size(), last_kept) << "a later failure point kept fewer segments";
      last_kept = texts.size();
      kept_counts.insert(texts.size());
      ExpectFailureTraces(err);
    } else {
      EXPECT_EQ(status, ZOLT_ERR_OK);
      EXPECT_EQ(texts, full);
      EXPECT_EQ(err, "");
    }
    Vector_Free(v);
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "blocks leaked or freed twice";
    if (!fired || n > 200) break;
  }
  // Failures were met while appending each of the four segments.
  EXPECT_EQ(kept_counts, (std::set<size_t>{1, 2, 3, 4}));
}

TEST_F(TextTest, JoinPutsTheSeparatorBetweenElements) {
  struct Case {
    std::vector<const char*> parts;
    const char* separator;
    const char* out_before;
    const char* want;
  };
  const Case cases[] = {
      {{}, ",", "old", ""},
      {{}, ",", nullptr, ""},
      {{"a"}, ",", "old", "a"},
      {{"a", "", "b"}, ", ", nullptr, "a, , b"},
      {{"", ""}, "-", "old", "-"},
      {{"x", "y", "z"}, "", "old", "xyz"},
      {{"x", "y"}, nullptr, "old", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parts.size() << " parts, separator " << Show(c.separator));
    VectorPtr v(Vector_NewOwning());
    ASSERT_NE(v, nullptr);
    for (const char* part : c.parts)
      ASSERT_NE(Vector_Append(v.get(), String_NewFrom(part)), nullptr);
    StringPtr out = Own(c.out_before);
    EXPECT_EQ(String_Join(v.get(), c.separator, out.get()), ZOLT_ERR_OK);
    EXPECT_EQ(Text(out.get()), c.want);
  }
}

TEST_F(TextTest, JoinSkipsUnsetElementsWithAnAssertion) {
  struct Case {
    std::vector<const char*> parts;  // null: an unset String
    const char* want;
    size_t unset_count;
  };
  const Case cases[] = {
      {{nullptr, "a", "b"}, "a,b", 1}, {{"a", nullptr, "b"}, "a,b", 1},
      {{"a", "b", nullptr}, "a,b", 1}, {{nullptr, nullptr, "a"}, "a", 2},
      {{nullptr, "", "b"}, ",b", 1},   {{nullptr}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "want " << Show(c.want));
    VectorPtr v(Vector_NewOwning());
    ASSERT_NE(v, nullptr);
    for (const char* part : c.parts) {
      ASSERT_NE(Vector_Append(v.get(), part != nullptr ? String_NewFrom(part) : String_New()),
                nullptr);
    }
    StringPtr out = Own("old");
    EXPECT_EQ(String_Join(v.get(), ",", out.get()), ZOLT_ERR_OK);
    EXPECT_EQ(Text(out.get()), c.want);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 2 * c.unset_count);
    for (size_t i = 0; i < c.unset_count; i++) {
      EXPECT_TRUE(IsAssertion(log, 2 * i, "String_IsSet(part)"));
    }
  }
}

TEST_F(TextTest, WrapBreaksAtSpacesWithCrLf) {
  struct Case {
    const char* in;
    int first;
    int later;
    const char* prefix;
    const char* want;
  };
  const Case cases[] = {
      {"aaa bbb ccc", 8, 8, nullptr, "aaa bbb\r\nccc"},
      {"aaa bbb ccc", 5, 5, nullptr, "aaa\r\nbbb\r\nccc"},
      {"abcdefgh", 3, 3, nullptr, "abc\r\ndef\r\ngh"},
      // The leading run of spaces is where the first line breaks: it is empty.
      {"   abc def", 4, 4, nullptr, "\r\nabc\r\ndef"},
      // The byte past the width is a space, yet the cut is at the run before it.
      {"aaa bb cc", 6, 6, nullptr, "aaa\r\nbb cc"},
      // The byte right after a run of spaces is skipped, not measured: when
      // it ends the text or its line, that line runs past the width.
      {"abc d", 4, 4, nullptr, "abc d"},
      {"ab  c", 3, 3, nullptr, "ab  c"},
      {"abc d\nxy", 4, 4, nullptr, "abc d\nxy"},
      {"abc de", 4, 4, nullptr, "abc\r\nde"},
      {"abcd", 4, 4, nullptr, "abcd"},
      {"fits in", 20, 20, nullptr, "fits in"},
      // Trailing spaces on the last line are not a reason to break.
      {"abc   ", 4, 4, nullptr, "abc   "},
      {"abcd efgh", 4, 4, nullptr, "abcd\r\n efg\r\nh"},
      // An existing line-end run is kept whole, and the prefix follows it.
      {"ab\r\n\r\ncd ef", 20, 20, "> ", "ab\r\n\r\n> cd ef"},
      {"ab\ncd", 20, 20, "- ", "ab\n- cd"},
      {"ab\n", 20, 20, "> ", "ab\n> "},
      {"ab\r\ncd ef gh", 20, 5, "> ", "ab\r\n> cd\r\n> ef gh"},
      // After a line end the later width is in force.
      {"aaaa\nbbbbbb", 10, 3, nullptr, "aaaa\nbbb\r\nbbb"},
      // Different first and later widths, with a prefix after every break.
      {"aa bbb ccc dd", 4, 6, "> ", "aa\r\n> bbb\r\n> ccc dd"},
      {"one two three four", 4, 9, "  ", "one\r\n  two\r\n  three\r\n  four"},
      {"", 5, 5, nullptr, ""},
      {nullptr, 5, 5, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.in) + " widths " + std::to_string(c.first) + "/" + std::to_string(c.later) +
                 " prefix " + Show(c.prefix));
    StringPtr s = Own(c.in);
    EXPECT_EQ(String_Wrap(s.get(), c.first, c.later, c.prefix), ZOLT_ERR_OK);
    EXPECT_EQ(Text(s.get()), c.want != nullptr ? c.want : kUnset);
    if (c.first == c.later && c.prefix == nullptr) {
      StringPtr w = Own(c.in);
      EXPECT_EQ(String_WrapWidth(w.get(), c.first), ZOLT_ERR_OK);
      EXPECT_EQ(Text(w.get()), Text(s.get())) << "the one-width form differs";
    }
  }
}

TEST_F(TextTest, WrapOutOfMemoryKeepsTheOriginalText) {
  const char* original = "aaa bbb ccc ddd";
  for (uint64_t n = 1;; n++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    zolt::AllocTest_Track(true);
    StringPtr s = Own(original);
    testing::internal::CaptureStderr();
    zolt::AllocTest_FailAt(n);
    int status = String_Wrap(s.get(), 5, 5, "> ");
    bool fired = zolt::AllocTest_Fired();
    zolt::AllocTest_FailAt(0);
    std::string err = testing::internal::GetCapturedStderr();
    if (fired) {
      EXPECT_EQ(status, ZOLT_ERR_NOMEM);
      EXPECT_EQ(Text(s.get()), original);
      ExpectFailureTraces(err);
    } else {
      EXPECT_EQ(status, ZOLT_ERR_OK);
      EXPECT_EQ(Text(s.get()), "aaa\r\n> bbb\r\n> ccc\r\n> ddd");
      EXPECT_EQ(err, "");
    }
    s.reset();
    EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "blocks leaked or freed twice";
    if (!fired || n > 200) break;
  }
}

}  // namespace
