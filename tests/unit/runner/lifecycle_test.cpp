// The task lifecycle end to end: real detached workers (this project's
// binary) running the stand-in providers of tests/fixtures/providers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/spawn.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "runner/worker_command.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Path of a provider script that takes the place of the real tool. It is absolute or relative just
// as MORVANE_FIXTURES_DIR is.
std::string standIn(const std::string& name) {
  return std::string(MORVANE_FIXTURES_DIR) + "/providers/" + name;
}

using morvane::testing::eventually;
using morvane::testing::must;
using morvane::testing::patience;
using morvane::testing::processGone;
using morvane::testing::readBytes;
using morvane::testing::SavedEnv;

// Asks only whether the name exists, not whether the content is complete. A path that cannot be
// looked up for another reason counts as missing too.
bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// std::stol stops at the first character that is no digit, so a newline after the pid does no
// harm. It throws on a text without a number, so callers first make sure that the file is there.
pid_t readPid(const std::string& path) {
  return static_cast<pid_t>(std::stol(readBytes(path)));
}

// The three states a task does not leave by itself. Queued and running are not among them, and
// polling goes on while one of those is shown.
bool terminal(const task::Status& s) {
  return s == task::StatusSucceeded || s == task::StatusFailed || s == task::StatusCancelled;
}

// Splits at newlines. A newline at the very end adds no empty entry, and an empty text gives an
// empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Base of the tests that start real processes. Whatever a test starts is noted in children_ or
// groups_, so that TearDown can end it even when an assertion stopped the test halfway. The
// provider is chosen through the environment, so useProvider has to come before the submission it
// is meant for.
class Lifecycle : public morvane::testing::TempStoreTest {
 protected:
  Lifecycle() : TempStoreTest("morvane-life") {}

  void SetUp() override {
    // Built here rather than in the constructor's list so that must can report a failure inside
    // the test. The runner works on the base fixture's store.
    runner_.emplace(must(Runner::create(&*store_, MORVANE_BINARY, nullptr)));
    useProvider("claude_stream.sh");
  }

  void TearDown() override {
    // A negative pid signals a whole process group, which also reaches what the provider itself
    // started. Only positive pids may be put in groups_, since 0 would signal the group of this
    // test program.
    for (const pid_t group : groups_) (void)::kill(-group, SIGKILL);
    // Workers and spawned commands are this process's children: stop and reap them.
    for (const pid_t child : children_) {
      int status = 0;
      // The result is 0 only for a child that still runs. One that has ended is reaped by this
      // same call, and one reaped earlier gives -1, so no signal goes to a pid that may belong to
      // another process by now.
      if (::waitpid(child, &status, WNOHANG) == 0) {
        (void)::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
      }
    }
  }

  const Runner& runner() const { return *runner_; }

  void useProvider(const std::string& name) {
    ::setenv("MORVANE_CLAUDE_BIN", standIn(name).c_str(), 1);
  }

  task::Request request(std::string taskText) const {
    task::Request req;
    req.Provider = "claude";
    req.Task = std::move(taskText);
    req.WorkingDir = root_;
    return req;
  }

  // Submit, keeping the worker to reap.
  Result<task::Record> submit(task::Request req) {
    auto rec = runner().Submit(std::move(req));
    // The pid is noted only on success. Tests that call Submit, Retry or another runner directly
    // have to add the worker themselves.
    if (rec) children_.push_back(static_cast<pid_t>(rec->WorkerPID));
    return rec;
  }

  // The provider of the one task in `s`, once its worker has recorded it;
  // its process group is killed at the end whatever happens.
  int64_t recordedProvider(const store::Store& s) {
    // Stays 0 until a record with a provider pid turns up, and 0 is also what the caller gets on
    // failure, so callers that depend on the provider check for a value above 0.
    int64_t leader = 0;
    // Tries the name of each entry under the root as a task id. Entries that are not tasks fail to
    // load and are skipped, so pid files and the stores of single cases may lie in the same
    // directory.
    const bool found = eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator(s.Root()))
        if (const auto rec = s.Load(entry.path().filename().string()); rec && rec->ChildPID > 0)
          leader = rec->ChildPID;
      return leader > 0;
    });
    EXPECT_TRUE(found) << "no provider recorded under " << s.Root();
    // The provider leads a process group of its own, so its pid is also the group's id that
    // TearDown signals.
    if (found) groups_.push_back(static_cast<pid_t>(leader));
    return leader;
  }

  // A submitted task of `provider` (sleeper.sh by default) once its
  // provider is recorded and has written its grandchild's pid to `pidFile`.
  Result<task::Record> sleeperRunning(const std::string& pidFile,
                                      const std::string& provider = "sleeper.sh") {
    // The provider has to be set before submitting, because the worker starts with the environment
    // of that moment.
    useProvider(provider);
    auto submitted = submit(request(pidFile));
    // Killing the worker before it has recorded its child would lose the provider.
    if (submitted &&
        (recordedProvider(store()) <= 0 || !eventually([&] { return fileExists(pidFile); })))
      return base::fail("the provider never started");
    // Returned as it came, so a refused submission reaches the caller with its own error and not
    // with the one about the provider.
    return submitted;
  }

  // Polls Status, the way clients do, until the task is terminal.
  task::ResultPayload statusUntilTerminal(const std::string& taskID) {
    // Keeps the latest report that could be read. A Status that fails counts as not finished yet
    // and is tried again until the deadline.
    task::ResultPayload last;
    const bool done = eventually([&] {
      auto s = runner().Status(taskID);
      if (!s) return false;
      last = std::move(*s);
      return terminal(last.Status);
    });
    // Not fatal: the last report is returned even when time ran out, and the caller's own checks
    // then show which state it was stuck in.
    EXPECT_TRUE(done) << "task " << taskID << " still " << last.Status;
    return last;
  }

  // The variables that several tests here change. Tests that need others, such as PATH or the
  // codex and gemini programs, keep a SavedEnv of their own.
  const SavedEnv env_{{"MORVANE_CLAUDE_BIN", "CLAUDECODE", "CLAUDECODE_EXTRA", "MORVANE_LIFE_MARK",
                       "MORVANE_INHERITED_SLEEP", "MORVANE_INHERITED_OUT"}};
  std::optional<Runner> runner_;
  std::vector<pid_t> children_;
  // Process groups of providers. They are separate from children_ because a provider is the
  // worker's child, so this process can signal it but cannot wait for it.
  std::vector<pid_t> groups_;
};

