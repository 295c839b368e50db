// The queue of capped tasks end to end: real detached workers (this
// project's binary) and a stand-in provider that logs its start and end.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "store/slots.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvane::testing::eventually;
using morvane::testing::processGone;
using morvane::testing::readBytes;

// Only a bound so that nothing hangs; never a measure of speed.
constexpr auto patience = 60s;

// Variables the fixture clears before each test, so that caps set in the developer's shell cannot
// decide whether a task queues.
const std::vector<std::string> queueEnv = {"MORVANE_CLAUDE_BIN",
                                           "MORVANE_CODEX_BIN",
                                           "MARKS",
                                           "MARK_SECONDS",
                                           "MARK_NAME",
                                           "MORVANE_MAX_RUNNING",
                                           "MORVANE_MAX_RUNNING_CLAUDE",
                                           "MORVANE_MAX_RUNNING_CODEX",
                                           "MORVANE_MAX_RUNNING_GEMINI"};

// Each test gets its own store and marks file. Tests go through submit(), which remembers worker
// pids and task ids so that TearDown can stop whatever a test left running, such as the 60-second
// providers.
class Queue : public morvane::testing::TempStoreTest {
 protected:
  Queue() : TempStoreTest("morvane-queue", "store") {}

  void SetUp() override {
    env_.unsetAll();
    runner_.emplace(morvane::testing::must(Runner::create(&*store_, MORVANE_BINARY, nullptr)));
    const std::string standIn = std::string(MORVANE_FIXTURES_DIR) + "/providers/mark.sh";
    ::setenv("MORVANE_CLAUDE_BIN", standIn.c_str(), 1);
    ::setenv("MORVANE_CODEX_BIN", standIn.c_str(), 1);
    ::setenv("MARKS", marks().c_str(), 1);
  }

  void TearDown() override {
    // Workers first, so that no queued one starts a provider meanwhile;
    // providers lead their own groups and outlive a killed worker.
    for (const pid_t child : children_) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, nullptr, 0);
    }
    // Records are read once the workers are dead and can no longer start a provider. The check for
    // a positive ChildPID matters: a pid of 0 would make this kill(0), which signals the test's
    // own process group. The negative pid reaches the provider's whole group.
    for (const auto& id : ids_)
      if (const auto rec = store_->Load(id); rec && rec->ChildPID > 0)
        (void)::kill(-static_cast<pid_t>(rec->ChildPID), SIGKILL);
  }

  const Runner& runner() const { return *runner_; }
  std::string marks() const { return tmp_ / "marks"; }

  // Submits a task named `name` that runs for `seconds`, keeping its worker to reap.
  task::Record submit(const std::string& name, std::optional<int64_t> cap,
                      const std::string& provider = "claude", const char* seconds = "0.3",
                      std::vector<std::string> after = {}) {
    ::setenv("MARK_NAME", name.c_str(), 1);
    ::setenv("MARK_SECONDS", seconds, 1);
    // The name serves as the task text and, through MARK_NAME, as the name in the marks file. The
    // variables are set before Submit because they belong to this process and the next call
    // overwrites them.
    task::Request req;
    req.Provider = provider;
    req.Task = name;
    req.WorkingDir = tmp_.path();
    req.After = std::move(after);
    // Without a value in `cap`, the environment and the store's limits decide whether the task is
    // capped; 0 asks for no cap.
    auto rec = runner().Submit(std::move(req), cap);
    EXPECT_TRUE(rec.has_value()) << rec.error().text();
    // ASSERT macros cannot be used in a function that returns a value, so a failed submission is
    // reported above and an empty record is returned. Nothing is added for TearDown in that case.
    if (!rec) return {};
    children_.push_back(static_cast<pid_t>(rec->WorkerPID));
    ids_.push_back(rec->TaskID);
    return *rec;
  }

  task::Record load(const std::string& id) const {
    auto rec = store_->Load(id);
    EXPECT_TRUE(rec.has_value()) << rec.error().text();
    return rec ? *rec : task::Record{};
  }

  // The newline is part of the search so that a name does not match a longer one that begins with
  // it, as "free" would match "free0".
  bool started(const std::string& name) const {
    return readBytes(marks()).find("start " + name + "\n") != std::string::npos;
  }

  // The names in the order their providers started, and the most providers
  // that were between their start and their end at once.
  std::pair<std::vector<std::string>, int> readMarks() const {
    // Reads pairs of words and counts any first word other than "start" as an end. For "start a,
    // start b, end a, start c" the count goes 1, 2, 1, 2, which gives the order a, b, c and a most
    // of 2.
    std::vector<std::string> order;
    int alive = 0, most = 0;
    std::istringstream in(readBytes(marks()));
    for (std::string word, name; in >> word >> name;) {
      if (word == "start") {
        order.push_back(name);
        most = std::max(most, ++alive);
      } else {
        --alive;
      }
    }
    return {order, most};
  }

  const morvane::testing::SavedEnv env_{queueEnv};
  std::optional<Runner> runner_;
  // Filled by submit(), and by hand where a test calls Submit itself.
  std::vector<pid_t> children_;
  std::vector<std::string> ids_;
};

