// SPDX-License-Identifier: MIT
// Dates: reading and writing "5-mar-2024" in the local time zone, checked
// against a calendar computed here, independently of the C library, in time
// zones given as rule strings (no zone files needed), and from many threads
// at once.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::ReadLogLines;
using utiltest::StringPtr;

constexpr char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";  // UTC-5, daylight saving +1
constexpr int64_t kNewYorkStandard = 5 * 3600;         // UTC minus local standard time
constexpr int64_t kDay = 86400;

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// Days from 1 January 1970 to the given day of the proleptic Gregorian
// calendar.  Linear in `d`, so day 31 of February is 3 March.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::string DateText(int64_t y, int m, int d) {
  return std::to_string(d) + "-" + kMonths[m - 1] + "-" + std::to_string(y);
}

// "OK" or the error's id and message; the error is taken out of the store.
std::string Outcome(int status) {
  if (status == ZOLT_ERR_OK) return "OK";
  Error* e = Error_IsError(status) && status != ZOLT_ERR_NOMEM ? Error_Release(status) : nullptr;
  if (e == nullptr) return "status " + std::to_string(status);
  std::string text = std::to_string(e->id) + " " + e->message->string;
  Error_Destroy(e);
  return text;
}

std::string Format(time_t t) {
  StringPtr out(String_New());
  int status = Date_Format(out.get(), t);
  if (status != ZOLT_ERR_OK) return Outcome(status);
  EXPECT_EQ(strlen(out->string), out->length);
  return std::string(out->string, out->length);
}

// Sets TZ for the test's time and puts back what was there.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = getenv("TZ");
    if (old != nullptr) saved_ = old;
    Set(zone);
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;
  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class DateTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "zolt_date_test_XXXXXX";
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    ASSERT_EQ(Log_SetPath(path_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(ReadLogLines(path_), std::vector<std::string>{});
    EXPECT_EQ(ErrorStore_Count(), 0u);
    Log_SetPath(nullptr);
    unlink(path_.c_str());
  }

  TimeZone zone_{kNewYork};
  std::string path_;
};

