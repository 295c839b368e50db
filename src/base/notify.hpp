// One file-change notifier for many directories, for a process that waits
// on several at once: one kernel instance however many directories, since
// instances are a scarce per-user resource (often 128).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"

namespace morvane::base {

class DirNotifier {
 public:
  /// A notifier and its wake-up channel. Where the kernel notifier cannot
  /// be had, the notifier still waits and wakes, and add() fails, so that
  /// callers fall back to polling.
  static Result<DirNotifier> create();

  DirNotifier(DirNotifier&& other) noexcept
      : notify_(std::move(other.notify_)),
        wakeRead_(std::move(other.wakeRead_)),
        wakeWrite_(std::move(other.wakeWrite_)),
        users_(std::move(other.users_)) {}
  DirNotifier& operator=(DirNotifier&&) = delete;

  /// Starts watching `dir` for changes of its entries and of itself; the
  /// same directory added twice gives the same watch, counted twice.
  Result<int> add(const std::string& dir);
  /// Drops one use of `watch`; the last one ends it.
  void remove(int watch);

  /// Waits up to `timeoutMs` (-1: no limit) for changes or wake(); returns
  /// the watches that changed, none on a time-out or a wake-up, and
  /// anyWatch when events were lost (every watcher should look again).
  Result<std::vector<int>> wait(int timeoutMs);
  /// Makes a wait() in another thread return now (or the next one).
  void wake();

  static constexpr int anyWatch = -1;

 private:
  DirNotifier(Fd notify, Fd wakeRead, Fd wakeWrite)
      : notify_(std::move(notify)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)) {}

  Fd notify_;  // may be closed: no kernel notifier
  Fd wakeRead_, wakeWrite_;
  std::mutex mu_;
  std::map<int, int> users_;  // uses per watch
};

}  // namespace morvane::base
