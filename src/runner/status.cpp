#include <unistd.h>

#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::fail;

namespace {

// The state letter of /proc/<pid>/stat; it follows the name's last ")".
std::optional<char> procState(int64_t pid) {
  const auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return std::nullopt;
  return (*stat)[paren + 2];
}

}  // namespace

Result<bool> processAlive(int64_t pid) {
  if (pid <= 0) return false;
  if (!TRY(base::processExists(static_cast<pid_t>(pid)))) return false;
  // The null signal also reaches zombies; /proc, else ps, tells them apart.
  if (const auto state = procState(pid)) return *state != 'Z' && *state != 'X';
  const auto out = base::runCapture({"ps", "-p", std::to_string(pid), "-o", "stat="});
  // ps fails on a process that has gone meanwhile; a ps that cannot run at
  // all proves nothing, and calling a live worker dead would fail its task.
  if (!out) return !out.error().is(base::ErrorKind::exit);
  const std::string_view stat = base::trimSpace(*out);
  return !stat.empty() && stat[0] != 'Z';
}

task::ResultPayload payloadFromRecord(const task::Record& rec, std::string result,
                                      std::optional<task::NormalizedResult> normalized) {
  return task::ResultPayload{
      .TaskID = rec.TaskID,
      .Provider = rec.Request.Provider,
      .Status = rec.Status,
      .WorkerPID = rec.WorkerPID,
      .ChildPID = rec.ChildPID,
      .ExitCode = rec.ExitCode,
      .Command = rec.CommandString,
      .Result = std::move(result),
      .NormalizedResult = std::move(normalized),
      .Error = rec.Error,
      .StartedAt = rec.StartedAt,
      .CompletedAt = rec.CompletedAt,
      .LastActivityAt = rec.LastActivityAt,
      .StdoutPath = rec.StdoutPath,
      .StderrPath = rec.StderrPath,
      .ResultPath = rec.ResultPath,
      .NormalizedResultPath = rec.NormalizedResultPath,
  };
}

Result<task::Record> Runner::reconcileDeadWorker(std::string_view taskID, task::Record rec,
                                                 int graceTries) const {
  // A worker that was merely slow to write its final record gets a grace period.
  for (int i = 0; i < graceTries; ++i) {
    task::Record fresh = TRY(store_.Load(taskID));
    if (fresh.Terminal()) return fresh;
    std::this_thread::sleep_for(statusRepairDelay);
  }
  const auto lock = TRY(store_.Lock(taskID));
  task::Record fresh = TRY(store_.Load(taskID));
  if (fresh.Terminal()) return fresh;
  rec.CompletedAt = base::now();
  if (rec.Status == task::StatusRunning || rec.Status == task::StatusQueued) {
    rec.Status = task::StatusFailed;
    rec.Error = "worker exited unexpectedly before marking the task as completed";
    TRY(store_.Save(rec));
  }
  return rec;
}

Result<task::Record> Runner::repairIfWorkerGone(std::string_view taskID, task::Record rec,
                                                int graceTries) const {
  if (!rec.Terminal() && rec.WorkerPID != 0) {
    if (const auto alive = processAlive(rec.WorkerPID); alive && !*alive)
      return reconcileDeadWorker(taskID, std::move(rec), graceTries);
  }
  return rec;
}

Result<task::ResultPayload> Runner::Status(std::string_view taskID) const {
  const task::Record rec = TRY(State(taskID));
  task::ResultPayload payload = report(taskID, rec);
  // A task pruned meanwhile is not found rather than reported half.
  TRY(store_.Exists(taskID));
  return payload;
}

Result<task::Record> Runner::State(std::string_view taskID) const {
  task::Record rec = TRY(store_.Load(taskID));
  rec = TRY(repairIfWorkerGone(taskID, std::move(rec), statusRepairTries));
  if (auto touched = store_.TouchActivity(rec)) {
    rec = std::move(*touched);
  } else {
    logger_->warn("failed to update activity timestamp",
                  {{"task_id", rec.TaskID}, {"error", touched.error().text()}});
  }
  return rec;
}

task::ResultPayload Runner::report(std::string_view taskID, const task::Record& rec) const {
  // Both reads are best effort: a result being written may be cut short.
  auto normalized = store_.ReadNormalizedResult(taskID);
  std::optional<task::NormalizedResult> stored = normalized ? std::move(*normalized) : std::nullopt;
  std::string result;
  if (stored && !stored->FinalText.empty())
    result = stored->FinalText;
  else
    result = store_.ReadResult(taskID).value_or("");
  return payloadFromRecord(rec, std::move(result), std::move(stored));
}

Result<task::ResultPayload> Runner::Run(task::Request req,
                                        std::optional<int64_t> maxRunning) const {
  const int64_t cap = TRY(MaxRunning(req.Provider, maxRunning));
  task::Record rec = TRY(prepareRecord(std::move(req)));
  if (cap > 0) {
    // This process is the task's worker; a cancel of the queued task needs its pid.
    rec.WorkerPID = ::getpid();
    TRY(store_.Save(rec));
  }
  if (auto worked = RunWorker(rec.TaskID, cap); !worked) {
    if (auto status = Status(rec.TaskID)) return status;
    return fail(std::move(worked).error());
  }
  return Status(rec.TaskID);
}

}  // namespace morvane::runner
