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

Result<task::Record> Runner::prepareRecord(task::Request req, std::optional<base::DirLock>* lock,
                                           std::string retryOf, std::string launcher) const {
  std::string follows;
  if (!req.FollowUp.empty()) {
    const task::Record earlier = TRY(followedTask(req.FollowUp, req.Provider));
    // The worker resumes this session; the run's figures count from it.
    req.ResumeSession = *earlier.SessionID;
    follows = earlier.TaskID;  // the id itself, also when it was given as "last"
    req.FollowUp.clear();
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
  rec.Launcher = std::move(launcher);
  // Two submitters may read the same clock value; the directory is created
  // exclusively, so the later one takes a new identifier.
  for (std::string previous;;) {
    rec.TaskID = newTaskID();
    if (rec.TaskID == previous) continue;
    if (lock == nullptr) {
      auto created = store_.Create(rec);
      if (created || created.error().errnum() != EEXIST) return created;
    } else {
      auto created = store_.CreateLocked(rec);
      if (created) {
        lock->emplace(std::move(created->second));
        return std::move(created->first);
      }
      if (created.error().errnum() != EEXIST) return fail(std::move(created).error());
    }
    previous = rec.TaskID;
  }
}

namespace {

// Words split on white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    s = base::trimSpace(s);
    if (s.empty()) return out;
    size_t end = 0;
    while (end < s.size() && !base::isSpace(static_cast<unsigned char>(s[end]))) ++end;
    out.emplace_back(s.substr(0, end));
    s = s.substr(end);
  }
}

}  // namespace

Result<std::string> resolveLauncher(task::Request& req) {
  std::string name = std::move(req.Launcher);
  req.Launcher.clear();
  if (name.empty()) name = base::getEnv("MORVANE_LAUNCHER");
  TRY(launcherFor(name));
  // This host's own launcher is named by no record, as before launchers.
  if (name.empty() || name == "local") {
    if (!req.SlurmArgs.empty()) return fail("--slurm-arg needs the slurm launcher");
    return std::string();
  }
  std::vector<std::string> args = words(base::getEnv("MORVANE_SLURM_ARGS"));
  // The flags come last: sbatch takes the last of an option given twice.
  args.insert(args.end(), req.SlurmArgs.begin(), req.SlurmArgs.end());
  req.SlurmArgs = std::move(args);
  return name;
}

Result<task::Record> Runner::Submit(task::Request req, std::optional<int64_t> maxRunning) const {
  return submit(std::move(req), maxRunning, {});
}

Result<task::Record> Runner::submit(task::Request req, std::optional<int64_t> maxRunning,
                                    std::string retryOf) const {
  const int64_t cap = TRY(MaxRunning(req.Provider, maxRunning));
  // "last" is the newest task before this one.
  for (auto& id : req.After) id = TRY_WRAP("after", ResolveTaskID(id));
  TRY(checkDependencies(store_, req));
  // The record is saved once, after the worker's start and under the lock
  // taken before it, which the worker takes before it loads the record: no
  // save is repeated, and none of the worker's synced saves is waited for.
  std::optional<base::DirLock> lock;
  const std::string launcherName = TRY(resolveLauncher(req));
  const Launcher& launcher = *TRY(launcherFor(launcherName));
  task::Record rec = TRY(prepareRecord(std::move(req), &lock, std::move(retryOf), launcherName));
  const Site here = site();
  // A queued record without a worker would never end: a failed submit leaves no task.
  const auto removeTask = [&] {
    (void)store_.RemoveRecord(rec.TaskID);
    launcher.leave(here, rec, cap);
  };
  // In line before the worker exists, so that the task keeps its place; a
  // dependent only once its dependencies have ended, since until then it
  // holds no other task back. A task that may wait is recorded "queued".
  const auto waits = [&]() -> Result<bool> {
    if (!rec.Request.After.empty()) return true;
    const bool held = TRY(heldBack(store_, rec, cap));
    // A queue passes by an entry whose task has no record.
    if (held) TRY(store_.Save(*lock, rec, store::Durable::no));
    TRY(launcher.enter(here, rec, cap));
    return held;
  }();
  if (!waits) {
    removeTask();
    return fail(waits.error());
  }
  if (auto started = launcher.start(here, rec, cap); !started) {
    removeTask();
    return fail(Error::wrap("start worker", std::move(started).error()));
  }
  rec.StartedAt = base::now();
  rec.Status = *waits || !launcher.startsAtOnce() ? task::StatusQueued : task::StatusRunning;
  // Unsynced, as Create's: the worker's own first save makes the task durable.
  if (auto saved = store_.Save(*lock, rec, store::Durable::no); !saved) {
    // Unrecorded, the worker could not be stopped and the task would stay
    // queued for good (a full disk does this).
    launcher.abandon(here, rec);
    removeTask();
    return fail(std::move(saved).error());
  }
  lock.reset();
  if (rec.SlurmJobID.empty())
    logger_->info("task submitted", {{"task_id", rec.TaskID},
                                     {"provider", rec.Request.Provider},
                                     {"worker_pid", rec.WorkerPID}});
  else
    logger_->info("task submitted", {{"task_id", rec.TaskID},
                                     {"provider", rec.Request.Provider},
                                     {"slurm_job_id", rec.SlurmJobID}});
  return rec;
}

Site Runner::site() const {
  return {.Store = store_, .Executable = executable_, .Logger = *logger_};
}

bool Runner::ReapWorker(int64_t workerPID) const {
  return reapLocalWorker(workerPID);
}

}  // namespace morvane::runner
