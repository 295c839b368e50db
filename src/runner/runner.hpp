// The task lifecycle: submission and the detached worker, the worker's run
// of the provider, status with the repair of dead workers, the synchronous
// run, waiting, following, cancelling, listing and pruning. The command line
// and the MCP tools act on tasks only through a Runner; what the runner's
// own files share is in runner/internal.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/notify.hpp"
#include "store/slots.hpp"
#include "store/store.hpp"
#include "task/task.hpp"

namespace morvane::runner {

using base::Result;

class Admitted;
struct InPlace;
struct Site;

/// How often a waiter without a watcher looks at a task again.
inline constexpr std::chrono::milliseconds pollInterval{500};

/// The word that stands for the newest task of the store wherever a task
/// id is taken (see Runner::ResolveTaskID).
inline constexpr std::string_view lastTaskWord = "last";

/// Which tasks List shows: any of `Statuses` (all when empty), of
/// `Provider` (any letter case; all when empty), carrying every one of
/// `Labels`, at most `Limit` (all when 0).
struct ListFilter {
  std::vector<std::string> Statuses;
  std::string Provider;
  int64_t Limit = 0;
  std::vector<std::string> Labels;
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
  std::optional<task::Usage> Usage;
  std::vector<std::string> Labels;
  std::string Launcher;  // empty for this host's own
  std::string Host;
  std::string SlurmJobID;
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
  std::vector<std::string> Labels;  // as ListFilter's
};

/// A task waiting to start, as the queue report shows it.
struct QueuedTask {
  std::string TaskID;
  std::string Provider;
  std::optional<int64_t> QueuePosition;  // none while it waits for its dependencies
};

/// The store's limits and its running and queued tasks, oldest first.
struct QueueReport {
  store::Limits Limits;
  std::vector<std::string> Running;
  std::vector<QueuedTask> Queued;
};

/// How SumUsage groups the tasks.
enum class UsageGroup { provider, model, day };

/// Which tasks SumUsage totals: those created within `Since` of now (all
/// when absent) of `Provider` (any letter case; all when empty).
struct UsageFilter {
  std::optional<std::chrono::nanoseconds> Since;
  std::string Provider;
  UsageGroup By = UsageGroup::provider;
};

/// The sums of a group of tasks: each figure sums the known ones and is
/// absent when none is known.
struct UsageTotals {
  /// The provider, the model or the day (YYYY-MM-DD, UTC); absent for
  /// tasks whose model is unknown.
  std::optional<std::string> Key;
  int64_t Tasks = 0;
  task::TokenCounts Tokens;
  std::optional<int64_t> TotalTokens;
  std::optional<double> CostUSD;
  int64_t TasksWithoutCost = 0;
};

/// The groups in ascending order of their keys (an unknown model last) and
/// the total over every task; how many entries could not be read.
struct UsageReport {
  UsageGroup By = UsageGroup::provider;
  std::vector<UsageTotals> Groups;
  UsageTotals Total;
  int64_t Skipped = 0;
};

/// How Wait watches its task, and who sees its looks.
struct WaitOptions {
  /// A notifier shared with other waiters, which another thread reads
  /// (DirNotifier::wait); none: the wait opens a watcher of its own.
  base::DirNotifier* Notifier = nullptr;
  /// Sees the record of each look that finds the task not yet terminal.
  std::function<void(const task::Record&)> OnLook;
};

/// How Follow passes a task's output on.
enum class FollowMode {
  logs,    // the bytes appended to each log since the last look
  events,  // each normalized event of the output so far, once
};

/// One piece of a followed task's output.
struct FollowChunk {
  std::string_view Stream;                       // "stdout", "stderr" or "event"
  std::string_view Bytes;                        // bytes appended to that log
  const task::NormalizedEvent* Event = nullptr;  // a new event
};

class Runner {
 public:
  /// A runner on `taskStore` (copied; "task store is required" when null).
  /// An empty `executable` means this program's own path; a null `logger`
  /// discards everything.
  static Result<Runner> create(const store::Store* taskStore, std::string executable,
                               const base::Logger* logger);

