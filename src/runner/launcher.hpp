// Where a task's worker runs. A launcher owns a task's admission (the wait
// under a limit), the start of its worker, the probe of its liveness and its
// stop; the record names its launcher ("launcher", empty for this host's
// own). Submit, the worker, status and its repair, list, wait, cancel and
// the MCP server reach a task's processes only through one. Launchers hold
// no state: every call gets the record it is about.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "store/store.hpp"
#include "task/task.hpp"

namespace morvane::runner {

using base::Result;

/// What a launcher works with: the store, this program (the worker) and
/// where warnings go.
struct Site {
  const store::Store& Store;
  std::string_view Executable;
  const base::Logger& Logger;
};

/// What a probe tells of a task's worker. Never a guess: a caller acts only
/// on `gone`, and leaves the task as stored otherwise.
enum class Liveness {
  alive,    // the task's own worker runs
  gone,     // it has ended, or what the record names is not the task's own
  unknown,  // it cannot be told now (no worker recorded yet, the process table unreadable)
};

/// A task let through admission, held by its worker until its outcome is
/// saved: destruction gives back what it holds.
class Admitted {
 public:
  virtual ~Admitted() = default;
  /// The provider runs: the next task in line may go on.
  virtual void started() noexcept = 0;
};

/// A cancel under way, its worker stopped: `finish` ends what is left of
/// the provider, given the record as it is now (read again under its lock).
class Stopping {
 public:
  virtual ~Stopping() = default;
  virtual void finish(const task::Record& latest) = 0;
};

/// The liveness of many tasks' workers, for one walk over the store (list):
/// a scheduler is asked once for all of them, at the first probe.
class Census {
 public:
  virtual ~Census() = default;
  virtual Liveness probe(const task::Record& rec) = 0;
};

/// How a task whose worker is gone ended, as its launcher tells it.
struct Ending {
  task::Status Status;  // "failed" or "cancelled"
  std::string Error;
};

class Launcher {
 public:
  virtual ~Launcher() = default;

  /// Whether the worker runs as soon as it is started (then the task runs
  /// unless a cap holds it back); a scheduler's job may wait first.
  virtual bool startsAtOnce() const { return true; }

  // Admission. `cap` is the provider's cap on running tasks (0: none).

  /// Before the worker exists: the task takes its place in line, so that
  /// it keeps its turn by submission time.
  virtual Result<void> enter(const Site& site, const task::Record& rec, int64_t cap) const = 0;
  /// Gives the place up again, when the worker could not be started.
  virtual void leave(const Site& site, const task::Record& rec, int64_t cap) const = 0;
  /// In the worker: waits until the task may start. Null when a stop signal
  /// (SIGTERM, SIGINT, SIGHUP) came first; the provider must not start then.
  virtual Result<std::unique_ptr<Admitted>> admit(const Site& site, const task::Record& rec,
                                                  int64_t cap) const = 0;
  /// The task's place in line (1: the next to go); none when it is not waiting.
  virtual Result<std::optional<int64_t>> position(const Site& site,
                                                  const task::Record& rec) const = 0;

  // The worker's life.

  /// Starts the task's worker, detached, with `cap` passed on, and sets in
  /// `rec` what the record keeps of it (its pid and start ticks).
  virtual Result<void> start(const Site& site, task::Record& rec, int64_t cap) const = 0;
  /// Ends a worker that `start` just started, before it could do anything:
  /// its record could not be saved.
  virtual void abandon(const Site& site, const task::Record& rec) const = 0;
  /// Whether the task's worker still runs.
  virtual Liveness probe(const Site& site, const task::Record& rec) const = 0;
  /// A census for a walk over many tasks; by default each is probed alone.
  virtual std::unique_ptr<Census> census(const Site& site) const;
  /// Stops the task's worker: a stop request, a forced end after
  /// cancelGracePeriod. An error when the worker cannot be looked for or
  /// signalled; a worker that is gone already is no error.
  virtual Result<std::unique_ptr<Stopping>> stop(const Site& site,
                                                 const task::Record& rec) const = 0;
  /// Ends what is left of the provider of a task whose worker is gone.
  virtual void endProvider(const Site& site, const task::Record& rec) const = 0;

  /// How a task that `probe` found gone ended, for its repair.
  virtual Ending ending(const Site&, const task::Record&) const {
    return {.Status = std::string(task::StatusFailed),
            .Error = "worker exited unexpectedly before marking the task as completed"};
  }
  /// In the worker, once admitted: what the record keeps of where it runs.
  virtual void describeWorker(task::Record&) const {}
  /// In the worker: the error of a task its provider was stopped for by a
  /// stop signal.
  virtual std::string stopError(const Site&, const task::Record&) const { return "task cancelled"; }
};

/// This host's own launcher: a detached worker, judged by its pid.
const Launcher& localLauncher();

/// Jobs of a Slurm cluster, judged and stopped through Slurm's commands.
const Launcher& slurmLauncher();

/// The launcher a record names: "" (or "local") for this host's own;
/// "unknown launcher <name>" for any other name.
Result<const Launcher*> launcherFor(std::string_view name);

/// Collects a worker that this process started on this host once it has
/// ended: true once it is gone (reaped now or before). Any pid out of
/// range counts as gone and is never passed to waitpid.
bool reapLocalWorker(int64_t workerPID);

}  // namespace morvane::runner
