// What the kernel says of a process: whether it exists, its facts (state,
// parent, group, session, start, command line), the members of a process
// group, the pids a record may name, and the running program's own path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvane::base {

/// The null signal: true when `pid` exists, false when it does not, an
/// error when that cannot be told (for instance another user's process).
Result<bool> processExists(pid_t pid);

/// A pid read from a record, as a pid_t, when 1 < pid <= the kernel's
/// pid_max; none otherwise. Such a pid still has to be checked against
/// processInfo before it is used: 0 and negative values name process groups
/// or every process to kill(2), 1 is init, and a value past pid_max (2^32
/// would wrap to 0 in a pid_t) names no process at all.
std::optional<pid_t> recordablePID(int64_t pid);

/// What the kernel says about one process.
struct ProcessInfo {
  pid_t pid = 0;
  std::string name;  // its comm, as /proc/<pid>/stat gives it
  char state = 0;    // as in ps: 'R', 'S', ...; 'Z' for a zombie, 'X' for a dead one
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

/// The start of `pid` in clock ticks after boot, from one read of its
/// stat: for this process or a child not yet reaped, whose pid no other
/// process can take meanwhile. None when it cannot be read.
std::optional<uint64_t> ownStartTicks(pid_t pid);

/// The live (not zombie) members of process group `group`, without their
/// command lines; an error when the process table cannot be read.
Result<std::vector<ProcessInfo>> groupMembers(pid_t group);

/// Whether the process `p` described still runs: the same pid with the same
/// start, and not a zombie. False when that cannot be told.
bool stillRunning(const ProcessInfo& p);

/// The absolute path of the running program.
Result<std::string> executablePath();

}  // namespace morvane::base