  /// Creates the task and starts a detached worker for it; returns the
  /// record in state "running" without waiting for the worker, or "queued"
  /// when it may wait: under a cap (see MaxRunning; `maxRunning` is the
  /// flag's value), a limit of the store, or for the tasks of its "after"
  /// (each must exist: "after: task <id> not found", and nothing is made).
  Result<task::Record> Submit(task::Request req,
                              std::optional<int64_t> maxRunning = std::nullopt) const;

  /// Runs the stored task's provider to its end and records the outcome.
  /// A failed, timed-out or cancelled run is an outcome, not an error; an
  /// error means one of the worker's own steps failed (and is recorded too).
  /// The task stays queued until the tasks of its "after" have succeeded
  /// (it fails when one did not) and every limit that applies to it (its
  /// cap, > 0, and the store's) has room; a stop signal meanwhile cancels it.
  Result<void> RunWorker(std::string_view taskID, int64_t maxRunning = 0) const;
  /// Makes the unsynced writes of a task run in place durable (see
  /// Store::SyncTask), as the syncer that Run starts does; a task that is
  /// gone has nothing to sync and is no error.
  Result<void> Sync(std::string_view taskID, const store::Leftovers& leftovers) const;

  /// The task's report. A task whose worker is gone is marked failed after
  /// a grace period; the activity time is refreshed from the log files.
  Result<task::ResultPayload> Status(std::string_view taskID) const;

  /// The request of a task that continues the conversation of the task
  /// `given.FollowUp` names: that task's request, with the prompt and each
  /// field that `isGiven` names by its JSON key taken from `given`. Fails,
  /// in this order, for an unknown task, a provider given that is not the
  /// earlier task's, an earlier task that has not ended, and one whose
  /// output named no session. Submit and Run check the same again.
  Result<task::Request> FollowUpRequest(const task::Request& given,
                                        const std::function<bool(std::string_view)>& isGiven) const;

  /// Creates the task and runs it in this process, after its dependencies
  /// and the queue under a limit (as Submit); returns the final report.
  Result<task::ResultPayload> Run(task::Request req,
                                  std::optional<int64_t> maxRunning = std::nullopt) const;

  /// The store's limits and its running and queued tasks.
  Result<QueueReport> Queue() const;
  /// Sets the store's limit on running tasks of `provider` (empty: of all
  /// providers together) to `maxRunning`; 0 removes it. Waiting tasks see
  /// the change within about a second. Returns the queue as it is then.
  Result<QueueReport> SetLimit(std::string_view provider, int64_t maxRunning) const;

  /// The task's place in its provider's queue (1: the next to start);
  /// absent when it is not waiting for a slot.
  Result<std::optional<int64_t>> QueuePosition(std::string_view taskID) const;
  Result<std::optional<int64_t>> QueuePosition(const task::Record& rec) const;

  /// Blocks until the task is terminal and returns its report; "wait
  /// timeout for task <id>" when the context's deadline passes first, and
  /// "wait cancelled" (kind cancelled) when it is cancelled. Between looks
  /// it waits for a change of the task's files, pollInterval at most.
  Result<task::ResultPayload> Wait(const base::Context& ctx, std::string_view taskID,
                                   const WaitOptions& options = {}) const;
  /// The same with a deadline `timeoutSeconds` (> 0) from now, or none.
  Result<task::ResultPayload> Wait(std::string_view taskID, int64_t timeoutSeconds) const;
  /// Waits for every one of the tasks and returns their reports in the same
  /// order. A task that does not exist fails before any waiting; the
  /// deadline's error names the task that had not ended.
  Result<std::vector<task::ResultPayload>> WaitAll(const base::Context& ctx,
                                                   std::span<const std::string> taskIDs,
                                                   const WaitOptions& options = {}) const;
  /// Waits until one of the tasks has ended and returns its report (the
  /// earliest in `taskIDs` among those found ended together). A task that
  /// does not exist fails before any waiting. Each task is waited for on a
  /// thread of its own; without a notifier in `options`, they share one.
  Result<task::ResultPayload> WaitAny(const base::Context& ctx,
                                      std::span<const std::string> taskIDs,
                                      const WaitOptions& options = {}) const;

