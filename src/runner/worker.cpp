#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/file.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"
#include "runner/worker_command.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

namespace {

std::string signalName(int sig) {
  const char* d = sigdescr_np(sig);
  return base::toLower(d ? d : "signal " + std::to_string(sig));
}

// "killed by signal 9 (SIGKILL)".
std::string killedBySignal(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return "killed by signal " + std::to_string(sig) +
         (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
}

// The prompt as a file in memory, read from its start: unlike a pipe it
// needs no writer while the provider runs, and it leaves nothing on disk.
Result<base::Fd> promptInput(std::string_view prompt) {
  base::Fd fd(::memfd_create("prompt", MFD_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "memfd_create"));
  TRY(base::writeAll(fd.get(), prompt));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(Error::fromErrno(errno, "lseek"));
  return fd;
}

// What the worker takes from the output once the provider has ended.
struct Outcome {
  task::NormalizedResult normalized;
  providers::Reading reading;
};

// Reads the output back and takes the result, the session and the figures
// from it. An output too large to read back or to hold does not undo the
// run: the result says so, and the task keeps the provider's outcome.
Result<Outcome> readOutcome(const providers::Provider& provider, const task::Record& rec,
                            const std::optional<task::TokenCounts>& earlier,
                            std::string& stderrText) {
  Outcome outcome;
  auto extracted = base::catchOutOfMemory("result extraction", [&]() -> Result<void> {
    // The output is let go before the results are written: at most it and
    // the answer taken from it are held at once.
    const std::string stdoutText = TRY_WRAP("read stdout for result extraction",
                                            base::readFile(rec.StdoutPath, store::maxOutputBytes));
    stderrText = TRY_WRAP("read stderr for result extraction",
                          base::readFile(rec.StderrPath, store::maxOutputBytes));
    outcome.normalized = provider.ExtractResult(stdoutText, stderrText, rec.Request);
    outcome.reading =
        provider.ReadUsage(stdoutText, stderrText, rec.Request, outcome.normalized, earlier);
    return {};
  });
  if (extracted) return outcome;
  if (!extracted.error().is(base::ErrorKind::too_large)) return fail(std::move(extracted).error());
  stderrText.clear();
  outcome = {};
  outcome.normalized.OutputMode = "text";
  outcome.normalized.FinalText = "output not read back: " + extracted.error().text();
  return outcome;
}

}  // namespace

std::vector<std::string> filterEnv(const std::vector<std::string>& environ,
                                   const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(environ.size());
  for (const auto& entry : environ) {
    bool drop = false;
    for (const auto& name : names)
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=')
        drop = true;
    if (!drop) out.push_back(entry);
  }
  return out;
}

int exitCodeFromError(const Error* err) {
  if (err == nullptr) return 0;
  if (err->is(base::ErrorKind::exit)) return err->signal() != 0 ? -1 : err->exitStatus();
  if (err->is(base::ErrorKind::cancelled)) return -1;
  return 1;
}

void forwardSignals(const base::Logger& logger, pid_t child, int sig) {
  if (child <= 0) return;
  if (auto r = base::sendSignal(child, sig); !r)
    logger.warn("failed to forward signal",
                {{"signal", signalName(sig)}, {"error", r.error().text()}});
}

task::Record Runner::withStoredActivity(const task::Record& rec) const {
  task::Record merged = rec;
  if (const auto stored = store_.Load(rec.TaskID);
      stored && stored->LastActivityAt &&
      (!rec.LastActivityAt || stored->LastActivityAt->after(*rec.LastActivityAt)))
    merged.LastActivityAt = stored->LastActivityAt;
  return merged;
}

Result<void> Runner::saveWorkerRecord(const task::Record& rec) const {
  // Under the lock, so that a concurrent activity refresh is not undone:
  // its later activity time is carried into the worker's copy.
  const auto lock = TRY(store_.Lock(rec.TaskID));
  return store_.Save(lock, withStoredActivity(rec));
}

Result<void> Runner::saveRunningRecord(const task::Record& rec, InPlace* inPlace) const {
  const auto lock = TRY(store_.Lock(rec.TaskID));
  if (!inPlace) return store_.Save(lock, withStoredActivity(rec), store::Durable::no);
  store::Leftovers left = TRY(store_.SaveForSync(lock, withStoredActivity(rec)));
  inPlace->Pending.insert(inPlace->Pending.end(), left.begin(), left.end());
  return {};
}

void Runner::startSyncer(const std::string& taskID, store::Leftovers leftovers) const {
  const WorkerCommand cmd{.TaskID = taskID,
                          .StoreRoot = store_.Root(),
                          .Sync = true,
                          .Leftovers = std::move(leftovers)};
  // In a session of its own, so that a closed terminal does not end it.
  if (base::spawnDetached({.argv = workerArgv(executable_, cmd),
                           .env = base::environment(),
                           .group = base::SpawnOptions::Group::newSession}))
    return;
  // Durable all the same, only later for the caller.
  if (auto synced = store_.SyncTask(cmd.TaskID, cmd.Leftovers); !synced)
    logger_->warn("failed to sync task", {{"task_id", taskID}, {"error", synced.error().text()}});
}

Result<void> Runner::Sync(std::string_view taskID, const store::Leftovers& leftovers) const {
  // A task pruned meanwhile has nothing left to sync.
  if (auto synced = store_.SyncTask(taskID, leftovers);
      !synced && !synced.error().is(base::ErrorKind::not_found))
    return synced;
  return {};
}

Result<void> Runner::RunWorker(std::string_view taskID, int64_t maxRunning) const {
  task::Record rec;
  {
    // Submit saves the record under the lock after starting this worker.
    const auto lock = TRY(store_.Lock(taskID));
    rec = TRY(store_.Load(taskID));
  }
  return runWorker(rec, maxRunning, nullptr);
}

Result<void> Runner::runWorker(task::Record& rec, int64_t maxRunning, InPlace* inPlace) const {
  bool outcomeSaved = false;
  auto result = runWorkerSteps(rec, outcomeSaved, maxRunning, inPlace);
  // Every file is closed and signals are back to normal by now.
  if (!result && !outcomeSaved) {
    rec.Status = task::StatusFailed;
    rec.CompletedAt = base::now();
    rec.Error = result.error().text();
    if (auto saved = saveWorkerRecord(rec); !saved)
      logger_->error("failed to persist worker error",
                     {{"task_id", rec.TaskID}, {"error", saved.error().text()}});
  }
  return result;
}

Result<void> Runner::runWorkerSteps(task::Record& rec, bool& outcomeSaved, int64_t maxRunning,
                                    InPlace* inPlace) const {
  const task::Request& req = rec.Request;
  TRY(task::checkRequestText(req));
  const providers::Provider* provider = TRY(providers::Registry(req.Provider));
  TRY(provider->Validate(req));
  // A follow-up's request names the session it resumes.
  const std::vector<std::string> command =
      TRY(rec.Follows.empty() ? provider->BuildCommand(req)
                              : provider->FollowUpCommand(req, req.ResumeSession));

  // Under a cap the task waits for a slot, which it holds until its outcome
  // is saved; its time limit counts from the provider's start.
  const std::unique_ptr<Admitted> admitted = TRY(admit(rec, maxRunning, outcomeSaved));
  if (!admitted) return {};
  const Launcher* launcher = TRY(launcherFor(rec.Launcher));
  launcher->describeWorker(rec);

  rec.Command = command;
  rec.CommandString = base::join(command, " ");
  rec.WorkerPID = ::getpid();
  rec.WorkerStartTicks = startTicksOf(::getpid());
  rec.StartedAt = base::now();
  rec.Status = task::StatusRunning;

  auto [out, err] = TRY(store_.OpenLogs(rec));
  base::Fd in;
  if (providers::PromptOnStdin(req)) in = TRY_WRAP("prompt input", promptInput(req.Task));
  std::optional<int64_t> deadline;
  if (req.TimeoutSeconds > 0)
    deadline = base::monotonicAfter(std::chrono::seconds(req.TimeoutSeconds));

  // Intercept SIGTERM and SIGINT before the child exists, so none is lost.
  base::ChildSupervisor supervisor = TRY(base::ChildSupervisor::create());
  auto child = base::spawn({
      .argv = command,
      .env = filterEnv(base::environment(), {"CLAUDECODE"}),
      .dir = req.WorkingDir,
      .stdinFd = in.get(),
      .stdoutFd = out.get(),
      .stderrFd = err.get(),
      .group = base::SpawnOptions::Group::newGroup,
  });
  if (!child) {
    rec.Status = task::StatusFailed;
    rec.Error = "start provider: " + child.error().text();
    rec.CompletedAt = base::now();
    TRY(saveWorkerRecord(rec));
    outcomeSaved = true;
    return fail(std::move(child).error());
  }
  const pid_t pid = *child;
  admitted->started();

  // One save tells of both the worker and the provider; "started_at" was
  // taken before the provider started, as ownProvider needs.
  rec.ChildPID = pid;
  rec.ChildStartTicks = startTicksOf(pid);
  if (auto saved = saveRunningRecord(rec, inPlace); !saved) {
    // Unrecorded, the provider could be neither timed nor stopped.
    (void)base::sendSignal(-pid, SIGKILL);
    return saved;
  }

  bool timedOut = false;
  bool stopRequested = false;
  // A task that goes on has its record made durable soon; one that ends by
  // then leaves it to the syncs of its outcome, so that a quick task syncs
  // once (and a run in place's caller waits for none).
  std::optional<int64_t> syncAt = base::monotonicAfter(runningSyncDelay);
  const auto syncRunning = [&] {
    if (inPlace) return startSyncer(rec.TaskID, std::exchange(inPlace->Pending, {}));
    if (auto synced = store_.SyncTask(rec.TaskID, {}); !synced)
      logger_->warn("failed to sync task",
                    {{"task_id", rec.TaskID}, {"error", synced.error().text()}});
  };
  // The earliest of what is still to come.
  const auto next = [&] {
    std::optional<int64_t> at = timedOut ? std::nullopt : deadline;
    if (syncAt && (!at || *syncAt < *at)) at = syncAt;
    return at;
  };
  auto status = supervisor.wait(
      pid, next(),
      [&](int sig) {
        stopRequested = true;
        forwardSignals(*logger_, pid, sig);
      },
      [&]() -> std::optional<int64_t> {
        const int64_t now = base::monotonicNanos();
        if (syncAt && now >= *syncAt) {
          syncAt.reset();
          syncRunning();
        }
        if (deadline && !timedOut && now >= *deadline) {
          timedOut = true;
          // The provider leads its process group; end everything it started.
          (void)base::sendSignal(-pid, SIGKILL);
        }
        return next();
      });
  // The provider had its chance to stop cleanly; what it started must not
  // outlive the task.
  if (stopRequested) (void)base::sendSignal(-pid, SIGKILL);
  rec.CompletedAt = base::now();
  std::optional<Error> waitError;
  if (!status)
    waitError = std::move(status).error();
  else
    waitError = status->error();

  if (auto latest = store::LatestModTime({rec.StdoutPath, rec.StderrPath}); latest && *latest)
    rec.LastActivityAt = **latest;
  rec.ExitCode = exitCodeFromError(waitError ? &*waitError : nullptr);

  // A follow-up's figures count from the total its thread had before it.
  std::optional<task::TokenCounts> earlier;
  if (!rec.Follows.empty()) earlier = earlierThreadTotal(rec);
  std::string stderrText;
  Outcome outcome = TRY(readOutcome(*provider, rec, earlier, stderrText));
  const task::NormalizedResult& normalized = outcome.normalized;
  rec.SessionID = std::move(outcome.reading.SessionID);
  rec.Usage = std::move(outcome.reading.Usage);
  rec.ThreadTotal = std::move(outcome.reading.ThreadTotal);

  if (timedOut || (deadline && base::monotonicNanos() >= *deadline)) {
    rec.Status = task::StatusFailed;
    rec.Error = enrichProviderError("task timed out", stderrText, normalized);
  } else if (stopRequested && waitError) {
    // A provider that handles the stop itself ends with a status of its own
    // choosing (143 from a shell); the task was still cancelled.
    rec.Status = task::StatusCancelled;
    rec.ExitCode = cancelledExitCode;
    rec.Error = launcher->stopError(site(), rec);
  } else if (waitError && waitError->signal() != 0) {
    // Nobody asked for this one (the OOM killer, a preemption, a crash).
    rec.Status = task::StatusFailed;
    rec.Error = enrichProviderError(killedBySignal(waitError->signal()), stderrText, normalized);
  } else if (waitError) {
    rec.Status = task::StatusFailed;
    rec.Error = enrichProviderError(waitError->text(), stderrText, normalized);
  } else {
    rec.Status = task::StatusSucceeded;
    rec.Error.clear();
  }
  {
    const auto lock = TRY(store_.Lock(rec.TaskID));
    // A run in place leaves the syncs to its syncer; a detached worker syncs
    // the results and the record together.
    store::SavedOutcome saved =
        TRY(store_.SaveOutcome(lock, withStoredActivity(rec), normalized,
                               inPlace ? store::Durable::no : store::Durable::yes));
    outcomeSaved = true;
    if (inPlace) inPlace->Saved = std::move(saved);
  }
  // The task's name in the root, unless the running record's sync made it
  // durable; the outcome's own files are synced already.
  if (!inPlace && syncAt)
    if (auto synced = store_.SyncRoot(); !synced)
      logger_->warn("failed to sync task",
                    {{"task_id", rec.TaskID}, {"error", synced.error().text()}});
  return {};
}

}  // namespace morvane::runner
