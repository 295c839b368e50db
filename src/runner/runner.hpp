// The task lifecycle: submission and the detached worker, the worker's run
// of the provider, status with the repair of dead workers, and the
// synchronous run. The command line and the MCP tools act on tasks only
// through a Runner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "store/slots.hpp"
#include "store/store.hpp"
#include "task/task.hpp"

namespace morvane::runner {

using base::Result;

inline constexpr std::chrono::milliseconds pollInterval{500};
inline constexpr std::chrono::seconds cancelGracePeriod{5};
inline constexpr std::chrono::milliseconds cancelProbeInterval{250};
inline constexpr int64_t cancelledExitCode = -1;
inline constexpr int statusRepairTries = 10;
inline constexpr std::chrono::milliseconds statusRepairDelay{250};

/// Which tasks List shows: any of `Statuses` (all when empty), of
/// `Provider` (any letter case; all when empty), at most `Limit` (all when 0).
struct ListFilter {
  std::vector<std::string> Statuses;
  std::string Provider;
  int64_t Limit = 0;
};

/// One task as List shows it.
struct TaskSummary {
  std::string TaskID;
  std::string Provider;
  task::Status Status;
  std::optional<int64_t> QueuePosition;  // a queued task's place under its cap, 1 first
  base::Timestamp CreatedAt;
  std::optional<base::Timestamp> StartedAt;
  std::optional<base::Timestamp> CompletedAt;
  std::optional<int64_t> ExitCode;
  std::string Error;
  std::string WorkingDir;
  std::string Task;  // its first taskSummaryChars characters
};
inline constexpr size_t taskSummaryChars = 200;

/// The tasks, newest first, and how many entries could not be read.
struct TaskList {
  std::vector<TaskSummary> Tasks;
  int64_t Skipped = 0;
};

/// Which tasks Prune removes: terminal ones of `Statuses` (any terminal
/// one when empty) completed strictly before `CompletedBefore`.
struct PruneFilter {
  base::Timestamp CompletedBefore;
  std::vector<std::string> Statuses;
  bool DryRun = false;
};

class Runner {
 public:
  /// A runner on `taskStore` (copied; "task store is required" when null).
  /// An empty `executable` means this program's own path; a null `logger`
  /// discards everything.
  static Result<Runner> New(const store::Store* taskStore, std::string executable,
                            const base::Logger* logger);

  /// Creates the task and starts a detached worker for it; returns the
  /// record in state "running" without waiting for the worker, or "queued"
  /// under a cap (see MaxRunning; `maxRunning` is the flag's value).
  Result<task::Record> Submit(task::Request req,
                              std::optional<int64_t> maxRunning = std::nullopt) const;

  /// Runs the stored task's provider to its end and records the outcome.
  /// A failed, timed-out or cancelled run is an outcome, not an error; an
  /// error means one of the worker's own steps failed (and is recorded too).
  /// With a cap (> 0) the task stays queued until it gets one of its
  /// provider's slots; a stop signal meanwhile cancels it.
  Result<void> RunWorker(std::string_view taskID, int64_t maxRunning = 0) const;

  /// The task's report. A task whose worker is gone is marked failed after
  /// a grace period; the activity time is refreshed from the log files.
  Result<task::ResultPayload> Status(std::string_view taskID) const;
  /// The record that Status reports on, without reading the results.
  Result<task::Record> State(std::string_view taskID) const;

  /// Creates the task and runs it in this process, after the queue of its
  /// provider under a cap (as Submit); returns the final report.
  Result<task::ResultPayload> Run(task::Request req,
                                  std::optional<int64_t> maxRunning = std::nullopt) const;

  /// The task's place in its provider's queue (1: the next to start);
  /// absent when it is not waiting for a slot.
  Result<std::optional<int64_t>> QueuePosition(std::string_view taskID) const;
  Result<std::optional<int64_t>> QueuePosition(const task::Record& rec) const;

