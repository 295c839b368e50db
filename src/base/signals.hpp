// Signals: sending them, and taking chosen ones from a descriptor instead of
// letting them act (SignalFd), which the stop requests of a waiting process
// (StopSignals) and the child supervisor (spawn.hpp) are built on.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>

#include "base/error.hpp"
#include "base/file.hpp"

namespace morvane::base {

/// Sends `sig` to `pid` (a negative pid signals that process group).
Result<void> sendSignal(pid_t pid, int sig);

/// Signals blocked on this thread and read from a descriptor (Linux: a
/// signalfd) instead of taking their action, until destruction restores
/// the mask in force before.
class SignalFd {
 public:
  /// Blocks `signals` and opens the descriptor, non-blocking and
  /// close-on-exec. Fails with the mask unchanged.
  static Result<SignalFd> create(std::initializer_list<int> signals);
  SignalFd(SignalFd&& other) noexcept;
  SignalFd& operator=(SignalFd&&) = delete;
  ~SignalFd();

  /// Readable while one of the signals is pending; for poll(2).
  int fd() const noexcept { return fd_.get(); }
  /// Takes every pending signal, without waiting, and passes each to `each`.
  void drain(const std::function<void(int)>& each);

 private:
  SignalFd(Fd fd, const sigset_t& oldMask) : fd_(std::move(fd)), oldMask_(oldMask) {}

  Fd fd_;
  sigset_t oldMask_;
  bool restore_ = true;  // false once moved from
};

/// Turns SIGTERM, SIGINT and SIGHUP into a stop request that a waiting
/// process can poll for, instead of letting them end it.
class StopSignals {
 public:
  /// Blocks the three signals on this thread and opens a descriptor that
  /// becomes readable when one arrives.
  static Result<StopSignals> create();
  // Moving and destruction are SignalFd's: the previous mask comes back, and
  // a signal that arrives later acts as usual.

  /// Readable once a stop signal is pending; for poll(2).
  int fd() const noexcept { return signals_.fd(); }
  /// Whether a stop signal has arrived, without waiting.
  bool requested() const noexcept;

 private:
  explicit StopSignals(SignalFd signals) : signals_(std::move(signals)) {}

  SignalFd signals_;
};

}  // namespace morvane::base