// The cap is measured twice: from the marks the providers write, and by a thread that looks for
// live provider processes while the tasks run.
TEST_F(Queue, TwelveTasksUnderACapOfThreeRunThreeAtATimeInSubmissionOrder) {
  // Sampled from the records: providers that are alive processes.
  std::atomic<bool> stop = false;
  std::atomic<int> mostAlive = 0;
  std::thread sampler([&] {
    while (!stop) {
      int alive = 0;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(store_->Root(), ec)) {
        const std::string name = entry.path().filename().string();
        // The store's root also holds .slots, which is no task.
        if (!store::isTaskEntry(name)) continue;
        if (const auto rec = store_->Load(name);
            rec && rec->ChildPID > 0 && !processGone(static_cast<pid_t>(rec->ChildPID)))
          ++alive;
      }
      // Only this thread writes the maximum, so a separate load and store lose no update.
      mostAlive = std::max(mostAlive.load(), alive);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::string> names;
  std::vector<task::Record> submitted;
  for (int i = 1; i <= 12; ++i) {
    names.push_back("t" + std::to_string(100 + i));
    submitted.push_back(submit(names.back(), 3));
    // Even the first three, which find free places, are returned as queued: a capped task begins
    // in the queue.
    EXPECT_EQ(submitted.back().Status, task::StatusQueued);
  }
  // Status tells a waiting task from a running one, and does not take a
  // live waiting worker for a dead one.
  const auto last = runner().Status(submitted.back().TaskID);
  ASSERT_OK(last);
  EXPECT_EQ(last->Status, task::StatusQueued);
  const auto position = runner().QueuePosition(submitted.back().TaskID);
  ASSERT_OK(position);
  ASSERT_TRUE(position->has_value());
  // Only a lower bound, because tasks ahead may already have left the queue by the time it is
  // asked.
  EXPECT_GE(**position, 1);

  for (const auto& rec : submitted) {
    const auto done = runner().Wait(rec.TaskID, 60);
    ASSERT_OK(done);
    EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
  }
  stop = true;
  // Joined before mostAlive is read, so the last sample is included.
  sampler.join();
  // Each task left the queue (and was recorded "running") after the ones
  // submitted before it.
  for (size_t i = 1; i < submitted.size(); ++i) {
    // "Not after" lets two tasks with equal timestamps pass. The records are loaded again because
    // those returned by submit() date from before the start.
    const task::Record before = load(submitted[i - 1].TaskID), after = load(submitted[i].TaskID);
    ASSERT_TRUE(before.StartedAt && after.StartedAt);
    EXPECT_FALSE(before.StartedAt->after(*after.StartedAt)) << names[i - 1] << " " << names[i];
  }
  const auto [order, most] = readMarks();
  // Up to three providers run side by side, so their marks may land in another order than their
  // tasks left the queue. The order is therefore checked on the records above and only the set of
  // names here.
  EXPECT_THAT(order, ::testing::UnorderedElementsAreArray(names));
  // The marks record every start and end, so the peak must be exactly 3. The sampler can miss a
  // short peak, hence only the bounds 2 and 3 for it.
  EXPECT_EQ(most, 3);
  EXPECT_LE(mostAlive.load(), 3);
  EXPECT_GE(mostAlive.load(), 2) << "the cap never let tasks run side by side";
  // Every waiter has left the queue.
  EXPECT_TRUE(std::filesystem::is_empty(store_->Root() + "/.slots/claude/queue"));
}

// The first provider would run for 60 seconds and outlives its killed worker, so the second task
// can start early only if the slot is released by the worker's death and not by the provider's
// end.
TEST_F(Queue, KilledRunningWorkerFreesItsSlot) {
  const task::Record first = submit("first", 1, "claude", "60");
  const task::Record second = submit("second", 1);
  ASSERT_TRUE(eventually([&] { return started("first"); }, patience, 10ms));
  EXPECT_EQ(load(second.TaskID).Status, task::StatusQueued);

  ASSERT_EQ(::kill(static_cast<pid_t>(first.WorkerPID), SIGKILL), 0);
  const auto done = runner().Wait(second.TaskID, 60);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
}

// The cancelled task must leave no trace of a start: no ChildPID, no living worker, no place in
// the queue, no mark and no output.
TEST_F(Queue, CancelledQueuedTaskNeverStartsItsProvider) {
  const task::Record first = submit("first", 1, "claude", "60");
  const task::Record queued = submit("queued", 1);
  ASSERT_TRUE(eventually([&] { return started("first"); }, patience, 10ms));
  EXPECT_EQ(load(queued.TaskID).Status, task::StatusQueued);

  const auto cancelled = runner().Cancel(queued.TaskID);
  ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->Status, task::StatusCancelled);
  EXPECT_EQ(cancelled->Error, "task cancelled by user");
  EXPECT_EQ(cancelled->ExitCode, cancelledExitCode);
  EXPECT_EQ(cancelled->ChildPID, 0);
  EXPECT_TRUE(processGone(static_cast<pid_t>(queued.WorkerPID)));
  const auto position = runner().QueuePosition(queued.TaskID);
  ASSERT_OK(position);
  EXPECT_FALSE(position->has_value());

  // Frees the only slot, so that a waiter which had survived its cancellation would now start its
  // provider and be caught below.
  ASSERT_OK(runner().Cancel(first.TaskID));
  // Long enough for a provider started late to leave its mark.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(started("queued"));
  EXPECT_EQ(readBytes(queued.StdoutPath), "");
}

// Places count from 1 among the waiting tasks. The running one has none.
TEST_F(Queue, ListShowsThePlaceInTheQueue) {
  const task::Record first = submit("first", 1, "claude", "60");
  const task::Record second = submit("second", 1);
  const task::Record third = submit("third", 1);
  ASSERT_TRUE(eventually([&] { return started("first"); }, patience, 10ms));

  const auto list = runner().List({});
  ASSERT_OK(list);
  std::map<std::string, std::optional<int64_t>> positions;
  for (const auto& t : list->Tasks) positions[t.TaskID] = t.QueuePosition;
  EXPECT_EQ(positions[first.TaskID], std::nullopt);
  EXPECT_EQ(positions[second.TaskID], 1);
  EXPECT_EQ(positions[third.TaskID], 2);
  ASSERT_OK(runner().Cancel(first.TaskID));
}

// After the kill the test only polls Status, which must come to report the task as failed although
// it never had a provider.
TEST_F(Queue, QueuedTaskWhoseWorkerDiedIsRepaired) {
  submit("first", 1, "claude", "60");
  const task::Record queued = submit("queued", 1);
  ASSERT_TRUE(eventually([&] { return started("first"); }, patience, 10ms));
  ASSERT_EQ(::kill(static_cast<pid_t>(queued.WorkerPID), SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = runner().Status(queued.TaskID);
        return s && s->Status == task::StatusFailed &&
               s->Error == "worker exited unexpectedly before marking the task as completed";
      },
      patience, 10ms));
}

