// Waiting on a task: its watcher (or polling), and the loop that looks at
// the task until it is terminal, which waits and follows share.
#include "base/context.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::fail;

void Runner::warnPolling(std::string_view taskID, const base::Error& why) const {
  logger_->warn("failed to open task watcher; falling back to polling",
                {{"task_id", taskID}, {"error", why.text()}});
}

std::optional<store::TaskWatcher> Runner::openTaskWatcher(std::string_view taskID) const {
  auto watcher = store_.WatchTask(taskID);
  if (watcher) return std::move(*watcher);
  warnPolling(taskID, watcher.error());
  return std::nullopt;
}

std::optional<int> Runner::WatchTask(base::DirNotifier& notifier, std::string_view taskID) const {
  auto added = store_.WatchTask(notifier, taskID);
  if (added) return *added;
  warnPolling(taskID, added.error());
  return std::nullopt;
}

Result<void> waitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                               std::chrono::nanoseconds fallbackInterval) {
  if (watcher != nullptr) return watcher->Wait(ctx, fallbackInterval);
  return base::waitForFallback(ctx, fallbackInterval);
}

Result<task::Record> Runner::follow(const base::Context& ctx, std::string_view taskID,
                                    std::chrono::nanoseconds fallbackInterval,
                                    const std::function<Result<void>()>& look) const {
  // Opened before the first look, so that no change after it goes unseen.
  std::optional<store::TaskWatcher> watcher = openTaskWatcher(taskID);
  for (;;) {
    if (look) TRY(look());
    task::Record rec = TRY(state(taskID));
    if (rec.Terminal()) {
      // What was written before the record turned terminal is seen too.
      if (look) TRY(look());
      return rec;
    }
    // Another host's writes to a shared file system raise no event here.
    const auto interval = rec.Launcher.empty() ? fallbackInterval
                                               : std::min<std::chrono::nanoseconds>(
                                                     fallbackInterval, remoteLookInterval);
    TRY(waitForTaskChange(ctx, watcher ? &*watcher : nullptr, interval));
  }
}

Result<task::ResultPayload> Runner::Wait(std::string_view taskID, int64_t timeoutSeconds) const {
  const base::Context ctx =
      timeoutSeconds > 0 ? base::Context::withTimeout(timeoutSeconds) : base::Context::background();
  auto rec = follow(ctx, taskID, pollInterval, nullptr);
  if (!rec) {
    if (rec.error().is(base::ErrorKind::deadline_exceeded))
      return fail("wait timeout for task " + std::string(taskID));
    return fail(std::move(rec).error());
  }
  task::ResultPayload payload = report(taskID, *rec);
  // A task pruned meanwhile is not found rather than reported half.
  TRY(store_.Exists(taskID));
  return payload;
}

}  // namespace morvane::runner