TEST_F(DateTest, ParsesToStandardMidnightOfTheDay) {
  struct Case {
    const char* text;
    int64_t y, m, d;        // the day meant, before normalisation
    const char* formatted;  // Date_Format of the result
  };
  const Case cases[] = {
      {"1-jan-2024", 2024, 1, 1, "1-jan-2024"},
      {"01-jan-2024", 2024, 1, 1, "1-jan-2024"},
      {"001-jan-2024", 2024, 1, 1, "1-jan-2024"},
      {"5-mar-2024", 2024, 3, 5, "5-mar-2024"},
      {"29-feb-2024", 2024, 2, 29, "29-feb-2024"},
      {"31-dec-1999", 1999, 12, 31, "31-dec-1999"},
      {"1-jan-1970", 1970, 1, 1, "1-jan-1970"},
      {"31-dec-1969", 1969, 12, 31, "31-dec-1969"},
      // The day is not checked against the month; the conversion carries it.
      {"31-feb-2023", 2023, 2, 31, "3-mar-2023"},
      {"29-feb-2023", 2023, 2, 29, "1-mar-2023"},
      {"31-apr-2024", 2024, 4, 31, "1-may-2024"},
      // Daylight saving time: midnight standard time is 01:00 on the clock.
      {"1-jul-2024", 2024, 7, 1, "1-jul-2024"},
      {"10-mar-2024", 2024, 3, 10, "10-mar-2024"},  // clocks go forward at 02:00
      {"3-nov-2024", 2024, 11, 3, "3-nov-2024"},    // and back at 02:00
      // Only the leading numbers count.
      {"7x-jun-2024", 2024, 6, 7, "7-jun-2024"},
      {"1-jan-2024abc", 2024, 1, 1, "1-jan-2024"},
      {"1-jan-2024-12-31", 2024, 1, 1, "1-jan-2024"},
      {"1-jan-", 0, 1, 1, "1-jan-0"},
      {"1-jan-x2024", 0, 1, 1, "1-jan-0"},
      {"15-mar--44", -44, 3, 15, "15-mar--44"},
      {"1-jan-10000", 10000, 1, 1, "1-jan-10000"},
      // The largest year a broken-down time holds.
      {"31-dec-2147485547", 2147485547, 12, 31, "31-dec-2147485547"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    time_t t = 42;
    ASSERT_EQ(Outcome(Date_Parse(c.text, &t)), "OK");
    EXPECT_EQ(static_cast<int64_t>(t), DaysFromCivil(c.y, c.m, c.d) * kDay + kNewYorkStandard);
    EXPECT_EQ(Format(t), c.formatted);
  }

  // On the clock: 00:00 in winter, 01:00 while daylight saving time is on.
  for (const auto& [text, hour] : {std::pair{"1-jan-2024", 0}, std::pair{"1-jul-2024", 1}}) {
    time_t t = 0;
    ASSERT_EQ(Date_Parse(text, &t), ZOLT_ERR_OK);
    struct tm local {};
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    EXPECT_EQ(local.tm_hour, hour) << text;
    EXPECT_EQ(local.tm_min, 0) << text;
  }
}

TEST_F(DateTest, RejectsWithTheExactMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "999 empty date supplied"},
      {"", "999 empty date supplied"},
      {"1jan2024", "999 date is invalid: 1jan2024"},
      {"1-jan", "999 date is invalid: 1-jan"},
      {"1-", "999 date is invalid: 1-"},
      {"-", "999 date is invalid: -"},
      {"1-Jan-2024", "999 invalid month supplied: Jan"},
      {"1-january-2024", "999 invalid month supplied: january"},
      {"1-JAN-2024", "999 invalid month supplied: JAN"},
      {"1-ja-2024", "999 invalid month supplied: ja"},
      {"1-jan -2024", "999 invalid month supplied: jan "},
      {"1--2024", "999 invalid month supplied: "},
      {"0-jan-2024", "999 invalid day '0' in date: 0-jan-2024"},
      {"32-jan-2024", "999 invalid day '32' in date: 32-jan-2024"},
      {"-jan-2024", "999 invalid day '' in date: -jan-2024"},
      {"x1-jan-2024", "999 invalid day 'x1' in date: x1-jan-2024"},
      {"99999999999999999999-jan-2024",
       "999 invalid day '99999999999999999999' in date: 99999999999999999999-jan-2024"},
      // The day is checked before the month.
      {"0-foo-2024", "999 invalid day '0' in date: 0-foo-2024"},
      // One past the largest year a broken-down time holds, and far beyond.
      {"1-jan-2147485548", "999 date is out of range: 1-jan-2147485548"},
      {"1-jan--2147481749", "999 date is out of range: 1-jan--2147481749"},
      {"1-jan-99999999999999999999", "999 date is out of range: 1-jan-99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    time_t t = 42;
    EXPECT_EQ(Outcome(Date_Parse(c.text, &t)), c.message);
    EXPECT_EQ(t, 42) << "a failed parse wrote its result";
  }
}

TEST_F(DateTest, EveryDayRoundTripsInZonesAroundTheWorld) {
  struct Zone {
    const char* tz;
    int64_t standard;  // UTC minus local standard time, in seconds
  };
  const Zone zones[] = {
      {kNewYork, kNewYorkStandard},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -3600},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", -12 * 3600},  // summer time over new year
      {"<+0530>-5:30", -(5 * 3600 + 1800)},
      {"UTC0", 0},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    TimeZone::Set(zone.tz);
    int failures = 0;
    for (int y : {1969, 1970, 2000, 2023, 2024, 2038}) {
      for (int m = 1; m <= 12; m++) {
        for (int d = 1; d <= DaysInMonth(y, m) && failures < 5; d++) {
          const std::string text = DateText(y, m, d);
          time_t t = 0;
          const int64_t want = DaysFromCivil(y, m, d) * kDay + zone.standard;
          bool ok = Date_Parse(text.c_str(), &t) == ZOLT_ERR_OK && t == want && Format(t) == text &&
                    Format(t + 23 * 3600 - 1) == text;
          if (!ok) {
            ADD_FAILURE() << text << " parsed to " << t << ", want " << want << "; formats as "
                          << Format(t) << " and late that day as " << Format(t + 23 * 3600 - 1);
            failures++;
          }
        }
      }
    }
  }
}

