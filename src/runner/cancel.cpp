// Cancelling a task: its launcher stops the worker first, then what is left
// of its provider.
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

Result<task::ResultPayload> Runner::Cancel(std::string_view taskID) const {
  const task::Record first = TRY(store_.Load(taskID));
  if (first.Terminal()) {
    task::ResultPayload payload = report(taskID, first);
    TRY(store_.Exists(taskID));
    return payload;
  }
  const Launcher* launcher = TRY(launcherFor(first.Launcher));
  const std::unique_ptr<Stopping> stopping = TRY(launcher->stop(site(), first));

  const auto lock = TRY(store_.Lock(taskID));
  task::Record rec = TRY(store_.Load(taskID));
  stopping->finish(rec);
  rec.Status = task::StatusCancelled;
  rec.CompletedAt = base::now();
  rec.ExitCode = cancelledExitCode;
  // Judged on the record as it was before the worker reacted to the signal.
  rec.Error = first.Error.empty() ? "task cancelled by user" : first.Error;
  TRY(store_.Save(rec));
  return report(taskID, rec);
}

}  // namespace morvane::runner
