// The queue of a task under a limit: the cap from the flag or the
// environment, the store's limits, the queue's part of admission (a place
// taken at submission, the worker's wait for a slot, a queued task's
// place), the gate of dependencies before it, and the recording of a task
// stopped or failed while it waits.
#include <unistd.h>

#include "base/flags.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"
#include "task/request_fields.hpp"

namespace morvane::runner {

using base::fail;

namespace {

// Gives -1 for an unset or empty variable, which keeps "unset" apart from an explicit 0. A
// negative number in the variable is an error, so -1 cannot come from the user.
Result<int64_t> capFromEnv(const std::string& name) {
  const std::string value = base::getEnv(name.c_str());
  if (value.empty()) return -1;
  auto n = base::parseInt(value);
  if (n && *n < 0) n = fail("value out of range");
  if (!n)
    return fail("invalid value " + base::quote(value) + " for " + name + ": " + n.error().text());
  return *n;
}

}  // namespace

Result<int64_t> MaxRunning(std::string_view provider, std::optional<int64_t> flag) {
  const auto adapter = providers::Registry(provider);
  // An unknown provider is not reported here; on submission, prepareRecord looks it up again and
  // fails there.
  if (!adapter) return 0;
  if (flag) {
    if (*flag < 0)
      return fail("invalid value " + base::quote(std::to_string(*flag)) +
                  " for flag -max-running: value out of range");
    return *flag;
  }
  std::string name = "MORVANE_MAX_RUNNING_";
  // Shifts each letter to upper case by its distance from 'a', so "codex" gives
  // MORVANE_MAX_RUNNING_CODEX. This holds only for adapter names made of the letters a to z.
  for (const char c : (*adapter)->Name()) name.push_back(static_cast<char>(c - 'a' + 'A'));
  // A provider's own 0 counts as set and ends the search: with MORVANE_MAX_RUNNING_CODEX=0 and
  // MORVANE_MAX_RUNNING=4, codex has no cap.
  if (const int64_t own = TRY(capFromEnv(name)); own >= 0) return own;
  const int64_t all = TRY(capFromEnv("MORVANE_MAX_RUNNING"));
  return all > 0 ? all : 0;
}

namespace {

// The queue is chosen by the adapter's own name, not by the text in the request, so that whatever
// spelling Registry accepts leads to the same queue.
Result<store::SlotQueue> queueOf(const store::Store& taskStore, const task::Record& rec) {
  const providers::Provider* provider = TRY(providers::Registry(rec.Request.Provider));
  return store::SlotQueue::create(taskStore, provider->Name());
}

}  // namespace

// Tells whether the task may have to wait, which submit uses to choose between "queued" and
// "running". A cap answers at once without reading the store's limits, and a store without limits
// answers before the provider is looked up.
Result<bool> heldBack(const store::Store& taskStore, const task::Record& rec, int64_t cap) {
  if (cap > 0) return true;
  const store::Limits limits = TRY(store::ReadLimits(taskStore));
  if (!limits.Total && limits.Providers.empty()) return false;
  const providers::Provider* provider = TRY(providers::Registry(rec.Request.Provider));
  return limits.apply(provider->Name());
}

// Does nothing for a task that no cap or limit applies to. For one that is held back, submit saves
// the record first, because a queue passes by an entry that has no record.
Result<void> enterQueue(const store::Store& taskStore, const task::Record& rec, int64_t cap) {
  if (!TRY(heldBack(taskStore, rec, cap))) return {};
  const store::SlotQueue queue = TRY(queueOf(taskStore, rec));
  return queue.Enqueue(rec.TaskID);
}

// Used to clean up after a failed submit, so errors are dropped. It does not ask heldBack again:
// the limits may have changed since the task entered.
void leaveQueue(const store::Store& taskStore, const task::Record& rec) {
  if (const auto queue = queueOf(taskStore, rec)) (void)queue->Dequeue(rec.TaskID);
}

// Has three outcomes: a slot, an empty optional when a stop request ended the wait, and an error
// for any other failure. Callers must keep the last two apart, since the empty one is recorded as
// a cancellation.
Result<std::optional<store::Slot>> waitInQueue(const store::Store& taskStore,
                                               const task::Record& rec, int64_t maxRunning) {
  // A stop request while the task waits ends it before its provider starts.
  const base::StopSignals stop = TRY(base::StopSignals::create());
  const store::SlotQueue queue = TRY(queueOf(taskStore, rec));
  auto slot = queue.Acquire(rec.TaskID, maxRunning, stop.fd());
  // A stop can arrive just as the slot is granted. The assignment then drops the slot and turns
  // the result into a cancellation, so the provider is not started.
  if (slot && stop.requested()) slot = fail("task cancelled", base::ErrorKind::cancelled);
  if (slot) return std::optional(std::move(*slot));
  if (!slot.error().is(base::ErrorKind::cancelled)) return fail(std::move(slot).error());
  return std::optional<store::Slot>{};
}

Result<std::optional<int64_t>> queuePlace(const store::Store& taskStore, const task::Record& rec) {
  const store::SlotQueue queue = TRY(queueOf(taskStore, rec));
  return queue.Position(rec.TaskID);
}

// Waits for the dependencies first and only then for the launcher. A null result without an error
// means that the task has ended here and its outcome is already saved.
Result<std::unique_ptr<Admitted>> Runner::admit(task::Record& rec, int64_t maxRunning,
                                                bool& outcomeSaved) const {
  const Launcher* launcher = TRY(launcherFor(rec.Launcher));
  // Kept up until the launcher's own wait has its stop signals, so that a
  // cancel between the two still finds them blocked.
  std::optional<base::StopSignals> stop;
  DependencyWait waited;
  if (!rec.Request.After.empty()) {
    stop.emplace(TRY(base::StopSignals::create()));
    waited = TRY(awaitDependencies(site(), rec, stop->fd()));
  }
  std::unique_ptr<Admitted> admitted;
  // After a stop or a failed dependency the launcher is not asked, and `admitted` stays null. A
  // launcher that was stopped during its own wait also returns null, so both cases reach the
  // recording below.
  if (!waited.Stopped && waited.Failure.empty())
    admitted = TRY(launcher->admit(site(), rec, maxRunning));
  if (admitted) return admitted;
  // The pid and its start ticks are set as a pair: ownWorker compares the ticks whenever they are
  // not zero, and ticks left from another process would not match this pid.
  rec.WorkerPID = ::getpid();
  rec.WorkerStartTicks = startTicksOf(::getpid());
  rec.CompletedAt = base::now();
  // A failed dependency takes precedence over a stop, and leaves the exit code untouched.
  if (!waited.Failure.empty()) {
    rec.Status = task::StatusFailed;
    rec.Error = std::move(waited.Failure);
  } else {
    rec.Status = task::StatusCancelled;
    rec.ExitCode = cancelledExitCode;
    rec.Error = "task cancelled by user";
  }
  TRY(saveWorkerRecord(rec));
  // Set only once the save has succeeded; if it fails, the caller gets the error with the flag
  // unchanged.
  outcomeSaved = true;
  return nullptr;
}

Result<std::optional<int64_t>> Runner::QueuePosition(std::string_view taskID) const {
  return QueuePosition(TRY(store_.Load(taskID)));
}

Result<std::optional<int64_t>> Runner::QueuePosition(const task::Record& rec) const {
  // A task that is not queued has no place, which is answered without asking its launcher.
  if (rec.Status != task::StatusQueued) return std::optional<int64_t>{};
  const Launcher* launcher = TRY(launcherFor(rec.Launcher));
  return launcher->position(site(), rec);
}

Result<QueueReport> Runner::Queue() const {
  QueueReport report;
  report.Limits = TRY(store::ReadLimits(store_));
  TaskList list =
      TRY(List({.Statuses = {std::string(task::StatusRunning), std::string(task::StatusQueued)}}));
  // Oldest first, as they started and will start.
  for (auto it = list.Tasks.rbegin(); it != list.Tasks.rend(); ++it) {
    if (it->Status == task::StatusRunning)
      report.Running.push_back(std::move(it->TaskID));
    else
      report.Queued.push_back({std::move(it->TaskID), std::move(it->Provider), it->QueuePosition});
  }
  return report;
}

Result<QueueReport> Runner::SetLimit(std::string_view provider, int64_t maxRunning) const {
  if (maxRunning < 0)
    return fail("invalid value " + base::quote(std::to_string(maxRunning)) +
                " for flag -max-running: value out of range");
  // An empty name stands for the limit on all providers together. A provider that does not exist
  // fails here, before the store is changed.
  std::string_view name;
  if (!provider.empty()) name = TRY(providers::Registry(provider))->Name();
  TRY(store::SetLimit(store_, name, maxRunning));
  return Queue();
}

// The `limit` helper writes an absent number as null instead of leaving its key out, and also
// serves `queue_position`, which a task waiting for its dependencies lacks.
void writeJSON(base::json::Writer& w, const QueueReport& v) {
  const auto limit = [&](std::string_view key, std::optional<int64_t> n) {
    w.key(key);
    n ? w.integer(*n) : w.null();
  };
  w.beginObject();
  w.key("limits");
  w.beginObject();
  limit("total", v.Limits.Total);
  // Goes through the fixed list of providers, so the keys are the same whichever limits are set.
  for (const std::string_view p : task::providerNames) limit(p, v.Limits.of(p));
  w.endObject();
  w.key("running");
  w.strings(v.Running);
  w.key("queued");
  w.beginArray();
  for (const auto& q : v.Queued) {
    w.beginObject();
    w.member("task_id", q.TaskID);
    w.member("provider", q.Provider);
    limit("queue_position", q.QueuePosition);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace morvane::runner
