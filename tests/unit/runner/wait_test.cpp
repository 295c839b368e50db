// Waiting on tasks and cancelling them: records placed in the store by
// hand, and real detached workers (this project's binary) running the
// stand-in providers of tests/fixtures/providers.
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/notify.hpp"
#include "base/spawn.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Well short of the 10 s fallback: a wake-up within it came from the change.
constexpr auto wokenWithin = 5s;

using morvane::testing::eventually;
using morvane::testing::must;
using morvane::testing::processGone;
using morvane::testing::readBytes;

// The live (not zombie) members of a process group.
std::vector<pid_t> liveGroupMembers(pid_t group) {
  // Reads /proc rather than probing the group with a signal, because a signal also reaches zombies
  // and could not tell them from live members.
  std::vector<pid_t> members;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the directories with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readBytes(e.path().string() + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one: "12 (a) b) S 1 12" gives state S, parent 1, group 12.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A zombie stays in its group until it is reaped, but it runs nothing any more.
    if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

// The part of a record that differs between the placed tasks. `status` is only a view, so it must
// point at text that outlives the Outcome, as the task::Status constants do.
struct Outcome {
  std::string_view status;
  std::optional<int64_t> exitCode;
  std::string error;
};

// Gives each test a store and a runner, and two ways to get a task: place() writes a record
// without starting anything, submit() starts a real worker and provider. Processes started here
// are noted in children_ and groups_, and TearDown ends them even when a test stops at a failed
// assertion.
class WaitCancel : public morvane::testing::TempStoreTest {
 protected:
  WaitCancel() : TempStoreTest("morvane-wait") {}

  void SetUp() override {
    runner_.emplace(must(Runner::create(&*store_, MORVANE_BINARY, nullptr)));
    // A provider whose worker was killed comes to this process, to be reaped
    // here rather than left as a zombie under an init that may never reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Provider groups go first, then the workers. The subreaper setting is dropped last, so that
  // orphans still come here while they are being reaped.
  void TearDown() override {
    for (const pid_t group : groups_) {
      (void)::kill(-group, SIGKILL);
      int status = 0;
      // After SIGKILL each member that is a child of this process ends and is reaped. The loop
      // stops with an error once none is left, or at once if the members belong to a worker that
      // still lives.
      while (::waitpid(-group, &status, 0) > 0) {
      }
    }
    // Workers and stand-in workers are this process's children: stop and reap them.
    for (const pid_t child : children_) {
      int status = 0;
      // Zero means the child still runs. One that has ended is reaped by this very call, and one
      // the test reaped earlier gives -1, so no signal goes to a pid that may have been given to
      // another process.
      if (::waitpid(child, &status, WNOHANG) == 0) {
        (void)::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
      }
    }
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  const Runner& runner() const { return *runner_; }
  std::string taskDir(const std::string& id) const { return root_ + "/" + id; }

  // Saves `rec` as succeeded under the task's lock, as a worker does, so
  // that a reader's activity refresh never puts "running" back.
  void finish(task::Record& rec) {
    // Saves the caller's copy of the record, not a freshly loaded one. On a helper thread a failed
    // ASSERT_OK only leaves this function, and the waiting test then runs into its own timeout.
    rec.Status = task::StatusSucceeded;
    rec.ExitCode = 0;
    const auto lock = store().Lock(rec.TaskID);
    ASSERT_OK(lock);
    ASSERT_OK(store().Save(rec));
  }

  // A task placed in the store as a worker would have left it.
  task::Record place(const std::string& id, const Outcome& o, int64_t workerPID) {
    // A workerPID of 0 means that no worker was recorded. Tests that need a live worker pass their
    // own pid, since a running task whose worker is gone would be repaired to failed as soon as it
    // is looked at.
    task::Record rec;
    rec.TaskID = id;
    rec.Request.Provider = "claude";
    rec.Request.Task = "say hi";
    rec.Request.WorkingDir = root_;
    rec.Status = o.status;
    rec.ExitCode = o.exitCode;
    rec.Error = o.error;
    rec.WorkerPID = workerPID;
    rec.StartedAt = base::now();
    // Only an ended task carries a completion time.
    if (rec.Terminal()) rec.CompletedAt = base::now();
    auto created = store().Create(rec);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    // The created record is handed back because the store adds to it: the paths of the output
    // files, which some tests write to, are not set here.
    return created ? *created : rec;
  }

  // A live process that dies of SIGTERM, to stand for a worker.
  pid_t standInWorker() {
    // Ends by itself after a minute, should TearDown never get to run.
    auto pid = base::spawn({.argv = {"sleep", "60"}, .env = base::environment()});
    EXPECT_TRUE(pid.has_value()) << pid.error().text();
    if (!pid) return 0;
    children_.push_back(*pid);
    return *pid;
  }

  // Submits `taskText` to the stand-in provider, keeping the worker to reap.
  task::Record submit(const std::string& provider, const std::string& taskText) {
    ::setenv("MORVANE_CLAUDE_BIN",
             (std::string(MORVANE_FIXTURES_DIR) + "/providers/" + provider).c_str(), 1);
    task::Request req;
    req.Provider = "claude";
    req.Task = taskText;
    req.WorkingDir = root_;
    auto rec = runner().Submit(std::move(req));
    EXPECT_TRUE(rec.has_value()) << rec.error().text();
    if (!rec) return {};
    // The worker is detached but still a child of this process, so it must be reaped here.
    children_.push_back(static_cast<pid_t>(rec->WorkerPID));
    return *rec;
  }

  // Waits until the provider has said it is ready and the worker has
  // recorded it; the provider's group is ended at the end whatever happens.
  pid_t providerReady(const task::Record& rec, const std::string& marker) {
    // The test passes the marker's path as the task's text, and the file appears once the provider
    // is ready. A cancel sent earlier could hit the provider before it has set up how it treats
    // SIGTERM.
    EXPECT_TRUE(eventually([&] { return ::access(marker.c_str(), F_OK) == 0; }));
    int64_t child = 0;
    EXPECT_TRUE(eventually([&] {
      // A failed load counts as no pid yet and is simply tried again.
      auto stored = store().Load(rec.TaskID);
      child = stored ? stored->ChildPID : 0;
      return child > 0;
    }));
    // The provider leads its own process group, so its pid is also the group's id.
    if (child > 0) groups_.push_back(static_cast<pid_t>(child));
    // Zero if the provider never became ready; callers check for that before they use it as a pid.
    return static_cast<pid_t>(child);
  }

  // Checks the report and the stored record separately, as a right answer could be returned
  // without having been saved.
  void expectCancelledByUser(const task::ResultPayload& got) {
    EXPECT_EQ(got.Status, task::StatusCancelled);
    EXPECT_EQ(got.ExitCode, cancelledExitCode);
    EXPECT_EQ(got.Error, "task cancelled by user");
    EXPECT_TRUE(got.CompletedAt.has_value());
    const auto stored = store().Load(got.TaskID);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Status, task::StatusCancelled);
    EXPECT_EQ(stored->ExitCode, cancelledExitCode);
    EXPECT_EQ(stored->Error, "task cancelled by user");
  }

  // submit() changes this variable for the whole process; the earlier value comes back when the
  // fixture goes.
  const morvane::testing::SavedEnv env_{{"MORVANE_CLAUDE_BIN"}};
  std::optional<Runner> runner_;
  std::vector<pid_t> children_;
  std::vector<pid_t> groups_;
};

// Used by position as well: 0 succeeded, 1 failed, 2 cancelled. The cancelled one says "task
// cancelled" and not "task cancelled by user", so a cancel that rewrote the ended record would
// show.
const std::vector<Outcome> terminalOutcomes = {
    {task::StatusSucceeded, 0, ""},
    {task::StatusFailed, 2, "exit status 2: Error: stand-in failure"},
    {task::StatusCancelled, -1, "task cancelled"},
};

TEST_F(WaitCancel, WaitReturnsAtOnceForATerminalTask) {
  for (const Outcome& o : terminalOutcomes) {
    SCOPED_TRACE(o.status);
    const std::string id = "done-" + std::string(o.status);
    place(id, o, 0);
    // The answer is stored apart from the record, and the report has to bring both together.
    ASSERT_OK(store().WriteResult(id, "the answer"));
    const auto start = Clock::now();
    const auto got = runner().Wait(id, 30);
    EXPECT_LT(Clock::now() - start, wokenWithin);
    ASSERT_OK(got);
    EXPECT_EQ(got->Status, o.status);
    EXPECT_EQ(got->ExitCode, o.exitCode);
    EXPECT_EQ(got->Error, o.error);
    EXPECT_EQ(got->Result, "the answer");
  }
}

// Neither task may be repaired or failed by the wait: the running one has a live worker, and the
// queued one has none that could have died.
TEST_F(WaitCancel, WaitTimesOutOnATaskThatNeverChanges) {
  // A live worker that never writes (this process), and a task never started.
  const std::vector<std::pair<Outcome, int64_t>> cases = {
      {{task::StatusRunning, std::nullopt, ""}, ::getpid()},
      {{task::StatusQueued, std::nullopt, ""}, 0},
  };
  for (const auto& [o, worker] : cases) {
    SCOPED_TRACE(o.status);
    const std::string id = "idle-" + std::string(o.status);
    place(id, o, worker);
    const auto start = Clock::now();
    EXPECT_ERROR(runner().Wait(id, 2), "wait timeout for task " + id);
    const auto elapsed = Clock::now() - start;
    // The wait must use up its two seconds, and the upper bound leaves room for a slow machine.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 10s);
    // Timing out ends only the wait; the task keeps its status.
    const auto stored = store().Load(id);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Status, o.status);
  }
}

TEST_F(WaitCancel, TaskChangeWakesTheWaiterWellBeforeTheFallback) {
  task::Record rec = place("t1", {task::StatusRunning, std::nullopt, ""}, ::getpid());
  // The watcher exists before the finisher starts, so the change cannot slip by unseen.
  auto watcher = store().WatchTask("t1");
  ASSERT_OK(watcher);
  std::thread finisher([&] {
    std::this_thread::sleep_for(300ms);
    finish(rec);
  });
  const auto start = Clock::now();
  // The change comes after 0.3 s and the fallback after 10 s, so a return within 5 s can only be
  // due to the watcher.
  const auto waited = waitForTaskChange(base::Context::background(), &*watcher, 10s);
  const auto elapsed = Clock::now() - start;
  // Joined before any ASSERT, because leaving the test with a joinable thread would terminate the
  // program. It also makes sure the save is complete before Status reads the record.
  finisher.join();
  ASSERT_OK(waited);
  EXPECT_LT(elapsed, wokenWithin);
  const auto status = runner().Status("t1");
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, task::StatusSucceeded);
}

TEST_F(WaitCancel, WaitReturnsTheRecordTheWorkerFinishesWith) {
  task::Record rec = place("t1", {task::StatusRunning, std::nullopt, ""}, ::getpid());
  std::thread finisher([&] {
    std::this_thread::sleep_for(300ms);
    // The result is written before the record says succeeded. The other way round, a waiter could
    // see the ended task and read its result too early.
    ASSERT_OK(store().WriteResult("t1", "all done"));
    finish(rec);
  });
  const auto got = runner().Wait("t1", 30);
  finisher.join();
  ASSERT_OK(got);
  EXPECT_EQ(got->Status, task::StatusSucceeded);
  EXPECT_EQ(got->ExitCode, 0);
  EXPECT_EQ(got->Result, "all done");
}

// A waiter on a notifier that another thread reads, as the MCP server's
// waits are: it sees each look and ends with the record the worker leaves.
TEST_F(WaitCancel, WaitOnASharedNotifierShowsEachLookAndReturnsTheFinishedRecord) {
  task::Record rec = place("t1", {task::StatusRunning, std::nullopt, ""}, ::getpid());
  auto notifier = base::DirNotifier::create();
  ASSERT_OK(notifier);
  // Written by the test and read by the reader thread, hence atomic.
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) (void)notifier->wait(-1);
  });
  std::thread finisher([&] {
    std::this_thread::sleep_for(300ms);
    finish(rec);
  });
  std::vector<std::string> looks;
  const auto got = runner().Wait(base::Context::withTimeout(30), "t1",
                                 {.Notifier = &*notifier, .OnLook = [&](const task::Record& seen) {
                                    looks.push_back(seen.Status);
                                  }});
  finisher.join();
  // Set before the wake, because the reader waits without a limit and checks the flag only after
  // it has been woken. Woken first, it could go back to waiting and the join would hang.
  stop = true;
  notifier->wake();
  reader.join();
  ASSERT_OK(got);
  EXPECT_EQ(got->Status, task::StatusSucceeded);
  EXPECT_THAT(looks, ::testing::Not(::testing::IsEmpty()));
  // The look that finds the task ended is not shown to OnLook; that record is what Wait returns.
  // As the task runs for another 300 ms, at least one look must have come before.
  EXPECT_THAT(looks, ::testing::Each(std::string(task::StatusRunning)));
}

