// Child processes and signals: posix_spawn with an explicit environment,
// working directory and standard streams; waiting with the exit status or
// the terminating signal; what the kernel says about a process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvane::base {

struct SpawnOptions {
  enum class Group {
    inherit,     // stay in the caller's process group
    newSession,  // a session leader without a controlling terminal
    newGroup,    // the leader of a new process group
  };

  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::vector<std::string> env;   // the whole environment, "NAME=value" entries
  std::string dir;                // working directory; empty keeps the caller's
  int stdinFd = -1;               // -1: the null device
  int stdoutFd = -1;              // -1: the null device
  int stderrFd = -1;              // -1: the null device
  Group group = Group::inherit;
};

/// Starts a child. It gets exactly descriptors 0, 1 and 2;
/// its signal mask is empty and every signal is at its default action.
/// Fails when the program or the directory cannot be used.
Result<pid_t> spawn(const SpawnOptions& opts);

/// How a child ended: its exit status, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // meaningful when signal is 0
  int signal = 0;  // the terminating signal, or 0
  bool success() const noexcept { return signal == 0 && code == 0; }
  /// Empty on success; otherwise "exit status N" or "signal: terminated".
  std::optional<Error> error() const;
};

/// Waits for the child `pid` to end (retrying on EINTR).
Result<ExitStatus> waitChild(pid_t pid);

/// Reaps the child `pid` if it has ended, without waiting: true once it is
/// gone (reaped now or before), false while it runs. A pid outside
/// recordablePID's range is never passed to waitpid (which would reap any
/// child) and counts as gone.
Result<bool> reapIfExited(pid_t pid);

/// Runs `argv` to its end and returns its standard output.
Result<std::string> runCapture(const std::vector<std::string>& argv);

/// The null signal: true when `pid` exists, false when it does not, an
/// error when that cannot be told (for instance another user's process).
Result<bool> processExists(pid_t pid);

/// Sends `sig` to `pid` (a negative pid signals that process group).
Result<void> sendSignal(pid_t pid, int sig);

/// A pid read from a record, as a pid_t, when 1 < pid <= the kernel's
/// pid_max; none otherwise. Such a pid still has to be checked against
/// processInfo before it is used: 0 and negative values name process groups
/// or every process to kill(2), 1 is init, and a value past pid_max (2^32
/// would wrap to 0 in a pid_t) names no process at all.
std::optional<pid_t> recordablePID(int64_t pid);

/// What the kernel says about one process.
struct ProcessInfo {
  pid_t pid = 0;
  char state = 0;  // as in ps: 'R', 'S', ...; 'Z' for a zombie, 'X' for a dead one
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t startTicks = 0;     // clock ticks after boot; with the pid, names one process for good
  int64_t startedAtNanos = 0;  // the same instant on the wall clock, nanoseconds since 1970
  std::vector<std::string> argv;  // its command line (the first 64 KiB); empty for a zombie

  /// A zombie runs no more code: it counts as gone.
  bool gone() const noexcept { return state == 'Z' || state == 'X'; }
};

/// The kernel's facts about `pid` (Linux: /proc/<pid>/stat and cmdline):
/// none when there is no such process, an error when the process table
/// cannot be read at all.
Result<std::optional<ProcessInfo>> processInfo(pid_t pid);

/// The live (not zombie) members of process group `group`, without their
/// command lines; an error when the process table cannot be read.
Result<std::vector<ProcessInfo>> groupMembers(pid_t group);

/// Whether the process `p` described still runs: the same pid with the same
/// start, and not a zombie. False when that cannot be told.
bool stillRunning(const ProcessInfo& p);

/// The process's environment as "NAME=value" entries.
std::vector<std::string> environment();

/// The absolute path of the running program.
Result<std::string> executablePath();

/// Monotonic nanoseconds, for deadlines and intervals.
int64_t monotonicNanos() noexcept;

/// Waits for a child while the process intercepts SIGTERM, SIGINT and SIGHUP: each
/// arriving signal goes to `onSignal` instead of ending the process. When
/// `deadlineNanos` (monotonic) passes, `onDeadline` runs once and the wait
/// goes on until the child has ended. Construct it before spawning the
/// child so that no signal slips through; the previous signal mask is
/// restored on destruction.
class ChildSupervisor {
 public:
  static Result<ChildSupervisor> create();
  ChildSupervisor(ChildSupervisor&&) noexcept;
  ChildSupervisor& operator=(ChildSupervisor&&) = delete;
  ~ChildSupervisor();

  Result<ExitStatus> wait(pid_t pid, std::optional<int64_t> deadlineNanos,
                          const std::function<void(int)>& onSignal,
                          const std::function<void()>& onDeadline);

 private:
  ChildSupervisor(int fd, const sigset_t& oldMask) : fd_(fd), oldMask_(oldMask) {}

  int fd_ = -1;       // signalfd for SIGTERM, SIGINT, SIGHUP and SIGCHLD; -1 once moved from
  sigset_t oldMask_;  // the mask in force before, restored on destruction
};

}  // namespace morvane::base
