// The local launcher through the seam every caller uses: admission, the
// start of a worker, the probe of its liveness and its stop, with real
// processes standing in for workers; and records naming a launcher this
// program does not have.
#include "runner/launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/proc.hpp"
#include "base/spawn.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using morvane::testing::eventually;
using morvane::testing::must;
using morvane::testing::processGone;

class LocalLauncher : public morvane::testing::TempStoreTest {
 protected:
  LocalLauncher() : TempStoreTest("morvane-launcher") {}

  void TearDown() override {
    for (const pid_t child : children_) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, nullptr, 0);
    }
  }

  Site site() const { return {.Store = store(), .Executable = MORVANE_BINARY, .Logger = logger_}; }

  // A live process showing `args` after its program's name.
  pid_t standIn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{MORVANE_INHERITED};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::environment();
    env.push_back("MORVANE_INHERITED_SLEEP=60");
    const pid_t pid = must(base::spawn({.argv = argv, .env = env}));
    children_.push_back(pid);
    return pid;
  }

  task::Record place(int64_t workerPID, std::string id = newTaskID()) {
    task::Record rec;
    rec.TaskID = std::move(id);
    rec.Request.Provider = "claude";
    rec.Request.Task = "say hi";
    rec.Request.WorkingDir = root_;
    rec.Status = task::StatusQueued;
    rec.WorkerPID = workerPID;
    return must(store().Create(rec));
  }

  const Launcher& launcher() const { return *must(launcherFor("")); }

  base::Logger logger_{nullptr, base::Level::error};
  std::vector<pid_t> children_;
};

TEST_F(LocalLauncher, IsTheLauncherOfARecordWithoutOne) {
  for (const std::string_view name : {"", "local"}) {
    const auto got = launcherFor(name);
    ASSERT_OK(got);
    EXPECT_EQ(*got, &localLauncher()) << name;
  }
  EXPECT_ERROR(launcherFor("nowhere"), R"(unknown launcher "nowhere")");
}

// Never a guess: a worker is gone only when the process table says so.
TEST_F(LocalLauncher, ProbeTellsTheTasksWorkerFromAnyOther) {
  task::Record rec = place(0);
  const pid_t own = standIn({"worker", "--task-id", rec.TaskID, "--store-root", root_});
  const pid_t otherTask = standIn({"worker", "--task-id", "1", "--store-root", root_});
  const pid_t stranger = standIn({"sleep"});
  const pid_t gone = must(base::spawn({.argv = {"true"}, .env = base::environment()}));
  ASSERT_OK(base::waitChild(gone));
  const int64_t ownTicks = startTicksOf(own);
  ASSERT_NE(ownTicks, 0);
  const struct {
    std::string name;
    int64_t pid;
    Liveness want;
    int64_t ticks = 0;        // the worker's start ticks the record holds
    int64_t clockOffset = 0;  // how far off the record's wall-clock times are, in seconds
  } cases[] = {
      {"its detached worker", own, Liveness::alive},
      {"this process, running it in place", ::getpid(), Liveness::alive},
      {"no worker recorded yet", 0, Liveness::unknown},
      {"an ended process", gone, Liveness::gone},
      {"another task's worker", otherTask, Liveness::gone},
      {"a stranger", stranger, Liveness::gone},
      {"out of range", -1, Liveness::gone},
      // Start ticks are the kernel's clock: the wall clock's times no longer count.
      {"its worker by its ticks, times a day early", own, Liveness::alive, ownTicks, -86400},
      {"its worker by its ticks, times a day late", own, Liveness::alive, ownTicks, 86400},
      {"its pid with another start", own, Liveness::gone, ownTicks + 1},
      {"another task's worker with its ticks", otherTask, Liveness::gone, startTicksOf(otherTask)},
  };
  for (const auto& c : cases) {
    rec.WorkerPID = c.pid;
    rec.WorkerStartTicks = c.ticks;
    rec.StartedAt = base::now();
    rec.StartedAt->seconds += c.clockOffset;
    EXPECT_EQ(launcher().probe(site(), rec), c.want) << c.name;
  }
}

// Until its exec a detached worker shows its starter's command line, under
// the name its start gives it; the record's start ticks say whose it is.
TEST_F(LocalLauncher, AWorkerBeforeItsExecIsNeverJudgedGone) {
  task::Record rec = place(0);
  const std::string name(base::startingName);
  const pid_t starting = must(
      base::spawn({.argv = {"/bin/sh", "-c", "printf %s " + name + " > /proc/$$/comm; sleep 30"},
                   .env = base::environment()}));
  children_.push_back(starting);
  ASSERT_TRUE(eventually([&] {
    const auto info = base::processInfo(starting);
    return info && *info && (*info)->name == name;
  }));
  const int64_t ticks = startTicksOf(starting);
  const struct {
    std::string name;
    int64_t ticks;
    Liveness want;
  } cases[] = {
      {"its start ticks recorded", ticks, Liveness::alive},
      {"another start recorded", ticks + 1, Liveness::gone},
      {"no start ticks recorded", 0, Liveness::gone},
  };
  for (const auto& c : cases) {
    rec.WorkerPID = starting;
    rec.WorkerStartTicks = c.ticks;
    rec.StartedAt = base::now();
    EXPECT_EQ(launcher().probe(site(), rec), c.want) << c.name;
  }
}