TEST_F(Queue, DeadQueuedWorkerDoesNotHoldUpTheTasksBehindWhileSubmitsGoOn) {
  const task::Record first = submit("first", 1, "claude", "60");
  const task::Record dead = submit("dead", 1);
  ASSERT_TRUE(eventually([&] { return started("first"); }, patience, 10ms));
  // Killed once it holds its entry, as a queued worker is.
  const std::string entry = store_->Root() + "/.slots/claude/queue/" + dead.TaskID;
  // Probes the entry with a non-blocking exclusive flock, which fails while another open file
  // holds the lock. A failed open means that the entry is not there yet. If the probe does get the
  // lock, closing the descriptor gives it back.
  ASSERT_TRUE(eventually(
      [&] {
        const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return held;
      },
      patience, 10ms));
  // The worker dies before the slot is freed, so its entry is at the head of the queue when
  // "behind" needs to pass it.
  ASSERT_EQ(::kill(static_cast<pid_t>(dead.WorkerPID), SIGKILL), 0);
  ASSERT_OK(runner().Cancel(first.TaskID));

  // New submissions keep waking the waiters; the first task behind the
  // dead entry still runs while they go on.
  const task::Record behind = submit("behind", 1, "claude", "0");
  const auto end = Clock::now() + patience;
  bool ran = false;
  // Each round submits one more task, waits 200 ms and looks at "behind" again. The loop ends when
  // that task has succeeded or when `patience` runs out, so a failure shows as `ran` still being
  // false.
  for (int i = 0; !ran && Clock::now() < end; ++i) {
    submit("later" + std::to_string(i), 1, "claude", "0");
    std::this_thread::sleep_for(200ms);
    ran = load(behind.TaskID).Status == task::StatusSucceeded;
  }
  EXPECT_TRUE(ran) << "the task behind a dead worker waited until the submissions stopped";
}

