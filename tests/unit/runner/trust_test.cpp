// Records whose pids cannot be trusted, placed in the store by hand beside
// live bystander processes that nothing may signal, and reads of a task on
// a full disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/spawn.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::processGone;

constexpr const char* deadWorkerError =
    "worker exited unexpectedly before marking the task as completed";
constexpr int64_t twoTo32 = int64_t{1} << 32;

// The wall clock's nanoseconds, as a task identifier holds them.
std::string nanosNow() {
  return newTaskID();
}

base::Timestamp hoursAgo(int hours) {
  base::Timestamp t = base::now();
  t.seconds -= hours * 3600;
  return t;
}

class Trust : public morvane::testing::TempStoreTest {
 protected:
  Trust() : TempStoreTest("morvane-trust", "store") {}

  void SetUp() override {
    startRunner();
    // An orphaned stand-in comes to this process, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    for (const pid_t child : children_) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, nullptr, 0);
    }
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (mounted_) (void)::umount2(mounted_->c_str(), MNT_DETACH);
  }

  void startRunner() {
    runner_.emplace(morvane::testing::must(Runner::create(&*store_, MORVANE_BINARY, &logger_)));
  }

  // The store at `root` in place of the first one.
  void open(const std::string& root) {
    store_.emplace(morvane::testing::must(store::Store::create(root)));
    startRunner();
  }

  const Runner& runner() const { return *runner_; }

  // A live process that dies of SIGTERM, leading a process group of its own
  // as a provider does; `argv` after the program name is what it shows.
  pid_t bystander(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{MORVANE_INHERITED};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = base::environment();
    env.push_back("MORVANE_INHERITED_SLEEP=60");
    auto pid =
        base::spawn({.argv = argv, .env = env, .group = base::SpawnOptions::Group::newGroup});
    EXPECT_TRUE(pid.has_value()) << pid.error().text();
    if (!pid) return 0;
    children_.push_back(*pid);
    return *pid;
  }

  // The pid of a process that has ended and been reaped.
  static pid_t gonePID() {
    auto pid = base::spawn({.argv = {"true"}, .env = base::environment()});
    EXPECT_TRUE(pid.has_value());
    if (pid) (void)base::waitChild(*pid);
    return pid.value_or(0);
  }

  task::Record place(const std::string& id, int64_t workerPID, int64_t childPID,
                     base::Timestamp startedAt) {
    task::Record rec;
    rec.TaskID = id;
    rec.Request.Provider = "claude";
    rec.Request.Task = "say hi";
    rec.Request.WorkingDir = tmp_.path();
    rec.Status = task::StatusRunning;
    rec.WorkerPID = workerPID;
    rec.ChildPID = childPID;
    rec.StartedAt = startedAt;
    auto created = store().Create(rec);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return created.value_or(rec);
  }

  morvane::testing::StringOutput logged_;
  base::Logger logger_{&logged_, base::Level::warn};
  std::optional<std::string> mounted_;
  std::optional<Runner> runner_;
  std::vector<pid_t> children_;
};

enum class PidNamespace { inside, ranInside, unavailable };