TEST_F(WaitCancel, ACancelledWaitEndsWithWaitCancelled) {
  place("t1", {task::StatusRunning, std::nullopt, ""}, ::getpid());
  auto notifier = base::DirNotifier::create();
  ASSERT_OK(notifier);
  // A null notifier lets the wait watch the task by itself; the second round uses the shared one.
  for (base::DirNotifier* shared : {static_cast<base::DirNotifier*>(nullptr), &*notifier}) {
    SCOPED_TRACE(shared ? "shared notifier" : "own watcher");
    // A new context for each round, since the first round's is already cancelled.
    const base::Context ctx = base::Context::cancellable();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    const auto start = Clock::now();
    const auto got = runner().Wait(ctx, "t1", {.Notifier = shared});
    canceller.join();
    EXPECT_LT(Clock::now() - start, wokenWithin);
    EXPECT_ERROR(got, "wait cancelled");
    // The kind lets a caller tell a cancelled wait from a timeout without comparing texts.
    EXPECT_TRUE(got.error().is(base::ErrorKind::cancelled));
  }
}

TEST_F(WaitCancel, WithoutAWatcherTheWaitIsTheFallbackOrTheDeadline) {
  struct Case {
    std::optional<int64_t> timeoutSeconds;
    std::chrono::nanoseconds fallback;
  };
  // The largest fallback must not wrap around into a deadline in the past.
  for (const Case& c :
       {Case{std::nullopt, 300ms}, Case{1, 10s}, Case{1, std::chrono::nanoseconds::max()}}) {
    SCOPED_TRACE(c.fallback.count());
    // Without a timeout only the 300 ms fallback can end the wait, and that counts as success.
    // With one, the deadline after 1 s comes before either fallback and is an error.
    const base::Context ctx = c.timeoutSeconds ? base::Context::withTimeout(*c.timeoutSeconds)
                                               : base::Context::background();
    const auto start = Clock::now();
    const auto waited = waitForTaskChange(ctx, nullptr, c.fallback);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, wokenWithin);
    if (c.timeoutSeconds) {
      EXPECT_ERROR(waited, "context deadline exceeded");
      // A fallback that wrapped around would end the wait at once and fail here.
      EXPECT_GE(elapsed, 1s);
    } else {
      ASSERT_OK(waited);
      EXPECT_GE(elapsed, c.fallback);
    }
  }
}