// The caps come from the environment, so the tasks are submitted without one of their own. With
// claude's only place taken for 60 seconds, the codex task must still finish while the next claude
// task waits.
TEST_F(Queue, CapsOfProvidersAreIndependent) {
  ::setenv("MORVANE_MAX_RUNNING_CLAUDE", "1", 1);
  ::setenv("MORVANE_MAX_RUNNING_CODEX", "1", 1);
  const task::Record longClaude = submit("claude-long", std::nullopt, "claude", "60");
  const task::Record nextClaude = submit("claude-next", std::nullopt);
  const task::Record codex = submit("codex", std::nullopt, "codex");
  const auto done = runner().Wait(codex.TaskID, 60);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
  EXPECT_EQ(load(nextClaude.TaskID).Status, task::StatusQueued);
  EXPECT_EQ(load(longClaude.TaskID).Status, task::StatusRunning);
}

// "first" runs for 1.5 seconds and the limit of the second task is 1 second. Counted from the
// call, the limit could expire in the queue; counted from the provider's start, the 0.2 seconds of
// work fit.
TEST_F(Queue, ForegroundRunWaitsInTheQueueAndItsTimeLimitStartsWithItsProvider) {
  const task::Record first = submit("first", 1, "claude", "1.5");
  ASSERT_TRUE(eventually([&] { return started("first"); }, patience, 10ms));
  ::setenv("MARK_NAME", "run", 1);
  ::setenv("MARK_SECONDS", "0.2", 1);
  task::Request req;
  req.Provider = "claude";
  req.Task = "run";
  req.WorkingDir = tmp_.path();
  req.TimeoutSeconds = 1;  // shorter than its wait behind "first"
  // Run blocks until the task has ended, so there is no worker pid to keep for TearDown.
  const auto ran = runner().Run(std::move(req), 1);
  ASSERT_OK(ran);
  EXPECT_EQ(ran->Status, task::StatusSucceeded) << ran->Error;
  EXPECT_EQ(readMarks().first, (std::vector<std::string>{"first", "run"}));
}

// An empty variable, a variable of "0" and a flag of 0 all mean no cap. Such a task is returned as
// running, and the slots directory is not even created.
TEST_F(Queue, NoCapChangesNothing) {
  for (const char* cap : {"", "0"}) {
    ::setenv("MORVANE_MAX_RUNNING", cap, 1);
    const task::Record rec = submit(std::string("free") + cap, std::nullopt);
    EXPECT_EQ(rec.Status, task::StatusRunning);
    const auto done = runner().Wait(rec.TaskID, 60);
    ASSERT_OK(done);
    EXPECT_EQ(done->Status, task::StatusSucceeded);
  }
  const task::Record flagged = submit("flag-zero", 0);
  EXPECT_EQ(flagged.Status, task::StatusRunning);
  ASSERT_OK(runner().Wait(flagged.TaskID, 60));
  EXPECT_FALSE(std::filesystem::exists(store_->Root() + "/.slots"));
}

TEST_F(Queue, SubmitThatCannotStartItsWorkerLeavesNoQueueEntry) {
  // Creating the runner succeeds with a program that does not exist; the error appears only when
  // Submit tries to start the worker. It uses the fixture's store, so an entry it left would show
  // there.
  const auto broken = Runner::create(&*store_, "/nonexistent/morvane-backend", nullptr);
  ASSERT_OK(broken);
  task::Request req;
  req.Provider = "claude";
  req.Task = "anything";
  EXPECT_ERROR(broken->Submit(req, 2),
               "start worker: fork/exec /nonexistent/morvane-backend: no such file or directory");
  // An entry left behind would hold back every later task for its grace period.
  EXPECT_TRUE(std::filesystem::is_empty(store_->Root() + "/.slots/claude/queue"));
}

