// Cancelling a task: its worker first, then what is left of its provider.
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/proc.hpp"
#include "base/signals.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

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

}  // namespace morvane::runner
