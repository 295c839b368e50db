// Starting children and waiting for them: posix_spawn with an explicit
// environment, working directory and standard streams; the exit status or
// the terminating signal; a wait that takes the caller's stop signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/signals.hpp"

namespace morvane::base {

struct SpawnOptions {
  enum class Group {
    inherit,     // stay in the caller's process group
    newSession,  // a session leader without a controlling terminal
    newGroup,    // the leader of a new process group
  };

  std::vector<std::string> argv;  // argv[0]: see spawn
  std::vector<std::string> env;   // the whole environment, "NAME=value" entries
  std::string dir;                // working directory; empty keeps the caller's
  int stdinFd = -1;               // -1: the null device
  int stdoutFd = -1;              // -1: the null device
  int stderrFd = -1;              // -1: the null device
  Group group = Group::inherit;
};

/// Starts a child. It gets exactly descriptors 0, 1 and 2;
/// its signal mask is empty and every signal is at its default action.
/// The program is never found in `dir`: argv[0] without a "/" is looked up
/// in the absolute directories of the caller's PATH (empty and relative
/// ones are skipped), and a relative path is taken from the caller's
/// working directory. Fails when the program or the directory cannot be
/// used, saying why: a script's missing interpreter, a file that is not
/// executable, a directory, a format the kernel cannot run.
Result<pid_t> spawn(const SpawnOptions& opts);

/// Starts a child as spawn does (0, 1 and 2 on the null device, nothing
/// else open, an empty mask, every signal at its default), `opts.group`
/// only as inherit or newSession, but returns without waiting for its exec
/// or its session: a signal that reaches the caller's group or session
/// before the child leads its own is dropped by the child.
/// argv[0] must be an absolute path: a missing program, a directory or a
/// file that is not executable fails at once; anything that fails the exec
/// later ends the child with status 127. Until its exec the child bears
/// the name `startingName` (/proc/<pid>/stat) and the caller's command line.
Result<pid_t> spawnDetached(const SpawnOptions& opts);
inline constexpr std::string_view startingName = "morvane-start";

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

/// Waits for a child while the process intercepts SIGTERM, SIGINT and SIGHUP: each
/// arriving signal goes to `onSignal` instead of ending the process. When
/// `deadlineNanos` (monotonic) passes, `onDeadline` runs and gives the next
/// deadline, if any, and the wait goes on until the child has ended.
/// Construct it before spawning the child so that no signal slips through;
/// the previous signal mask is restored on destruction.
class ChildSupervisor {
 public:
  static Result<ChildSupervisor> create();

  Result<ExitStatus> wait(pid_t pid, std::optional<int64_t> deadlineNanos,
                          const std::function<void(int)>& onSignal,
                          const std::function<std::optional<int64_t>()>& onDeadline);

 private:
  explicit ChildSupervisor(SignalFd signals) : signals_(std::move(signals)) {}

  SignalFd signals_;  // SIGTERM, SIGINT, SIGHUP and SIGCHLD
};

}  // namespace morvane::base