TEST_F(Lifecycle, SubmittedTaskSucceedsWithTheProviderAnswer) {
  const auto submitted = submit(request("write the report"));
  ASSERT_OK(submitted);
  // Submit returns a record that already reads running and names its worker, so a caller does not
  // see the queued state on this path.
  EXPECT_EQ(submitted->Status, task::StatusRunning);
  EXPECT_GT(submitted->WorkerPID, 0);

  const auto waited = runner().Wait(submitted->TaskID, 30);
  ASSERT_OK(waited);
  EXPECT_EQ(waited->Status, task::StatusSucceeded);
  EXPECT_EQ(waited->Error, "");
  EXPECT_EQ(waited->ExitCode, 0);
  EXPECT_EQ(waited->Result, "finished: write the report");
  ASSERT_TRUE(waited->NormalizedResult.has_value());
  EXPECT_EQ(waited->NormalizedResult->FinalText, "finished: write the report");
  EXPECT_EQ(waited->NormalizedResult->StreamEventCount, 3);
  // Compared byte for byte: the result file holds the answer alone, with no newline added.
  EXPECT_EQ(readBytes(submitted->ResultPath), "finished: write the report");

  const auto stored = store().Load(submitted->TaskID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Status, task::StatusSucceeded);
  EXPECT_EQ(stored->ExitCode, 0);
  EXPECT_TRUE(stored->CompletedAt.has_value());
  ASSERT_FALSE(stored->Command.empty());
  EXPECT_EQ(stored->Command[0], standIn("claude_stream.sh"));
  EXPECT_GT(stored->ChildPID, 0);
}

// A retry runs the same request, labels and all, as a new task that names
// the one it retries; "last" is then the retry.
TEST_F(Lifecycle, RetryRunsTheSameRequestAsANewTaskThatNamesTheFirst) {
  task::Request req = request("write the report");
  req.Labels = {"nightly", "docs"};
  const auto first = submit(req);
  ASSERT_OK(first);
  // The first task is finished before the retry, so its record no longer changes while the two
  // requests are compared below.
  ASSERT_OK(runner().Wait(first->TaskID, 30));
  const auto retried = runner().Retry(first->TaskID);
  ASSERT_OK(retried);
  // Retry bypasses the submit helper, so its worker has to be noted here for TearDown.
  children_.push_back(static_cast<pid_t>(retried->WorkerPID));
  EXPECT_NE(retried->TaskID, first->TaskID);
  EXPECT_EQ(must(runner().ResolveTaskID("last")), retried->TaskID);
  const auto waited = runner().Wait(retried->TaskID, 30);
  ASSERT_OK(waited);
  EXPECT_EQ(waited->Status, task::StatusSucceeded);
  EXPECT_EQ(waited->Result, "finished: write the report");
  EXPECT_THAT(waited->Labels, ::testing::ElementsAre("nightly", "docs"));
  const task::Record stored = must(store().Load(retried->TaskID));
  EXPECT_EQ(stored.RetryOf, first->TaskID);
  // The two fallbacks differ on purpose: if both encodings failed, "" and "-" would still not be
  // equal, and the test could not pass by accident.
  EXPECT_EQ(task::encode(stored.Request, false).value_or(""),
            task::encode(must(store().Load(first->TaskID)).Request, false).value_or("-"));
  EXPECT_ERROR(runner().Retry("nope"), "task nope not found");
}

// Run does the worker's job inside the calling process, so the recorded worker pid is that of this
// test program and there is no detached worker to reap.
TEST_F(Lifecycle, ForegroundRunRecordsTheProviderOutcome) {
  // For fail.sh the prompt "2" becomes the exit status. The same stderr text then shows up twice:
  // whole as the result, and cut to its diagnostic line after "exit status 2: " as the error.
  const struct {
    std::string provider, task;
    std::string_view status;
    int64_t exitCode;
    std::string error, result;
  } cases[] = {
      {"claude_stream.sh", "tidy up", task::StatusSucceeded, 0, "", "finished: tidy up"},
      // With nothing on stdout the answer is stderr; the error keeps only its diagnostic line.
      {"fail.sh", "2", task::StatusFailed, 2, "exit status 2: Error: stand-in failure",
       "working on it\nError: stand-in failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    useProvider(c.provider);
    const auto run = runner().Run(request(c.task));
    ASSERT_OK(run);
    EXPECT_EQ(run->Status, c.status);
    EXPECT_EQ(run->ExitCode, c.exitCode);
    EXPECT_EQ(run->Error, c.error);
    EXPECT_EQ(run->WorkerPID, ::getpid());
    EXPECT_EQ(run->Result, c.result);

    // The report comes from Run itself, so the record is read back as well to show that the same
    // outcome was saved.
    const auto stored = store().Load(run->TaskID);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Status, c.status);
    EXPECT_EQ(stored->ExitCode, c.exitCode);
    EXPECT_EQ(stored->Error, c.error);
  }
}