// The empty provider name sets the limit for the whole store. A task's own cap of 5, from the flag
// or from the environment, must not raise it.
TEST_F(Queue, EveryTaskObeysTheStoreLimitWhateverItsOwnCap) {
  ASSERT_OK(runner().SetLimit("", 1));
  // Without a cap, with a larger one of its own, with one from the environment.
  std::vector<std::string> names;
  std::vector<task::Record> submitted;
  for (const auto& [name, cap, env] : {std::tuple("uncapped", std::optional<int64_t>(), ""),
                                       std::tuple("own", std::optional<int64_t>(5), ""),
                                       std::tuple("env", std::optional<int64_t>(), "5"),
                                       std::tuple("last", std::optional<int64_t>(), "")}) {
    ::setenv("MORVANE_MAX_RUNNING", env, 1);
    names.push_back(name);
    submitted.push_back(submit(name, cap));
    EXPECT_EQ(submitted.back().Status, task::StatusQueued) << name;
  }
  for (const auto& rec : submitted) {
    const auto done = runner().Wait(rec.TaskID, 60);
    ASSERT_OK(done);
    EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
  }
  const auto [order, most] = readMarks();
  // With one provider at a time the marks cannot interleave, so here the exact order can be
  // compared, unlike under a cap of three.
  EXPECT_EQ(order, names);
  EXPECT_EQ(most, 1);
}

// The first task holds claude's only place for 60 seconds, so the second can finish in time only
// because the limit is raised while it waits.
TEST_F(Queue, RaisedLimitLetsAWaitingTaskStartAndTheQueueShowsIt) {
  ASSERT_OK(runner().SetLimit("claude", 1));
  const task::Record first = submit("first", std::nullopt, "claude", "60");
  const task::Record second = submit("second", std::nullopt);
  // Its record tells of the provider just after the provider's start.
  ASSERT_TRUE(eventually(
      [&] { return started("first") && load(first.TaskID).Status == task::StatusRunning; },
      patience, 10ms));
  const auto status = runner().Status(second.TaskID);
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, task::StatusQueued);
  // Status, and the queue listing below, must give the same place for the one waiting task.
  EXPECT_EQ(status->QueuePosition, 1);
  const auto queue = runner().Queue();
  ASSERT_OK(queue);
  EXPECT_EQ(queue->Limits.of("claude"), 1);
  EXPECT_EQ(queue->Running, std::vector<std::string>{first.TaskID});
  ASSERT_EQ(queue->Queued.size(), 1u);
  EXPECT_EQ(queue->Queued[0].TaskID, second.TaskID);
  EXPECT_EQ(queue->Queued[0].QueuePosition, 1);

  // The capital letter is deliberate: the provider's name is matched without regard to case, so
  // this changes the limit set as "claude".
  const auto raised = runner().SetLimit("Claude", 2);
  ASSERT_OK(raised);
  EXPECT_EQ(raised->Limits.of("claude"), 2);
  const auto done = runner().Wait(second.TaskID, 60);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
  // Still running, so the second task ran beside the first and not after it.
  EXPECT_EQ(load(first.TaskID).Status, task::StatusRunning);
  // A limit removed leaves no limit behind.
  const auto removed = runner().SetLimit("claude", 0);
  ASSERT_OK(removed);
  EXPECT_FALSE(removed->Limits.apply("claude"));
  ASSERT_OK(runner().Cancel(first.TaskID));
}

// The store's counterpart to the caps from the environment. The codex task is returned as running
// at once, because no limit applies to its provider.
TEST_F(Queue, ProviderLimitHoldsBackOnlyItsProvider) {
  ASSERT_OK(runner().SetLimit("claude", 1));
  const task::Record longClaude = submit("claude-long", std::nullopt, "claude", "60");
  const task::Record nextClaude = submit("claude-next", std::nullopt);
  const task::Record codex = submit("codex", std::nullopt, "codex");
  EXPECT_EQ(codex.Status, task::StatusRunning);
  const auto done = runner().Wait(codex.TaskID, 60);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
  EXPECT_EQ(load(nextClaude.TaskID).Status, task::StatusQueued);
  ASSERT_OK(runner().Cancel(longClaude.TaskID));
}