  /// Passes the task's output to `onChunk` as it grows (see FollowMode;
  /// stdout before stderr) until the task is terminal, and returns the
  /// record that is. Between looks it waits for a change of the task's
  /// files, `fallbackInterval` at most; after the terminal record it looks
  /// once more. The first error of `onChunk` ends the follow.
  Result<task::Record> Follow(std::string_view taskID, FollowMode mode,
                              std::chrono::nanoseconds fallbackInterval,
                              const std::function<Result<void>(const FollowChunk&)>& onChunk) const;

  /// Stops the task's worker (SIGTERM, SIGKILL 5 s later: cancelGracePeriod),
  /// kills what is left of the provider's process group, and marks the task
  /// cancelled. A terminal task is reported unchanged.
  Result<task::ResultPayload> Cancel(std::string_view taskID) const;

  /// Both captured logs, whole.
  Result<task::LogsPayload> Logs(std::string_view taskID) const;
  /// The ends of both logs within `bounds`, read from the end of each file.
  Result<task::LogsPayload> Logs(std::string_view taskID, const task::LogBounds& bounds) const;

  /// Submits the task's stored request again as a new task whose record
  /// names it ("retry_of"), under the environment's cap; as Submit returns.
  Result<task::Record> Retry(std::string_view taskID) const;

  /// The newest task of the store: the largest identifier with a record
  /// (identifiers are creation times); an error when the store has none.
  Result<std::string> NewestTaskID() const;
  /// `taskID`, or NewestTaskID for the word "last".
  Result<std::string> ResolveTaskID(std::string_view taskID) const;

  /// Every task of the store that `filter` selects, newest first. A task
  /// whose worker is gone reads as Status reports it, without Status's
  /// grace pause: one still within that grace period is shown as stored.
  /// Entries that cannot be read are counted, never fatal.
  Result<TaskList> List(const ListFilter& filter) const;
  /// Writes what writeJSON(w, List(filter)) writes, each task as soon as it
  /// is read, so that a long listing is never held whole. On an error `w`
  /// holds part of a document, to be dropped.
  Result<void> WriteList(const ListFilter& filter, base::json::Writer& w) const;

  /// What the selected tasks used, as their records keep it. Entries that
  /// cannot be read are counted, never fatal.
  Result<UsageReport> SumUsage(const UsageFilter& filter) const;

  /// Removes the selected tasks, each under its lock; never a queued or
  /// running one. Returns their identifiers, newest first (with DryRun,
  /// what it would remove). A task that cannot be removed is left and the
  /// first such error returned beside the list.
  struct PruneResult {
    std::vector<std::string> Removed;
    std::optional<base::Error> Failure;
  };
  Result<PruneResult> Prune(const PruneFilter& filter) const;

  /// Collects a worker that Submit started in this process, once it has
  /// ended: true once it is gone (reaped now or before). Only for the
  /// workers this process started; any other pid counts as gone.
  bool ReapWorker(int64_t workerPID) const;

  const store::Store& taskStore() const noexcept { return store_; }

 private:
  Runner(store::Store s, const base::Logger* logger, std::string executable)
      : store_(std::move(s)), logger_(logger), executable_(std::move(executable)) {}