TEST_F(LocalLauncher, StopEndsTheWorkerAndNothingElse) {
  task::Record rec = place(0);
  const pid_t own = standIn({"worker", "--task-id", rec.TaskID, "--store-root", root_});
  const pid_t stranger = standIn({"worker", "--task-id", "1", "--store-root", root_});
  rec.StartedAt = base::now();

  EXPECT_ERROR(launcher().stop(site(), rec), "task has no worker pid");
  rec.WorkerPID = stranger;
  auto stopping = launcher().stop(site(), rec);
  ASSERT_OK(stopping);
  (*stopping)->finish(rec);
  EXPECT_FALSE(processGone(stranger)) << "a process that is not the task's was signalled";

  rec.WorkerPID = own;
  stopping = launcher().stop(site(), rec);
  ASSERT_OK(stopping);
  (*stopping)->finish(rec);
  EXPECT_TRUE(processGone(own));
  EXPECT_EQ(launcher().probe(site(), rec), Liveness::gone);
}

// As Submit does: start under the record's lock, which the worker waits
// for before its provider starts, so abandoning it stops everything.
TEST_F(LocalLauncher, StartsADetachedWorkerThatAbandonEnds) {
  task::Record rec = place(0);
  {
    const auto lock = must(store().Lock(rec.TaskID));
    ASSERT_OK(launcher().start(site(), rec, 0));
    children_.push_back(static_cast<pid_t>(rec.WorkerPID));
    rec.StartedAt = base::now();
    // The start does not wait for the worker's new session, only for its clone.
    EXPECT_TRUE(eventually([&] {
      const auto worker = must(base::processInfo(static_cast<pid_t>(rec.WorkerPID)));
      return worker && worker->session == worker->pid;
    })) << "the worker leads a session of its own";
    EXPECT_EQ(launcher().probe(site(), rec), Liveness::alive);
    launcher().abandon(site(), rec);
  }
  EXPECT_EQ(launcher().probe(site(), rec), Liveness::gone);
  EXPECT_EQ(must(store().Load(rec.TaskID)).Status, task::StatusQueued);
}

TEST_F(LocalLauncher, AdmitsByTheQueueUnderACapOnly) {
  const task::Record rec = place(0);
  ASSERT_OK(launcher().enter(site(), rec, 0));
  auto unbounded = launcher().admit(site(), rec, 0);
  ASSERT_OK(unbounded);
  EXPECT_NE(*unbounded, nullptr);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.slots")) << "no cap, no queue";

  ASSERT_OK(launcher().enter(site(), rec, 1));
  EXPECT_EQ(must(launcher().position(site(), rec)), 1);
  launcher().leave(site(), rec, 1);
  EXPECT_EQ(must(launcher().position(site(), rec)), std::nullopt);

  ASSERT_OK(launcher().enter(site(), rec, 1));
  auto admitted = launcher().admit(site(), rec, 1);
  ASSERT_OK(admitted);
  ASSERT_NE(*admitted, nullptr);
  (*admitted)->started();
  EXPECT_EQ(must(launcher().position(site(), rec)), std::nullopt);
}

TEST_F(LocalLauncher, ReapsOnlyAnEndedWorkerOfItsOwn) {
  const Runner r = must(Runner::create(&store(), MORVANE_BINARY, nullptr));
  const pid_t child = standIn({});
  EXPECT_FALSE(r.ReapWorker(child));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return r.ReapWorker(child); }));
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "not reaped";
  for (const int64_t pid : {int64_t{-1}, int64_t{0}, int64_t{1} << 32})
    EXPECT_TRUE(r.ReapWorker(pid));
}

// A record naming a launcher this program does not have is an error of
// every operation that needs its worker, never a crash nor a guess.
TEST_F(LocalLauncher, ARecordsUnknownLauncherIsAnError) {
  const Runner r = must(Runner::create(&store(), MORVANE_BINARY, nullptr));
  // Older than list's grace period, so that list would repair it.
  task::Record rec = place(::getpid(), std::to_string(std::stoll(newTaskID()) - 3'600'000'000'000));
  rec.Status = task::StatusRunning;
  rec.StartedAt = base::now();
  rec.StartedAt->seconds -= 3600;
  rec.Launcher = "nowhere";
  ASSERT_OK(store().Save(rec));
  const std::string unknown = R"(unknown launcher "nowhere")";
  EXPECT_ERROR(r.Status(rec.TaskID), unknown);
  EXPECT_ERROR(r.Cancel(rec.TaskID), unknown);
  const auto listed = r.List({});
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->Tasks.empty());
  EXPECT_EQ(listed->Skipped, 1);
  EXPECT_EQ(must(store().Load(rec.TaskID)).Status, task::StatusRunning) << "the record changed";

  // A finished task needs no launcher to be reported.
  rec.Status = task::StatusSucceeded;
  rec.CompletedAt = base::now();
  ASSERT_OK(store().Save(rec));
  const auto reported = r.Status(rec.TaskID);
  ASSERT_OK(reported);
  EXPECT_EQ(reported->Status, task::StatusSucceeded);
}

}  // namespace
}  // namespace morvane::runner