TEST_F(WaitCancel, WaitFailsOnceTheTaskDirectoryIsRemoved) {
  place("t1", {task::StatusRunning, std::nullopt, ""}, ::getpid());
  // Settles the activity time, so that no later status writes the record again.
  ASSERT_OK(runner().Status("t1"));
  std::thread remover([&] {
    std::this_thread::sleep_for(300ms);
    fs::remove_all(taskDir("t1"));
  });
  // The wait must notice that the record is gone and say so, rather than hold on until its 30 s
  // are over.
  const auto got = runner().Wait("t1", 30);
  remover.join();
  EXPECT_ERROR(got, "task t1 not found");
}

// Ends the placed tasks one after the other, in `order`, each with its own status.
std::thread finishInTurn(const store::Store& s,
                         std::vector<std::pair<std::string, Outcome>> order) {
  // The thread keeps a reference to the store, so the caller must join it while the store lives;
  // `order` is moved in and belongs to the thread.
  return std::thread([&s, order = std::move(order)] {
    for (const auto& [id, o] : order) {
      std::this_thread::sleep_for(100ms);
      const auto lock = s.Lock(id);
      ASSERT_OK(lock);
      // Loaded under the lock, so that the save builds on the newest record and does not undo what
      // a reader's refresh has just written.
      task::Record rec = must(s.Load(id));
      rec.Status = o.status;
      rec.ExitCode = o.exitCode;
      rec.Error = o.error;
      rec.CompletedAt = base::now();
      ASSERT_OK(s.Save(rec));
    }
  });
}

