// Turns SIGTERM, SIGINT and SIGHUP into a stop request that a waiting
// process can poll for, instead of letting them end it.
#pragma once

#include <signal.h>

#include "base/error.hpp"
#include "base/file.hpp"

namespace morvane::base {

class StopSignals {
 public:
  /// Blocks the three signals on this thread and opens a descriptor that
  /// becomes readable when one arrives.
  static Result<StopSignals> create();
  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&&) = delete;
  /// Restores the previous mask; a signal that arrives later acts as usual.
  ~StopSignals();

  /// Readable once a stop signal is pending; for poll(2).
  int fd() const noexcept { return fd_.get(); }
  /// Whether a stop signal has arrived, without waiting.
  bool requested() const noexcept;

 private:
  StopSignals(Fd fd, const sigset_t& oldMask) : fd_(std::move(fd)), oldMask_(oldMask) {}

  Fd fd_;
  sigset_t oldMask_;
  bool restore_ = true;  // false once moved from
};

/// Blocks `set` on this thread and opens a non-blocking signalfd for it;
/// `*old` receives the mask before. Fails with the mask unchanged.
Result<int> blockIntoSignalFd(const sigset_t& set, sigset_t* old);

}  // namespace morvane::base
