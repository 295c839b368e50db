// Instants with a zone offset, written and read in RFC 3339 form.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::base {

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999,999,999
  int32_t offset = 0;   // zone offset in seconds east of UTC; part of the written form

  /// Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  /// Strictly later instant, whatever the offsets.
  bool after(const Timestamp& other) const noexcept {
    return seconds != other.seconds ? seconds > other.seconds : nanos > other.nanos;
  }
};

/// The given instant at the process's local zone offset.
Timestamp localTime(int64_t seconds, int32_t nanos);

/// Nanoseconds since 1970, held at the ends of int64 for far-off years.
int64_t unixNanos(const Timestamp& t) noexcept;
inline Timestamp localTime(const timespec& ts) {
  return localTime(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}
/// The current time at the local zone offset.
Timestamp now();

/// Appends "2006-01-02T15:04:05.999999999Z07:00": trailing fraction zeros
/// dropped, no fraction on a whole second, "Z" for a zero offset. Fails for
/// a year outside 0 to 9999.
Result<void> appendRFC3339(std::string& out, const Timestamp& t);
Result<std::string> formatRFC3339(const Timestamp& t);

/// Reads the RFC 3339 form with an optional fraction of any length (nine
/// digits kept) and "Z" or a numeric offset.
Result<Timestamp> parseRFC3339(std::string_view s);

}  // namespace morvane::base