// Run reports from what it saved, byte for byte what status reads back
// (invalid UTF-8 in the prompt too), and its syncers leave the task's own
// files only, for a quick run and for one that outlives runningSyncDelay.
TEST_F(Lifecycle, RunReportsWhatStatusReadsBackAndItsSyncersCleanUp) {
  // The complete list of files a finished task may keep. A file left over from saving would make
  // the set differ, and so would a missing one.
  const std::set<std::string> taskFiles{"meta.json", "stdout.log", "stderr.log", "result.txt",
                                        "normalized_result.json"};
  // Only mark.sh is meant to use these, so they are saved for this test alone.
  const SavedEnv saved({"MARKS", "MARK_SECONDS"});
  ::setenv("MARKS", (root_ + "/marks").c_str(), 1);
  ::setenv("MARK_SECONDS", "0.3", 1);
  // The byte e9 followed by a space is not valid UTF-8, because e9 opens a sequence of three
  // bytes. The characters <, & and > are there since some JSON writers escape them, which would
  // make two encodings of the same text differ.
  const struct {
    std::string provider, task;
  } cases[] = {
      {"claude_stream.sh", "tidy up"},
      {"fail.sh", "2"},
      {"echo_task.sh", "caf\xe9 <&>"},
      {"mark.sh", "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    useProvider(c.provider);
    const auto run = runner().Run(request(c.task));
    ASSERT_OK(run);
    const auto status = runner().Status(run->TaskID);
    ASSERT_OK(status);
    // Encoded with different fallbacks, "run" and "", so that two failed encodings do not count as
    // equal.
    EXPECT_EQ(task::encode(*run, true).value_or("run"), task::encode(*status, true).value_or(""));
    const std::string dir = root_ + "/" + run->TaskID;
    const auto names = [&] {
      std::set<std::string> found;
      for (const auto& e : std::filesystem::directory_iterator(dir))
        found.insert(e.path().filename().string());
      return found;
    };
    // The syncers work on after Run has returned, so the extra files may still be there at first.
    // The listing is taken again on each try.
    EXPECT_TRUE(eventually([&] { return names() == taskFiles; }))
        << ::testing::PrintToString(names());
  }
}

// The syncer removes only what it is given that a write leaves, and one
// whose task or store is gone ends at once, saying nothing and making nothing.
TEST_F(Lifecycle, SyncerCleansUpAndLeavesQuietlyWhereNothingIsLeft) {
  task::Record made;
  made.TaskID = "7";
  made.Request = request("x");
  task::Record rec = must(store().Create(made));
  rec.Status = task::StatusSucceeded;
  task::NormalizedResult normalized;
  normalized.FinalText = "done";
  // An outcome saved with Durable::no names in Leftovers the files that are still to be removed.
  // The lock is taken for this call only and is not held while the syncers run below.
  const store::SavedOutcome saved =
      must(store().SaveOutcome(must(store().Lock("7")), rec, normalized, store::Durable::no));
  // With nothing left over, the checks below would pass without the syncer doing anything.
  ASSERT_FALSE(saved.Leftovers.empty());
  const std::string output = root_ + "/syncer.out";
  // Runs one syncer as a process of its own and waits for it, so its effects are complete when the
  // lambda returns. Both output streams go to one file, which shows whether it said anything at
  // all.
  const auto sync = [&](const std::string& id, const std::string& storeRoot,
                        const std::vector<std::string>& leftovers) {
    // O_TRUNC empties the file for each run, so what is read afterwards comes from the latest
    // syncer only.
    const base::Fd out = must(base::openFile(output, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const WorkerCommand cmd{
        .TaskID = id, .StoreRoot = storeRoot, .Sync = true, .Leftovers = leftovers};
    const pid_t pid = must(base::spawn({.argv = workerArgv(MORVANE_BINARY, cmd),
                                        .env = base::environment(),
                                        .stdoutFd = out.get(),
                                        .stderrFd = out.get()}));
    return must(base::waitChild(pid));
  };
  // Either the task or the whole store is missing. Both must count as success, since a task may be
  // deleted while its syncer is still waiting to work.
  const struct {
    std::string name, id, storeRoot;
  } gone[] = {
      {"no such task", "404", root_},
      {"no such store", "7", root_ + "/gone/tasks"},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sync(c.id, c.storeRoot, saved.Leftovers).success());
    EXPECT_EQ(readBytes(output), "");
  }
  // The missing store was root_/gone/tasks. Checking its parent shows that the syncer created no
  // part of that path.
  EXPECT_FALSE(fileExists(root_ + "/gone"));

  // Asks for one of the task's own files besides the true leftovers, to show that the names given
  // are not removed blindly.
  std::vector<std::string> asked = saved.Leftovers;
  asked.push_back("stdout.log");
  EXPECT_TRUE(sync("7", root_, asked).success());
  EXPECT_EQ(readBytes(output), "");
  for (const auto& name : saved.Leftovers) EXPECT_FALSE(fileExists(root_ + "/7/" + name)) << name;
  EXPECT_TRUE(fileExists(root_ + "/7/stdout.log"));
  // The task must still read as finished with its result once the leftovers are gone, so nothing
  // in them was needed to report it.
  const auto status = runner().Status("7");
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, task::StatusSucceeded);
  EXPECT_EQ(status->Result, "done");
}

// The provider starts a grandchild that would live on if only the provider itself were ended. The
// one-second limit therefore has to reach the whole group.
TEST_F(Lifecycle, TimeLimitFailsTheTaskAndEndsEverythingTheProviderStarted) {
  useProvider("sleeper.sh");
  const std::string pidFile = root_ + "/grandchild.pid";
  auto req = request(pidFile);
  req.TimeoutSeconds = 1;
  const auto submitted = submit(req);
  ASSERT_OK(submitted);
  // Called for its side effect: it notes the provider's group for TearDown. The pid it returns is
  // not needed here.
  recordedProvider(store());

  const auto waited = runner().Wait(submitted->TaskID, 30);
  ASSERT_OK(waited);
  EXPECT_EQ(waited->Status, task::StatusFailed);
  EXPECT_EQ(waited->Error, "task timed out");
  // A provider that was ended from outside has no exit status of its own, and the task reports -1
  // in its place.
  EXPECT_EQ(waited->ExitCode, -1);

  ASSERT_TRUE(fileExists(pidFile));
  const pid_t grandchild = readPid(pidFile);
  // The grandchild is no child of this process, so it cannot be waited for; the test looks for it
  // again and again until it is gone.
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }))
      << "grandchild " << grandchild << " outlived the time limit";
}

