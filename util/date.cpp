// SPDX-License-Identifier: MIT
// Calendar dates in the one text form the library reads and writes,
// "5-mar-2024", and the local year of a time.  Everything is in the
// process's local time zone.  The conversions keep their broken-down times
// on the caller's stack (localtime_r, mktime), never in the C library's
// shared result buffer, so any number of threads may convert at once.
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "util/check.h"
#include "zolt/util.h"

namespace {

constexpr const char kUnit[] = "util";

constexpr const char* kMonthNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};

// Far beyond any day or any year a broken-down time can hold, and far from
// overflowing: a number that reaches it is out of range whatever it was.
constexpr int64_t kNumberLimit = int64_t{1} << 48;

// The temporaries of one call; they die with it, on every return.
struct CleanupList {
  ObjectVector* list = nullptr;
  CleanupList() = default;
  CleanupList(const CleanupList&) = delete;
  CleanupList& operator=(const CleanupList&) = delete;
  ~CleanupList() {
    if (list != nullptr) Vector_Free(list);
  }
  // A new String held by the list, or null (the failure already logged).
  String* Hold(String* ps) noexcept { return static_cast<String*>(CleanupList_Add(&list, ps)); }
};

int Traced(int status, int line) noexcept {
  Error_Trace(status, kUnit, line);
  return status;
}

#define DATE_FAIL(status) Traced((status), __LINE__)

// The local broken-down time of `t`; false when its year does not fit one.
bool ToLocal(time_t t, struct tm* local) noexcept {
  // Unlike mktime, localtime_r need not take up a changed TZ by itself; both
  // directions must see the same zone.
  tzset();
  return localtime_r(&t, local) != nullptr;
}

// The decimal number at the start of `text`, an optional sign and digits,
// or 0 when there is none.  Its size is held at kNumberLimit.
int64_t LeadingNumber(const char* text) noexcept {
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  int64_t n = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    if (n < kNumberLimit) n = n * 10 + (*text - '0');
  }
  return negative ? -n : n;
}

// Splits `whole` at its first '-' into two new Strings held by `temps`.
// 1 when there is no '-', otherwise 0 or the failing status.
int SplitAtDash(CleanupList& temps, String* whole, String** left, String** right) noexcept {
  *left = temps.Hold(String_New());
  *right = temps.Hold(String_New());
  if (*left == nullptr || *right == nullptr) return ZOLT_ERR_NOMEM;
  return String_SplitAt(whole, '-', *left, *right);
}

// 00:00 local standard time of the day that `date` names after mktime's
// normalisation (31 February is 3 March), so 01:00 on the clock while
// daylight saving time is in force.  Where the standard time is the summer
// one (the zone database gives Ireland a negative daylight saving in
// winter), mktime may answer with 00:00 standard of the evening before; the
// day's first minute on the clock is taken then, so that a date never reads
// as the day before.  False when out of range.
bool StandardMidnight(const struct tm& date, time_t* out) noexcept {
  struct tm calendar = date;
  timegm(&calendar);  // the normalised date, free of any zone
  bool found = false;
  for (int isdst : {0, -1}) {
    struct tm local = date;
    local.tm_isdst = isdst;
    local.tm_wday = -1;  // mktime's -1 is also a time; only a failure leaves tm_wday
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1) && local.tm_wday == -1) return found;
    bool same_day = local.tm_mday == calendar.tm_mday && local.tm_mon == calendar.tm_mon &&
                    local.tm_year == calendar.tm_year;
    // A day that the zone skipped altogether keeps the standard-time answer.
    if (!found || same_day) *out = t;
    found = true;
    if (same_day) break;
  }
  return found;
}

}  // namespace