// Each case runs a dependency as claude and a dependent as codex. A dependency that fails or is
// cancelled makes the dependent fail without starting, with an error that names the dependency and
// how it ended.
TEST_F(Queue, DependentRunsOnlyAfterItsDependenciesSucceeded) {
  static const struct {
    const char* name;
    const char* dependency;  // how the dependency ends: "succeeds", "fails", "cancelled"
    const char* status;      // the dependent's
    const char* error;       // after "dependency <id> "; empty: none
  } cases[] = {
      {"after-success", "succeeds", "succeeded", ""},
      {"after-failure", "fails", "failed", "failed"},
      {"after-cancel", "cancelled", "failed", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string how = c.dependency, depName = std::string("dep-") + c.name;
    // The dependency runs as claude: the failing stand-in exits with the task as its status.
    const std::string bin = std::string(MORVANE_FIXTURES_DIR) + "/providers/" +
                            (how == "fails" ? "fail.sh" : "mark.sh");
    ::setenv("MORVANE_CLAUDE_BIN", bin.c_str(), 1);
    ::setenv("MARK_NAME", depName.c_str(), 1);
    ::setenv("MARK_SECONDS", how == "cancelled" ? "60" : "0.3", 1);
    task::Request req;
    req.Provider = "claude";
    req.Task = how == "fails" ? "3" : depName;
    req.WorkingDir = tmp_.path();
    const auto dep = runner().Submit(req);
    ASSERT_OK(dep);
    // Added by hand so that TearDown also stops this worker and its provider.
    children_.push_back(static_cast<pid_t>(dep->WorkerPID));
    ids_.push_back(dep->TaskID);

    const task::Record dependent = submit(c.name, std::nullopt, "codex", "0", {dep->TaskID});
    EXPECT_EQ(dependent.Status, task::StatusQueued);
    if (how == "cancelled") {
      // Waits for the mark so that the dependency is cancelled while its provider runs, not before
      // it started.
      ASSERT_TRUE(eventually([&] { return started(depName); }, patience, 10ms));
      ASSERT_OK(runner().Cancel(dep->TaskID));
    }
    const auto done = runner().Wait(dependent.TaskID, 60);
    ASSERT_OK(done);
    EXPECT_EQ(done->Status, c.status);
    EXPECT_EQ(done->Error, *c.error ? "dependency " + dep->TaskID + " " + c.error : "");
    if (*c.error) {
      EXPECT_FALSE(started(c.name)) << "the provider of a failed dependent never starts";
      EXPECT_EQ(done->ChildPID, 0);
    } else {
      // Its provider started after the dependency had ended.
      const std::string text = readBytes(marks());
      ASSERT_TRUE(started(c.name));
      // A missing end mark would give npos, the largest position, so the comparison fails in that
      // case too.
      EXPECT_LT(text.find("end " + depName), text.find(std::string("start ") + c.name));
    }
  }
}

// The unknown id is refused before a record is made, by Submit and by Run alike, so the list stays
// empty.
TEST_F(Queue, AfterAnUnknownTaskCreatesNothing) {
  task::Request req;
  req.Provider = "claude";
  req.Task = "never";
  req.After = {"1"};
  EXPECT_ERROR(runner().Submit(req), "after: task 1 not found");
  EXPECT_ERROR(runner().Run(req), "after: task 1 not found");
  const auto list = runner().List({});
  ASSERT_OK(list);
  EXPECT_TRUE(list->Tasks.empty());
}

TEST_F(Queue, CancelledDependentNeverStartsItsProvider) {
  const task::Record dep = submit("dep", std::nullopt, "claude", "60");
  const task::Record dependent = submit("dependent", std::nullopt, "claude", "0", {dep.TaskID});
  ASSERT_TRUE(eventually([&] { return started("dep"); }, patience, 10ms));
  const auto cancelled = runner().Cancel(dependent.TaskID);
  ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->Status, task::StatusCancelled);
  EXPECT_EQ(cancelled->Error, "task cancelled by user");
  EXPECT_TRUE(processGone(static_cast<pid_t>(dependent.WorkerPID)));
  // Cancelling a dependent must not reach back to the task it waits for.
  EXPECT_EQ(load(dep.TaskID).Status, task::StatusRunning);
  ASSERT_OK(runner().Cancel(dep.TaskID));
  EXPECT_FALSE(started("dependent"));
}