// The submission itself succeeds, since it is the worker that finds out that the provider cannot
// start. The failure therefore appears in the task's outcome and not as an error of Submit.
TEST_F(Lifecycle, ProviderThatCannotStartFailsTheTask) {
  const struct {
    std::string name, binary, workingDir, mentions;
  } cases[] = {
      {"missing program", "/nonexistent/claude", "", "/nonexistent/claude"},
      {"missing directory", standIn("claude_stream.sh"), "/missing/dir", "/missing/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("MORVANE_CLAUDE_BIN", c.binary.c_str(), 1);
    auto req = request("anything");
    if (!c.workingDir.empty()) req.WorkingDir = root_ + c.workingDir;
    // A missing directory is named in the error with its full path, so the expected text gets the
    // same root in front as the request did.
    const std::string mentions = c.workingDir.empty() ? c.mentions : root_ + c.mentions;

    const auto submitted = submit(req);
    ASSERT_OK(submitted);
    const auto waited = runner().Wait(submitted->TaskID, 30);
    const auto run = runner().Run(req);
    // The detached and the foreground path must report the same failure, so one loop checks both.
    for (const auto* outcome : {&waited, &run}) {
      ASSERT_OK(*outcome);
      EXPECT_EQ((*outcome)->Status, task::StatusFailed);
      EXPECT_TRUE((*outcome)->Error.starts_with("start provider: ")) << (*outcome)->Error;
      EXPECT_NE((*outcome)->Error.find(mentions), std::string::npos) << (*outcome)->Error;
    }
  }
}

// Here it is the worker's own program that cannot start, so Submit fails and has to take back the
// record it had already made.
TEST_F(Lifecycle, SubmitThatCannotStartItsWorkerLeavesNoTask) {
  const struct {
    std::string name, executable, error;
  } cases[] = {
      {"missing program", "/nonexistent/morvane-backend",
       "start worker: fork/exec /nonexistent/morvane-backend: no such file or directory"},
      {"a directory", "/", "start worker: fork/exec /: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broken = Runner::create(&store(), c.executable, nullptr);
    ASSERT_OK(broken);
    EXPECT_ERROR(broken->Submit(request("anything")), c.error);
    // A record left queued would have no worker to end it, ever.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      const std::string id = entry.path().filename().string();
      // A directory may remain under the root, but loading it as a task must find nothing.
      EXPECT_ERROR(store().Load(id), "task " + id + " not found");
    }
  }
}

// `run` in a process of its own, so that it can be sent signals.
class ForegroundCommand {
 public:
  // A constructor cannot return an error, so a failed pipe or spawn leaves pid_ at -1; users check
  // pid() before they go on. The caller's list gets the child, which is then ended even if the
  // test stops early.
  explicit ForegroundCommand(const std::vector<std::string>& args, std::vector<pid_t>& children) {
    int fds[2];
    // Close-on-exec keeps both ends out of other processes started meanwhile. A stray copy of the
    // write end would keep output from seeing the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = base::Fd(fds[0]);
    // Closed when the constructor returns. After that only the command's side holds the write end,
    // so the reader gets an end of file once the command is done.
    base::Fd writeEnd(fds[1]);
    std::vector<std::string> argv{MORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = base::spawn({.argv = argv, .env = base::environment(), .stdoutFd = writeEnd.get()});
    if (pid) children.push_back(pid_ = *pid);
  }

  pid_t pid() const { return pid_; }

  // Its standard output up to the end, or what came before the deadline.
  std::string output() {
    std::string text;
    const auto end = Clock::now() + patience;
    while (Clock::now() < end) {
      pollfd p{.fd = out_.get(), .events = POLLIN, .revents = 0};
      // Covers both a quiet tenth of a second and an interrupted poll. Going round again checks
      // the deadline, so a silent command cannot hang the test.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      // 0 is the end of the stream and a negative value is an error; both end the reading with
      // what came so far.
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  // Its wait status, or -1 when it does not end in time.
  int wait() const {
    // Polls instead of blocking, so a command that does not stop fails the test rather than
    // hanging it. Once this call has reaped the process, TearDown's waitpid for the same pid gives
    // -1 and sends no signal.
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    return ended ? status : -1;
  }

 private:
  base::Fd out_;
  pid_t pid_ = -1;
};

TEST_F(Lifecycle, TerminatedForegroundRunIsCancelled) {
  const struct {
    std::string provider;
    // The grandchild's pid is in the file; else the file only marks readiness.
    bool writesPid;
    int sig;
  } cases[] = {
      // Handles SIGTERM itself and exits with 143.
      {"trap_term.sh", false, SIGTERM},
      // Dies of SIGTERM and leaves its grandchild behind.
      {"sleeper.sh", true, SIGTERM},
      // SIGHUP, what `run` gets when its terminal closes, is a stop request too.
      {"trap_term.sh", false, SIGHUP},
      {"sleeper.sh", true, SIGHUP},
  };
  for (const auto& c : cases) {
    // sigabbrev_np gives the name without SIG, so the cases get names such as "trap_term.sh-TERM"
    // and "trap_term.sh-HUP". Without the signal, two cases would share one store and one ready
    // file.
    const std::string name = c.provider + "-" + sigabbrev_np(c.sig);
    SCOPED_TRACE(name);
    useProvider(c.provider);
    // A store of its own holds just this case's task.
    const auto caseStore = store::Store::create(root_ + "/" + name);
    ASSERT_OK(caseStore);
    const std::string ready = root_ + "/" + name + ".ready";
    ForegroundCommand run({"run", "--store-root", caseStore->Root(), "--provider", "claude",
                           "--task", ready, "--working-dir", root_},
                          children_);
    ASSERT_GT(run.pid(), 0);
    // Both waits are needed before the signal is sent: this one so that the provider's group is
    // known for cleaning up, the next so that the script has got as far as its ready file.
    ASSERT_GT(recordedProvider(*caseStore), 0);
    ASSERT_TRUE(eventually([&] { return fileExists(ready); })) << "the provider never started";
    ASSERT_EQ(::kill(run.pid(), c.sig), 0);

    // Read to the end before waiting for the process: a command blocked on a full pipe could not
    // end.
    const std::string out = run.output();
    // A cancelled run still exits with 0; that it was cancelled is told by the report on its
    // standard output.
    EXPECT_EQ(run.wait(), 0) << out;
    // Parsing without exceptions gives a discarded value for bad input. That is no object, so the
    // assertion below fails and prints the text.
    const auto report = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report.value("status", ""), task::StatusCancelled);
    EXPECT_EQ(report.value("error", ""), "task cancelled");
    // The default 0 stands in for a missing field and differs from the expected -1, so a report
    // without an exit code fails.
    EXPECT_EQ(report.value("exit_code", int64_t{0}), -1);

    const auto stored = caseStore->Load(report.value("task_id", ""));
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Status, task::StatusCancelled);
    EXPECT_EQ(stored->Error, "task cancelled");

    if (c.writesPid) {
      const pid_t grandchild = readPid(ready);
      EXPECT_TRUE(eventually([&] { return processGone(grandchild); }))
          << "grandchild " << grandchild << " outlived the cancelled run";
    }
  }
}

// Covers a provider that handles SIGTERM and one that leaves a grandchild behind. Each gets a
// store of its own, so recordedProvider finds only the task of its case.
TEST_F(Lifecycle, CancelStopsTheWorkerAndWhatTheProviderStarted) {
  for (const std::string provider : {"trap_term.sh", "sleeper.sh"}) {
    SCOPED_TRACE(provider);
    useProvider(provider);
    const auto caseStore = store::Store::create(root_ + "/" + provider);
    ASSERT_OK(caseStore);
    const auto caseRunner = Runner::create(&*caseStore, MORVANE_BINARY, nullptr);
    ASSERT_OK(caseRunner);
    const std::string ready = root_ + "/" + provider + ".ready";
    const auto submitted = caseRunner->Submit(request(ready));
    ASSERT_OK(submitted);
    // Submitted through the case's own runner and not the submit helper, so the worker is noted by
    // hand.
    children_.push_back(static_cast<pid_t>(submitted->WorkerPID));
    ASSERT_GT(recordedProvider(*caseStore), 0);
    ASSERT_TRUE(eventually([&] { return fileExists(ready); })) << "the provider never started";

    const auto cancelled = caseRunner->Cancel(submitted->TaskID);
    ASSERT_OK(cancelled);
    EXPECT_EQ(cancelled->Status, task::StatusCancelled);
    // The words "by user" tell a Cancel from a worker that was signalled directly, which reports
    // "task cancelled" alone.
    EXPECT_EQ(cancelled->Error, "task cancelled by user");
    EXPECT_EQ(cancelled->ExitCode, -1);
    EXPECT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(submitted->WorkerPID)); }));
    // Once cancelled, the task stays so.
    const auto later = caseRunner->Status(submitted->TaskID);
    ASSERT_OK(later);
    EXPECT_EQ(later->Status, task::StatusCancelled);
    EXPECT_EQ(later->Error, "task cancelled by user");

    if (provider == "sleeper.sh") {
      const pid_t grandchild = readPid(ready);
      EXPECT_TRUE(eventually([&] { return processGone(grandchild); }))
          << "grandchild " << grandchild << " outlived the cancelled task";
    }
  }
}

