// A wall clock set back or forward while a task runs changes no verdict:
// status, prune and cancel, each run with its wall clock off (a preloaded
// shim, tests/fixtures/clock_shift.cpp), find the real worker alive, leave
// its task in place and stop its provider.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/proc.hpp"
#include "base/spawn.hpp"
#include "base/time.hpp"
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
using morvane::testing::readBytes;

constexpr int64_t day = 86400;

// The runner lives in the test process and keeps the real clock, while each command under test is
// a separate process started by `shifted` with its clock moved. Tests record the pids they start
// in `children_` and `groups_`, which `TearDown` uses to clear up whatever is left.
class ClockStep : public morvane::testing::TempStoreTest {
 protected:
  ClockStep() : TempStoreTest("morvane-clock") {}

  void SetUp() override {
    ::setenv("MORVANE_CLAUDE_BIN",
             (std::string(MORVANE_FIXTURES_DIR) + "/providers/sleeper.sh").c_str(), 1);
    runner_.emplace(must(Runner::create(&store(), MORVANE_BINARY, nullptr)));
  }

  void TearDown() override {
    // A negative pid signals the whole process group, so descendants of the provider go too.
    // Results are ignored because after a successful cancel there is normally nothing left to
    // kill.
    for (const pid_t group : groups_) (void)::kill(-group, SIGKILL);
    for (const pid_t child : children_) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, nullptr, 0);
    }
  }

  struct Ran {
    bool success = false;
    std::string out, err;
  };

  // `argv` with the wall clock `shift` seconds off the real one.
  Ran shifted(std::vector<std::string> argv, int64_t shift) {
    // These names are taken out first because each is added again below with its own value, and an
    // inherited entry must not compete with it.
    std::vector<std::string> env =
        filterEnv(base::environment(), {"ASAN_OPTIONS", "LD_PRELOAD", "MORVANE_CLOCK_SHIFT"});
    // Options are joined by colons, so an inherited `detect_leaks=0` becomes
    // `detect_leaks=0:verify_asan_link_order=0`.
    const char* asan = ::getenv("ASAN_OPTIONS");
    // The sanitizer's runtime would refuse to come after the shim.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + MORVANE_CLOCK_SHIFT_LIB);
    env.push_back("MORVANE_CLOCK_SHIFT=" + std::to_string(shift));
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while this
    // process only waits for it. Both paths are reused and truncated by each run, so runs must not
    // overlap.
    const std::string outPath = tmp_ / "out", errPath = tmp_ / "err";
    const base::Fd out = must(base::openFile(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const base::Fd err = must(base::openFile(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const pid_t pid =
        must(base::spawn({.argv = argv, .env = env, .stdoutFd = out.get(), .stderrFd = err.get()}));
    // The files are read only after the child has ended. A failed wait counts as no success.
    const auto status = base::waitChild(pid);
    return {status && status->success(), readBytes(outPath), readBytes(errPath)};
  }

  Ran command(const std::vector<std::string>& args, int64_t shift) {
    std::vector<std::string> argv{MORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return shifted(argv, shift);
  }

  // Whether a preloaded shim sets the clock of a program at all.
  bool shimWorks() {
    // With the real time at 1,700,000,000 a working shim makes `date` print about 1,786,400,000,
    // an offset of 86,400,000 that matches 1000 days. Without the shim the offset is near 0 and
    // misses by far more than the one day allowed.
    const Ran date = shifted({"date", "+%s"}, 1000 * day);
    if (!date.success || date.out.empty()) return false;
    const int64_t offset = std::atoll(date.out.c_str()) - static_cast<int64_t>(::time(nullptr));
    return std::llabs(offset - 1000 * day) < day;
  }

  std::optional<Runner> runner_;
  std::vector<pid_t> children_, groups_;
};

TEST_F(ClockStep, NoStepOfTheWallClockChangesAVerdict) {
  // Without this check the commands could run on the real clock and the test would pass while
  // proving nothing.
  if (!shimWorks()) GTEST_SKIP() << "the wall-clock shim cannot be preloaded here";
  const struct {
    std::string name;
    int64_t shift;
  } cases[] = {
      {"set back 10 s", -10},
      {"set forward 10 s", 10},
      {"set back a year", -366 * day},
      {"set forward a year", 366 * day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shift makes the name differ per case. A marker left by an earlier case would end the
    // wait below too soon and supply an old pid.
    const std::string marker = tmp_ / ("grandchild-" + std::to_string(c.shift));
    task::Request req;
    req.Provider = "claude";
    req.Task = marker;
    req.WorkingDir = root_;
    const task::Record submitted = must(runner_->Submit(req));
    const std::string id = submitted.TaskID;
    const auto worker = static_cast<pid_t>(submitted.WorkerPID);
    // Recorded before the first assertion that can leave the test, so that `TearDown` still kills
    // and reaps the worker.
    children_.push_back(worker);
    task::Record rec;
    // Both conditions are needed: the record supplies the provider's pid and the marker file
    // supplies the grandchild's. A failed load just means another try, and `rec` keeps the last
    // record loaded.
    ASSERT_TRUE(eventually([&] {
      auto loaded = store().Load(id);
      if (loaded) rec = *loaded;
      return loaded && loaded->ChildPID != 0 && ::access(marker.c_str(), F_OK) == 0;
    })) << "the provider never started";
    const auto provider = static_cast<pid_t>(rec.ChildPID);
    groups_.push_back(provider);
    const auto grandchild = static_cast<pid_t>(std::stol(readBytes(marker)));

    // The order matters: status and prune must find the worker alive, so cancel, which ends it,
    // comes last.
    const Ran status = command({"status", "--store-root", root_, id}, c.shift);
    ASSERT_TRUE(status.success) << status.err;
    // A missing key yields the empty string, which fails the comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(status.out).value("status", ""), task::StatusRunning);
    EXPECT_FALSE(processGone(worker));
    EXPECT_FALSE(processGone(provider));

    // A limit of zero seconds means that age does not protect the task, so it has to survive
    // because it is still running.
    const Ran pruned = command({"prune", "--store-root", root_, "--older-than", "0s"}, c.shift);
    ASSERT_TRUE(pruned.success) << pruned.err;
    EXPECT_TRUE(std::filesystem::exists(root_ + "/" + id)) << "pruned under its live worker";

    const Ran cancelled = command({"cancel", "--store-root", root_, id}, c.shift);
    ASSERT_TRUE(cancelled.success) << cancelled.err;
    const auto report = nlohmann::json::parse(cancelled.out);
    EXPECT_EQ(report.value("status", ""), task::StatusCancelled);
    // Checked for the year-long shifts only, since a ten-second shift would pass the one-day
    // tolerance even on the real clock. For 366 days, `completed_at` lies about 31,622,400 s
    // ahead, and taking off the shift leaves nearly 0.
    if (std::llabs(c.shift) >= day) {
      // The cancel did run on the clock set off.
      const auto completed = must(base::parseRFC3339(report.value("completed_at", "")));
      EXPECT_LT(std::llabs(completed.seconds - ::time(nullptr) - c.shift), day);
    }
    // The worker must be gone by the time cancel returns, whereas the provider and its grandchild
    // are given some time to disappear.
    EXPECT_TRUE(processGone(worker));
    EXPECT_TRUE(eventually([&] { return processGone(provider) && processGone(grandchild); }))
        << "cancel left the provider's group running";
  }
}

}  // namespace
}  // namespace morvane::runner
