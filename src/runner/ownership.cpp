// Whether a pid in a record still names the task's own process. A record
// can outlive its processes (a crash, a reboot), be copied, or be edited by
// hand, and the kernel hands a freed pid to the next process: a pid is used
// only when the kernel's facts about the process fit the record, its start
// compared on the clock it was recorded on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/proc.hpp"
#include "base/signals.hpp"
#include "base/spawn.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "runner/worker_command.hpp"

namespace morvane::runner {

namespace {

using namespace std::chrono_literals;

constexpr int64_t slackNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(startTimeSlack).count();

bool startedBy(const base::ProcessInfo& p, const base::Timestamp& t) {
  const int64_t bound = base::unixNanos(t);
  return p.startedAtNanos <= bound || p.startedAtNanos - bound <= slackNanos;
}

bool startedFrom(const base::ProcessInfo& p, int64_t boundNanos) {
  return p.startedAtNanos >= boundNanos || boundNanos - p.startedAtNanos <= slackNanos;
}

Result<std::optional<base::ProcessInfo>> liveProcess(int64_t recorded) {
  const auto pid = base::recordablePID(recorded);
  if (!pid) return std::nullopt;
  auto info = TRY(base::processInfo(*pid));
  if (!info || info->gone()) return std::nullopt;
  return info;
}

}  // namespace

Result<bool> processAlive(int64_t pid) {
  return TRY(liveProcess(pid)).has_value();
}

int64_t startTicksOf(pid_t pid) {
  return static_cast<int64_t>(base::ownStartTicks(pid).value_or(0));
}

Result<std::optional<base::ProcessInfo>> ownWorker(const task::Record& rec) {
  auto info = TRY(liveProcess(rec.WorkerPID));
  if (!info) return std::nullopt;
  // Ticks after boot are the kernel's own clock: with the pid they name the
  // process whatever the wall clock did since. Older records only have the
  // wall clock's times; one without a start time names no process it could
  // be checked against.
  const bool ticked = rec.WorkerStartTicks != 0;
  if (ticked ? info->startTicks != static_cast<uint64_t>(rec.WorkerStartTicks)
             : !rec.StartedAt || !startedBy(*info, *rec.StartedAt))
    return std::nullopt;
  // A detached worker between its start and its exec: the recorded start
  // ticks name it, and it still shows its starter's command line, or none
  // while the exec sets up the new one.
  if (ticked && (info->name == base::startingName || info->argv.empty())) return info;
  const RecognizedCommand seen = recognizeCommand(info->argv);
  if (seen.Role == CommandRole::worker) {
    // A detached worker, started for this task after the task was created.
    if (seen.TaskID != rec.TaskID) return std::nullopt;
    if (const auto created = taskCreatedNanos(rec.TaskID);
        !ticked && created && !startedFrom(*info, *created))
      return std::nullopt;
    return info;
  }
  // A process that runs the task in place started before the task.
  const bool inPlace = info->pid == ::getpid() || seen.Role == CommandRole::inPlace;
  if (!inPlace) return std::nullopt;
  return info;
}

Result<std::optional<base::ProcessInfo>> ownProvider(const task::Record& rec,
                                                     const base::ProcessInfo* worker) {
  const auto leader = base::recordablePID(rec.ChildPID);
  const bool ticked = rec.ChildStartTicks != 0;
  if (!leader || (!ticked && !rec.StartedAt)) return std::nullopt;
  const auto startTicks = static_cast<uint64_t>(rec.ChildStartTicks);
  // The worker records its start before it starts the provider, as the
  // leader of a new process group; what the provider starts stays in it,
  // and starts after it on the kernel's clock.
  const auto fits = [&](const base::ProcessInfo& p) {
    return p.group == *leader &&
           (ticked ? p.startTicks >= startTicks : startedFrom(p, base::unixNanos(*rec.StartedAt)));
  };
  // A detached worker leads its session, and no other process can take the
  // session's id while a member of the provider's group is in it, even
  // after the worker is gone.
  const auto workerPID = base::recordablePID(rec.WorkerPID);
  auto info = TRY(liveProcess(rec.ChildPID));
  if (!info) {
    // The provider has gone but may have left its group behind.
    if (!workerPID) return std::nullopt;
    for (auto& member : TRY(base::groupMembers(*leader)))
      if (member.session == *workerPID && fits(member)) return std::move(member);
    return std::nullopt;
  }
  if (info->pid != *leader || !fits(*info) || (ticked && info->startTicks != startTicks))
    return std::nullopt;
  const bool inWorkerSession = workerPID && info->session == *workerPID;
  const bool childOfWorker =
      worker != nullptr && info->parent == worker->pid && base::stillRunning(*worker);
  if (!inWorkerSession && !childOfWorker) return std::nullopt;
  return info;
}

void stopProviderGroup(const base::ProcessInfo& provider) {
  if (!base::stillRunning(provider)) return;
  const pid_t group = provider.group;
  (void)base::sendSignal(-group, SIGTERM);
  // While the group has a member its id is given to no other process. A
  // process that holds the id now and is neither the leader described nor,
  // for a leaderless group, its leader's zombie in the same session took it
  // after the group had emptied.
  const auto groupLeft = [&] {
    if (::kill(-group, 0) != 0) return false;
    const auto holder = base::processInfo(group);
    if (!holder) return false;
    if (!*holder) return true;
    if (provider.pid == group) return (*holder)->startTicks == provider.startTicks;
    return (*holder)->group == group && (*holder)->session == provider.session;
  };
  const auto end = std::chrono::steady_clock::now() + providerStopGrace;
  while (std::chrono::steady_clock::now() < end && groupLeft()) std::this_thread::sleep_for(50ms);
  if (groupLeft()) (void)base::sendSignal(-group, SIGKILL);
}

}  // namespace morvane::runner