extern "C" {

int Date_MonthFromName(const char* name) noexcept {
  if (name != nullptr) {
    for (int i = 0; i < 12; i++) {
      if (strcmp(name, kMonthNames[i]) == 0) return i + 1;
    }
  }
  return DATE_FAIL(Error_Register(
      Error_CreateInternal("invalid month supplied: %s", name != nullptr ? name : "(null)")));
}

int Date_MonthName(int month, String* out) noexcept {
  if (month >= 1 && month <= 12) {
    int status = String_Set(out, kMonthNames[month - 1]);
    return status == ZOLT_ERR_OK ? status : DATE_FAIL(status);
  }
  int status = String_Set(out, "UNK");
  if (status != ZOLT_ERR_OK) return DATE_FAIL(status);
  return DATE_FAIL(Error_Register(Error_CreateInternal("invalid month supplied: %d", month)));
}

int Date_Format(String* out, time_t t) noexcept {
  struct tm local {};
  if (!ToLocal(t, &local)) {
    return DATE_FAIL(Error_Register(Error_CreateInternal(
        "time %lld cannot be converted to local time", static_cast<long long>(t))));
  }
  CleanupList temps;
  String* name = temps.Hold(String_New());
  if (name == nullptr) return DATE_FAIL(ZOLT_ERR_NOMEM);
  int status = Date_MonthName(local.tm_mon + 1, name);
  if (status != ZOLT_ERR_OK) return DATE_FAIL(status);
  // The year in 64 bits: tm_year + 1900 overflows an int at the far end.
  status = String_FormatInto(out, "%d-%s-%lld", local.tm_mday, name->string,
                             static_cast<long long>(local.tm_year) + 1900);
  return status == ZOLT_ERR_OK ? status : DATE_FAIL(status);
}

int Date_FormatToday(String* out) noexcept {
  int status = Date_Format(out, time(nullptr));
  return status == ZOLT_ERR_OK ? status : DATE_FAIL(status);
}

int Date_Parse(const char* text, time_t* out) noexcept {
  if (!ZOLT_CHECK(out != nullptr, "out != NULL")) return -1;
  if (text == nullptr || text[0] == '\0') {
    return DATE_FAIL(Error_Register(Error_CreateInternal("empty date supplied")));
  }
  CleanupList temps;
  String* copy = temps.Hold(String_NewFrom(text));
  if (copy == nullptr) return DATE_FAIL(ZOLT_ERR_NOMEM);
  String* day_part = nullptr;
  String* rest = nullptr;
  String* month_part = nullptr;
  String* year_part = nullptr;
  int status = SplitAtDash(temps, copy, &day_part, &rest);
  if (status == ZOLT_ERR_OK) status = SplitAtDash(temps, rest, &month_part, &year_part);
  if (status == 1) {
    return DATE_FAIL(Error_Register(Error_CreateInternal("date is invalid: %s", text)));
  }
  // Running out of memory says nothing about the text: that failure is
  // passed on as it is, not as an invalid date.
  if (status != ZOLT_ERR_OK) return DATE_FAIL(status);

  int64_t day = LeadingNumber(day_part->string);
  if (day < 1 || day > 31) {
    return DATE_FAIL(Error_Register(
        Error_CreateInternal("invalid day '%s' in date: %s", day_part->string, text)));
  }
  int month = Date_MonthFromName(month_part->string);
  if (month < 1 || month > 12) return DATE_FAIL(month);
  int64_t year = LeadingNumber(year_part->string);
  if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) {
    return DATE_FAIL(Error_Register(Error_CreateInternal("date is out of range: %s", text)));
  }

  struct tm date {};
  date.tm_mday = static_cast<int>(day);
  date.tm_mon = month - 1;
  date.tm_year = static_cast<int>(year - 1900);
  if (!StandardMidnight(date, out)) {
    return DATE_FAIL(Error_Register(Error_CreateInternal("date is out of range: %s", text)));
  }
  return ZOLT_ERR_OK;
}

int Date_YearOf(time_t t) noexcept {
  struct tm local {};
  if (!ToLocal(t, &local) || local.tm_year > INT_MAX - 1900) return 0;
  return local.tm_year + 1900;
}

int Date_CurrentYear(void) noexcept { return Date_YearOf(time(nullptr)); }

}  // extern "C"
