// The launcher of this host: a detached worker started by posix_spawn,
// admitted by its provider's queue under a limit (runner/queue.cpp), judged
// alive by its pid and the kernel's facts about it (runner/ownership.cpp),
// and stopped by signals.
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/env.hpp"
#include "base/proc.hpp"
#include "base/signals.hpp"
#include "base/spawn.hpp"
#include "providers/providers.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/worker_command.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

namespace {

/// In a store without slots nothing holds the task back.
class Unbounded final : public Admitted {
 public:
  void started() noexcept override {}
};

class InSlot final : public Admitted {
 public:
  explicit InSlot(store::Slot slot) : slot_(std::move(slot)) {}
  void started() noexcept override { slot_.LeaveQueue(); }

 private:
  store::Slot slot_;
};

class LocalStopping final : public Stopping {
 public:
  explicit LocalStopping(std::optional<base::ProcessInfo> provider)
      : provider_(std::move(provider)) {}

  void finish(const task::Record& latest) override {
    // Whatever the provider started must not go on running and editing
    // files. It leads its own process group, which outlives a killed worker.
    if (!provider_ || provider_->pid != latest.ChildPID || !base::stillRunning(*provider_))
      provider_ = ownProvider(latest, nullptr).value_or(std::nullopt);
    if (provider_) stopProviderGroup(*provider_);
  }

 private:
  std::optional<base::ProcessInfo> provider_;
};

class LocalLauncher final : public Launcher {
 public:
  Result<void> enter(const Site& site, const task::Record& rec, int64_t cap) const override {
    return enterQueue(site.Store, rec, cap);
  }

  void leave(const Site& site, const task::Record& rec, int64_t) const override {
    leaveQueue(site.Store, rec);
  }

  Result<std::unique_ptr<Admitted>> admit(const Site& site, const task::Record& rec,
                                          int64_t cap) const override {
    // A store that has never had a limit or a cap counts no running task:
    // nothing to wait for and nothing to hold.
    if (cap <= 0 && !store::HasSlots(site.Store)) return std::make_unique<Unbounded>();
    std::optional<store::Slot> slot = TRY(waitInQueue(site.Store, rec, cap));
    if (!slot) return nullptr;
    return std::make_unique<InSlot>(std::move(*slot));
  }

  Result<std::optional<int64_t>> position(const Site& site,
                                          const task::Record& rec) const override {
    return queuePlace(site.Store, rec);
  }

  Result<void> start(const Site& site, task::Record& rec, int64_t cap) const override {
    const WorkerCommand cmd{
        .TaskID = rec.TaskID, .StoreRoot = site.Store.Root(), .MaxRunning = cap};
    // Not waiting for the worker's exec; until then ownWorker knows it by its name.
    const pid_t pid = TRY(base::spawnDetached({
        .argv = workerArgv(site.Executable, cmd),
        .env = providers::ResolveBinaries(base::environment()),
        .group = base::SpawnOptions::Group::newSession,
    }));
    rec.WorkerPID = pid;
    // Unreaped, the child keeps its entry in /proc even should it end now.
    rec.WorkerStartTicks = startTicksOf(pid);
    return {};
  }

  void abandon(const Site&, const task::Record& rec) const override {
    // The worker takes the record's lock before it starts the provider, and
    // the caller holds it: killing the worker now stops everything.
    const auto pid = base::recordablePID(rec.WorkerPID);
    if (!pid) return;
    (void)base::sendSignal(*pid, SIGKILL);
    (void)base::waitChild(*pid);
  }

  Liveness probe(const Site&, const task::Record& rec) const override {
    // A task queued by a submitter that has not recorded its worker yet.
    if (rec.WorkerPID == 0) return Liveness::unknown;
    // A worker that is not verifiably the task's own counts as gone.
    const auto worker = ownWorker(rec);
    if (!worker) return Liveness::unknown;
    return *worker ? Liveness::alive : Liveness::gone;
  }

  Result<std::unique_ptr<Stopping>> stop(const Site&, const task::Record& rec) const override {
    if (rec.WorkerPID == 0) return fail("task has no worker pid");
    // A pid that is not verifiably the task's worker is never signalled:
    // the worker counts as gone.
    const std::optional<base::ProcessInfo> worker = TRY_WRAP("find worker process", ownWorker(rec));
    // Told before the worker is stopped: afterwards a provider run in place
    // is no longer the worker's child.
    std::optional<base::ProcessInfo> provider =
        ownProvider(rec, worker ? &*worker : nullptr).value_or(std::nullopt);
    if (worker) {
      if (auto sent = base::sendSignal(worker->pid, SIGTERM);
          !sent && sent.error().errnum() != ESRCH)
        return fail(Error::wrap("signal worker", std::move(sent).error()));
      // The worker passes SIGTERM on to the provider; give it time to finish.
      const auto graceEnd = std::chrono::steady_clock::now() + cancelGracePeriod;
      while (std::chrono::steady_clock::now() < graceEnd && base::stillRunning(*worker))
        std::this_thread::sleep_for(cancelProbeInterval);
      if (base::stillRunning(*worker)) (void)base::sendSignal(worker->pid, SIGKILL);
    }
    return std::make_unique<LocalStopping>(std::move(provider));
  }

  void endProvider(const Site&, const task::Record& rec) const override {
    if (const auto provider = ownProvider(rec, nullptr).value_or(std::nullopt))
      stopProviderGroup(*provider);
  }
};

}  // namespace

const Launcher& localLauncher() {
  static const LocalLauncher launcher;
  return launcher;
}

bool reapLocalWorker(int64_t workerPID) {
  const auto pid = base::recordablePID(workerPID);
  return !pid || base::reapIfExited(*pid).value_or(true);
}

}  // namespace morvane::runner
