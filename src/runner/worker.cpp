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

Result<base::Fd> openLog(const std::string& path, std::string_view context) {
  return TRY_WRAP(context, base::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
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

Result<void> Runner::saveWorkerRecord(const task::Record& rec) const {
  // Under the lock, so that a concurrent activity refresh is not undone:
  // its later activity time is carried into the worker's copy.
  const auto lock = TRY(store_.Lock(rec.TaskID));
  if (const auto stored = store_.Load(rec.TaskID);
      stored && stored->LastActivityAt &&
      (!rec.LastActivityAt || stored->LastActivityAt->after(*rec.LastActivityAt))) {
    task::Record merged = rec;
    merged.LastActivityAt = stored->LastActivityAt;
    return store_.Save(merged);
  }
  return store_.Save(rec);
}

Result<void> Runner::RunWorker(std::string_view taskID, int64_t maxRunning) const {
  task::Record rec;
  {
    // Submit saves the record under the lock after starting this worker.
    const auto lock = TRY(store_.Lock(taskID));
    rec = TRY(store_.Load(taskID));
  }
  bool outcomeSaved = false;
  auto result = runWorkerSteps(rec, outcomeSaved, maxRunning);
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

Result<void> Runner::runWorkerSteps(task::Record& rec, bool& outcomeSaved,
                                    int64_t maxRunning) const {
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
  TRY(saveWorkerRecord(rec));

  TRY_WRAP("open stdout file", store_.CheckOwnFile(rec.TaskID, rec.StdoutPath));
  TRY_WRAP("open stderr file", store_.CheckOwnFile(rec.TaskID, rec.StderrPath));
  base::Fd out = TRY(openLog(rec.StdoutPath, "open stdout file"));
  base::Fd err = TRY(openLog(rec.StderrPath, "open stderr file"));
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

  rec.ChildPID = pid;
  rec.ChildStartTicks = startTicksOf(pid);
  if (auto saved = saveWorkerRecord(rec); !saved) {
    // Without a record of the child, a time limit could no longer be kept.
    if (deadline) (void)base::sendSignal(-pid, SIGKILL);
    return saved;
  }

  bool timedOut = false;
  bool stopRequested = false;
  auto status = supervisor.wait(
      pid, deadline,
      [&](int sig) {
        stopRequested = true;
        forwardSignals(*logger_, pid, sig);
      },
      [&] {
        timedOut = true;
        // The provider leads its process group; end everything it started.
        (void)base::sendSignal(-pid, SIGKILL);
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
  TRY(store_.WriteResult(rec.TaskID, normalized.FinalText));
  TRY(store_.WriteNormalizedResult(rec.TaskID, normalized));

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
  return saveWorkerRecord(rec);
}

}  // namespace morvane::runner