  Result<task::Record> submit(task::Request req, std::optional<int64_t> maxRunning,
                              std::string retryOf) const;
  /// Checks the request and creates its task, saving its record, or with
  /// `lock` instead taking the task's lock and leaving the save to the caller. The
  /// record names `launcher` (see resolveLauncher).
  Result<task::Record> prepareRecord(task::Request req,
                                     std::optional<base::DirLock>* lock = nullptr,
                                     std::string retryOf = {}, std::string launcher = {}) const;
  /// The task a follow-up continues, when it can be continued (see
  /// FollowUpRequest); `provider` is compared when not blank.
  Result<task::Record> followedTask(std::string_view taskID, std::string_view provider) const;
  /// The thread's running total that the latest earlier task of the
  /// follow-up `rec`'s thread kept; all unknown when it kept none.
  task::TokenCounts earlierThreadTotal(const task::Record& rec) const;
  /// RunWorker on the record in hand; a run in place (`inPlace` given)
  /// saves without syncs and gets the outcome as saved.
  Result<void> runWorker(task::Record& rec, int64_t maxRunning, InPlace* inPlace) const;
  Result<void> runWorkerSteps(task::Record& rec, bool& outcomeSaved, int64_t maxRunning,
                              InPlace* inPlace) const;
  /// Holds the task back until its launcher admits it (under a cap, a slot
  /// of its provider); null when a stop signal cancelled it meanwhile,
  /// which is then recorded.
  Result<std::unique_ptr<Admitted>> admit(task::Record& rec, int64_t maxRunning,
                                          bool& outcomeSaved) const;
  Result<void> saveWorkerRecord(const task::Record& rec) const;
  /// The record that tells of the started provider, unsynced (see
  /// runningSyncDelay); in place it leaves what it replaced for a syncer.
  Result<void> saveRunningRecord(const task::Record& rec, InPlace* inPlace) const;
  /// `rec` with the later activity time that a reader stored meanwhile;
  /// for a save under the task's lock.
  task::Record withStoredActivity(const task::Record& rec) const;
  /// Starts the detached syncer of a run in place's unsynced writes
  /// without waiting for it; when it cannot start, syncs here.
  void startSyncer(const std::string& taskID, store::Leftovers leftovers) const;
  /// List's tasks one at a time, in its order, each given to `take`;
  /// returns how many entries could not be read.
  Result<int64_t> listEach(const ListFilter& filter,
                           const std::function<void(TaskSummary&&)>& take) const;
  /// The record that Status reports on, without reading the results.
  Result<task::Record> state(std::string_view taskID) const;
  /// What the launchers work with.
  Site site() const;
  /// The loop of every wait and follow: `look` (when given), the task's
  /// state (shown to options.OnLook), and a wait for a change, until the
  /// state is terminal; then `look` once more. Returns the terminal record,
  /// or the first error (the context's when it ends).
  Result<task::Record> follow(const base::Context& ctx, std::string_view taskID,
                              std::chrono::nanoseconds fallbackInterval,
                              const std::function<Result<void>()>& look,
                              const WaitOptions& options = {}) const;
  void warnPolling(std::string_view taskID, const base::Error& why) const;
  /// The stored normalized result of a finished task, else one extracted
  /// from the output so far.
  Result<task::NormalizedResult> snapshotNormalizedResult(std::string_view taskID) const;
  /// The report of `rec` with its stored results.
  task::ResultPayload report(std::string_view taskID, const task::Record& rec) const;

  store::Store store_;
  const base::Logger* logger_;
  std::string executable_;
};

/// The cap on running tasks of `provider` in one store, 0 for none: `flag`
/// when given, else $MORVANE_MAX_RUNNING_<PROVIDER>, else $MORVANE_MAX_RUNNING
/// (empty counts as unset). A provider that does not exist has no cap.
Result<int64_t> MaxRunning(std::string_view provider, std::optional<int64_t> flag);

/// Statuses from texts of comma-separated words; "unknown status %q" for a
/// word that is none of the five.
Result<std::vector<std::string>> ParseStatuses(const std::vector<std::string>& texts);

/// "provider", "model" or "day"; "unknown grouping %q: use provider, model
/// or day" otherwise.
Result<UsageGroup> ParseUsageGroup(std::string_view text);

/// A duration such as "90m", "36h", "7d" or "1h30m" (units s, m, h, d).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

void writeJSON(base::json::Writer& w, const TaskSummary& v);
/// {"limits": {"total", "claude", "codex", "gemini"}, "running": [...],
/// "queued": [{"task_id", "provider", "queue_position"}]}, absent values as null.
void writeJSON(base::json::Writer& w, const QueueReport& v);
void writeJSON(base::json::Writer& w, const TaskList& v);
/// {"groups": [...], "total": {...}}; by model a group has only its key,
/// tasks, input, output, cost and tasks without cost.
void writeJSON(base::json::Writer& w, const UsageReport& v);

}  // namespace morvane::runner
