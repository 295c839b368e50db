#include <unistd.h>

#include <optional>
#include <thread>

#include "base/proc.hpp"
#include "base/signals.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::fail;

namespace {

Result<task::Record> reconcileDeadWorker(const Site& site, const Launcher& launcher,
                                         std::string_view taskID, task::Record rec,
                                         int graceTries) {
  // A worker that was merely slow to write its final record gets a grace period.
  for (int i = 0; i < graceTries; ++i) {
    task::Record fresh = TRY(site.Store.Load(taskID));
    if (fresh.Terminal()) return fresh;
    std::this_thread::sleep_for(statusRepairDelay);
  }
  // Asked before the lock: a scheduler may take a while to answer.
  const Ending end = launcher.ending(site, rec);
  std::optional<task::Record> latest;
  {
    const auto lock = TRY(site.Store.Lock(taskID));
    task::Record fresh = TRY(site.Store.Load(taskID));
    if (fresh.Terminal()) return fresh;
    rec.CompletedAt = base::now();
    if (rec.Status != task::StatusRunning && rec.Status != task::StatusQueued) return rec;
    rec.Status = end.Status;
    rec.Error = end.Error;
    // A report is still a report on a full disk; the next reader repairs again.
    if (auto saved = site.Store.Save(rec); !saved)
      site.Logger.warn("failed to save repaired task",
                       {{"task_id", rec.TaskID}, {"error", saved.error().text()}});
    // The latest record knows of a provider started since the first read.
    latest = std::move(fresh);
  }
  // A task that reads "failed" has no agent left editing the user's files.
  launcher.endProvider(site, *latest);
  return rec;
}

}  // namespace

Result<task::Record> repairIfWorkerGone(const Site& site, std::string_view taskID, task::Record rec,
                                        int graceTries, Census* census) {
  if (rec.Terminal()) return rec;
  const Launcher* launcher = TRY(launcherFor(rec.Launcher));
  // When liveness cannot be told, nothing is repaired.
  const Liveness liveness = census ? census->probe(rec) : launcher->probe(site, rec);
  if (liveness != Liveness::gone) return rec;
  return reconcileDeadWorker(site, *launcher, taskID, std::move(rec), graceTries);
}

Result<task::ResultPayload> Runner::Status(std::string_view taskID) const {
  const task::Record rec = TRY(state(taskID));
  task::ResultPayload payload = report(taskID, rec);
  if (rec.Status == task::StatusQueued)
    if (auto position = QueuePosition(rec)) payload.QueuePosition = *position;
  // A task pruned meanwhile is not found rather than reported half.
  TRY(store_.Exists(taskID));
  return payload;
}

Result<task::Record> Runner::state(std::string_view taskID) const {
  task::Record rec = TRY(store_.Load(taskID));
  rec = TRY(repairIfWorkerGone(site(), taskID, std::move(rec), statusRepairTries));
  if (auto touched = store_.TouchActivity(rec)) {
    // A repair that could not be saved is still the report: the stored
    // record gives only its activity time then.
    if (rec.Terminal() && !touched->Terminal())
      rec.LastActivityAt = touched->LastActivityAt;
    else
      rec = std::move(*touched);
  } else {
    logger_->warn("failed to update activity timestamp",
                  {{"task_id", rec.TaskID}, {"error", touched.error().text()}});
  }
  return rec;
}

namespace {

// The report of `rec` with its results: the normalized one's final text,
// else result.txt's (`resultText`).
template <class ResultText>
task::ResultPayload withResults(const task::Record& rec,
                                std::optional<task::NormalizedResult> stored,
                                ResultText&& resultText) {
  task::ResultPayload payload = task::payloadFromRecord(rec);
  payload.Result = stored && !stored->FinalText.empty() ? stored->FinalText : resultText();
  payload.NormalizedResult = std::move(stored);
  return payload;
}

}  // namespace

task::ResultPayload Runner::report(std::string_view taskID, const task::Record& rec) const {
  // Both reads are best effort: a result being written may be cut short.
  auto normalized = store_.ReadNormalizedResult(taskID);
  return withResults(rec, normalized ? std::move(*normalized) : std::nullopt,
                     [&] { return store_.ReadResult(taskID).value_or(""); });
}

Result<task::ResultPayload> Runner::Run(task::Request req,
                                        std::optional<int64_t> maxRunning) const {
  const int64_t cap = TRY(MaxRunning(req.Provider, maxRunning));
  TRY(checkDependencies(store_, req));
  // A task of another host's launcher runs there: this process waits for it.
  task::Request resolved = req;
  if (!TRY(resolveLauncher(resolved)).empty()) {
    // Blocked before the task exists: a stop signal (Ctrl-C, a closed
    // terminal) cancels it, as it cancels a run in place.
    const base::StopSignals stop = TRY(base::StopSignals::create());
    const task::Record submitted = TRY(Submit(std::move(req), maxRunning));
    while (!stop.requested()) {
      auto done = follow(base::Context::withTimeout(1), submitted.TaskID, pollInterval, nullptr);
      if (done) return Status(submitted.TaskID);
      if (!done.error().is(base::ErrorKind::deadline_exceeded))
        return fail(std::move(done).error());
    }
    return Cancel(submitted.TaskID);
  }
  std::optional<base::DirLock> created;
  task::Record rec = TRY(prepareRecord(std::move(resolved), &created));
  // No record yet: the first tells of the running provider, or of the queue.
  created.reset();
  if (!rec.Request.After.empty() || TRY(heldBack(store_, rec, cap))) {
    // This process is the task's worker; a cancel of the queued task needs
    // its pid, and the start time that shows the pid is still this process.
    rec.WorkerPID = ::getpid();
    rec.WorkerStartTicks = startTicksOf(::getpid());
    rec.StartedAt = base::now();
    TRY(store_.Save(rec));
  }
  InPlace inPlace;
  const auto worked = runWorker(rec, cap, &inPlace);
  Result<task::ResultPayload> payload = fail("no report");
  if (worked && inPlace.Saved) {
    // What Status would read back, without reading it.
    store::SavedOutcome& saved = *inPlace.Saved;
    payload = withResults(saved.Record, std::move(saved.Normalized),
                          [&] { return std::move(saved.ResultText); });
    inPlace.Pending.insert(inPlace.Pending.end(), saved.Leftovers.begin(), saved.Leftovers.end());
  } else {
    // An outcome of the queue or of a failed step, saved durably.
    payload = Status(rec.TaskID);
    if (!payload && !worked) payload = fail(worked.error());
  }
  if (inPlace.Saved || !inPlace.Pending.empty())
    startSyncer(rec.TaskID, std::move(inPlace.Pending));
  return payload;
}

}  // namespace morvane::runner
