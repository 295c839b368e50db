// The queue of a capped task: the cap from the flag or the environment, the
// worker's wait for a slot, and a queued task's place.
#include <unistd.h>

#include "base/flags.hpp"
#include "base/signals.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/internal.hpp"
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

Result<std::optional<store::Slot>> Runner::waitForSlot(task::Record& rec, std::string_view provider,
                                                       int64_t maxRunning,
                                                       bool& outcomeSaved) const {
  // A stop request while the task waits ends it before its provider starts.
  const base::StopSignals stop = TRY(base::StopSignals::create());
  const store::SlotQueue queue = TRY(store::SlotQueue::New(store_, provider));
  auto slot = queue.Acquire(rec.TaskID, maxRunning, stop.fd());
  if (slot && stop.requested()) slot = fail("task cancelled", base::ErrorKind::cancelled);
  if (slot) return std::optional(std::move(*slot));
  if (!slot.error().is(base::ErrorKind::cancelled)) return fail(std::move(slot).error());
  rec.WorkerPID = ::getpid();
  rec.Status = task::StatusCancelled;
  rec.ExitCode = cancelledExitCode;
  rec.CompletedAt = base::now();
  rec.Error = "task cancelled by user";
  TRY(saveWorkerRecord(rec));
  outcomeSaved = true;
  return std::optional<store::Slot>{};
}

Result<std::optional<int64_t>> Runner::QueuePosition(std::string_view taskID) const {
  return QueuePosition(TRY(store_.Load(taskID)));
}

Result<std::optional<int64_t>> Runner::QueuePosition(const task::Record& rec) const {
  if (rec.Status != task::StatusQueued) return std::optional<int64_t>{};
  const providers::Provider* provider = TRY(providers::Registry(rec.Request.Provider));
  const store::SlotQueue queue = TRY(store::SlotQueue::New(store_, provider->Name()));
  return queue.Position(rec.TaskID);
}

}  // namespace morvane::runner