// A zone whose standard time is its summer time, with a negative daylight
// saving offset in winter (as the zone database has it for Ireland).  There
// 00:00 standard time in winter is 23:00 of the evening before, and the day
// begins at 00:00 on the clock instead.
TEST_F(DateTest, ZoneWhoseStandardTimeIsTheSummerOne) {
  TimeZone::Set("IST-1GMT0,M10.5.0,M3.5.0/1");
  struct Case {
    int y, m, d;
    int64_t utc_minus_local;  // of the day's first second
  };
  const Case cases[] = {{2024, 1, 1, 0}, {2024, 7, 1, -3600}, {2024, 12, 31, 0}, {2024, 3, 31, 0}};
  for (const Case& c : cases) {
    const std::string text = DateText(c.y, c.m, c.d);
    SCOPED_TRACE(text);
    time_t t = 0;
    ASSERT_EQ(Outcome(Date_Parse(text.c_str(), &t)), "OK");
    EXPECT_EQ(static_cast<int64_t>(t), DaysFromCivil(c.y, c.m, c.d) * kDay + c.utc_minus_local);
    EXPECT_EQ(Format(t), text);
  }
}

TEST_F(DateTest, FormatsTheLocalDay) {
  struct Case {
    int64_t t;
    const char* text;
  };
  const int64_t july4 = DaysFromCivil(2024, 7, 4) * kDay;
  const Case cases[] = {
      {0, "31-dec-1969"},
      {kNewYorkStandard - 1, "31-dec-1969"},
      {kNewYorkStandard, "1-jan-1970"},
      // Daylight saving time moves the local midnight to 04:00 UTC.
      {july4 + 4 * 3600 - 1, "3-jul-2024"},
      {july4 + 4 * 3600, "4-jul-2024"},
      {DaysFromCivil(10000, 1, 1) * kDay + kNewYorkStandard, "1-jan-10000"},
      {DaysFromCivil(-44, 3, 15) * kDay + kNewYorkStandard, "15-mar--44"},
      {INT64_MAX, "999 time 9223372036854775807 cannot be converted to local time"},
      {INT64_MIN, "999 time -9223372036854775808 cannot be converted to local time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Format(static_cast<time_t>(c.t)), c.text);
  }
  // A failed conversion leaves the String as it was.
  StringPtr out(String_NewFrom("kept"));
  EXPECT_EQ(Outcome(Date_Format(out.get(), static_cast<time_t>(INT64_MIN))),
            "999 time -9223372036854775808 cannot be converted to local time");
  EXPECT_STREQ(out->string, "kept");
}

TEST_F(DateTest, MonthNamesAndNumbers) {
  for (int m = 1; m <= 12; m++) {
    SCOPED_TRACE(m);
    StringPtr out(String_NewFrom("old"));
    EXPECT_EQ(Date_MonthName(m, out.get()), ZOLT_ERR_OK);
    EXPECT_STREQ(out->string, kMonths[m - 1]);
    EXPECT_EQ(Date_MonthFromName(kMonths[m - 1]), m);
  }
  for (int m : {0, 13, -1, INT_MIN}) {
    SCOPED_TRACE(m);
    StringPtr out(String_NewFrom("old"));
    EXPECT_EQ(Outcome(Date_MonthName(m, out.get())),
              "999 invalid month supplied: " + std::to_string(m));
    EXPECT_STREQ(out->string, "UNK");
  }
  for (const char* name : {"Jan", "janu", "ja", "", " jan", "UNK"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Outcome(Date_MonthFromName(name)),
              "999 invalid month supplied: " + std::string(name));
  }
  EXPECT_EQ(Outcome(Date_MonthFromName(nullptr)), "999 invalid month supplied: (null)");
}

TEST_F(DateTest, YearOfDependsOnTheZone) {
  struct Case {
    const char* tz;
    int64_t t;
    int year;
  };
  const int64_t new_year_2025 = DaysFromCivil(2025, 1, 1) * kDay;
  const Case cases[] = {
      {kNewYork, 0, 1969},  // west of UTC the epoch is still 1969
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0, 1970},
      {"UTC0", 0, 1970},
      {kNewYork, new_year_2025 + kNewYorkStandard - 1, 2024},
      {kNewYork, new_year_2025 + kNewYorkStandard, 2025},
      {kNewYork, DaysFromCivil(-44, 3, 15) * kDay, -44},
      {kNewYork, INT64_MAX, 0},  // no local date at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.t);
    TimeZone::Set(c.tz);
    EXPECT_EQ(Date_YearOf(static_cast<time_t>(c.t)), c.year);
  }
}