  /// Blocks until the task is terminal and returns its report; "wait
  /// timeout for task <id>" when `timeoutSeconds` (> 0) pass first.
  Result<task::ResultPayload> Wait(std::string_view taskID, int64_t timeoutSeconds) const;

  /// Stops the task's worker (SIGTERM, SIGKILL after cancelGracePeriod),
  /// kills what is left of the provider's process group, and marks the task
  /// cancelled. A terminal task is reported unchanged.
  Result<task::ResultPayload> Cancel(std::string_view taskID) const;

  /// The stored normalized result of a finished task, else one extracted
  /// from the output so far.
  Result<task::NormalizedResult> SnapshotNormalizedResult(std::string_view taskID) const;

  /// Both captured logs, whole.
  Result<task::LogsPayload> Logs(std::string_view taskID) const;
  /// The bytes of each log beyond the lengths already read.
  Result<task::LogsPayload> LogsSince(std::string_view taskID, uint64_t stdoutLen,
                                      uint64_t stderrLen) const {
    return store_.ReadLogsFrom(taskID, stdoutLen, stderrLen);
  }

  /// Every task of the store that `filter` selects, newest first. A task
  /// whose worker is gone reads as Status reports it, without Status's
  /// grace pause: one still within that grace period is shown as stored.
  /// Entries that cannot be read are counted, never fatal.
  Result<TaskList> List(const ListFilter& filter) const;

  /// Removes the selected tasks, each under its lock; never a queued or
  /// running one. Returns their identifiers, newest first (with DryRun,
  /// what it would remove). A task that cannot be removed is left and the
  /// first such error returned beside the list.
  struct PruneResult {
    std::vector<std::string> Removed;
    std::optional<base::Error> Failure;
  };
  Result<PruneResult> Prune(const PruneFilter& filter) const;

  Result<store::TaskWatcher> OpenTaskWatcher(std::string_view taskID) const;
  /// One wait between two reads: a relevant change, `fallbackInterval`, or
  /// the context's end (its error).
  Result<void> WaitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                                 std::chrono::nanoseconds fallbackInterval) const;

  const store::Store& taskStore() const noexcept { return store_; }
  const base::Logger& logger() const noexcept { return *logger_; }

 private:
  Runner(store::Store s, const base::Logger* logger, std::string executable)
      : store_(std::move(s)), logger_(logger), executable_(std::move(executable)) {}

  Result<task::Record> prepareRecord(task::Request req) const;
  /// The task's entry in its provider's queue, made before its worker starts.
  Result<store::SlotQueue> enqueue(const task::Record& rec) const;
  Result<void> runWorkerSteps(task::Record& rec, bool& outcomeSaved, int64_t maxRunning) const;
  /// Holds the task in its queue until it gets a slot; none when a stop
  /// signal cancelled it meanwhile, which is then recorded.
  Result<std::optional<store::Slot>> waitForSlot(task::Record& rec, std::string_view provider,
                                                 int64_t maxRunning, bool& outcomeSaved) const;
  Result<void> saveWorkerRecord(const task::Record& rec) const;
  /// The record as Status reports it when its worker is gone: re-read
  /// `graceTries` times statusRepairDelay apart, then marked failed unless
  /// it has ended meanwhile.
  Result<task::Record> repairIfWorkerGone(std::string_view taskID, task::Record rec,
                                          int graceTries) const;
  Result<task::Record> reconcileDeadWorker(std::string_view taskID, task::Record rec,
                                           int graceTries) const;
  Result<task::ResultPayload> waitForTerminal(const base::Context& ctx, std::string_view taskID,
                                              std::chrono::nanoseconds fallbackInterval) const;
  /// A watcher, or none (with a warning) when it cannot be opened.
  std::optional<store::TaskWatcher> openTaskWatcher(std::string_view taskID) const;
  /// The report of `rec` with its stored results.
  task::ResultPayload report(std::string_view taskID, const task::Record& rec) const;

  store::Store store_;
  const base::Logger* logger_;
  std::string executable_;
};

