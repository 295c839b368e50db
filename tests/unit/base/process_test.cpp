// Starting children and reading what the kernel says about a process: what
// a child inherits (told by the tests/fixtures/inherited.cpp helper), the
// range of pids a record may name, and the facts read from /proc.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/proc.hpp"
#include "base/spawn.hpp"
#include "testing.hpp"

namespace morvane::base {
namespace {

using morvane::testing::must;
using morvane::testing::readBytes;

// A file of `text` at `path` with `mode`.
void writeFile(const std::string& path, std::string_view text, mode_t mode) {
  // The temporary stream closes the file at the end of this statement. That matters for scripts
  // about to be run, as Linux refuses to execute a file that is still open for writing. The chmod
  // then sets the exact mode, whatever the umask took away.
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Read from the running kernel because the limit is a setting that differs between machines.
int64_t pidMax() {
  return std::stoll(readBytes("/proc/sys/kernel/pid_max"));
}

int64_t wallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Runs the helper with `group` and returns its report.
std::map<std::string, std::string> inherited(SpawnOptions::Group group) {
  // Close-on-exec keeps the pipe's own descriptors out of the child, which would otherwise list
  // them in its report. Only the copy placed on its standard output remains.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  auto pid = spawn({.argv = {MORVANE_INHERITED},
                    .env = environment(),
                    .stdoutFd = writeEnd.get(),
                    .group = group});
  EXPECT_TRUE(pid.has_value()) << pid.error().text();
  if (!pid) return {};
  (void)writeEnd.close();
  std::string out;
  char buf[4096];
  // Ends at end of file, which comes once no write end is left: the parent's was closed above and
  // the child's goes when it exits. Reading comes before waitChild() because a child blocked on a
  // full pipe would never exit.
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  const auto status = waitChild(*pid);
  EXPECT_TRUE(status && status->success()) << out;
  auto facts = testing::parseInheritedReport(out);
  EXPECT_EQ(facts["pid"], std::to_string(*pid)) << out;
  return facts;
}

TEST(Spawn, ChildGetsExactlyTheStandardStreamsAndDefaultSignals) {
  const testing::CarelessCaller caller;
  // A number of 2 or less would be hidden among the standard streams, and the check for "0 1 2"
  // would prove nothing.
  ASSERT_GT(caller.extra(), 2);
  const std::string group = std::to_string(::getpgrp());
  const std::string session = std::to_string(::getsid(0));
  // A new session also makes its leader the head of a new group, so the last row expects the
  // child's pid for both. Otherwise the child keeps the caller's number.
  const struct {
    std::string name;
    SpawnOptions::Group group;
    bool ownGroup, ownSession;
  } cases[] = {
      {"inherit", SpawnOptions::Group::inherit, false, false},
      {"new group", SpawnOptions::Group::newGroup, true, false},
      {"new session", SpawnOptions::Group::newSession, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = inherited(c.group);
    EXPECT_EQ(facts["fds"], "0 1 2");
    EXPECT_EQ(facts["blocked"], "");
    EXPECT_EQ(facts["ignored"], "");
    EXPECT_EQ(facts["caught"], "");
    EXPECT_EQ(facts["pgid"], c.ownGroup ? facts["pid"] : group);
    EXPECT_EQ(facts["sid"], c.ownSession ? facts["pid"] : session);
  }
}

TEST(Spawn, StartFailureSaysWhy) {
  const testing::TempDir dir("morvane-spawn");
  // The kernel answers "no such file" for this script too, although the script itself exists, so
  // the message has to name the interpreter to be of use.
  writeFile(dir / "no-interpreter", "#!/usr/bin/nonexistent -x\necho started\n", 0755);
  writeFile(dir / "not-executable", "#!/bin/sh\necho started\n", 0644);
  writeFile(dir / "unknown-format", "neither a program nor a script\n", 0755);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  const std::string d = dir.path();
  // The last column separates what could not be found, including an interpreter or a name looked
  // up on PATH, from what was found but cannot be run.
  const struct {
    std::string name, program, error;
    bool notFound;
  } cases[] = {
      {"missing program", d + "/missing", "fork/exec " + d + "/missing: no such file or directory",
       true},
      {"missing interpreter", d + "/no-interpreter",
       "fork/exec " + d +
           "/no-interpreter: bad interpreter /usr/bin/nonexistent: no such file or directory",
       true},
      {"not executable", d + "/not-executable",
       "fork/exec " + d + "/not-executable: not executable: permission denied", false},
      {"a directory", d + "/directory", "fork/exec " + d + "/directory: is a directory", false},
      {"unknown format", d + "/unknown-format",
       "fork/exec " + d + "/unknown-format: unknown executable format: exec format error", false},
      {"not on PATH", "morvane-no-such-program",
       R"(exec: "morvane-no-such-program": executable file not found in $PATH)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid = spawn({.argv = {c.program}, .env = environment()});
    // A child that starts against expectation is still reaped, so that it does not stay behind as
    // a zombie for later tests.
    if (pid) (void)waitChild(*pid);
    EXPECT_ERROR(pid, c.error);
    EXPECT_EQ(pid.error().is(ErrorKind::not_found), c.notFound);
  }
}

TEST(Spawn, NeverFindsTheProgramInTheChildsDirectory) {
  // What an agent's repository could plant where the child starts.
  const testing::TempDir work("morvane-planted");
  // The planted scripts create this file, so its absence proves that none of them ran, whatever
  // error was reported.
  const std::string ran = work / "ran";
  ASSERT_EQ(::mkdir((work / "morvane-planted").c_str(), 0755), 0);
  for (const auto* name : {"planted", "morvane-planted/planted"})
    writeFile(work / name, "#!/bin/sh\ntouch " + ran + "\n", 0755);
  const testing::SavedEnv savedPath{{"PATH"}};
  // Taken once before the loop, because the rows overwrite PATH and the following ones must still
  // build on the real value.
  const std::string path = getEnv("PATH");
  // By convention an empty PATH element means the current directory; here it and the relative
  // elements find nothing. A relative program path is resolved against the caller's directory and
  // not the child's, which is why the last error begins with currentDir().
  const struct {
    std::string name, path, program, error;
  } cases[] = {
      {"an empty PATH element", ":" + path, "planted",
       R"(exec: "planted": executable file not found in $PATH)"},
      {"a relative PATH element", "morvane-planted:.:" + path, "planted",
       R"(exec: "planted": executable file not found in $PATH)"},
      {"a relative path", path, "morvane-planted/planted",
       "fork/exec " + must(currentDir()) + "/morvane-planted/planted: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("PATH", c.path.c_str(), 1);
    const auto pid = spawn({.argv = {c.program}, .env = environment(), .dir = work.path()});
    if (pid) (void)waitChild(*pid);
    EXPECT_ERROR(pid, c.error);
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

TEST(Spawn, StandardInputIsTheNullDeviceUnlessGiven) {
  const struct {
    const char* name;
    std::optional<std::string> input;  // none: no stdinFd
  } cases[] = {
      {"not given", std::nullopt},
      {"given", "what the child reads\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Fd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    // The pipe is filled in both cases. Without stdinFd the text must stay unread, so an empty
    // result shows that cat met end of file at once. The short text fits in the pipe's buffer, so
    // this write does not block although nobody reads yet.
    ASSERT_OK(writeAll(inWrite.get(), c.input.value_or("never read")));
    // Without this close cat would wait for more input and never finish.
    ASSERT_OK(inWrite.close());
    auto pid = spawn({.argv = {"cat"},
                      .env = environment(),
                      .stdinFd = c.input ? inRead.get() : -1,
                      .stdoutFd = outWrite.get()});
    ASSERT_OK(pid);
    ASSERT_OK(outWrite.close());
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(outRead.get(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    const auto status = waitChild(*pid);
    ASSERT_OK(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(got, c.input.value_or(""));
  }
}

TEST(SpawnDetached, ChildGetsTheNullDeviceDefaultSignalsAndASessionOfItsOwn) {
  const testing::CarelessCaller caller;
  const testing::TempDir dir("morvane-detached");
  const std::string report = dir / "report";
  std::vector<std::string> env = environment();
  // The child's standard output is the null device, so the helper is told through its environment
  // to write the report to a file.
  env.push_back("MORVANE_INHERITED_OUT=" + report);
  const auto pid = spawnDetached(
      {.argv = {MORVANE_INHERITED}, .env = env, .group = SpawnOptions::Group::newSession});
  ASSERT_OK(pid);
  // A detached child is still a child of this process and has to be reaped. Its end also means
  // that the report is complete.
  const auto status = waitChild(*pid);
  ASSERT_TRUE(status && status->success());
  auto facts = testing::parseInheritedReport(readBytes(report));
  EXPECT_EQ(facts["pid"], std::to_string(*pid));
  EXPECT_EQ(facts["sid"], facts["pid"]);
  EXPECT_EQ(facts["fds"], "0 1 2");
  EXPECT_EQ(facts["blocked"], "");
  EXPECT_EQ(facts["ignored"], "");
  EXPECT_EQ(facts["caught"], "");
}

// Neither its session nor its exec is waited for: a signal to the caller's
// group at once (a Ctrl-C, a hang-up after the caller returned) is dropped.
TEST(SpawnDetached, ASignalToTheCallersGroupBeforeTheChildsSessionIsDropped) {
  const testing::TempDir dir("morvane-detached");
  const std::string report = dir / "report";
  std::vector<std::string> env = environment();
  env.push_back("MORVANE_INHERITED_OUT=" + report);
  // The process in between takes the part of the caller, so the signal hits its group and not the
  // test runner's.
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // A group of its own, which the signal reaches, and that survives it.
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    const auto pid = spawnDetached(
        {.argv = {MORVANE_INHERITED}, .env = env, .group = SpawnOptions::Group::newSession});
    // Leaves with _exit() because this is a forked copy of the test program: returning would run
    // the remaining tests a second time, and exit() would flush copied output buffers.
    if (!pid) ::_exit(10);
    ::kill(-::getpid(), SIGTERM);
    const auto status = waitChild(*pid);
    ::_exit(!status ? 11 : status->signal != 0 ? 12 : status->code);
  }
  const auto status = waitChild(caller);
  ASSERT_OK(status);
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 0) << "10: no spawn, 11: no status, 12: the child was killed";
  auto facts = testing::parseInheritedReport(readBytes(report));
  EXPECT_EQ(facts["sid"], facts["pid"]);
  // The caller ignored SIGTERM, and an ignored signal stays ignored across an exec. An empty list
  // shows that it was set back to its default, so the child did not survive merely by ignoring the
  // signal.
  EXPECT_EQ(facts["ignored"], "");
}

TEST(SpawnDetached, WhatWouldFailTheExecFailsAtOnceAndALaterFailureEndsTheChild) {
  const testing::TempDir dir("morvane-detached");
  writeFile(dir / "not-executable", "#!/bin/sh\necho started\n", 0644);
  writeFile(dir / "no-interpreter", "#!/usr/bin/nonexistent -x\necho started\n", 0755);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  const std::string d = dir.path();
  // Found by checks made before the child is left to itself, so the caller gets the error
  // directly. Unlike spawn(), a relative path is refused outright and not resolved.
  const struct {
    std::string name, program, error;
  } cases[] = {
      {"missing program", d + "/missing", "fork/exec " + d + "/missing: no such file or directory"},
      {"not executable", d + "/not-executable",
       "fork/exec " + d + "/not-executable: not executable: permission denied"},
      {"a directory", d + "/directory", "fork/exec " + d + "/directory: is a directory"},
      {"a relative path", "bin/true", "fork/exec bin/true: not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid = spawnDetached({.argv = {c.program}, .env = environment()});
    if (pid) (void)waitChild(*pid);
    EXPECT_ERROR(pid, c.error);
  }
  // The kernel refuses this one only in the exec.
  const auto pid = spawnDetached({.argv = {d + "/no-interpreter"}, .env = environment()});
  ASSERT_OK(pid);
  const auto status = waitChild(*pid);
  ASSERT_OK(status);
  // With nobody waiting for the exec, its failure can show only in the exit code, for which 127 is
  // also the shell's value for a command not found.
  EXPECT_EQ(status->code, 127);
}

TEST(RecordablePID, OnlyPidsThatNameOneProcess) {
  const int64_t max = pidMax();
  const int64_t self = ::getpid();
  // The range must be checked on the full 64 bits. Cut down to a 32-bit pid_t, 2^32 becomes 0,
  // 2^32 - 1 becomes -1 and 2^32 plus this pid becomes a live process, so a later kill() would
  // reach the wrong target. Pid 1 is refused although it names one process, and pid_max itself is
  // still accepted.
  const struct {
    std::string name;
    int64_t pid;
    bool ok;
  } cases[] = {
      {"minus one: every process", -1, false},
      {"a process group", -self, false},
      {"zero: the caller's group", 0, false},
      {"init", 1, false},
      {"two", 2, true},
      {"this process", self, true},
      {"pid_max", max, true},
      {"past pid_max", max + 1, false},
      {"2^31", int64_t{1} << 31, false},
      {"2^32, 0 in a pid_t", int64_t{1} << 32, false},
      {"2^32 plus this process", (int64_t{1} << 32) + self, false},
      {"2^32 minus one, -1 in a pid_t", (int64_t{1} << 32) - 1, false},
      {"largest", std::numeric_limits<int64_t>::max(), false},
      {"smallest", std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    const auto pid = recordablePID(c.pid);
    EXPECT_EQ(pid.has_value(), c.ok) << c.name;
    if (pid) {
      EXPECT_EQ(*pid, c.pid) << c.name;
    }
  }
}

TEST(ProcessInfo, TellsTheLiveFromZombiesAndTheGone) {
  // Taken on either side of the spawn, these two times bracket the start time that is checked
  // further down.
  const int64_t before = wallNanos();
  auto zombie = spawn({.argv = {MORVANE_INHERITED}, .env = environment()});
  ASSERT_OK(zombie);
  const int64_t after = wallNanos();
  // Waits for its end but leaves it unreaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*zombie), &info, WEXITED | WNOWAIT), 0);

  const auto self = processInfo(::getpid());
  ASSERT_OK(self);
  // There are two layers: the outer result fails when the lookup fails, and the inner optional is
  // empty when no such process exists.
  ASSERT_TRUE(self->has_value());
  EXPECT_FALSE((*self)->gone());
  EXPECT_EQ((*self)->parent, ::getppid());
  EXPECT_EQ((*self)->group, ::getpgrp());
  EXPECT_EQ((*self)->session, ::getsid(0));
  ASSERT_FALSE((*self)->argv.empty());
  // The arguments in cmdline are separated by NUL bytes, so only the length of the first one is
  // compared.
  EXPECT_EQ(readBytes("/proc/self/cmdline").substr(0, (*self)->argv[0].size()), (*self)->argv[0]);
  EXPECT_LT((*self)->startedAtNanos, before);
  EXPECT_TRUE(stillRunning(**self));

  const auto dead = processInfo(*zombie);
  ASSERT_OK(dead);
  ASSERT_TRUE(dead->has_value());
  // An unreaped zombie still has its entry in /proc, so it is found and yet counts as gone.
  EXPECT_TRUE((*dead)->gone());
  EXPECT_FALSE(stillRunning(**dead));
  // Clock ticks are 10 ms or finer: the start is the spawn's, give or take one.
  EXPECT_GE((*dead)->startedAtNanos, before - 20'000'000);
  EXPECT_LE((*dead)->startedAtNanos, after + 20'000'000);

  ASSERT_EQ(::waitpid(*zombie, nullptr, 0), *zombie);
  const auto reaped = processInfo(*zombie);
  ASSERT_OK(reaped);
  EXPECT_FALSE(reaped->has_value());
  // The record taken earlier may still be asked about after the pid has been released, and the
  // answer stays false.
  EXPECT_FALSE(stillRunning(**dead));
}

TEST(ReapIfExited, NeverReapsAnyChildButTheOneNamed) {
  auto child = spawn({.argv = {MORVANE_INHERITED}, .env = environment()});
  ASSERT_OK(child);
  siginfo_t info{};
  // The child has to be dead already: a stray waitpid() could not reap one that was still running,
  // and the loop below would pass for the wrong reason.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*child), &info, WEXITED | WNOWAIT), 0);
  // waitpid(-1) and waitpid(0) would reap it, and its status would be lost.
  for (const pid_t pid : {-1, 0, 1, -*child}) {
    const auto gone = reapIfExited(pid);
    ASSERT_OK(gone);
    // A pid that names no child of this process counts as gone, without an error.
    EXPECT_TRUE(*gone) << pid;
  }
  const auto still = processInfo(*child);
  ASSERT_OK(still);
  // The zombie's entry disappears when it is reaped, so finding it proves that its status is still
  // there to collect.
  EXPECT_TRUE(still->has_value()) << "another call reaped the child";
  const auto reaped = reapIfExited(*child);
  ASSERT_OK(reaped);
  EXPECT_TRUE(*reaped);
  // Fails because no such child is left. WNOHANG keeps the check from blocking.
  EXPECT_EQ(::waitpid(*child, nullptr, WNOHANG), -1) << "reaped twice";
}

}  // namespace
}  // namespace morvane::base