// Runs the current test again inside a pid namespace of its own, unless
// this is that run; a failure of the inner run is this test's failure.
PidNamespace runInPidNamespace(const std::string& logPath) {
  if (::getenv("MORVANE_PID_NAMESPACE") != nullptr) return PidNamespace::inside;
  const std::vector<std::string> unshare{"unshare", "--pid", "--fork", "--mount-proc",
                                         "--kill-child"};
  std::vector<std::string> argv = unshare;
  argv.push_back("true");
  if (!base::runCapture(argv)) return PidNamespace::unavailable;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  argv = unshare;
  const auto self = base::executablePath();
  EXPECT_TRUE(self.has_value());
  if (!self) return PidNamespace::ranInside;
  argv.push_back(*self);
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  std::vector<std::string> env = base::environment();
  env.push_back("MORVANE_PID_NAMESPACE=1");
  auto log = base::openFile(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(log.has_value());
  if (!log) return PidNamespace::ranInside;
  auto pid =
      base::spawn({.argv = argv, .env = env, .stdoutFd = log->get(), .stderrFd = log->get()});
  EXPECT_TRUE(pid.has_value()) << pid.error().text();
  if (!pid) return PidNamespace::ranInside;
  const auto status = base::waitChild(*pid);
  EXPECT_TRUE(status && status->success()) << morvane::testing::readBytes(logPath);
  return PidNamespace::ranInside;
}

// Each case is placed twice: status must repair it as a task whose worker
// is gone, cancel must mark it cancelled at once, and neither may signal
// the bystanders, whatever the record says. These values once reached
// kill(): -1 signalled every process the caller may signal, and 2^32 its
// own group. Should the rule ever break again, the harm stays inside a pid
// namespace.
TEST_F(Trust, UntrustedPidsCountAsGoneAndAreNeverSignalled) {
  switch (runInPidNamespace(tmp_ / "namespaced.log")) {
    case PidNamespace::unavailable:
      GTEST_SKIP() << "needs a pid namespace of its own (root and unshare): the cases name real "
                      "processes and process groups";
    case PidNamespace::ranInside:
      return;
    case PidNamespace::inside:
      break;
  }
  const pid_t sleeper = bystander();
  const pid_t otherWorker = bystander({"worker", "--task-id", "1", "--store-root", tmp_.path()});
  const pid_t gone = gonePID();
  struct Case {
    std::string name;
    int64_t worker, child;
    base::Timestamp startedAt;
  };
  const std::vector<Case> cases = {
      {"worker -1: every process", -1, 0, base::now()},
      {"worker 1: init", 1, 0, base::now()},
      {"worker -pgid: a group", -sleeper, 0, base::now()},
      {"worker 2^32: 0 in a pid_t", twoTo32, 0, base::now()},
      {"worker 2^32 + pid: the pid in a pid_t", twoTo32 + sleeper, 0, base::now()},
      // The pid was taken by a process that started after the worker did.
      {"reused worker pid", sleeper, 0, hoursAgo(1)},
      // Older than the task, but neither a worker nor a run of this program.
      {"worker pid of a stranger", sleeper, 0, base::now()},
      {"worker of another task", otherWorker, 0, base::now()},
      {"provider -1", gone, -1, base::now()},
      {"provider 1", gone, 1, base::now()},
      {"provider 2^32 + pid", gone, twoTo32 + sleeper, base::now()},
      // A live group leader, started since, but not in the dead worker's session.
      {"provider pid of a stranger", gone, sleeper, hoursAgo(1)},
  };
  std::vector<std::thread> readers;
  std::vector<std::optional<task::ResultPayload>> statuses(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    place("s" + std::to_string(i), c.worker, c.child, c.startedAt);
    place("c" + std::to_string(i), c.worker, c.child, c.startedAt);
    // The repair's grace period is spent side by side.
    readers.emplace_back([&, i] {
      if (auto got = runner().Status("s" + std::to_string(i))) statuses[i] = std::move(*got);
    });
  }
  for (auto& r : readers) r.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Read back as written: no value wraps on its way through meta.json.
    const auto stored = store().Load("c" + std::to_string(i));
    ASSERT_OK(stored);
    EXPECT_EQ(stored->WorkerPID, cases[i].worker);
    EXPECT_EQ(stored->ChildPID, cases[i].child);
    ASSERT_TRUE(statuses[i].has_value());
    EXPECT_EQ(statuses[i]->Status, task::StatusFailed);
    EXPECT_EQ(statuses[i]->Error, deadWorkerError);
    const auto cancelled = runner().Cancel("c" + std::to_string(i));
    ASSERT_OK(cancelled);
    EXPECT_EQ(cancelled->Status, task::StatusCancelled);
    EXPECT_EQ(cancelled->Error, "task cancelled by user");
    EXPECT_FALSE(processGone(sleeper)) << "a bystander was signalled";
    EXPECT_FALSE(processGone(otherWorker)) << "another task's worker was signalled";
  }
}

// The other side of the rule: a detached worker whose facts fit is alive,
// and cancel stops it.
TEST_F(Trust, AWorkerWhoseFactsFitIsTheTasks) {
  const std::string id = nanosNow();
  // A task created an hour after its worker started is not that worker's.
  const std::string late = std::to_string(std::stoll(id) + int64_t{3600} * 1'000'000'000);
  std::this_thread::sleep_for(10ms);
  const pid_t worker = bystander({"worker", "--task-id", id, "--store-root", store().Root()});
  const pid_t early = bystander({"worker", "--task-id", late, "--store-root", store().Root()});
  place(id, worker, 0, base::now());
  place(late, early, 0, base::now());

  EXPECT_ERROR(runner().Wait(id, 1), "wait timeout for task " + id);
  const auto stale = runner().Status(late);
  ASSERT_OK(stale);
  EXPECT_EQ(stale->Status, task::StatusFailed);
  EXPECT_FALSE(processGone(early));

  const auto cancelled = runner().Cancel(id);
  ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->Status, task::StatusCancelled);
  EXPECT_TRUE(processGone(worker)) << "cancel did not stop the task's worker";
}

// status and wait report what they found on a full disk: the repair that
// cannot be saved is still the report, and the save's error a warning.
TEST_F(Trust, FullDiskDoesNotTurnAReadIntoAFailure) {
  const std::string mount = tmp_ / "full";
  fs::create_directory(mount);
  if (::geteuid() != 0 ||
      ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=128k,nr_inodes=64,mode=0700") != 0)
    GTEST_SKIP() << "needs root and a tmpfs mount: " << std::strerror(errno);
  mounted_ = mount;
  open(mount + "/store");
  task::Record rec = place("1", gonePID(), 0, base::now());
  // Output whose activity time is stored already: the refresh writes
  // nothing and hands back the stored record.
  morvane::testing::appendBytes(rec.StdoutPath, "some output\n");
  rec.LastActivityAt = base::now();
  rec.LastActivityAt->seconds += 3600;
  ASSERT_OK(store().Save(rec));
  const std::string meta = store().Root() + "/1/meta.json";
  const std::string before = morvane::testing::readBytes(meta);
  {
    std::ofstream filler(mount + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }

  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "wait" : "status");
    logged_.text.clear();
    const auto got = wait ? runner().Wait("1", 30) : runner().Status("1");
    ASSERT_OK(got);
    EXPECT_EQ(got->Status, task::StatusFailed);
    EXPECT_EQ(got->Error, deadWorkerError);
    EXPECT_TRUE(got->CompletedAt.has_value());
    EXPECT_THAT(logged_.text, ::testing::HasSubstr(R"("msg":"failed to save repaired task")"));
    EXPECT_THAT(logged_.text, ::testing::HasSubstr("no space left on device"));
    EXPECT_EQ(morvane::testing::readBytes(meta), before) << "the record changed";
  }
}

}  // namespace
}  // namespace morvane::runner
