// SPDX-License-Identifier: MIT
// Out-of-memory walks over code names and dates: every allocation of the
// constructors and of the calls that produce text, and of reading a date.
// Each table row is one failure point, in the order the allocations happen;
// the success row is the first run that no longer reaches a failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "oom_walk.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::Step;

constexpr char kNoCodeName[] = "Unable to allocate CodeName codename";
constexpr char kNoString[] = "Unable to allocate String ps";
constexpr char kNoVector[] = "Unable to allocate ObjectVector vec";
constexpr char kNoError[] = "Unable to allocate Error error";
constexpr char kMallocFailed[] = "ERROR: malloc failed!\n";

std::string Malloc(size_t bytes) {
  return "Unable to malloc " + std::to_string(bytes) + " bytes at util:#";
}

std::string NoDescription(const std::string& format) {
  return "Unable to generate ZOLT error description '" + format + "'\n";
}

std::string Status(int status) {
  if (status == ZOLT_ERR_OK) return "OK";
  if (status > 0 && (status & ERROR_COMPLEX_BIT) != 0 && Error_IsError(status)) {
    return "error '" + std::string(Error_Lookup(status)->message->string) + "'";
  }
  return std::to_string(status);
}

std::string Text(const String* ps) {
  if (!String_IsSet(ps)) return "unset";
  return "\"" + std::string(ps->string, ps->length) + "\"";
}

// The failure points of creating and registering an internal error when the
// store does not exist yet, each with what the call around it gives.
std::vector<Step> ErrorFailures(const std::string& outcome, const std::string& format) {
  return {{outcome, {kNoError}},                          // the error
          {outcome, {kNoString}, NoDescription(format)},  // its message String
          {outcome, {}, NoDescription(format)},           // the formatted message
          {outcome, {kNoVector}},                         // the store's vector
          {outcome, {}}};                                 // and its array
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DateCodeNameOomTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "zolt_date_oom_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/oom.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
    threshold_.emplace();
    ASSERT_EQ(ErrorStore_Get(), nullptr) << "an earlier test left errors in the store";
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
  }

  void TearDown() override {
    threshold_.reset();
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(Log_SetPath(nullptr), ZOLT_ERR_OK);
    std::filesystem::remove_all(dir_);
  }

  void Walk(const Op& op, const std::vector<Step>& failures, const Step& success) {
    oom::Walk(op, failures, success, log_);
  }

  std::string dir_;
  std::string log_;
  std::optional<oom::DefaultThreshold> threshold_;
  std::optional<std::string> saved_tz_;
};

// ---- Code names ----------------------------------------------------------

