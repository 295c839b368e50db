/*
 * Runs child programs through posix_spawn and collects their results, with small helpers for
 * signals, the environment and the monotonic clock. A child gets descriptors 0 to 2 only, default
 * signal handling and exactly the environment passed in. The caller of spawn() owns the returned
 * pid and has to reap it, with waitChild() for the exit status or reapIfExited() to poll without
 * one. runCapture() joins these steps: it spawns with a pipe as stdout, reads to the end, then
 * waits.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/text.hpp"

extern char** environ;

namespace morvane::base {
namespace {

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

// Builds the null-terminated array that exec expects. The pointers borrow from `items`, which must
// outlive the result and stay unchanged; the const_cast only fits the C signature.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<Error> ExitStatus::error() const {
  if (success()) return std::nullopt;
  return Error::childExit(code, signal);
}

// Collects file actions and attributes first, with `rc` keeping the first error so that later
// steps are skipped, and starts the child only when all of them succeeded.
Result<pid_t> spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return fail("exec: no command");
  const std::string& program = opts.argv[0];
  // posix_spawn cannot tell a missing directory from a missing program.
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "chdir", opts.dir));
    if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "chdir", opts.dir));
  }

  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  int rc = 0;
  // A negative descriptor means /dev/null. With stdoutFd 5 and the other two at -1, the child gets
  // 5 as its stdout, reads nothing from stdin and loses its stderr.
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
  // File actions run in the child before the exec, so a relative program path containing a slash
  // is resolved from this directory.
  if (rc == 0 && !opts.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, opts.dir.c_str());

  SpawnAttr attributes;
  posix_spawnattr_t* attr = &attributes.attr;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  // A signal the parent ignores or blocks would otherwise stay so in the
  // child (exec resets only caught ones): every signal starts at its default.
  sigfillset(&defaults);
  // The kernel does not let the action of SIGKILL or SIGSTOP be changed, so they stay out of the
  // set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.group == SpawnOptions::Group::newSession) flags |= POSIX_SPAWN_SETSID;
  if (opts.group == SpawnOptions::Group::newGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &defaults);
  // Group 0 makes the child the leader of a new group numbered by its own pid; it takes effect
  // only with POSIX_SPAWN_SETPGROUP in the flags.
  if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  if (rc != 0) return fail(Error::fromErrno(rc, "posix_spawn"));

  const auto argv = cStrings(opts.argv);
  const auto envp = cStrings(opts.env);
  // As in a shell, a bare name is looked up in PATH, while a name with a slash is used as a path.
  const bool search = program.find('/') == std::string::npos;
  pid_t pid = 0;
  // posix_spawn returns the error code and leaves errno alone.
  rc = search ? posix_spawnp(&pid, program.c_str(), fa, attr, argv.data(), envp.data())
              : posix_spawn(&pid, program.c_str(), fa, attr, argv.data(), envp.data());
  if (rc != 0) {
    if (search && rc == ENOENT)
      return fail(Error("exec: " + quote(program) + ": executable file not found in $PATH",
                        ErrorKind::not_found));
    return fail(Error::fromErrno(rc, "fork/exec", program));
  }
  return pid;
}

// Blocks until the child ends and reaps it, so it can succeed once per pid. An exit with 3 gives
// code 3 and signal 0; a death by SIGKILL gives code -1 and signal 9.
Result<ExitStatus> waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
  }
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
}

Result<bool> reapIfExited(pid_t pid) {
  // waitpid takes 0 and negative values as groups or any child, so such a pid could reap an
  // unrelated one.
  if (!recordablePID(pid)) return true;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    // Not our child, or reaped before: true means that nothing is left to reap here, not that the
    // process has ended.
    if (errno == ECHILD) return true;
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
  }
}

Result<std::string> runCapture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; the copy made as the
  // child's stdout does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  SpawnOptions opts{.argv = argv, .env = environment(), .stdoutFd = writeEnd.get()};
  const pid_t pid = TRY(spawn(opts));
  (void)writeEnd.close();
  std::string out;
  char buf[4096];
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // would never exit. The loop sees the end only because our own write end was closed above.
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const ExitStatus st = TRY(waitChild(pid));
  // A failed child yields only its error; the output read so far is dropped.
  if (auto err = st.error()) return fail(std::move(*err));
  return out;
}

Result<bool> processExists(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  if (errno == ESRCH) return false;
  return fail(Error::fromErrno(errno, "kill"));
}

// The pid goes to kill(2) as it is, so 0 or a negative value signals a process group or more.
Result<void> sendSignal(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return fail(Error::fromErrno(errno, "kill"));
  return {};
}

// Copies the strings, so later changes to the process environment do not reach the result.
std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Counts from an arbitrary start, so only differences and deadlines on this same clock have
// meaning; wall-clock changes do not make it jump.
int64_t monotonicNanos() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace morvane::base
