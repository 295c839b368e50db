/*
 * Converts between instants, counted in seconds since 1970, and RFC 3339 text with a zone offset.
 * Writing adds the offset, splits the local seconds into a day number and a second of the day, and
 * turns the day into a calendar date. Parsing goes the other way and subtracts the offset at the
 * end, so the stored seconds are always UTC. Instants read from the system clock get the offset
 * the local zone has at that moment.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace morvane::base {
namespace {

constexpr int64_t secondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day falls at the end of its year. 1970-01-01 becomes
  // year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March. Day 0 has doy 306, which gives mp 10, so d is 1, m is 1 and the year moves
  // on by one to 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds down, so that times before 1970 land on the right day: -1 second gives day -1 and leaves
// second 86399, or 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

}  // namespace

Timestamp localTime(int64_t seconds, int32_t nanos) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  int32_t offset = 0;
  // If the conversion fails, the offset stays zero and the time is written as UTC.
  if (localtime_r(&t, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
  return {seconds, nanos, offset};
}

int64_t unixNanos(const Timestamp& t) noexcept {
  // One second below the largest whole number that fits, so adding nanos after the multiplication
  // cannot overflow.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.seconds > limit) return std::numeric_limits<int64_t>::max();
  if (t.seconds < -limit) return std::numeric_limits<int64_t>::min();
  return t.seconds * 1'000'000'000 + t.nanos;
}

Timestamp now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return localTime(ts);
}

Result<void> appendRFC3339(std::string& out, const Timestamp& t) {
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floorDiv(local, secondsPerDay);
  const int64_t secs = local - days * secondsPerDay;
  const Civil c = civilFromDays(days);
  // Checked before anything is appended, so `out` is unchanged on failure; the year also has to
  // fit four digits.
  if (c.year < 0 || c.year > 9999) return fail("year outside of range [0,9999]");
  // Written digit by digit: formatting is a good part of listing many tasks.
  const auto digits = [&out](int64_t v, int width) {
    // Room for the widest field, the year; `width` must not exceed 4.
    char buf[4];
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<size_t>(width));
  };
  digits(c.year, 4);
  out.push_back('-');
  digits(c.month, 2);
  out.push_back('-');
  digits(c.day, 2);
  out.push_back('T');
  digits(secs / 3600, 2);
  out.push_back(':');
  digits(secs / 60 % 60, 2);
  out.push_back(':');
  digits(secs % 60, 2);
  if (t.nanos != 0) {
    char frac[10];
    int n = t.nanos;
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    // Ends because nanos is not zero, so some digit is not '0'. 120000000 is written as .12.
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is written apart from the digits: -12600 gives -03:30.
    const int32_t abs = t.offset < 0 ? -t.offset : t.offset;
    out.push_back(t.offset < 0 ? '-' : '+');
    digits(abs / 3600, 2);
    out.push_back(':');
    digits(abs / 60 % 60, 2);
  }
  return {};
}

Result<std::string> formatRFC3339(const Timestamp& t) {
  std::string out;
  TRY(appendRFC3339(out, t));
  return out;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  size_t pos = 0;
  const auto digits = [&](size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
      const char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    pos += n;
    return true;
  };
  const auto expect = [&](char ch) {
    if (pos >= s.size() || s[pos] != ch) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second))
    return bad();
  // The month is checked before daysIn uses it as an index. Second 60 is refused, so leap seconds
  // do not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return bad();
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The scale reaches zero after nine digits, so further digits are consumed but add nothing: .5
    // gives 500000000 nanoseconds.
    int32_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10)
      nanos += (s[pos] - '0') * scale;
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos++] == '-';
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t local =
      daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second;
  // The text holds local time, so an offset east of UTC is taken off: 12:00:00+02:00 is 10:00:00
  // UTC.
  return Timestamp{local - offset, nanos, offset};
}

}  // namespace morvane::base
