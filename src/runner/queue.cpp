// The queue of a capped task: the cap from the flag or the environment, the
// queue's part of admission (a place taken at submission, the worker's wait
// for a slot, a queued task's place), and the recording of a task stopped
// while it waits.
#include <unistd.h>

#include "base/flags.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::fail;

namespace {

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
  if (!adapter) return 0;
  if (flag) {
    if (*flag < 0)
      return fail("invalid value " + base::quote(std::to_string(*flag)) +
                  " for flag -max-running: value out of range");
    return *flag;
  }
  std::string name = "MORVANE_MAX_RUNNING_";
  for (const char c : (*adapter)->Name()) name.push_back(static_cast<char>(c - 'a' + 'A'));
  if (const int64_t own = TRY(capFromEnv(name)); own >= 0) return own;
  const int64_t all = TRY(capFromEnv("MORVANE_MAX_RUNNING"));
  return all > 0 ? all : 0;
}

namespace {

Result<store::SlotQueue> queueOf(const store::Store& taskStore, const task::Record& rec) {
  const providers::Provider* provider = TRY(providers::Registry(rec.Request.Provider));
  return store::SlotQueue::create(taskStore, provider->Name());
}

}  // namespace

Result<void> enterQueue(const store::Store& taskStore, const task::Record& rec) {
  const store::SlotQueue queue = TRY(queueOf(taskStore, rec));
  return queue.Enqueue(rec.TaskID);
}

void leaveQueue(const store::Store& taskStore, const task::Record& rec) {
  if (const auto queue = queueOf(taskStore, rec)) (void)queue->Dequeue(rec.TaskID);
}

Result<std::optional<store::Slot>> waitInQueue(const store::Store& taskStore,
                                               const task::Record& rec, int64_t maxRunning) {
  // A stop request while the task waits ends it before its provider starts.
  const base::StopSignals stop = TRY(base::StopSignals::create());
  const store::SlotQueue queue = TRY(queueOf(taskStore, rec));
  auto slot = queue.Acquire(rec.TaskID, maxRunning, stop.fd());
  if (slot && stop.requested()) slot = fail("task cancelled", base::ErrorKind::cancelled);
  if (slot) return std::optional(std::move(*slot));
  if (!slot.error().is(base::ErrorKind::cancelled)) return fail(std::move(slot).error());
  return std::optional<store::Slot>{};
}

Result<std::optional<int64_t>> queuePlace(const store::Store& taskStore, const task::Record& rec) {
  const store::SlotQueue queue = TRY(queueOf(taskStore, rec));
  return queue.Position(rec.TaskID);
}

Result<std::unique_ptr<Admitted>> Runner::admit(task::Record& rec, int64_t maxRunning,
                                                bool& outcomeSaved) const {
  const Launcher* launcher = TRY(launcherFor(rec.Launcher));
  std::unique_ptr<Admitted> admitted = TRY(launcher->admit(site(), rec, maxRunning));
  if (admitted) return admitted;
  rec.WorkerPID = ::getpid();
  rec.WorkerStartTicks = startTicksOf(::getpid());
  rec.Status = task::StatusCancelled;
  rec.ExitCode = cancelledExitCode;
  rec.CompletedAt = base::now();
  rec.Error = "task cancelled by user";
  TRY(saveWorkerRecord(rec));
  outcomeSaved = true;
  return nullptr;
}

Result<std::optional<int64_t>> Runner::QueuePosition(std::string_view taskID) const {
  return QueuePosition(TRY(store_.Load(taskID)));
}

Result<std::optional<int64_t>> Runner::QueuePosition(const task::Record& rec) const {
  if (rec.Status != task::StatusQueued) return std::optional<int64_t>{};
  const Launcher* launcher = TRY(launcherFor(rec.Launcher));
  return launcher->position(site(), rec);
}

}  // namespace morvane::runner