TEST_F(DateCodeNameOomTest, CodeNameConstructors) {
  static const uint64_t kCode = 0x81;  // "AB"
  struct Case {
    const char* name;
    CodeName* (*make)(const CodeName* source);
    const char* made;
  };
  const Case cases[] = {
      {"CodeName_New", [](const CodeName*) { return CodeName_New(); }, "code 0"},
      {"CodeName_Copy", [](const CodeName* source) { return CodeName_Copy(source); }, "code 129"},
      {"CodeName_FromCode", [](const CodeName*) { return CodeName_FromCode(&kCode); }, "code 129"},
      {"CodeName_FromString", [](const CodeName*) { return CodeName_FromString("AB"); },
       "code 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeName* source = nullptr;
    CodeName* made = nullptr;
    Walk({.prepare = [&] { source = CodeName_FromCode(&kCode); },
          .run = [&] { made = c.make(source); },
          .outcome = [&]() -> std::string {
            if (made == nullptr) return "null";
            EXPECT_EQ(made->ftbl, source->ftbl);
            return "code " + std::to_string(made->code);
          },
          .release =
              [&] {
                if (made != nullptr) made->ftbl->Destroy(made);
                made = nullptr;
                source->ftbl->Destroy(source);
              }},
         {{"null", {kNoCodeName}}}, {c.made, {}});
  }
}

TEST_F(DateCodeNameOomTest, CodeNameToString) {
  struct Case {
    const char* name;
    const char* initial;  // what `out` holds before; null: unset
  };
  for (const Case& c : {Case{"into an unset String", nullptr}, Case{"over a text", "old"}}) {
    SCOPED_TRACE(c.name);
    CodeName* cn = nullptr;
    String* out = nullptr;
    int status = 0;
    Walk({.prepare =
              [&] {
                cn = CodeName_FromString("Hello_World");
                out = c.initial != nullptr ? String_NewFrom(c.initial) : String_New();
              },
          .run = [&] { status = CodeName_ToString(cn, out); },
          .outcome = [&] { return Status(status) + ", " + Text(out); },
          .after =
              [&](bool failed) {
                if (failed) {
                  EXPECT_EQ(CodeName_ToString(cn, out), ZOLT_ERR_OK);
                  EXPECT_EQ(Text(out), "\"Hello_WorlN\"");
                }
              },
          .release =
              [&] {
                CodeName_Free(cn);
                String_Destroy(out);
              }},
         // No half-written name is left behind.
         {{"-2, unset", {Malloc(12)}, kMallocFailed}}, {"OK, \"Hello_WorlN\"", {}});
  }
}

// ---- Dates ---------------------------------------------------------------

TEST_F(DateCodeNameOomTest, DateMonthName) {
  const std::string unk_error = "error 'invalid month supplied: 13', \"UNK\"";
  struct Case {
    const char* name;
    int month;
    std::vector<Step> failures;
    Step success;
  };
  const Case cases[] = {
      {"a month", 3, {{"-2, unset", {Malloc(4)}, kMallocFailed}}, {"OK, \"mar\"", {}}},
      {"no month",
       13,
       Concat({{"-2, unset", {Malloc(4)}, kMallocFailed}},  // "UNK"
              ErrorFailures("-2, \"UNK\"", "invalid month supplied: %d")),
       {unk_error, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    String* out = nullptr;
    int status = 0;
    Walk({.prepare = [&] { out = String_NewFrom("old"); },
          .run = [&] { status = Date_MonthName(c.month, out); },
          .outcome = [&] { return Status(status) + ", " + Text(out); },
          .release =
              [&] {
                Error_Discard(status);
                String_Destroy(out);
              }},
         c.failures, c.success);
  }
}

TEST_F(DateCodeNameOomTest, DateFormat) {
  // 5 March 2024, 12:00 in New York.
  const time_t noon = 1709658000;
  String* out = nullptr;
  int status = 0;
  Walk({.prepare = [&] { out = String_NewFrom("old"); },
        .run = [&] { status = Date_Format(out, noon); },
        .outcome = [&] { return Status(status) + ", " + Text(out); },
        .after =
            [&](bool failed) {
              if (failed) {
                EXPECT_EQ(Date_Format(out, noon), ZOLT_ERR_OK);
                EXPECT_EQ(Text(out), "\"5-mar-2024\"");
              }
            },
        .release =
            [&] {
              Error_Discard(status);
              String_Destroy(out);
            }},
       {{"-2, \"old\"", {kNoString}},                 // the month name's String
        {"-2, \"old\"", {kNoVector}},                 // the cleanup list
        {"-2, \"old\"", {}},                          // and its array
        {"-2, \"old\"", {Malloc(4)}, kMallocFailed},  // the month name
        {"-2, \"old\"", {}}},                         // the text
       {"OK, \"5-mar-2024\"", {}});
}

TEST_F(DateCodeNameOomTest, DateFormatToday) {
  String* out = nullptr;
  int status = 0;
  Walk({.prepare = [&] { out = String_New(); },
        .run = [&] { status = Date_FormatToday(out); },
        .outcome = [&] { return Status(status) + ", " + (String_IsSet(out) ? "set" : "unset"); },
        .release =
            [&] {
              Error_Discard(status);
              String_Destroy(out);
            }},
       {{"-2, unset", {kNoString}},
        {"-2, unset", {kNoVector}},
        {"-2, unset", {}},
        {"-2, unset", {Malloc(4)}, kMallocFailed},
        {"-2, unset", {}}},
       {"OK, set", {}});
}

TEST_F(DateCodeNameOomTest, DateParse) {
  // The temporaries of "5-mar-2024" or "5-Mar-2024", in the order they are
  // made.
  const std::vector<Step> three_parts = {
      {"-2", {kNoString}},                  // the copy of the text
      {"-2", {Malloc(11)}, kMallocFailed},  // its text
      {"-2", {kNoVector}},                  // the cleanup list
      {"-2", {}},                           // and its array
      {"-2", {kNoString}},                  // the day
      {"-2", {kNoString}},                  // the rest
      {"-2", {Malloc(2)}, kMallocFailed},   // the day's text
      {"-2", {Malloc(9)}, kMallocFailed},   // the rest's text
      {"-2", {kNoString}},                  // the month
      {"-2", {kNoString}},                  // the year
      {"-2", {Malloc(4)}, kMallocFailed},   // the month's text
      {"-2", {Malloc(5)}, kMallocFailed},   // the year's text
  };
  // Those of "5-mar", whose rest does not split.
  const std::vector<Step> two_parts = {
      {"-2", {kNoString}},
      {"-2", {Malloc(6)}, kMallocFailed},
      {"-2", {kNoVector}},
      {"-2", {}},
      {"-2", {kNoString}},
      {"-2", {kNoString}},
      {"-2", {Malloc(2)}, kMallocFailed},
      {"-2", {Malloc(4)}, kMallocFailed},
      {"-2", {kNoString}},
      {"-2", {kNoString}},
  };
  struct Case {
    const char* text;
    std::vector<Step> failures;
    Step success;
  };
  const Case cases[] = {
      {"5-mar-2024", three_parts, {"OK, 1709614800", {}}},
      // A month that is not one: everything above, then the error.
      {"5-Mar-2024",
       Concat(three_parts, ErrorFailures("-2", "invalid month supplied: %s")),
       {"error 'invalid month supplied: Mar'", {}}},
      // No second dash: the first split only, then the error.
      {"5-mar",
       Concat(two_parts, ErrorFailures("-2", "date is invalid: %s")),
       {"error 'date is invalid: 5-mar'", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    time_t t = 0;
    int status = 0;
    Walk({.prepare = [&] { t = 0; },
          .run = [&] { status = Date_Parse(c.text, &t); },
          .outcome =
              [&] {
                std::string outcome = Status(status);
                if (status == ZOLT_ERR_OK)
                  outcome += ", " + std::to_string(t);
                else
                  EXPECT_EQ(t, 0) << "a failed parse wrote its result";
                return outcome;
              },
          .release = [&] { Error_Discard(status); }},
         c.failures, c.success);
  }
}

}  // namespace
