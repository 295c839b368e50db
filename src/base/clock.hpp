// The monotonic clock, for deadlines and intervals.
#pragma once

#include <cstdint>

namespace morvane::base {

inline constexpr int64_t nanosPerSecond = 1'000'000'000;

/// Monotonic nanoseconds, for deadlines and intervals.
int64_t monotonicNanos() noexcept;

}  // namespace morvane::base
