// SPDX-License-Identifier: MIT
// Code names: the bit layout of the packed code, which leaves the process and
// so must not drift, the way names come back out of a code, the object and
// its descriptor, and what misuse writes to the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::ReadLogLines;
using utiltest::StringPtr;

// The symbol set in value order: the character of value v is kSymbols[v - 1].
constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
static_assert(sizeof kSymbols - 1 == 63);

// The record as C callers lay it out.
static_assert(offsetof(CodeName, ftbl) == 0);
static_assert(offsetof(CodeName, code) == 8);
static_assert(sizeof(CodeName) == 16);

struct CodeNameDeleter {
  void operator()(CodeName* cn) const { cn->ftbl->Destroy(cn); }
};
using CodeNamePtr = std::unique_ptr<CodeName, CodeNameDeleter>;

CodeNamePtr FromString(const char* text) {
  CodeName* cn = CodeName_FromString(text);
  EXPECT_NE(cn, nullptr);
  return CodeNamePtr(cn);
}

// CodeName_ToString of `code`, "<unset>" when it leaves the String unset.
std::string Unpack(uint64_t code) {
  CodeNamePtr cn(CodeName_FromCode(&code));
  StringPtr out(String_NewFrom("stale"));
  EXPECT_EQ(CodeName_ToString(cn.get(), out.get()), ZOLT_ERR_OK);
  if (!out->bIsSet) return "<unset>";
  EXPECT_EQ(strlen(out->string), out->length);
  return std::string(out->string, out->length);
}

// The message of an internal error, which is taken out of the store.
std::string InternalError(int status) {
  Error* e = Error_IsError(status) ? Error_Release(status) : nullptr;
  if (e == nullptr) return "no error: " + std::to_string(status);
  std::string text = std::to_string(e->id) + " " + e->message->string;
  Error_Destroy(e);
  return text;
}

class CodeNameTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "zolt_codename_test_XXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    EXPECT_EQ(ErrorStore_Count(), 0u);
    Log_SetPath(nullptr);
    unlink(path_.c_str());
  }
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(path_);
    EXPECT_EQ(truncate(path_.c_str(), 0), 0);
    return lines;
  }

  std::string path_;
};

TEST_F(CodeNameTest, PacksToTheFixedLayoutAndUnpacksUpToTheFirstGap) {
  struct Case {
    const char* text;
    uint64_t code;         // worked out by hand from the layout
    const char* unpacked;  // what CodeName_ToString gives back
  };
  const Case cases[] = {
      {"", 0, "<unset>"},
      {"A", 1, "A"},
      {"a", 27, "a"},
      {"_", 63, "_"},
      {"AB", 1 + 2 * 64, "AB"},
      {"Zz_9", 0xFBFD1A, "Zz_9"},  // 26 | 52 << 6 | 63 << 12 | 62 << 18
      {"zolt_42", 0x37E7FBA6A74, "zolt_42"},
      // A byte outside the set packs as 0 and ends the name read back.
      {"ab-cd", 0x1E74071B, "ab"},
      {"-abc", 0x75C6C0, "<unset>"},
      {"\xC3\xA9t\xC3\xA9", 0x2E000, "<unset>"},
      // Eleven characters: the last keeps its low four bits, which spell
      // A to O; 'z' (52) comes back as 'D' (4), 'P' (16) as nothing.
      {"AAAAAAAAAAA", 0x1041041041041041, "AAAAAAAAAAA"},
      {"ABCDEFGHIJO", 0xF289207185103081, "ABCDEFGHIJO"},
      {"ABCDEFGHIJz", 0x4289207185103081, "ABCDEFGHIJD"},
      {"ABCDEFGHIJP", 0x0289207185103081, "ABCDEFGHIJ"},
      {"Hello_World", 0xE9ACA57FE99A67C8, "Hello_WorlN"},
      {"___________", 0xFFFFFFFFFFFFFFFF, "__________O"},
      // Only the first eleven bytes count.
      {"ABCDEFGHIJKL", 0xB289207185103081, "ABCDEFGHIJK"},
      {"ABCDEFGHIJK-and-then-some", 0xB289207185103081, "ABCDEFGHIJK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CodeNamePtr cn = FromString(c.text);
    EXPECT_EQ(cn->code, c.code) << std::hex << cn->code;
    EXPECT_EQ(Unpack(c.code), c.unpacked);
  }
}

TEST_F(CodeNameTest, EverySymbolValueAtEveryPosition) {
  for (int byte = 1; byte < 256; byte++) {
    const char ch = static_cast<char>(byte);
    const char* at = strchr(kSymbols, ch);
    const int value = at != nullptr ? static_cast<int>(at - kSymbols) + 1 : 0;
    for (int position = 0; position < 11; position++) {
      // `position` symbols 'A' (1) first, so that the name is read back to
      // the byte under test.
      std::string text(static_cast<size_t>(position), 'A');
      text += ch;
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << position);
      uint64_t prefix = 0;
      for (int i = 0; i < position; i++) prefix |= uint64_t{1} << (6 * i);
      const int stored = position == 10 ? value & 0xF : value;
      CodeNamePtr cn = FromString(text.c_str());
      ASSERT_EQ(cn->code, prefix | static_cast<uint64_t>(stored) << (6 * position));
      EXPECT_EQ(CodeName_GetSymbol(cn->code, position), stored);
      std::string back = text.substr(0, static_cast<size_t>(position));
      if (stored != 0) back += kSymbols[stored - 1];
      EXPECT_EQ(Unpack(cn->code), back.empty() ? "<unset>" : back);
    }
  }
}

