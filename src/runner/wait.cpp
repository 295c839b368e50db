#include <signal.h>

#include <thread>

#include "base/process.hpp"
#include "providers/providers.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

Result<store::TaskWatcher> Runner::OpenTaskWatcher(std::string_view taskID) const {
  return store_.WatchTask(taskID);
}

std::optional<store::TaskWatcher> Runner::openTaskWatcher(std::string_view taskID) const {
  auto watcher = store_.WatchTask(taskID);
  if (watcher) return std::move(*watcher);
  logger_->warn("failed to open task watcher; falling back to polling",
                {{"task_id", taskID}, {"error", watcher.error().text()}});
  return std::nullopt;
}

Result<void> waitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                               std::chrono::nanoseconds fallbackInterval) {
  if (watcher != nullptr) return watcher->Wait(ctx, fallbackInterval);
  return base::waitForFallback(ctx, fallbackInterval);
}

Result<void> Runner::WaitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                                       std::chrono::nanoseconds fallbackInterval) const {
  return waitForTaskChange(ctx, watcher, fallbackInterval);
}

Result<task::ResultPayload> Runner::Wait(std::string_view taskID, int64_t timeoutSeconds) const {
  const base::Context ctx =
      timeoutSeconds > 0 ? base::Context::withTimeout(timeoutSeconds) : base::Context::background();
  return waitForTerminal(ctx, taskID, pollInterval);
}

Result<task::ResultPayload> Runner::waitForTerminal(
    const base::Context& ctx, std::string_view taskID,
    std::chrono::nanoseconds fallbackInterval) const {
  std::optional<store::TaskWatcher> watcher = openTaskWatcher(taskID);
  for (;;) {
    task::ResultPayload payload = TRY(Status(taskID));
    if (payload.Status == task::StatusSucceeded || payload.Status == task::StatusFailed ||
        payload.Status == task::StatusCancelled)
      return payload;
    if (auto waited = waitForTaskChange(ctx, watcher ? &*watcher : nullptr, fallbackInterval);
        !waited) {
      if (waited.error().is(base::ErrorKind::deadline_exceeded) ||
          waited.error().is(base::ErrorKind::cancelled))
        return fail("wait timeout for task " + std::string(taskID));
      return fail(std::move(waited).error());
    }
  }
}

Result<task::ResultPayload> Runner::Cancel(std::string_view taskID) const {
  const task::Record first = TRY(store_.Load(taskID));
  if (first.Terminal()) {
    task::ResultPayload payload = report(taskID, first);
    TRY(store_.Exists(taskID));
    return payload;
  }
  if (first.WorkerPID == 0) return fail("task has no worker pid");
  // A pid that is not verifiably the task's worker is never signalled: the
  // worker counts as gone.
  const std::optional<base::ProcessInfo> worker = TRY_WRAP("find worker process", ownWorker(first));
  // Told before the worker is stopped: afterwards a provider run in place
  // is no longer the worker's child.
  std::optional<base::ProcessInfo> provider =
      ownProvider(first, worker ? &*worker : nullptr).value_or(std::nullopt);
  if (worker) {
    if (auto sent = base::sendSignal(worker->pid, SIGTERM); !sent && sent.error().errnum() != ESRCH)
      return fail(Error::wrap("signal worker", std::move(sent).error()));
    // The worker passes SIGTERM on to the provider; give it time to finish.
    const auto graceEnd = std::chrono::steady_clock::now() + cancelGracePeriod;
    while (std::chrono::steady_clock::now() < graceEnd && base::stillRunning(*worker))
      std::this_thread::sleep_for(cancelProbeInterval);
    if (base::stillRunning(*worker)) (void)base::sendSignal(worker->pid, SIGKILL);
  }

  const auto lock = TRY(store_.Lock(taskID));
  task::Record rec = TRY(store_.Load(taskID));
  // Whatever the provider started must not go on running and editing files.
  // It leads its own process group, which outlives a killed worker.
  if (!provider || provider->pid != rec.ChildPID || !base::stillRunning(*provider))
    provider = ownProvider(rec, nullptr).value_or(std::nullopt);
  if (provider) stopProviderGroup(*provider);
  rec.Status = task::StatusCancelled;
  rec.CompletedAt = base::now();
  rec.ExitCode = cancelledExitCode;
  // Judged on the record as it was before the worker reacted to the signal.
  rec.Error = first.Error.empty() ? "task cancelled by user" : first.Error;
  TRY(store_.Save(rec));
  return report(taskID, rec);
}

Result<task::NormalizedResult> Runner::SnapshotNormalizedResult(std::string_view taskID) const {
  const task::Record rec = TRY(store_.Load(taskID));
  if (rec.Terminal())
    if (auto stored = store_.ReadNormalizedResult(taskID); stored && *stored)
      return std::move(**stored);
  const task::LogsPayload logs = TRY(Logs(taskID));
  const providers::Provider* provider = TRY(providers::Registry(rec.Request.Provider));
  return provider->ExtractResult(logs.Stdout, logs.Stderr, rec.Request);
}

Result<task::LogsPayload> Runner::Logs(std::string_view taskID) const {
  auto logs = store_.ReadLogs(taskID);
  // A task pruned meanwhile is not found rather than read half.
  TRY(store_.Exists(taskID));
  return logs;
}

}  // namespace morvane::runner