Result<void> waitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                               std::chrono::nanoseconds fallbackInterval);

/// The cap on running tasks of `provider` in one store, 0 for none: `flag`
/// when given, else $MORVANE_MAX_RUNNING_<PROVIDER>, else $MORVANE_MAX_RUNNING
/// (empty counts as unset). A provider that does not exist has no cap.
Result<int64_t> MaxRunning(std::string_view provider, std::optional<int64_t> flag);

/// Decimal nanoseconds of the wall clock.
std::string newTaskID();
/// The creation time a task id records (newTaskID read back); none for a
/// name that no task id of this program has.
std::optional<int64_t> taskCreatedNanos(std::string_view taskID);

/// `environ` without the entries of `names` ("NAME=..."), order kept.
std::vector<std::string> filterEnv(const std::vector<std::string>& environ,
                                   const std::vector<std::string>& names);

/// 0 for no error, the exit status of a child that exited unsuccessfully,
/// -1 for one ended by a signal or a cancelled wait, 1 otherwise.
int exitCodeFromError(const base::Error* err);

/// Passes a signal that reached the worker on to the provider process.
void forwardSignals(const base::Logger& logger, pid_t child, int sig);

/// The latest modification time among the existing paths.
Result<std::optional<base::Timestamp>> latestActivity(const std::vector<std::string>& paths);

/// Whether `pid` is a live process that a record may name (recordablePID;
/// zombies are dead); an error when the process table cannot be read.
Result<bool> processAlive(int64_t pid);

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

/// The running process of the task's worker: a detached worker (its command
/// line "worker --task-id <the task's id> ...", started between the task's
/// creation, which its id tells, and the record's "started_at"), or the
/// process that runs the task in place (`run`, `mcp`, or this one) started
/// before "started_at". None when the recorded pid is out of range, gone, a
/// zombie or another process; an error when the process table cannot be read.
Result<std::optional<base::ProcessInfo>> ownWorker(const task::Record& rec);

/// The running provider of the task: the leader of its own process group,
/// started no earlier than "started_at", in the session of the detached
/// worker (which outlives it), or a child of `worker` (ownWorker's answer,
/// null when the worker is gone). Once the provider has gone, a member of
/// its group that it left behind in the detached worker's session, started
/// since "started_at". None otherwise.
Result<std::optional<base::ProcessInfo>> ownProvider(const task::Record& rec,
                                                     const base::ProcessInfo* worker);

/// Ends the process group of `provider` (ownProvider's answer): SIGTERM,
/// then SIGKILL when the group is still there after providerStopGrace.
/// Nothing is sent once the process described no longer runs, nor once the
/// group's id may have been taken by another.
void stopProviderGroup(const base::ProcessInfo& provider);

task::ResultPayload payloadFromRecord(const task::Record& rec, std::string result,
                                      std::optional<task::NormalizedResult> normalized);

// Diagnostics added to the error of a failed run.
inline constexpr size_t errorExcerptLimit = 600;
/// `base`, ": " and a short excerpt of what the provider said, when it adds something.
std::string enrichProviderError(std::string_view base, std::string_view stderr_,
                                const task::NormalizedResult& normalized);
/// Up to 4 distinct diagnostic-looking lines (else up to 3 distinct lines),
/// joined with "\n" and cut at errorExcerptLimit bytes.
std::string diagnosticExcerpt(std::string_view raw);
std::vector<std::string> nonEmptyTrimmedLines(std::string_view raw);
void appendUnique(std::vector<std::string>& lines, std::string_view candidate);

/// Statuses from texts of comma-separated words; "unknown status %q" for a
/// word that is none of the five.
Result<std::vector<std::string>> parseStatuses(const std::vector<std::string>& texts);

/// A duration such as "90m", "36h", "7d" or "1h30m" (units s, m, h, d).
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

void writeJSON(base::json::Writer& w, const TaskSummary& v);
void writeJSON(base::json::Writer& w, const TaskList& v);

}  // namespace morvane::runner
