#include "runner/runner.hpp"

#include <time.h>

#include <charconv>
#include <utility>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/proc.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

Result<Runner> Runner::create(const store::Store* taskStore, std::string executable,
                              const base::Logger* logger) {
  static const base::Logger discard(nullptr, base::Level::error);
  if (taskStore == nullptr) return fail("task store is required");
  if (executable.empty()) executable = TRY_WRAP("resolve executable", base::executablePath());
  return Runner(*taskStore, logger ? logger : &discard, std::move(executable));
}

std::string newTaskID() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::to_string(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

std::optional<int64_t> taskCreatedNanos(std::string_view taskID) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(taskID.data(), taskID.data() + taskID.size(), v);
  if (ec != std::errc() || end != taskID.data() + taskID.size() || v < 0 || taskID[0] == '-')
    return std::nullopt;
  return v;
}

Result<task::Record> Runner::prepareRecord(task::Request req, std::string retryOf) const {
  std::string follows;
  if (!req.FollowUp.empty()) {
    const task::Record earlier = TRY(followedTask(req.FollowUp, req.Provider));
    // The worker resumes this session; the run's figures count from it.
    req.ResumeSession = *earlier.SessionID;
    follows = std::exchange(req.FollowUp, {});
  }
  if (base::isBlank(req.Provider)) return fail("provider is required");
  TRY(task::checkRequestText(req));
  const providers::Provider* provider = TRY(providers::Registry(req.Provider));
  TRY(provider->Validate(req));
  req.WorkingDir =
      TRY_WRAP("resolve working directory",
               req.WorkingDir.empty() ? base::currentDir() : base::absolutePath(req.WorkingDir));
  task::Record rec;
  rec.Request = std::move(req);
  rec.Status = task::StatusQueued;
  rec.Follows = std::move(follows);
  rec.RetryOf = std::move(retryOf);
  // Two submitters may read the same clock value; the directory is created
  // exclusively, so the later one takes a new identifier.
  for (std::string previous;;) {
    rec.TaskID = newTaskID();
    if (rec.TaskID == previous) continue;
    auto created = store_.Create(rec);
    if (created || created.error().errnum() != EEXIST) return created;
    previous = rec.TaskID;
  }
}

Result<task::Record> Runner::Submit(task::Request req, std::optional<int64_t> maxRunning) const {
  return submit(std::move(req), maxRunning, {});
}

Result<task::Record> Runner::submit(task::Request req, std::optional<int64_t> maxRunning,
                                    std::string retryOf) const {
  const int64_t cap = TRY(MaxRunning(req.Provider, maxRunning));
  task::Record rec = TRY(prepareRecord(std::move(req), std::move(retryOf)));
  // Every task runs on this host for now: its record names no launcher.
  const Launcher& launcher = localLauncher();
  const Site here = site();
  // In line before the worker exists, so that the task keeps its place.
  if (auto entered = launcher.enter(here, rec, cap); !entered) {
    (void)store_.RemoveRecord(rec.TaskID);
    return fail(std::move(entered).error());
  }
  // A queued record without a worker would never end: a failed submit leaves no task.
  const auto removeTask = [&] {
    (void)store_.RemoveRecord(rec.TaskID);
    launcher.leave(here, rec, cap);
  };
  if (auto started = launcher.start(here, rec, cap); !started) {
    removeTask();
    return fail(Error::wrap("start worker", std::move(started).error()));
  }
  rec.StartedAt = base::now();
  rec.Status = cap > 0 ? task::StatusQueued : task::StatusRunning;
  {
    // A fast worker may have moved the task on already; never put back "running".
    const auto lock = TRY(store_.Lock(rec.TaskID));
    const task::Record stored = TRY(store_.Load(rec.TaskID));
    if (stored.Status == task::StatusQueued) {
      // Unsynced, as Create's: the worker's own first save makes the task durable.
      if (auto saved = store_.Save(rec, store::Durable::no); !saved) {
        // Unrecorded, the worker could not be stopped and the task would stay
        // queued for good (a full disk does this).
        launcher.abandon(here, rec);
        removeTask();
        return fail(std::move(saved).error());
      }
    }
  }
  logger_->info(
      "task submitted",
      {{"task_id", rec.TaskID}, {"provider", rec.Request.Provider}, {"worker_pid", rec.WorkerPID}});
  return rec;
}

Site Runner::site() const {
  return {.Store = store_, .Executable = executable_, .Logger = *logger_};
}

bool Runner::ReapWorker(int64_t workerPID) const {
  return reapLocalWorker(workerPID);
}

}  // namespace morvane::runner