// The dependent is submitted before "later" under a limit of one. If it took a place while its
// dependency runs, "later" would be held up until the 60-second codex task had ended.
TEST_F(Queue, WaitingDependentHoldsNoPlaceUnderALimit) {
  ASSERT_OK(runner().SetLimit("claude", 1));
  const task::Record dep = submit("dep", std::nullopt, "codex", "60");
  const task::Record dependent = submit("dependent", std::nullopt, "claude", "0", {dep.TaskID});
  const task::Record later = submit("later", std::nullopt);
  const auto done = runner().Wait(later.TaskID, 60);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, task::StatusSucceeded) << done->Error;
  const auto waiting = runner().Status(dependent.TaskID);
  ASSERT_OK(waiting);
  EXPECT_EQ(waiting->Status, task::StatusQueued);
  EXPECT_EQ(waiting->QueuePosition, std::nullopt) << "no place while its dependency runs";
  // Cancelled before its dependency, whose end would otherwise settle it as failed.
  ASSERT_OK(runner().Cancel(dependent.TaskID));
  ASSERT_OK(runner().Cancel(dep.TaskID));
}

// The flag wins over the provider's variable, which wins over the general one. An own value of "0"
// is a real choice and gives 0 despite a general "4", while an empty one falls through to 4. An
// unknown provider gives 0 without its variables being parsed, as the "x" values show.
TEST(MaxRunning, FlagThenProviderVariableThenGeneralVariable) {
  static const struct {
    const char* provider;
    std::optional<int64_t> flag;
    const char* all;  // MORVANE_MAX_RUNNING, nullptr: unset
    const char* own;  // MORVANE_MAX_RUNNING_CODEX
    int64_t want;     // -1: an error
    const char* error;
  } cases[] = {
      {"codex", std::nullopt, nullptr, nullptr, 0, ""},
      {"codex", std::nullopt, "4", nullptr, 4, ""},
      {"codex", std::nullopt, "4", "2", 2, ""},
      {"CODEX", std::nullopt, "4", "0", 0, ""},
      {"codex", std::nullopt, "4", "", 4, ""},
      {"codex", 7, "4", "2", 7, ""},
      {"codex", 0, "4", "2", 0, ""},
      {"claude", std::nullopt, "4", "2", 4, ""},
      {"nope", std::nullopt, "x", "x", 0, ""},
      {"codex", -1, nullptr, nullptr, -1,
       "invalid value \"-1\" for flag -max-running: value out of range"},
      {"codex", std::nullopt, "x", nullptr, -1,
       "invalid value \"x\" for MORVANE_MAX_RUNNING: parse error"},
      {"codex", std::nullopt, nullptr, "-3", -1,
       "invalid value \"-3\" for MORVANE_MAX_RUNNING_CODEX: value out of range"},
  };
  const char* names[] = {"MORVANE_MAX_RUNNING", "MORVANE_MAX_RUNNING_CODEX"};
  // Copies, not pointers, since a later setenv or unsetenv may invalidate what getenv returned. An
  // empty optional records that the variable was unset, which differs from set but empty.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names)
    saved.push_back(::getenv(name) ? std::optional<std::string>(::getenv(name)) : std::nullopt);
  for (const auto& c : cases) {
    // A missing flag prints as -99, because -1 is the value of a real case.
    SCOPED_TRACE(::testing::Message() << c.provider << " flag " << c.flag.value_or(-99) << " all "
                                      << (c.all ? c.all : "-") << " own " << (c.own ? c.own : "-"));
    // A null pointer unsets the variable, while "" sets it to an empty value; the table has cases
    // for both.
    c.all ? ::setenv(names[0], c.all, 1) : ::unsetenv(names[0]);
    c.own ? ::setenv(names[1], c.own, 1) : ::unsetenv(names[1]);
    const auto got = MaxRunning(c.provider, c.flag);
    if (c.want < 0) {
      EXPECT_ERROR(got, c.error);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // `saved` has the same order as `names`, so the index pairs each old value with its variable.
  for (size_t i = 0; i < saved.size(); ++i)
    saved[i] ? ::setenv(names[i], saved[i]->c_str(), 1) : ::unsetenv(names[i]);
}

}  // namespace
}  // namespace morvane::runner