// SIGKILL cannot be caught, so the worker has no chance to record an end. The record stays at
// running until a Status call notices that the worker is gone and marks the task as failed.
TEST_F(Lifecycle, StatusRepairsATaskWhoseWorkerWasKilled) {
  const std::string pidFile = root_ + "/grandchild.pid";
  const auto submitted = sleeperRunning(pidFile);
  ASSERT_OK(submitted);
  // Shows that Status leaves a task alone while its worker lives, so the change seen later comes
  // from the kill.
  const auto before = runner().Status(submitted->TaskID);
  ASSERT_OK(before);
  EXPECT_EQ(before->Status, task::StatusRunning);

  ASSERT_EQ(::kill(static_cast<pid_t>(submitted->WorkerPID), SIGKILL), 0);
  // Polled because the worker may still be going away just after the signal. The Status calls of
  // this loop are also what makes the repair happen.
  const task::ResultPayload repaired = statusUntilTerminal(submitted->TaskID);
  EXPECT_EQ(repaired.Status, task::StatusFailed);
  EXPECT_EQ(repaired.Error, "worker exited unexpectedly before marking the task as completed");
  EXPECT_TRUE(repaired.CompletedAt.has_value());

  // Read from the store and not through Status, to show that the repair was saved and not only
  // reported.
  const auto stored = store().Load(submitted->TaskID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Status, task::StatusFailed);
  EXPECT_EQ(stored->Error, repaired.Error);
  // A task that reads "failed" has no agent left running: the provider's
  // group was ended with the repair.
  EXPECT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(stored->ChildPID)); }));
  const pid_t grandchild = readPid(pidFile);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }))
      << "grandchild " << grandchild << " outlived the repaired task";
}

// The provider is gone too, but what it started lives on in its group.
TEST_F(Lifecycle, RepairEndsWhatAGoneProviderLeftBehind) {
  const std::string pidFile = root_ + "/grandchild.pid";
  const auto submitted = sleeperRunning(pidFile, "leave_behind.sh");
  ASSERT_OK(submitted);
  // The worker has to die first. If the provider ended while the worker was alive, the worker
  // would record a normal outcome and nothing would be left to repair.
  ASSERT_EQ(::kill(static_cast<pid_t>(submitted->WorkerPID), SIGKILL), 0);
  // This file is the provider's cue to end. The wait below makes sure it has gone before the
  // repair is asked for.
  std::ofstream(pidFile + ".go").close();
  const auto stored = store().Load(submitted->TaskID);
  ASSERT_OK(stored);
  ASSERT_TRUE(eventually([&] { return processGone(static_cast<pid_t>(stored->ChildPID)); }));
  const pid_t grandchild = readPid(pidFile);
  // The case only means something if the grandchild outlived the provider, so this is checked
  // before the repair.
  ASSERT_FALSE(processGone(grandchild));

  EXPECT_EQ(statusUntilTerminal(submitted->TaskID).Status, task::StatusFailed);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }))
      << "grandchild " << grandchild << " outlived the repaired task";
}

// A detached worker must treat SIGHUP as a request to stop. Dying of it instead would leave the
// provider running and the record at running.
TEST_F(Lifecycle, HangUpStopsADetachedWorkerLikeSIGTERM) {
  const std::string pidFile = root_ + "/grandchild.pid";
  const auto submitted = sleeperRunning(pidFile);
  ASSERT_OK(submitted);
  ASSERT_EQ(::kill(static_cast<pid_t>(submitted->WorkerPID), SIGHUP), 0);
  const auto waited = runner().Wait(submitted->TaskID, 30);
  ASSERT_OK(waited);
  EXPECT_EQ(waited->Status, task::StatusCancelled);
  EXPECT_EQ(waited->Error, "task cancelled");
  EXPECT_EQ(waited->ExitCode, -1);
  const pid_t grandchild = readPid(pidFile);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }))
      << "grandchild " << grandchild << " outlived the stopped worker";
}

