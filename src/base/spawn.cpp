#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace morvane::base {
namespace {

constexpr int childPollMillis = 200;
// The search path of a caller without one, as confstr(_CS_PATH) gives it.
constexpr std::string_view defaultSearchPath = "/bin:/usr/bin";
// As much of a "#!" line as the kernel reads.
constexpr size_t interpreterLineLimit = 256;

// Owners for the spawn attribute objects, so every way out destroys them.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus exitStatusOf(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
}

// The first executable file `name` in the caller's PATH. An empty or
// relative element would be read from the child's working directory, where
// the repository an agent works on could have planted a program of its own.
std::optional<std::string> searchPath(std::string_view name) {
  std::string path = getEnv("PATH");
  if (path.empty()) path = defaultSearchPath;
  for (std::string_view rest = path;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The interpreter that the "#!" line of the file at `path` names.
std::optional<std::string> interpreterOf(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return std::nullopt;
  char buf[interpreterLineLimit];
  ssize_t n = 0;
  do n = ::read(fd->get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string_view line(buf + 2, static_cast<size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

// Why `program` did not start (posix_spawn's `rc`), as a shell tells it:
// the kernel says "no such file" for a script whose interpreter is missing,
// and "permission denied" for a directory as for a file without the right.
Error startError(const std::string& program, int rc) {
  const std::string context = "fork/exec " + program;
  struct stat st {};
  const bool exists = ::stat(program.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, "fork/exec", program);
  if (exists && rc == EACCES && ::access(program.c_str(), X_OK) != 0)
    return Error::wrap(context, Error::fromErrno(EACCES, "not executable"));
  if (exists && (rc == ENOENT || rc == EACCES))
    if (const auto interpreter = interpreterOf(program))
      return Error::wrap(context, Error::fromErrno(rc, "bad interpreter", *interpreter));
  if (rc == ENOEXEC) return Error::wrap(context, Error::fromErrno(rc, "unknown executable format"));
  return Error::fromErrno(rc, "fork/exec", program);
}

}  // namespace

std::optional<Error> ExitStatus::error() const {
  if (success()) return std::nullopt;
  return Error::childExit(code, signal);
}

Result<pid_t> spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("exec: no command");
  // posix_spawn cannot tell a missing directory from a missing program.
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "chdir", opts.dir));
    if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "chdir", opts.dir));
  }
  // posix_spawn and posix_spawnp would look the program up after the chdir.
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = searchPath(program);
    if (!found)
      return fail(Error("exec: " + quote(program) + ": executable file not found in $PATH",
                        ErrorKind::not_found));
    program = std::move(*found);
  } else if (program[0] != '/' && !opts.dir.empty()) {
    program = TRY_WRAP("fork/exec " + program, absolutePath(program));
  }

  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  int rc = 0;
  for (const auto& [target, fd] :
       {std::pair{0, opts.stdinFd}, std::pair{1, opts.stdoutFd}, std::pair{2, opts.stderrFd}}) {
    if (rc != 0) break;
    rc = fd >= 0 ? posix_spawn_file_actions_adddup2(fa, fd, target)
                 : posix_spawn_file_actions_addopen(fa, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Whatever else the caller left open (a pipe of `$(...)`, a CI runner's
  // log) is not the child's: holding it would keep the caller's reader
  // waiting for the whole run of the agent.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0 && !opts.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, opts.dir.c_str());

  SpawnAttr attributes;
  posix_spawnattr_t* attr = &attributes.attr;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // A signal the parent ignores or blocks would otherwise stay so in the
  // child (exec resets only caught ones): every signal starts at its default.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.group == SpawnOptions::Group::newSession) flags |= POSIX_SPAWN_SETSID;
  if (opts.group == SpawnOptions::Group::newGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  if (rc != 0) return fail(Error::fromErrno(rc, "posix_spawn"));

  const auto argv = cStrings(opts.argv);
  const auto envp = cStrings(opts.env);
  pid_t pid = 0;
  // posix_spawn returns the error code and leaves errno alone.
  rc = posix_spawn(&pid, program.c_str(), fa, attr, argv.data(), envp.data());
  if (rc != 0) return fail(startError(program, rc));
  return pid;
}

Result<ExitStatus> waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
  }
  return exitStatusOf(status);
}

Result<bool> reapIfExited(pid_t pid) {
  if (!recordablePID(pid)) return true;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == ECHILD) return true;
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
  }
}

Result<std::string> runCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  SpawnOptions opts{.argv = argv, .env = environment(), .stdoutFd = writeEnd.get()};
  const pid_t pid = TRY(spawn(opts));
  (void)writeEnd.close();
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const ExitStatus st = TRY(waitChild(pid));
  if (auto err = st.error()) return fail(std::move(*err));
  return out;
}

Result<ChildSupervisor> ChildSupervisor::create() {
  // SIGHUP too: a closed terminal asks `run` to stop as SIGTERM does.
  return ChildSupervisor(TRY(SignalFd::create({SIGTERM, SIGINT, SIGHUP, SIGCHLD})));
}

Result<ExitStatus> ChildSupervisor::wait(
    pid_t pid, std::optional<int64_t> deadlineNanos, const std::function<void(int)>& onSignal,
    const std::function<std::optional<int64_t>()>& onDeadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
    if (done == pid) return exitStatusOf(status);

    // Another thread that does not block SIGCHLD may take the signal of the
    // child's end, so the wait never relies on it alone.
    int timeout = childPollMillis;
    if (deadlineNanos) {
      const int64_t left = *deadlineNanos - monotonicNanos();
      if (left <= 0) {
        deadlineNanos = onDeadline();
        continue;
      }
      // Round up so that the wake-up is never before the deadline.
      const int64_t ms = (left + 999'999) / 1'000'000;
      if (ms < timeout) timeout = static_cast<int>(ms);
    }
    pollfd p{.fd = signals_.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
    signals_.drain([&](int sig) {
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) onSignal(sig);
    });
  }
}

}  // namespace morvane::base