TEST_F(DateTest, TodayIsTheDateOfNow) {
  // The clock may pass midnight during the calls: either side will do.
  const time_t before = time(nullptr);
  StringPtr today(String_New());
  ASSERT_EQ(Date_FormatToday(today.get()), ZOLT_ERR_OK);
  const int year = Date_CurrentYear();
  const time_t after = time(nullptr);
  const std::string text = today->string;
  EXPECT_TRUE(text == Format(before) || text == Format(after)) << text;
  EXPECT_TRUE(year == Date_YearOf(before) || year == Date_YearOf(after)) << year;
  EXPECT_GE(year, 2024);
  EXPECT_EQ(text.substr(text.rfind('-') + 1), std::to_string(year));
}

TEST_F(DateTest, NullResultIsAnAssertion) {
  EXPECT_EQ(Date_Parse("1-jan-2024", nullptr), -1);
  std::vector<std::string> lines = ReadLogLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = "Assertion failed: out != NULL in file util on line ";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_EQ(lines[1], "");
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
}

// Threads that convert at once must each get the answers that one thread
// alone gets: no conversion may share a result buffer with another.
TEST_F(DateTest, ThreadsConvertingAtOnceAgreeWithOneThread) {
  struct Item {
    std::string text;       // parsed
    std::string parsed;     // its outcome: the time or the message
    time_t t;               // formatted
    std::string formatted;  // its outcome
    int year;               // Date_YearOf(t)
  };
  std::vector<Item> items;
  for (int y = 2023; y <= 2025; y++) {
    for (int m = 1; m <= 12; m++) {
      for (int d = 1; d <= DaysInMonth(y, m); d += 3) {
        items.push_back({DateText(y, m, d), "", 0, "", 0});
      }
    }
  }
  for (const char* bad : {"1-Jan-2024", "0-jan-2024", "1jan2024", "", "1-jan-99999999999999"}) {
    items.push_back({bad, "", 0, "", 0});
  }
  // Times spread over years and through the hours of the day, so that
  // neighbouring items differ in date, hour and daylight saving.
  for (size_t i = 0; i < items.size(); i++) {
    items[i].t = static_cast<time_t>(1600000000 + static_cast<int64_t>(i) * 123457);
  }
  auto parse = [](const std::string& text) {
    time_t t = 0;
    int status = Date_Parse(text.c_str(), &t);
    return status == ZOLT_ERR_OK ? std::to_string(t) : Outcome(status);
  };
  for (Item& item : items) {
    item.parsed = parse(item.text);
    item.formatted = Format(item.t);
    item.year = Date_YearOf(item.t);
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<int> mismatches(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; k++) {
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      // Each thread walks the items from its own starting point.
      const size_t n = items.size();
      for (int round = 0; round < kRounds; round++) {
        for (size_t j = 0; j < n; j++) {
          const Item& item = items[(j + static_cast<size_t>(k) * n / kThreads) % n];
          if (parse(item.text) != item.parsed) mismatches[k]++;
          if (Format(item.t) != item.formatted) mismatches[k]++;
          if (Date_YearOf(item.t) != item.year) mismatches[k]++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < kThreads; k++) EXPECT_EQ(mismatches[k], 0) << "thread " << k;
  // The single-threaded answers themselves are right.
  EXPECT_EQ(items.front().text, "1-jan-2023");
  EXPECT_EQ(items.front().parsed,
            std::to_string(DaysFromCivil(2023, 1, 1) * kDay + kNewYorkStandard));
  EXPECT_EQ(items.back().parsed, "999 date is out of range: 1-jan-99999999999999");
}

}  // namespace
