// Waiting on a task: its watcher, a listener of a shared notifier, or
// polling, and the one loop that looks at the task until it is terminal,
// which waits and follows share.
#include "base/context.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::fail;

namespace {

// What a waiter waits on between two looks at a task.
struct taskChanges {
  std::optional<store::TaskWatcher> watcher;
  std::optional<base::DirNotifier::Listener> listener;

  Result<void> wait(const base::Context& ctx, std::chrono::nanoseconds fallbackInterval) {
    if (listener) return listener->wait(ctx, fallbackInterval);
    return waitForTaskChange(ctx, watcher ? &*watcher : nullptr, fallbackInterval);
  }
};

}  // namespace

void Runner::warnPolling(std::string_view taskID, const base::Error& why) const {
  logger_->warn("failed to open task watcher; falling back to polling",
                {{"task_id", taskID}, {"error", why.text()}});
}

Result<void> waitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                               std::chrono::nanoseconds fallbackInterval) {
  if (watcher != nullptr) return watcher->Wait(ctx, fallbackInterval);
  return base::waitForFallback(ctx, fallbackInterval);
}

Result<task::Record> Runner::follow(const base::Context& ctx, std::string_view taskID,
                                    std::chrono::nanoseconds fallbackInterval,
                                    const std::function<Result<void>()>& look,
                                    const WaitOptions& options) const {
  // Watched before the first look, so that no change after it goes unseen.
  taskChanges changes;
  if (options.Notifier != nullptr) {
    if (auto watch = store_.WatchTask(*options.Notifier, taskID))
      changes.listener.emplace(options.Notifier->listen(*watch));
    else
      warnPolling(taskID, watch.error());
  } else if (auto watcher = store_.WatchTask(taskID)) {
    changes.watcher.emplace(std::move(*watcher));
  } else {
    warnPolling(taskID, watcher.error());
  }
  for (;;) {
    if (look) TRY(look());
    task::Record rec = TRY(state(taskID));
    if (rec.Terminal()) {
      // What was written before the record turned terminal is seen too.
      if (look) TRY(look());
      return rec;
    }
    if (options.OnLook) options.OnLook(rec);
    TRY(changes.wait(ctx, fallbackInterval));
  }
}

Result<task::ResultPayload> Runner::Wait(const base::Context& ctx, std::string_view taskID,
                                         const WaitOptions& options) const {
  auto rec = follow(ctx, taskID, pollInterval, nullptr, options);
  if (!rec) {
    if (rec.error().is(base::ErrorKind::deadline_exceeded))
      return fail("wait timeout for task " + std::string(taskID));
    if (rec.error().is(base::ErrorKind::cancelled))
      return fail("wait cancelled", base::ErrorKind::cancelled);
    return fail(std::move(rec).error());
  }
  task::ResultPayload payload = report(taskID, *rec);
  // A task pruned meanwhile is not found rather than reported half.
  TRY(store_.Exists(taskID));
  return payload;
}

Result<task::ResultPayload> Runner::Wait(std::string_view taskID, int64_t timeoutSeconds) const {
  return Wait(
      timeoutSeconds > 0 ? base::Context::withTimeout(timeoutSeconds) : base::Context::background(),
      taskID);
}

}  // namespace morvane::runner