// Separates three reasons for a task's end: the provider's own death by a signal, a stop request
// and the time limit. A provider that sends itself SIGTERM has failed, even though the same signal
// sent to the worker cancels the task.
TEST_F(Lifecycle, OnlyAStopThatWasAskedForCancelsTheTask) {
  enum class Stop { none, cancel, terminateWorker };
  // The prompt also names the pid file, so each sleeper.sh case has its own: "cancel" gives
  // cancel.pid. A file shared by the cases would already exist when the next one waits for it.
  const struct {
    std::string provider, task;  // sleeper.sh: the task names its pid file
    Stop stop;
    int64_t timeoutSeconds;
    std::string_view status;
    std::string error;
  } cases[] = {
      {"kill_self.sh", "KILL", Stop::none, 0, task::StatusFailed, "killed by signal 9 (SIGKILL)"},
      {"kill_self.sh", "SEGV", Stop::none, 0, task::StatusFailed, "killed by signal 11 (SIGSEGV)"},
      {"kill_self.sh", "TERM", Stop::none, 0, task::StatusFailed, "killed by signal 15 (SIGTERM)"},
      {"sleeper.sh", "cancel", Stop::cancel, 0, task::StatusCancelled, "task cancelled by user"},
      {"sleeper.sh", "term", Stop::terminateWorker, 0, task::StatusCancelled, "task cancelled"},
      {"sleeper.sh", "limit", Stop::none, 1, task::StatusFailed, "task timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.task);
    useProvider(c.provider);
    const std::string pidFile = root_ + "/" + c.task + ".pid";
    auto req = request(c.provider == "sleeper.sh" ? pidFile : c.task);
    req.TimeoutSeconds = c.timeoutSeconds;
    const auto submitted = submit(req);
    ASSERT_OK(submitted);
    // A stop sent before the provider runs would test another path, so the case waits for the pid
    // file first. Cases without a stop end by themselves.
    if (c.stop != Stop::none) {
      ASSERT_TRUE(eventually([&] { return fileExists(pidFile); })) << "the provider never started";
    }
    if (c.stop == Stop::cancel) {
      ASSERT_OK(runner().Cancel(submitted->TaskID));
    }
    if (c.stop == Stop::terminateWorker) {
      ASSERT_EQ(::kill(static_cast<pid_t>(submitted->WorkerPID), SIGTERM), 0);
    }

    const auto waited = runner().Wait(submitted->TaskID, 60);
    ASSERT_OK(waited);
    EXPECT_EQ(waited->Status, c.status);
    EXPECT_EQ(waited->Error, c.error);
    // The same for all the cases, since no provider here ends by exiting with a status.
    EXPECT_EQ(waited->ExitCode, -1);
    const auto stored = store().Load(submitted->TaskID);
    ASSERT_OK(stored);
    // The group is noted only now because kill_self.sh may be gone before anyone could look for
    // it. The check keeps 0 out of groups_.
    if (stored->ChildPID > 0) groups_.push_back(static_cast<pid_t>(stored->ChildPID));
    EXPECT_EQ(stored->Status, c.status);
    EXPECT_EQ(stored->Error, c.error);
  }
}

// The worker and the provider get descriptors 0, 1 and 2 and nothing else,
// an empty signal mask and default dispositions, whatever the caller had.
TEST_F(Lifecycle, WorkerAndProviderInheritOnlyTheStandardStreams) {
  // Kept until the end of the test, so that both submissions below start from the same caller.
  const morvane::testing::CarelessCaller caller;
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_INHERITED, 1);
  ::setenv("MORVANE_INHERITED_SLEEP", "60", 1);
  // The caller's reader, `x=$(morvane-backend submit ... 3>&1)`, must see
  // its end while the task still runs.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::Fd readEnd(fds[0]);
  {
    base::Fd writeEnd(fds[1]);
    // F_DUPFD returns the lowest free descriptor from 3 up and clears the close-on-exec flag on
    // the copy. This copy is the one a careless start would pass on to the worker.
    const base::Fd leaked(::fcntl(writeEnd.get(), F_DUPFD, 3));
    ASSERT_TRUE(leaked);
    const auto submitted = submit(request("report"));
    ASSERT_OK(submitted);
    // The provider must be running before this block closes both write ends, so that a copy held
    // by the worker or the provider would show below.
    ASSERT_GT(recordedProvider(store()), 0);
  }
  pollfd p{.fd = readEnd.get(), .events = POLLIN, .revents = 0};
  // With nothing written to the pipe, poll can only report that the last write end was closed. It
  // returns 0 when the time runs out because some process still holds one; dividing by 1ms turns
  // patience into the number poll expects.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(patience / 1ms)), 1) << "the pipe is still held";
  char byte = 0;
  // A read of 0 bytes is the end of the stream, so the wake-up was not caused by data.
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);

  // The root holds a single entry at this point, so the first one found is the task.
  const std::string id = std::filesystem::directory_iterator(root_)->path().filename().string();
  const auto running = runner().Status(id);
  ASSERT_OK(running);
  EXPECT_EQ(running->Status, task::StatusRunning);
  std::map<std::string, std::string> provider;
  // The report may be read while it is still being written, so it is parsed anew until it has the
  // "caught" entry, which the checks below need.
  ASSERT_TRUE(eventually([&] {
    provider = morvane::testing::parseInheritedReport(readBytes(running->StdoutPath));
    return provider.contains("caught");
  }));
  EXPECT_EQ(provider["pid"], std::to_string(running->ChildPID));
  // The provider leads its own process group, so it can be signalled together with what it starts,
  // but it stays in the worker's session, whose id is the worker's pid.
  EXPECT_EQ(provider["pgid"], provider["pid"]);
  EXPECT_EQ(provider["sid"], std::to_string(running->WorkerPID));

  // The program itself in place of the worker reports what the worker got.
  const std::string report = root_ + "/worker.report";
  ::setenv("MORVANE_INHERITED_OUT", report.c_str(), 1);
  // This time the reporting program takes the place of the worker. The output variable was set
  // only after the first provider had started, so that one still reported on its standard output.
  const auto probe = Runner::create(&store(), MORVANE_INHERITED, nullptr);
  ASSERT_OK(probe);
  const auto started = probe->Submit(request("report"));
  ASSERT_OK(started);
  children_.push_back(static_cast<pid_t>(started->WorkerPID));
  ASSERT_TRUE(eventually([&] { return fileExists(report); }));
  auto worker = morvane::testing::parseInheritedReport(readBytes(report));
  EXPECT_EQ(worker["pid"], std::to_string(started->WorkerPID));
  EXPECT_EQ(worker["pgid"], worker["pid"]);
  // Leading its own session cuts the worker off from the caller's terminal and group.
  EXPECT_EQ(worker["sid"], worker["pid"]);

  for (auto* facts : {&provider, &worker}) {
    EXPECT_EQ((*facts)["fds"], "0 1 2");
    EXPECT_EQ((*facts)["blocked"], "");
    EXPECT_EQ((*facts)["ignored"], "");
    EXPECT_EQ((*facts)["caught"], "");
  }
  const auto cancelled = runner().Cancel(id);
  ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->Status, task::StatusCancelled);
}

// One variable is removed, one has the same beginning and one is unrelated. The last two must
// arrive with their values, so the filter works on whole names and lets the rest through.
TEST_F(Lifecycle, ProviderEnvironmentLacksOnlyClaudeCode) {
  useProvider("env.sh");
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDECODE_EXTRA", "kept", 1);
  ::setenv("MORVANE_LIFE_MARK", "kept too", 1);
  const auto submitted = submit(request("show the environment"));
  ASSERT_OK(submitted);
  const auto waited = runner().Wait(submitted->TaskID, 30);
  ASSERT_OK(waited);
  EXPECT_EQ(waited->Status, task::StatusSucceeded) << waited->Error;

  const auto logs = runner().Logs(submitted->TaskID);
  ASSERT_OK(logs);
  const std::vector<std::string> env = lines(logs->Stdout);
  // The "=" belongs to the prefix: without it CLAUDECODE_EXTRA would match as well.
  for (const auto& entry : env) EXPECT_FALSE(entry.starts_with("CLAUDECODE=")) << entry;
  EXPECT_THAT(env, ::testing::Contains("CLAUDECODE_EXTRA=kept"));
  EXPECT_THAT(env, ::testing::Contains("MORVANE_LIFE_MARK=kept too"));
}