std::vector<std::string> statusesOf(const std::vector<task::ResultPayload>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.TaskID + " " + r.Status);
  return out;
}

// A failed or cancelled task is a report like the others, not an error of the wait. The tasks end
// as t1, t3, t2 and are reported as t2, t3, t1.
TEST_F(WaitCancel, WaitAllGivesEveryReportInTheOrderAsked) {
  for (const auto& id : {"t1", "t2", "t3"})
    place(id, {task::StatusRunning, std::nullopt, ""}, ::getpid());
  // They end in another order than the one asked for.
  std::thread finisher = finishInTurn(
      store(),
      {{"t1", terminalOutcomes[0]}, {"t3", terminalOutcomes[1]}, {"t2", terminalOutcomes[2]}});
  const std::vector<std::string> asked = {"t2", "t3", "t1"};
  const auto got = runner().WaitAll(base::Context::withTimeout(60), asked);
  finisher.join();
  ASSERT_OK(got);
  EXPECT_THAT(statusesOf(*got),
              ::testing::ElementsAre("t2 cancelled", "t3 failed", "t1 succeeded"));
}

TEST_F(WaitCancel, WaitAnyReturnsTheFirstTaskToEnd) {
  auto notifier = base::DirNotifier::create();
  ASSERT_OK(notifier);
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) (void)notifier->wait(-1);
  });
  int round = 0;
  for (base::DirNotifier* shared : {static_cast<base::DirNotifier*>(nullptr), &*notifier}) {
    SCOPED_TRACE(shared ? "shared notifier" : "a notifier of its own");
    // Ids of their own for each round, such as r1-b and r2-b; with the same ids the second round
    // would meet a task that has already ended.
    const std::string prefix = "r" + std::to_string(++round) + "-";
    const std::vector<std::string> ids = {prefix + "a", prefix + "b", prefix + "c"};
    for (const auto& id : ids) place(id, {task::StatusRunning, std::nullopt, ""}, ::getpid());
    // Only the middle task ends, so returning the first or the last one asked for cannot pass by
    // luck.
    std::thread finisher = finishInTurn(store(), {{ids[1], terminalOutcomes[1]}});
    const auto got = runner().WaitAny(base::Context::withTimeout(60), ids, {.Notifier = shared});
    finisher.join();
    ASSERT_OK(got);
    EXPECT_EQ(got->TaskID, ids[1]);
    EXPECT_EQ(got->Status, task::StatusFailed);
    for (const auto& other : {ids[0], ids[2]})
      EXPECT_EQ(must(store().Load(other)).Status, task::StatusRunning) << other;
  }
  stop = true;
  notifier->wake();
  reader.join();
}

