/*
 * Reads the system's monotonic clock as one 64-bit count of nanoseconds.
 */
#include "base/clock.hpp"

#include <time.h>

namespace morvane::base {

int64_t monotonicNanos() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * nanosPerSecond + ts.tv_nsec;
}

}  // namespace morvane::base