TEST_F(CodeNameTest, SetSymbolTouchesOnlyItsOwnBits) {
  struct Case {
    uint64_t before;
    int position;
    int value;
    uint64_t after;
  };
  const uint64_t kAll = ~uint64_t{0};
  const Case cases[] = {
      {0, 5, 63, 0x0000000FC0000000},  // bits 30 to 35 and no others
      {kAll, 5, 0, 0xFFFFFFF03FFFFFFF},
      {0, 0, 0x7F, 0x3F},  // only the low six bits of the value
      {kAll, 0, 0x40, 0xFFFFFFFFFFFFFFC0},
      {0, 9, 1, uint64_t{1} << 54},
      {0, 10, 63, 0xF000000000000000},  // only the low four bits at the top
      {0, 10, 0x10, 0},
      {kAll, 10, 0, 0x0FFFFFFFFFFFFFFF},
      {0x1041041041041041, 3, 0x1A, 0x1041041041681041},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.before << " position " << std::dec
                                    << c.position << " value " << c.value);
    uint64_t code = c.before;
    EXPECT_EQ(CodeName_SetSymbol(&code, c.position, c.value), ZOLT_ERR_OK);
    EXPECT_EQ(code, c.after) << std::hex << code;
    EXPECT_EQ(CodeName_GetSymbol(code, c.position), c.value & (c.position == 10 ? 0xF : 0x3F));
  }
}

TEST_F(CodeNameTest, PositionsOutsideTheCode) {
  const uint64_t kAll = ~uint64_t{0};
  for (int position : {11, 12, 64, -1, -100}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(CodeName_GetSymbol(kAll, position), 0);
    uint64_t code = 0x123456789ABCDEF0;
    EXPECT_EQ(InternalError(CodeName_SetSymbol(&code, position, 1)),
              "999 block index out of bounds");
    EXPECT_EQ(code, 0x123456789ABCDEF0u);
  }
  EXPECT_EQ(CodeName_GetSymbol(kAll, 10), 15);
  EXPECT_EQ(CodeName_GetSymbol(kAll, 0), 63);
}

