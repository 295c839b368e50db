// What the runner's own files share, and tests reach: the runner's timings,
// the pieces of the worker's run, the queue's part of admission, the repair
// of a task whose worker is gone, the checks that a recorded pid is still
// the task's own process, and the diagnostics of a failed run. Not for
// other modules: they use runner.hpp. Launchers are in runner/launcher.hpp;
// what one file keeps to itself and only tests reach is in runner/detail.hpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"
#include "store/slots.hpp"
#include "store/watch.hpp"
#include "task/task.hpp"

namespace morvane::runner {

inline constexpr std::chrono::seconds cancelGracePeriod{5};
inline constexpr std::chrono::milliseconds cancelProbeInterval{250};
inline constexpr int64_t cancelledExitCode = -1;
/// How often a waiter looks again at a task whose worker runs on another host.
inline constexpr std::chrono::milliseconds remoteLookInterval{1000};
inline constexpr int statusRepairTries = 10;
inline constexpr std::chrono::milliseconds statusRepairDelay{250};

/// One wait between two reads of a task: a relevant change (without a
/// watcher, `fallbackInterval`), or the context's end (its error).
Result<void> waitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                               std::chrono::nanoseconds fallbackInterval);

/// The creation time a task id records (newTaskID read back); none for a
/// name that no task id of this program has.
std::optional<int64_t> taskCreatedNanos(std::string_view taskID);

/// The provider a filter names, lower-cased; "" for any. Fails for a
/// provider that does not exist.
Result<std::string> providerFilter(std::string_view name);

/// The launcher a request asks for (its own, else MORVANE_LAUNCHER), as
/// the record names it ("" for this host's), taken out of the request; for
/// slurm the request's sbatch arguments follow MORVANE_SLURM_ARGS's.
Result<std::string> resolveLauncher(task::Request& req);

/// A task that `run` runs in place: its saves are not synced while the
/// caller waits but by detached syncers (Runner::startSyncer), one
/// runningSyncDelay after the provider's start while it still runs and one
/// after the outcome.
struct InPlace {
  store::Leftovers Pending;                  // of saves that no syncer has been given yet
  std::optional<store::SavedOutcome> Saved;  // the outcome as saved, for the report
};
inline constexpr std::chrono::milliseconds runningSyncDelay{50};

/// Passes a signal that reached the worker on to the provider process.
void forwardSignals(const base::Logger& logger, pid_t child, int sig);

// The queue of a task held back by a limit (its own cap, the store's
// limits), for launchers that admit by it.

/// Puts the task in its provider's queue before its worker exists, when a
/// limit applies to it (`cap`, its own, > 0, or one of the store's).
Result<void> enterQueue(const store::Store& taskStore, const task::Record& rec, int64_t cap);
/// Whether a limit applies to the task, so that it may wait: its own cap
/// (> 0) or a limit the store keeps for all providers or for its own.
Result<bool> heldBack(const store::Store& taskStore, const task::Record& rec, int64_t cap);
/// Takes it out again; best effort.
void leaveQueue(const store::Store& taskStore, const task::Record& rec);
/// Holds the task in its queue until every limit that applies to it (its
/// own cap `maxRunning`, 0 for none, and the store's) has room, and takes a
/// slot; none when a stop signal came first.
Result<std::optional<store::Slot>> waitInQueue(const store::Store& taskStore,
                                               const task::Record& rec, int64_t maxRunning);
/// The task's place in its queue (1: the next to start); none when it is not in it.
Result<std::optional<int64_t>> queuePlace(const store::Store& taskStore, const task::Record& rec);

// Dependencies ("after"), an admission gate before any launcher's.

/// How often a dependent's worker looks at the tasks it waits for.
inline constexpr std::chrono::milliseconds dependencyPollInterval{500};

/// Every task `req` names in "after" exists; "after: task <id> not found" otherwise.
Result<void> checkDependencies(const store::Store& taskStore, const task::Request& req);

/// How a wait for a task's dependencies ended.
struct DependencyWait {
  bool Stopped = false;  // a stop signal came first
  std::string Failure;   // a dependency did not succeed: the task's error
};
/// Waits until every task `rec` names in "after" has ended, or one did not
/// succeed, or `stopFd` is readable.
Result<DependencyWait> awaitDependencies(const Site& site, const task::Record& rec, int stopFd);

/// The record as Status reports it when its launcher finds its worker
/// gone: re-read `graceTries` times statusRepairDelay apart, then marked
/// failed unless it has ended meanwhile, and what is left of its provider
/// ended. A record whose worker is alive or cannot be judged is returned
/// as it is.
/// With a census (one of the record's launcher), its answer stands for the probe.
Result<task::Record> repairIfWorkerGone(const Site& site, std::string_view taskID, task::Record rec,
                                        int graceTries, Census* census = nullptr);

// A pid in a record is used, for liveness or for a signal, only when it
// names the task's own process: it is in range (recordablePID) and the
// kernel's facts fit what the record says (ownWorker, ownProvider). Any
// other pid counts as a process that is gone: nothing is signalled, and a
// task whose worker is gone is repaired.

/// How far a process's start may lie outside the times a record gives it:
/// the start is read in clock ticks, and the record's times are the wall
/// clock's, read a moment before or after.
inline constexpr std::chrono::seconds startTimeSlack{2};
/// How long a provider whose worker is gone gets after SIGTERM before its
/// group is killed.
inline constexpr std::chrono::seconds providerStopGrace{1};

/// The start of this process or of a child not yet reaped (`pid`) in clock
/// ticks after boot, for a record; 0 when it cannot be read (the record's
/// wall-clock times are then all there is to check the pid against).
int64_t startTicksOf(pid_t pid);

/// The running process of the task's worker: a detached worker (its command
/// line "worker --task-id <the task's id> ...", started between the task's
/// creation, which its id tells, and the record's "started_at"), or the
/// process that runs the task in place (`run`, `mcp`, or this one) started
/// before "started_at". A record with the worker's start ticks is checked
/// against those instead of its wall-clock times. None when the recorded pid is out of range, gone,
/// a zombie or another process; an error when the process table cannot be read.
Result<std::optional<base::ProcessInfo>> ownWorker(const task::Record& rec);

/// The running provider of the task: the leader of its own process group,
/// started no earlier than "started_at", in the session of the detached
/// worker (which outlives it), or a child of `worker` (ownWorker's answer,
/// null when the worker is gone). Once the provider has gone, a member of
/// its group that it left behind in the detached worker's session, started
/// since "started_at". With the provider's start ticks in the record, the
/// leader's start must be those ticks and a member's no earlier. None
/// otherwise.
Result<std::optional<base::ProcessInfo>> ownProvider(const task::Record& rec,
                                                     const base::ProcessInfo* worker);

/// Ends the process group of `provider` (ownProvider's answer): SIGTERM,
/// then SIGKILL when the group is still there after providerStopGrace.
/// Nothing is sent once the process described no longer runs, nor once the
/// group's id may have been taken by another.
void stopProviderGroup(const base::ProcessInfo& provider);

// Diagnostics added to the error of a failed run.
/// `base`, ": " and a short excerpt of what the provider said, when it adds something.
std::string enrichProviderError(std::string_view base, std::string_view stderr_,
                                const task::NormalizedResult& normalized);

}  // namespace morvane::runner