// An unknown id fails the whole wait at once, even behind a task that still runs. At a timeout
// WaitAll names only the first unfinished task in the order asked, here busy though idle is
// unfinished too, while WaitAny names them all.
TEST_F(WaitCancel, WaitsForSeveralFailBeforeWaitingOrNameWhatStillRuns) {
  place("done", terminalOutcomes[0], 0);
  place("busy", {task::StatusRunning, std::nullopt, ""}, ::getpid());
  place("idle", {task::StatusQueued, std::nullopt, ""}, 0);
  using Ids = std::vector<std::string>;
  const struct {
    const char* name;
    Ids ids;
    int64_t timeoutSeconds;
    std::string error;
  } cases[] = {
      // Were they waited for first, the minute would pass.
      {"all", {"busy", "nope"}, 60, "task nope not found"},
      {"any", {"busy", "nope"}, 60, "task nope not found"},
      {"all", {"done", "busy", "idle"}, 1, "wait timeout for task busy"},
      {"any", {"busy", "idle"}, 1, "wait timeout for tasks busy, idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.error);
    // The timeout runs from the moment the context is made, so each case needs its own.
    const base::Context ctx = base::Context::withTimeout(c.timeoutSeconds);
    if (std::string_view(c.name) == "all")
      EXPECT_ERROR(runner().WaitAll(ctx, c.ids), c.error);
    else
      EXPECT_ERROR(runner().WaitAny(ctx, c.ids), c.error);
  }
  // A cancel of the caller's wait ends every one of them.
  const base::Context ctx = base::Context::cancellable();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // This context has no deadline, so nothing but the cancel can end the wait.
  const auto got = runner().WaitAny(ctx, Ids{"busy", "idle"});
  canceller.join();
  EXPECT_ERROR(got, "wait cancelled");
  EXPECT_TRUE(got.error().is(base::ErrorKind::cancelled));
}

TEST_F(WaitCancel, CancelReportsATerminalTaskUnchangedAndSignalsNothing) {
  for (const Outcome& o : terminalOutcomes) {
    SCOPED_TRACE(o.status);
    const pid_t worker = standInWorker();
    const std::string id = "done-" + std::string(o.status);
    // The ended record names a process that is still alive, so a signal sent to it would be
    // noticed.
    place(id, o, worker);
    const std::string meta = taskDir(id) + "/meta.json";
    struct stat before {};
    ASSERT_EQ(::stat(meta.c_str(), &before), 0);
    const std::string bytes = readBytes(meta);

    const auto got = runner().Cancel(id);
    ASSERT_OK(got);
    EXPECT_EQ(got->Status, o.status);
    EXPECT_EQ(got->ExitCode, o.exitCode);
    EXPECT_EQ(got->Error, o.error);
    EXPECT_EQ(got->WorkerPID, worker);
    struct stat after {};
    ASSERT_EQ(::stat(meta.c_str(), &after), 0);
    // Saving equal contents again would leave the bytes the same, but a file put in place of the
    // old one has another inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the record was saved again";
    EXPECT_EQ(readBytes(meta), bytes);
    EXPECT_FALSE(processGone(worker)) << "the recorded worker was signalled";
  }
}

// With no worker to stop, cancel is an error and leaves the status alone, also for a task recorded
// as running. An unknown task gets a different error.
TEST_F(WaitCancel, CancelWithoutAWorkerFails) {
  for (const std::string_view status : {task::StatusQueued, task::StatusRunning}) {
    SCOPED_TRACE(status);
    const std::string id = "idle-" + std::string(status);
    place(id, {status, std::nullopt, ""}, 0);
    EXPECT_ERROR(runner().Cancel(id), "task has no worker pid");
    const auto stored = store().Load(id);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Status, status);
  }
  EXPECT_ERROR(runner().Cancel("missing"), "task missing not found");
}