TEST_F(CodeNameTest, ObjectAndDescriptor) {
  CodeNamePtr empty(CodeName_New());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->code, 0u);
  const FunctionTable* ftbl = empty->ftbl;
  EXPECT_EQ(ftbl->objectSize, sizeof(CodeName));
  EXPECT_STREQ(ftbl->typeName, "CodeName");
  EXPECT_NE(ftbl->Destroy, nullptr);
  EXPECT_EQ(ftbl->Equal, nullptr);
  EXPECT_EQ(ftbl->Compare, nullptr);
  EXPECT_EQ(ftbl->Hash, nullptr);

  const uint64_t code = 0xE9ACA57FE99A67C8;
  CodeNamePtr from_code(CodeName_FromCode(&code));
  CodeNamePtr from_text = FromString("Hello_World");
  CodeNamePtr copy(CodeName_Copy(from_text.get()));
  ASSERT_NE(from_code, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), from_text.get());
  EXPECT_EQ(copy->ftbl, ftbl);
  EXPECT_EQ(from_code->ftbl, ftbl);
  EXPECT_EQ(CodeName_Equal(from_code.get(), from_text.get()), 1);
  EXPECT_EQ(CodeName_Equal(copy.get(), from_text.get()), 1);
  EXPECT_EQ(CodeName_Equal(copy.get(), empty.get()), 0);
  // A character outside the set leaves a gap, not the end of the code.
  EXPECT_EQ(CodeName_Equal(FromString("ab-cd").get(), FromString("ab").get()), 0);
  EXPECT_EQ(CodeName_Equal(FromString("").get(), empty.get()), 1);

  // Without an Equal entry, containers compare the records byte for byte.
  ObjectVector* v = Vector_NewOwning();
  ASSERT_NE(v, nullptr);
  ASSERT_NE(Vector_Append(v, copy.release()), nullptr);
  EXPECT_EQ(Vector_Contains(v, from_code.get()), 1);
  EXPECT_EQ(Vector_Contains(v, empty.get()), 0);
  Vector_Free(v);  // destroys the copy through the descriptor
}

TEST_F(CodeNameTest, ToStringReplacesWhatTheStringHeld) {
  CodeNamePtr cn = FromString("xy");
  StringPtr out(String_NewFrom("previous text"));
  EXPECT_EQ(CodeName_ToString(cn.get(), out.get()), ZOLT_ERR_OK);
  EXPECT_STREQ(out->string, "xy");
  EXPECT_EQ(out->length, 2u);
  CodeNamePtr empty(CodeName_New());
  EXPECT_EQ(CodeName_ToString(empty.get(), out.get()), ZOLT_ERR_OK);
  EXPECT_EQ(out->bIsSet, 0);
  EXPECT_EQ(out->string, nullptr);
}

TEST_F(CodeNameTest, MisuseIsReportedAndHarmless) {
  auto assertion = [](const std::string& text) {
    return std::vector<std::string>{"Assertion failed: " + text + " in file util on line ", ""};
  };
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the result is the harmless one
    const char* condition;
  };
  CodeNamePtr cn = FromString("ok");
  StringPtr out(String_New());
  uint64_t* no_code = nullptr;
  const Case cases[] = {
      {"FromString(null)", [] { return CodeName_FromString(nullptr) == nullptr; }, "text != NULL"},
      {"FromCode(null)", [&] { return CodeName_FromCode(no_code) == nullptr; }, "code != NULL"},
      {"Copy(null)", [] { return CodeName_Copy(nullptr) == nullptr; }, "cn != NULL"},
      {"ToString(null, out)",
       [&] { return CodeName_ToString(nullptr, out.get()) == -1 && !out->bIsSet; }, "cn != NULL"},
      {"ToString(cn, null)", [&] { return CodeName_ToString(cn.get(), nullptr) == -1; },
       "ps != NULL"},
      {"Equal(cn, null)", [&] { return CodeName_Equal(cn.get(), nullptr) == 0; },
       "a != NULL && b != NULL"},
      {"SetSymbol(null)", [&] { return CodeName_SetSymbol(no_code, 0, 1) == -1; }, "code != NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    std::vector<std::string> lines = TakeLog();
    std::vector<std::string> want = assertion(c.condition);
    ASSERT_EQ(lines.size(), 2u);
    // The line number varies with the source; everything else is fixed.
    EXPECT_EQ(lines[0].substr(0, want[0].size()), want[0]);
    EXPECT_EQ(lines[0].find_first_not_of("0123456789", want[0].size()), std::string::npos);
    EXPECT_GT(lines[0].size(), want[0].size());
    EXPECT_EQ(lines[1], "");
  }
}

}  // namespace
