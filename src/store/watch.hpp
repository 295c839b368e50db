// Wakes a reader waiting on a task as soon as one of the task's files
// changes, and in any case after its polling interval.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/notify.hpp"

namespace morvane::store {

/// The base names whose changes wake a waiter (besides the directory itself).
bool isWatchedTaskFile(std::string_view name) noexcept;

class TaskWatcher {
 public:
  /// Watches `taskDir` (which must exist). Fails with "create task watcher:
  /// ..." or "watch task dir: ..." when the notifier cannot be set up.
  static base::Result<TaskWatcher> create(const std::string& taskDir);
  /// Watches `taskDir` through `at`, another path of the same directory (a
  /// /proc/self/fd path of its open descriptor); errors and events name `taskDir`.
  static base::Result<TaskWatcher> create(const std::string& taskDir, const std::string& at);

  TaskWatcher(TaskWatcher&& other) noexcept
      : taskDir_(std::move(other.taskDir_)),
        watch_(std::move(other.watch_)),
        wd_(std::exchange(other.wd_, -1)) {}
  TaskWatcher& operator=(TaskWatcher&&) = delete;
  ~TaskWatcher() { (void)Close(); }

  /// Returns when a relevant change arrives, the notifier reports an error
  /// or ends, or `fallback` has passed (one timer per call, not restarted by
  /// ignored events); the context's error when it ends first.
  base::Result<void> Wait(const base::Context& ctx, std::chrono::nanoseconds fallback);
  /// Releases the notifier (kept for the next watcher of the process, see
  /// base::FileWatch::close); later calls do nothing.
  base::Result<void> Close();

  /// The directory itself, or an entry whose base name is watched.
  bool isRelevant(std::string_view name) const;

 private:
  TaskWatcher(std::string taskDir, base::FileWatch watch, int wd)
      : taskDir_(std::move(taskDir)), watch_(std::move(watch)), wd_(wd) {}

  std::string taskDir_;
  base::FileWatch watch_;
  int wd_ = -1;  // the watch on taskDir_; events of other watches are stale
};

}  // namespace morvane::store