// A worker that died without its final save left the provider's group
// running: cancel ends it, and keeps an error the record already had.
TEST_F(WaitCancel, CancelOfATaskWhoseWorkerIsGoneEndsTheProviderGroup) {
  for (const auto& [earlier, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "task cancelled by user"},
           {"read stdout for result extraction: failed",
            "read stdout for result extraction: failed"},
       }) {
    SCOPED_TRACE(expected);
    // providerReady adds a group in each round, so the name ends in 0 and then in 1. Under one
    // shared name, the first round's file would make the second provider look ready at once.
    const std::string marker = root_ + "/term-ignored-" + std::to_string(groups_.size());
    const task::Record submitted = submit("ignore_term.sh", marker);
    const pid_t provider = providerReady(submitted, marker);
    ASSERT_GT(provider, 0);
    const auto worker = static_cast<pid_t>(submitted.WorkerPID);
    // SIGKILL cannot be caught, so the worker has no chance to save an outcome or to stop its
    // provider.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    // Once the worker is reaped it can no longer write, and the edit of the record below cannot be
    // overwritten by it.
    ASSERT_EQ(::waitpid(worker, nullptr, 0), worker);

    const std::string id = submitted.TaskID;
    auto rec = store().Load(id);
    ASSERT_OK(rec);
    // Only the error is changed; the provider's pid stays in the record, and cancel needs it to
    // find the group.
    rec->Error = earlier;
    ASSERT_OK(store().Save(*rec));

    const auto got = runner().Cancel(id);
    ASSERT_OK(got);
    // The status becomes cancelled in both rounds; just the error text depends on what was there
    // before.
    EXPECT_EQ(got->Status, task::StatusCancelled);
    EXPECT_EQ(got->ExitCode, cancelledExitCode);
    EXPECT_EQ(got->Error, expected);
    EXPECT_TRUE(eventually([&] { return processGone(provider); }));
  }
}

TEST_F(WaitCancel, CancelEndsAProviderThatStopsOnSIGTERM) {
  const std::string marker = root_ + "/trap-set";
  const task::Record rec = submit("trap_term.sh", marker);
  const pid_t provider = providerReady(rec, marker);
  ASSERT_GT(provider, 0);

  const auto got = runner().Cancel(rec.TaskID);
  ASSERT_OK(got);
  expectCancelledByUser(*got);
  // The worker has to be gone by the time Cancel returns, while the provider may take a moment
  // longer.
  EXPECT_TRUE(processGone(static_cast<pid_t>(rec.WorkerPID)));
  EXPECT_TRUE(eventually([&] { return processGone(provider); }));
  // Nothing the worker does later may undo the outcome.
  const auto waited = runner().Wait(rec.TaskID, 30);
  ASSERT_OK(waited);
  expectCancelledByUser(*waited);
}

