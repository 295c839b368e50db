// The end of a wait: an optional monotonic deadline that waiting operations
// observe. Timers are poll time-outs, never threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace morvane::base {

/// The monotonic time `after` from now, for the end of a wait: a length of
/// zero or less ends now, and one beyond the representable range ends at its
/// bound instead of wrapping into the past.
inline int64_t monotonicAfter(std::chrono::nanoseconds after) noexcept {
  const int64_t now = monotonicNanos();
  if (after.count() <= 0) return now;
  int64_t end = 0;
  return __builtin_add_overflow(now, after.count(), &end) ? std::numeric_limits<int64_t>::max()
                                                          : end;
}
/// The same for whole seconds, which may be too many to count in nanoseconds.
inline int64_t monotonicAfter(std::chrono::seconds after) noexcept {
  constexpr auto most =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return monotonicAfter(after > most ? std::chrono::nanoseconds::max()
                                     : std::chrono::nanoseconds(after));
}

class Context {
 public:
  /// A context that never ends.
  static Context background() { return Context(std::nullopt); }
  /// A context that ends `seconds` from now; a value too large to represent
  /// means the largest deadline.
  static Context withTimeout(int64_t seconds) {
    return Context(monotonicAfter(std::chrono::seconds(seconds)));
  }

  /// The error once the deadline has passed ("context deadline exceeded").
  std::optional<Error> err() const {
    if (deadline_ && monotonicNanos() >= *deadline_)
      return Error("context deadline exceeded", ErrorKind::deadline_exceeded);
    return std::nullopt;
  }

  /// Milliseconds until `endNanos` or the deadline, whichever is first,
  /// rounded up, for poll(2); 0 when one has passed.
  int pollTimeout(int64_t endNanos) const {
    const int64_t end = deadline_ && *deadline_ < endNanos ? *deadline_ : endNanos;
    const int64_t left = end - monotonicNanos();
    if (left <= 0) return 0;
    // Rounded up without adding first, which could overflow near the largest end.
    const int64_t ms = left / 1'000'000 + (left % 1'000'000 != 0 ? 1 : 0);
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(ms);
  }

 private:
  explicit Context(std::optional<int64_t> deadline) : deadline_(deadline) {}
  std::optional<int64_t> deadline_;
};

/// Sleeps for `fallback` or until the context ends; returns the context's
/// error in the latter case. A fallback of zero or less returns at once.
Result<void> waitForFallback(const Context& ctx, std::chrono::nanoseconds fallback);

}  // namespace morvane::base
