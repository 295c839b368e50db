/*
 * Checks timestamps in both directions between seconds, nanos and offset and their RFC 3339 text,
 * then the year limits, the local zone offset and the conversion to int64 nanoseconds. The zone
 * test changes TZ for the whole process, so it must not run beside other code that reads local
 * time.
 */
#include "base/time.hpp"

#include <limits>

#include "testing.hpp"

namespace morvane::base {
namespace {

TEST(Time, FormatVectors) {
  for (const auto& c : morvane::testing::loadVectors("times.json")) {
    const Timestamp t{c["unix_seconds"].get<int64_t>(), c["nanos"].get<int32_t>(),
                      c["offset_seconds"].get<int32_t>()};
    const auto out = formatRFC3339(t);
    ASSERT_OK(out);
    EXPECT_EQ(*out, c["out"].get<std::string>());
    // Parsing the text back must give an equal timestamp, so formatting may not lose anything that
    // equality compares.
    const auto back = parseRFC3339(*out);
    ASSERT_OK(back);
    EXPECT_EQ(*back, t) << *out;
  }
}

TEST(Time, YearsOutsideRangeFail) {
  // 253402300800 is the first second of year 10000, and -62167219200 the first second of year 0.
  // One second before that is already out of range.
  EXPECT_FALSE(formatRFC3339(Timestamp{253402300800, 0, 0}).has_value());
  EXPECT_FALSE(formatRFC3339(Timestamp{-62167219201, 0, 0}).has_value());
  EXPECT_TRUE(formatRFC3339(Timestamp{-62167219200, 0, 0}).has_value());
}

TEST(Time, Parse) {
  static const struct {
    const char* in;
    bool ok;
  } cases[] = {
      {"2026-01-01T00:00:00Z", true},      {"2026-01-01T00:00:00.1234567891Z", true},
      {"2024-02-29T23:59:59-05:30", true}, {"2026-02-29T00:00:00Z", false},
      {"2026-01-01T24:00:00Z", false},     {"2026-01-01T00:00:00", false},
      {"2026-01-01T00:00:00.Z", false},    {"2026-01-01 00:00:00Z", false},
      {"2026-01-01T00:00:00Zjunk", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in).has_value(), c.ok) << c.in;
  // Nanoseconds hold nine digits, so the tenth is accepted but dropped.
  EXPECT_EQ(parseRFC3339("2026-01-01T00:00:00.1234567891Z")->nanos, 123456789);
}

TEST(Time, LocalTimeCarriesTheZoneOffset) {
  // POSIX counts offsets west of UTC as positive, so -5:45 means 5:45 ahead: 5 * 3600 + 45 * 60 =
  // 20700 seconds.
  setenv("TZ", "NPT-5:45", 1);  // POSIX form: needs no zone files
  tzset();
  const Timestamp t = localTime(1767225600, 0);
  EXPECT_EQ(t.offset, 20700);
  EXPECT_EQ(*formatRFC3339(t), "2026-01-01T05:45:00+05:45");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(*formatRFC3339(localTime(1767225600, 0)), "2026-01-01T00:00:00Z");
  unsetenv("TZ");
  tzset();
}

TEST(Time, UnixNanosHoldsAtTheEndsOfItsRange) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(unixNanos({.seconds = 1, .nanos = 5}), 1'000'000'005);
  EXPECT_EQ(unixNanos({.seconds = -1, .nanos = 0}), -1'000'000'000);
  // Year 9999 and year 0: beyond what int64 nanoseconds hold.
  EXPECT_EQ(unixNanos({.seconds = 253402300799, .nanos = 0}), max);
  // Int64 nanoseconds reach about 292 years either side of 1970, so both far dates clamp to the
  // nearest end instead of wrapping.
  EXPECT_EQ(unixNanos({.seconds = -62167219200, .nanos = 0}), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace morvane::base
