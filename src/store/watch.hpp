// Wakes a reader waiting on a task as soon as one of the task's files
// changes, and in any case after its polling interval.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/file.hpp"

namespace morvane::store {

/// The base names whose changes wake a waiter (besides the directory itself).
bool isWatchedTaskFile(std::string_view name) noexcept;

class TaskWatcher {
 public:
  /// Watches `taskDir` (which must exist). Fails with "create task watcher:
  /// ..." or "watch task dir: ..." when the notifier cannot be set up.
  static base::Result<TaskWatcher> open(const std::string& taskDir);

  TaskWatcher(TaskWatcher&&) noexcept = default;
  TaskWatcher& operator=(TaskWatcher&&) noexcept = default;

  /// Returns when a relevant change arrives, the notifier reports an error
  /// or ends, or `fallback` has passed (one timer per call, not restarted by
  /// ignored events); the context's error when it ends first.
  base::Result<void> Wait(const base::Context& ctx, std::chrono::nanoseconds fallback);
  /// Releases the notifier; later calls do nothing.
  base::Result<void> Close();

  /// The directory itself, or an entry whose base name is watched.
  bool isRelevant(std::string_view name) const;

 private:
  TaskWatcher(std::string taskDir, base::Fd fd)
      : taskDir_(std::move(taskDir)), fd_(std::move(fd)) {}

  std::string taskDir_;
  base::Fd fd_;
};

}  // namespace morvane::store
