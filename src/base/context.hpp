// The end of a wait: an optional monotonic deadline, and for a wait that
// another thread may end, a cancellation. Timers are poll time-outs, never
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file.hpp"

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

/// A value that waits observe; copies share one cancellation. One that
/// cannot be cancelled holds no shared state.
class Context {
 public:
  /// A context that never ends.
  static Context background() { return Context(std::nullopt, nullptr); }
  /// A context that ends `seconds` from now; a value too large to represent
  /// means the largest deadline.
  static Context withTimeout(int64_t seconds) { return withTimeout(background(), seconds); }
  /// `parent` with a deadline `seconds` from now as well (the earlier one
  /// holds), cancelled with it.
  static Context withTimeout(const Context& parent, int64_t seconds) {
    const int64_t end = monotonicAfter(std::chrono::seconds(seconds));
    return Context(parent.deadline_ && *parent.deadline_ < end ? *parent.deadline_ : end,
                   parent.cancel_);
  }
  /// A context without a deadline that cancel() ends, from any thread.
  static Context cancellable();
  /// `parent`'s deadline, ended by parent's cancel and by its own cancel(),
  /// which leaves `parent` running: for waits that end each other.
  static Context withCancel(const Context& parent);

  /// Ends this context and its copies: a wait blocked in poll or on a
  /// condition returns promptly. Does nothing to one that cannot be cancelled.
  void cancel() const noexcept;

  /// "context cancelled" (kind cancelled) once cancelled, else "context
  /// deadline exceeded" once the deadline has passed.
  std::optional<Error> err() const {
    if (cancel_ && cancel_->source.stop_requested())
      return Error("context cancelled", ErrorKind::cancelled);
    if (deadline_ && monotonicNanos() >= *deadline_)
      return Error("context deadline exceeded", ErrorKind::deadline_exceeded);
    return std::nullopt;
  }

  /// Milliseconds until `endNanos` or the deadline, whichever is first,
  /// rounded up, for poll(2); 0 when one has passed.
  int pollTimeout(int64_t endNanos) const;

  /// A descriptor that is readable once the context is cancelled, to poll
  /// beside what a wait waits for; -1 for a context that cannot be
  /// cancelled. Made on first use; where it cannot be made, pollTimeout
  /// keeps each poll short instead.
  int pollFd() const;

  /// Waits on `cv` (under `lock`) until `ready` holds, `endNanos` passes or
  /// the context ends; returns `ready()`.
  template <class Lock, class Ready>
  bool waitUntil(Lock& lock, std::condition_variable_any& cv, int64_t endNanos, Ready ready) const {
    const std::stop_token stop = cancel_ ? cancel_->source.get_token() : std::stop_token();
    while (!ready()) {
      if (err()) return false;
      const int ms = pollTimeout(endNanos);
      if (ms == 0) return ready();
      cv.wait_for(lock, stop, std::chrono::milliseconds(ms), ready);
    }
    return true;
  }

 private:
  struct cancelState;
  Context(std::optional<int64_t> deadline, std::shared_ptr<cancelState> cancel)
      : deadline_(deadline), cancel_(std::move(cancel)) {}

  std::optional<int64_t> deadline_;
  std::shared_ptr<cancelState> cancel_;

  struct cancelState {
    std::stop_source source;  // wakes condition waits
    std::mutex mu;
    Fd readEnd, writeEnd;              // a pipe, written once cancelled; guarded by mu
    std::atomic<bool> noPipe = false;  // it could not be made
    static void cancel(cancelState& s) noexcept;
    // Cancels this state when the parent's is cancelled; set once, at making.
    std::optional<std::stop_callback<std::function<void()>>> fromParent;
  };
};

/// Sleeps for `fallback` or until the context ends; returns the context's
/// error in the latter case. A fallback of zero or less returns at once.
Result<void> waitForFallback(const Context& ctx, std::chrono::nanoseconds fallback);

}  // namespace morvane::base