TEST_F(WaitCancel, CancelKillsWhatIgnoresSIGTERMAfterTheGracePeriod) {
  const std::string marker = root_ + "/term-ignored";
  const task::Record rec = submit("ignore_term.sh", marker);
  const pid_t provider = providerReady(rec, marker);
  ASSERT_GT(provider, 0);

  const auto start = Clock::now();
  const auto got = runner().Cancel(rec.TaskID);
  const auto elapsed = Clock::now() - start;
  ASSERT_OK(got);
  // Returning sooner would mean the provider was killed without being given its time to stop.
  EXPECT_GE(elapsed, cancelGracePeriod);
  EXPECT_LT(elapsed, cancelGracePeriod + 10s);
  expectCancelledByUser(*got);
  // SIGKILL is delivered at once, but the kernel may take a moment to finish.
  EXPECT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(rec.WorkerPID)); }));
  EXPECT_TRUE(eventually([&] { return processGone(provider); }));
  // The group's id is the provider's pid. Processes the provider started itself would live on if
  // only the leader had been killed.
  EXPECT_TRUE(eventually([&] { return liveGroupMembers(provider).empty(); }))
      << "the provider's process group lives on";
}

// Both modes over a task whose output grows while it is followed: every
// byte and every event is passed on once, and the end is the terminal record.
TEST_F(WaitCancel, FollowPassesTheGrowingOutputOnOnceAndEndsWithTheTerminalRecord) {
  const std::vector<std::string> lines = {
      R"({"type":"system","subtype":"init"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})",
      R"({"type":"result","result":"done","is_error":false})",
  };
  // In logs mode the raw bytes of both streams are expected and no events; in events mode just the
  // event types, so even the line on stderr must not appear.
  struct Case {
    std::string id;
    FollowMode mode;
    std::string wantStdout, wantStderr;
    std::vector<std::string> wantEvents;
  };
  const std::string allLines = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  for (const Case& c :
       {Case{"t1", FollowMode::logs, allLines, "warning\n", {}},
        Case{"t2", FollowMode::events, "", "", {"system", "assistant", "result"}}}) {
    SCOPED_TRACE(c.id);
    task::Record rec = place(c.id, {task::StatusRunning, std::nullopt, ""}, ::getpid());
    std::thread writer([&] {
      // The pauses make the output grow in steps while Follow is reading, so that it has to go on
      // from where it stopped.
      for (const auto& line : lines) {
        std::this_thread::sleep_for(100ms);
        std::ofstream(rec.StdoutPath, std::ios::app) << line << '\n';
      }
      // Written right before the task ends: Follow must still pass on what arrived since its last
      // read before it returns.
      std::ofstream(rec.StderrPath, std::ios::app) << "warning\n";
      finish(rec);
    });
    std::string out, err;
    std::vector<std::string> events;
    const auto followed =
        runner().Follow(c.id, c.mode, 10s, [&](const FollowChunk& chunk) -> Result<void> {
          // Chunks are appended rather than compared one by one, since how the output is cut up is
          // not fixed. A part passed on twice or left out still changes the whole.
          if (chunk.Stream == "stdout") out += chunk.Bytes;
          if (chunk.Stream == "stderr") err += chunk.Bytes;
          if (chunk.Stream == "event" && chunk.Event != nullptr)
            events.push_back(chunk.Event->EventType);
          return {};
        });
    writer.join();
    ASSERT_OK(followed);
    EXPECT_EQ(followed->Status, task::StatusSucceeded);
    EXPECT_EQ(out, c.wantStdout);
    EXPECT_EQ(err, c.wantStderr);
    EXPECT_EQ(events, c.wantEvents);
  }
}

TEST_F(WaitCancel, FollowEndsAtTheFirstErrorOfItsCallback) {
  // The task has already ended and both streams hold output, so a second call would follow if the
  // first error did not stop it.
  const task::Record rec = place("t1", {task::StatusSucceeded, 0, ""}, ::getpid());
  std::ofstream(rec.StdoutPath) << "out\n";
  std::ofstream(rec.StderrPath) << "err\n";
  int calls = 0;
  const auto followed =
      runner().Follow("t1", FollowMode::logs, 10s, [&](const FollowChunk&) -> Result<void> {
        ++calls;
        return base::fail("output closed");
      });
  EXPECT_ERROR(followed, "output closed");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace morvane::runner
