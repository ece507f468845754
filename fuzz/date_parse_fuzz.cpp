// SPDX-License-Identifier: MIT
// Fuzz target: Date_Parse over arbitrary text, and Date_Format of arbitrary
// times, in four time zones given as rule strings.
//
// Input: byte 0 chooses the zone (its value modulo 4): New York's rules,
// Central Europe's, New Zealand's (summer time over the new year), or a zone
// whose standard time is its summer time, with a negative daylight saving
// offset in winter.  The rest is the date text, up to its first zero byte as
// a C string ends; its first eight bytes (little-endian, padded with zeros)
// are also a time to format.
//
// Properties, each an abort() when broken:
//  - Date_Parse gives exactly what the rules give, worked out here on their
//    own: the same message for a failure (and nothing stored), and for a
//    date the zone's standard midnight of that day counted from a calendar
//    of this file (or, in the last zone in winter, the clock's midnight or
//    the hour after it);
//  - a parsed time formats as the normalised date ("31-feb-2023" as
//    "3-mar-2023"), which parses back to the same time;
//  - Date_Format of any time either writes a date whose day holds the time
//    or, only for a time beyond any year an int holds, fails with "time %lld
//    cannot be converted to local time"; Date_YearOf agrees with the date;
//  - nothing is left in the error store.
//
// The seed corpus in corpus/date_parse/ holds a zone digit and then: the
// documented valid and invalid examples, a leading zero, 31 February, a
// summer date in every zone, a negative year, the largest year and the one
// past it, and a day with twenty digits.
//
//   date_parse_fuzz /tmp/dp fuzz/corpus/date_parse -max_total_time=300
#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zolt/zolt.h"

namespace {

struct Zone {
  const char* tz;
  int64_t standard;      // UTC minus local standard time, in seconds
  bool winter_is_clock;  // standard time is the summer one
};

constexpr Zone kZones[] = {
    {"EST5EDT,M3.2.0,M11.1.0", 5 * 3600, false},
    {"CET-1CEST,M3.5.0,M10.5.0/3", -3600, false},
    {"NZST-12NZDT,M9.5.0,M4.1.0/3", -12 * 3600, false},
    {"IST-1GMT0,M10.5.0,M3.5.0/1", -3600, true},
};

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr int64_t kDay = 86400;

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// An optional sign and decimal digits at the start of `s`, with the number
// of digits that matter capped; 0 when there are none.
int64_t Leading(const std::string& s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (n < (int64_t{1} << 50)) n = n * 10 + (s[i] - '0');
  }
  return negative ? -n : n;
}

std::string DateText(int64_t y, int m, int d) {
  return std::to_string(d) + "-" + kMonths[m - 1] + "-" + std::to_string(y);
}

// What the rules say of `text`: a message, or "" with the day in *y, *m, *d.
std::string Expect(const std::string& text, int64_t* y, int* m, int64_t* d) {
  if (text.empty()) return "empty date supplied";
  const size_t first = text.find('-');
  const size_t second = first == std::string::npos ? first : text.find('-', first + 1);
  // A rest that is empty does not split either.
  if (second == std::string::npos) return "date is invalid: " + text;
  const std::string day = text.substr(0, first);
  const std::string month = text.substr(first + 1, second - first - 1);
  const std::string year = text.substr(second + 1);
  *d = Leading(day);
  if (*d < 1 || *d > 31) return "invalid day '" + day + "' in date: " + text;
  *m = 0;
  for (int i = 0; i < 12; i++) {
    if (month == kMonths[i]) *m = i + 1;
  }
  if (*m == 0) return "invalid month supplied: " + month;
  *y = Leading(year);
  if (*y - 1900 < INT_MIN || *y - 1900 > INT_MAX) return "date is out of range: " + text;
  return "";
}

// The message of a failure, taken out of the store.
std::string Message(int status) {
  if (status <= 0 || (status & ERROR_COMPLEX_BIT) == 0) abort();
  Error* e = Error_Release(status);
  if (e == nullptr || e->id != 999) abort();
  std::string text = e->message->string;
  Error_Destroy(e);
  return text;
}

// Date_Format of `t`: true with the text, or false after the one failure
// it may have.
bool Format(time_t t, std::string* text) {
  String* out = String_NewFrom("untouched");
  if (out == nullptr) abort();
  int status = Date_Format(out, t);
  bool ok = status == ZOLT_ERR_OK;
  if (ok) {
    *text = std::string(out->string, out->length);
  } else {
    if (Message(status) != "time " + std::to_string(static_cast<long long>(t)) +
                               " cannot be converted to local time") {
      abort();
    }
    if (strcmp(out->string, "untouched") != 0) abort();
  }
  String_Destroy(out);
  return ok;
}

time_t ParseOrAbort(const std::string& text) {
  time_t t = 0;
  if (Date_Parse(text.c_str(), &t) != ZOLT_ERR_OK) abort();
  return t;
}

void CheckParse(const std::string& text, const Zone& zone) {
  int64_t y = 0, d = 0;
  int m = 0;
  const std::string want = Expect(text, &y, &m, &d);
  time_t t = 42;
  const int status = Date_Parse(text.c_str(), &t);
  if (!want.empty()) {
    if (status == ZOLT_ERR_OK || Message(status) != want || t != 42) abort();
    return;
  }
  if (status != ZOLT_ERR_OK) abort();
  const int64_t days = DaysFromCivil(y, m, d);
  const int64_t standard = days * kDay + zone.standard;
  // Asked for standard time while the clock is on a negative daylight
  // saving time, glibc's mktime answers an hour to either side: 23:00 the
  // evening before, which is replaced by the clock's midnight, or (for years
  // before 1963) 01:00 on the clock.
  if (t != standard && !(zone.winter_is_clock && (t == standard + 3600 || t == standard + 7200))) {
    abort();
  }

  int64_t ny = 0;
  int nm = 0, nd = 0;
  CivilFromDays(days, &ny, &nm, &nd);
  std::string formatted;
  if (!Format(t, &formatted) || formatted != DateText(ny, nm, nd)) abort();
  if (ParseOrAbort(formatted) != t) abort();
}

void CheckFormat(time_t t) {
  std::string text;
  if (!Format(t, &text)) {
    // Only a time whose year no int holds has no local date.
    if (t > -(int64_t{1} << 55) && t < (int64_t{1} << 55)) abort();
    if (Date_YearOf(t) != 0) abort();
    return;
  }
  // The day of the text starts at its standard midnight or an hour before,
  // and lasts at most 25 hours.
  const time_t midnight = ParseOrAbort(text);
  if (static_cast<int64_t>(t) < static_cast<int64_t>(midnight) - 3600 ||
      static_cast<int64_t>(t) >= static_cast<int64_t>(midnight) + 25 * 3600) {
    abort();
  }
  // "d-mon-year", where the year may have a sign of its own.
  const std::string year = text.substr(text.find('-', text.find('-') + 1) + 1);
  if (std::to_string(Date_YearOf(t)) != year) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static int current_zone = -1;
  const int zone = data[0] % 4;
  if (zone != current_zone) {
    setenv("TZ", kZones[zone].tz, 1);
    tzset();
    current_zone = zone;
  }
  const std::string text = std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str();
  CheckParse(text, kZones[zone]);

  uint64_t bits = 0;
  for (size_t i = 0; i < 8 && 1 + i < size; i++) bits |= uint64_t{data[1 + i]} << (8 * i);
  CheckFormat(static_cast<time_t>(bits));

  if (ErrorStore_Count() != 0) abort();
  return 0;
}