// Linux limits a single argument to 131072 bytes with pages of 4 KiB. The size 102400 fits and
// stays on the command line, while 140000 does not and has to go through standard input.
TEST_F(Lifecycle, PromptsTooLongForAnArgumentReachTheProviderOnStandardInput) {
  const SavedEnv bins{{"MORVANE_CODEX_BIN", "MORVANE_GEMINI_BIN"}};
  for (const char* var : {"MORVANE_CLAUDE_BIN", "MORVANE_CODEX_BIN", "MORVANE_GEMINI_BIN"})
    ::setenv(var, standIn("input_size.sh").c_str(), 1);
  const std::string claudeFlags =
      "--output-format\nstream-json\n--verbose\n--dangerously-skip-permissions";
  // The tools differ in what is left of the prompt's place: claude drops the argument, codex gets
  // "-" and gemini loses --prompt along with the text.
  const struct {
    const char* provider;
    size_t size;
    std::string want;  // what the stand-in printed, with <root> for the working directory
  } cases[] = {
      {"claude", 102400, "stdin: 0 bytes\n--print\n<102400 bytes>\n" + claudeFlags},
      {"claude", 140000, "stdin: 140000 bytes\n--print\n" + claudeFlags},
      {"codex", 102400, "stdin: 0 bytes\n-C\n<root>\nexec\n<102400 bytes>\n--skip-git-repo-check"},
      {"codex", 140000, "stdin: 140000 bytes\n-C\n<root>\nexec\n-\n--skip-git-repo-check"},
      {"gemini", 102400, "stdin: 0 bytes\n--prompt\n<102400 bytes>"},
      {"gemini", 140000, "stdin: 140000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.size));
    task::Request req = request(std::string(c.size, 'd'));
    req.Provider = c.provider;
    const auto run = runner().Run(req);
    ASSERT_OK(run);
    EXPECT_EQ(run->Status, task::StatusSucceeded) << run->Error;
    std::string want = c.want;
    // Only the codex rows have the marker, so a missing one is normal. 6 is the length of
    // "<root>".
    if (const auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, root_);
    EXPECT_EQ(run->Result, want);
    // The record keeps the whole prompt, wherever the provider read it.
    const auto stored = store().Load(run->TaskID);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->Request.Task, req.Task);
  }
}

// Looks for races between submitters, workers and readers on one store. A reader that mistook a
// task for abandoned while it was being started would show up as a failed task.
TEST_F(Lifecycle, ManyTasksWithConcurrentStatusReadersAllSucceed) {
  // More submitters than most machines have cores, so that a submitter is at
  // times held up between starting a worker and recording it.
  constexpr int threads = 20;
  constexpr int perThread = 10;
  // One deadline for all the threads, so a stuck task delays the test by a minute at most before
  // the checks report it.
  const auto end = Clock::now() + 60s;
  struct Outcome {
    std::string taskID, task, status, result, error;
  };
  // Both lists get their full size before the threads start, and each thread touches only its own
  // entry. No lock is needed as long as the outer vectors are not resized.
  std::vector<std::vector<Outcome>> outcomes(threads);
  std::vector<std::vector<pid_t>> workers(threads);

  // Each thread submits its share and reads the status of its tasks after
  // every submission, so reads meet workers that start and finish.
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto& mine = outcomes[t];
      // One pass over the tasks not yet terminal; whether any is left.
      const auto poll = [&] {
        bool pending = false;
        for (auto& o : mine) {
          // A task without an id was not submitted and has nothing to read; a finished one needs
          // no further reads. Neither counts as pending.
          if (o.taskID.empty() || terminal(o.status)) continue;
          if (auto s = runner().Status(o.taskID)) {
            o.status = s->Status;
            o.result = s->Result;
            o.error = s->Error;
          } else {
            // Only the error is kept and the status stays as it was, so the task is read again on
            // the next pass and a later success replaces the message.
            o.error = "status: " + s.error().text();
          }
          pending = pending || !terminal(o.status);
        }
        return pending;
      };
      for (int i = 0; i < perThread; ++i) {
        // The number is unique over all the threads, for example thread 3 and i = 4 give 3 * 10 +
        // 4 = 34. An answer that landed in another task would therefore be noticed.
        Outcome o{.task = "task-" + std::to_string(t * perThread + i)};
        if (auto rec = runner().Submit(request(o.task))) {
          o.taskID = rec->TaskID;
          // Kept per thread because children_ is shared; this is also why the submit helper is not
          // used here.
          workers[t].push_back(static_cast<pid_t>(rec->WorkerPID));
        } else {
          o.error = "submit: " + rec.error().text();
        }
        mine.push_back(std::move(o));
        poll();
      }
      while (poll() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    });
  for (auto& th : pool) th.join();
  // Merged only after the joins, when no other thread is running any more.
  for (const auto& w : workers) children_.insert(children_.end(), w.begin(), w.end());

  std::set<std::string> ids;
  for (const auto& share : outcomes)
    for (const auto& o : share) {
      SCOPED_TRACE(o.task);
      ids.insert(o.taskID);
      EXPECT_EQ(o.status, task::StatusSucceeded) << o.error;
      EXPECT_EQ(o.result, "finished: " + o.task);
      const auto stored = store().Load(o.taskID);
      ASSERT_OK(stored);
      EXPECT_EQ(stored->Status, task::StatusSucceeded);
      EXPECT_EQ(stored->Request.Task, o.task);
      EXPECT_EQ(readBytes(stored->ResultPath), "finished: " + o.task);
    }
  // A set drops duplicates, so 200 entries mean that the 20 * 10 tasks got 200 different ids.
  EXPECT_EQ(ids.size(), static_cast<size_t>(threads * perThread));
}

// JSON has no infinities and no NaN, so a record with such a budget cannot be encoded. This has to
// show before a worker starts, or a process would run for a task that was not saved.
TEST_F(Lifecycle, NonFiniteBudgetIsRefusedBeforeAnyWorkerStarts) {
  for (const double budget : {std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::nan("")}) {
    SCOPED_TRACE(budget);
    auto req = request("spend");
    req.MaxBudgetUSD = budget;
    const auto submitted = submit(req);
    // The message reads the task id only when the assertion fails, and in that case there is a
    // record to read it from.
    ASSERT_FALSE(submitted.has_value()) << "a worker started for task " << submitted->TaskID;
    EXPECT_TRUE(submitted.error().text().starts_with("marshal metadata: "))
        << submitted.error().text();
    // The foreground path saves its record too and must refuse the budget with the same error.
    const auto run = runner().Run(req);
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().text().starts_with("marshal metadata: ")) << run.error().text();
  }
}

