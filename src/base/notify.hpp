// The kernel's file-change notifier, wrapped once: `FileWatch` owns one
// instance and its watches, and reads its events. `DirNotifier` shares one
// instance among many waiters of a process, since instances are a scarce
// per-user resource (often 128).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/file.hpp"

namespace morvane::base {

/// What a watch of a directory reports (flags, or-ed together).
namespace watchFor {
inline constexpr uint32_t written = 1;  // an entry written, closed after writing, or its attributes
inline constexpr uint32_t closedAfterWrite = 2;  // only an entry closed after writing
inline constexpr uint32_t added = 4;             // an entry created or moved in
inline constexpr uint32_t removed = 8;           // an entry deleted or moved out
inline constexpr uint32_t itself = 16;           // the directory itself deleted or moved
inline constexpr uint32_t everything = written | added | removed | itself;
}  // namespace watchFor

/// One event of a FileWatch.
struct FileEvent {
  enum class Kind {
    written,  // the entry `name` was written (or the directory's attributes, name empty)
    added,    // `name` appeared
    removed,  // `name` went away
    itself,   // the directory was deleted or moved
    ended,    // the watch has ended (its directory is gone)
    lost,     // events were lost: every watcher should look again
  };
  Kind kind;
  int watch;              // anyWatch for lost
  std::string_view name;  // an entry's base name; valid during the callback only

  static constexpr int anyWatch = -1;
};

class FileWatch {
 public:
  /// An instance: the one a released FileWatch of this process kept, else a
  /// new one. Fails where the kernel has none; callers then poll.
  static Result<FileWatch> create();

  FileWatch(FileWatch&& other) noexcept
      : fd_(std::move(other.fd_)), watches_(std::move(other.watches_)) {}
  FileWatch& operator=(FileWatch&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::move(other.fd_);
      watches_ = std::move(other.watches_);
    }
    return *this;
  }
  ~FileWatch() { close(); }

  /// Watches the directory `dir` for `events` (watchFor flags); returns the watch.
  Result<int> add(const std::string& dir, uint32_t events);
  /// Ends `watch`; one that has ended already is no error.
  void remove(int watch) noexcept;

  /// Readable when events are pending, for poll(2); -1 once closed.
  int fd() const noexcept { return fd_.get(); }
  /// Passes every pending event to `onEvent` in order, without waiting, and
  /// returns once none is left; a read that fails otherwise than "nothing
  /// pending" is passed as lost. `onEvent` returns false to stop early (the
  /// rest of that read is dropped).
  void read(const std::function<bool(const FileEvent&)>& onEvent);
  /// Waits until events are pending (true), `endNanos` passes or the
  /// context ends (false; see ctx.err()).
  Result<bool> ready(const Context& ctx, int64_t endNanos) const;

  /// Ends every watch and keeps the instance, drained, for the next create()
  /// of the process: the kernel makes the close of an instance that has
  /// watched wait for a grace period (10-20 ms). Later calls do nothing.
  void close() noexcept;
  /// Ends every watch and gives the instance up, for a caller that closes
  /// it where the slow close does not matter.
  Fd release() noexcept;

 private:
  explicit FileWatch(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
  std::vector<int> watches_;
};

/// One kernel instance for many directories and waiters. One thread reads
/// it (wait()); waiters on other threads listen to a directory and are
/// woken by its changes. Where the kernel has none, it still waits and
/// wakes, and add() and listen() fail, so that callers fall back to polling.
class DirNotifier {
 public:
  static Result<DirNotifier> create();

  DirNotifier(DirNotifier&& other) noexcept;
  DirNotifier& operator=(DirNotifier&&) = delete;

  /// Starts watching `dir` for changes of its entries and of itself; the
  /// same directory added twice gives the same watch, counted twice.
  Result<int> add(const std::string& dir);
  /// Drops one use of `watch`; the last one ends it.
  void remove(int watch);

  /// Waits up to `timeoutMs` (-1: no limit) for changes or wake(); wakes the
  /// listeners of the watches that changed, and returns those watches: none
  /// on a time-out or a wake-up, anyWatch when events were lost.
  Result<std::vector<int>> wait(int timeoutMs);
  /// Makes a wait() in another thread return now (or the next one).
  void wake();

  static constexpr int anyWatch = FileEvent::anyWatch;

  /// A waiter's watch of one directory; removed with it.
  class Listener {
   public:
    Listener(Listener&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), state_(std::move(other.state_)) {}
    Listener& operator=(Listener&&) = delete;
    ~Listener();

    /// Returns once the directory changed since the last return (as a
    /// wait() of another thread reports), `fallback` has passed, or the
    /// context ends (its error).
    Result<void> wait(const Context& ctx, std::chrono::nanoseconds fallback);

   private:
    friend class DirNotifier;
    struct state {
      int watch;
      bool changed = false;  // guarded by the notifier's mutex
      std::condition_variable_any wakeup;
    };
    Listener(DirNotifier* owner, std::unique_ptr<state> s) : owner_(owner), state_(std::move(s)) {}

    DirNotifier* owner_;
    std::unique_ptr<state> state_;
  };
  /// A listener of `watch` (from add), which takes that use of it over.
  Listener listen(int watch);

 private:
  DirNotifier(std::optional<FileWatch> watch, Fd wakeRead, Fd wakeWrite)
      : watch_(std::move(watch)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)) {}

  std::optional<FileWatch> watch_;  // none: no kernel notifier
  Fd wakeRead_, wakeWrite_;
  std::mutex mu_;
  std::map<int, int> users_;                 // uses per watch
  std::vector<Listener::state*> listeners_;  // guarded by mu_
};

}  // namespace morvane::base