TEST_F(Lifecycle, ForegroundRunSeesTheProviderEndWhileOtherThreadsRun) {
  // Threads that do not block SIGCHLD may take the signal of the provider's end.
  std::atomic<bool> quit{false}, rescued{false};
  // Keeps a second thread ready to run, without blocking any signal, during all the foreground
  // runs.
  std::thread busy([&] {
    while (!quit) std::this_thread::yield();
  });
  // Past the deadline a stuck run is woken by hand, so that the test ends.
  const pthread_t self = ::pthread_self();
  // Does nothing until the deadline. After it, SIGCHLD goes straight to the test's main thread
  // every 20 ms, because a single signal could again come at the wrong moment. rescued is set
  // first, so the woken loop sees it.
  std::thread watchdog([&] {
    const auto end = Clock::now() + patience;
    while (!quit) {
      if (Clock::now() >= end) {
        rescued = true;
        (void)::pthread_kill(self, SIGCHLD);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Problems are collected and checked after the joins. An assertion that returned from here would
  // destroy threads that are still joinable, and that ends the whole program.
  std::vector<std::string> problems;
  // The chance of a signal going to the wrong thread is small in one run, so many are made. The
  // loop stops as soon as one had to be rescued.
  for (int i = 0; i < 50 && !rescued; ++i) {
    const auto run = runner().Run(request("job " + std::to_string(i)));
    if (!run)
      problems.push_back(run.error().text());
    else if (run->Status != task::StatusSucceeded)
      problems.push_back(run->Status + ": " + run->Error);
  }
  // Both helper threads loop until this is set, so it has to come before the joins.
  quit = true;
  busy.join();
  watchdog.join();
  EXPECT_FALSE(rescued) << "a foreground run missed the end of its provider";
  EXPECT_THAT(problems, ::testing::IsEmpty());
}

// A zombie still has its pid but does no work, so it must count as not alive. Otherwise a task
// whose worker ended without being reaped would look as if it were running.
TEST(ProcessAlive, TellsLiveProcessesFromZombiesAndTheGone) {
  const SavedEnv env({"PATH"});
  const auto zombie = base::spawn({.argv = {"/bin/true"}, .env = base::environment()});
  ASSERT_OK(zombie);
  // Reaps the zombie when the test returns, also after a failed assertion. Until then it must stay
  // unreaped, or its case would only repeat the reaped one.
  const struct Reap {
    pid_t pid;
    ~Reap() { (void)::waitpid(pid, nullptr, 0); }
  } reapZombie{*zombie};
  // Waits for its end but leaves it unreaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*zombie), &info, WEXITED | WNOWAIT), 0);
  const auto reaped = base::spawn({.argv = {"/bin/true"}, .env = base::environment()});
  ASSERT_OK(reaped);
  ASSERT_EQ(::waitpid(*reaped, nullptr, 0), *reaped);

  const struct {
    std::string name;
    int64_t pid;
    bool want;
  } cases[] = {
      {"this process", ::getpid(), true},
      {"zombie", *zombie, false},
      {"reaped", *reaped, false},
      {"zero", 0, false},
      {"negative", -1, false},
  };
  // The pointer may become invalid once setenv changes PATH. The loop's list copies the text into
  // strings before its first pass, so the pointer is not used after a change.
  const char* inherited = ::getenv("PATH");
  // The second PATH finds no ps, as on systems without one.
  for (const std::string& path :
       {std::string(inherited ? inherited : "/usr/bin:/bin"), std::string("/nonexistent")}) {
    ::setenv("PATH", path.c_str(), 1);
    // The answers must be the same with and without ps on the PATH, so the same cases run under
    // both values.
    for (const auto& c : cases) {
      const auto alive = processAlive(c.pid);
      ASSERT_OK(alive);
      EXPECT_EQ(*alive, c.want) << c.name << " with PATH=" << path;
    }
  }
}

// The entries that are kept stay in their order, and a name that occurs twice is dropped both
// times. An entry without "=" has no name to compare, so a bare "CLAUDECODE" stays.
TEST(FilterEnv, DropsExactlyTheNamedVariables) {
  using Env = std::vector<std::string>;
  const struct {
    Env environ, names, want;
  } cases[] = {
      {{}, {"CLAUDECODE"}, {}},
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "CLAUDECODE=1", "B=2"}, {"CLAUDECODE"}, {"A=1", "B=2"}},
      {{"CLAUDECODE=", "CLAUDECODE=a=b"}, {"CLAUDECODE"}, {}},
      // Only the whole name before "=" counts.
      {{"CLAUDECODE_X=1", "CLAUDECOD=1", "XCLAUDECODE=1", "CLAUDECODE"},
       {"CLAUDECODE"},
       {"CLAUDECODE_X=1", "CLAUDECOD=1", "XCLAUDECODE=1", "CLAUDECODE"}},
      {{"C=3", "A=1", "B=2", "A=4"}, {"A", "B"}, {"C=3"}},
      {{"a=1", "A=2"}, {"A"}, {"a=1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filterEnv(c.environ, c.names), c.want) << ::testing::PrintToString(c.environ);
}

// Exit statuses pass through, ends by a signal or a cancellation give -1 and any other error gives
// 1. A passed deadline is in the last group, unlike a cancellation. Wrapping an error in more
// context must not change its code.
TEST(ExitCodeFromError, MapsHowTheChildEnded) {
  using base::Error;
  using base::ErrorKind;
  const struct {
    std::string name;
    // Left empty for success, which the loop below turns into a null pointer, the function's way
    // of saying that there was no error.
    std::optional<Error> err;
    int want;
  } cases[] = {
      {"no error", std::nullopt, 0},
      {"exit status", Error::childExit(2, 0), 2},
      {"wrapped exit status", Error::wrap("wait", Error::childExit(7, 0)), 7},
      {"signal", Error::childExit(-1, SIGKILL), -1},
      {"wrapped signal", Error::wrap("wait", Error::childExit(-1, SIGTERM)), -1},
      {"cancelled", Error("stop", ErrorKind::cancelled), -1},
      {"wrapped cancelled", Error::wrap("wait", Error("stop", ErrorKind::cancelled)), -1},
      {"deadline", Error("late", ErrorKind::deadline_exceeded), 1},
      {"other", Error("boom"), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exitCodeFromError(c.err ? &*c.err : nullptr), c.want) << c.name;
}

}  // namespace
}  // namespace morvane::runner
