// The Linux side of process handling: the executable's path from /proc and
// the child supervisor on a signalfd, which needs no thread.
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/process.hpp"
#include "base/stop_signals.hpp"

namespace morvane::base {

namespace {
constexpr int childPollMillis = 200;
}  // namespace

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(Error::fromErrno(errno, "readlink", "/proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<ChildSupervisor> ChildSupervisor::create() {
  sigset_t set, old;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set, sig);
  const int fd = TRY(blockIntoSignalFd(set, &old));
  return ChildSupervisor(fd, old);
}

ChildSupervisor::ChildSupervisor(ChildSupervisor&& other) noexcept
    : fd_(other.fd_), oldMask_(other.oldMask_) {
  other.fd_ = -1;
}

ChildSupervisor::~ChildSupervisor() {
  if (fd_ < 0) return;
  ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

Result<ExitStatus> ChildSupervisor::wait(pid_t pid, std::optional<int64_t> deadlineNanos,
                                         const std::function<void(int)>& onSignal,
                                         const std::function<void()>& onDeadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
    if (done == pid) {
      if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
      return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
    }

    // Another thread that does not block SIGCHLD may take the signal of the
    // child's end, so the wait never relies on it alone.
    int timeout = childPollMillis;
    if (deadlineNanos) {
      const int64_t left = *deadlineNanos - monotonicNanos();
      if (left <= 0) {
        deadlineNanos.reset();
        onDeadline();
        continue;
      }
      // Round up so that the wake-up is never before the deadline.
      const int64_t ms = (left + 999'999) / 1'000'000;
      if (ms < timeout) timeout = static_cast<int>(ms);
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));

    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT) onSignal(sig);
    }
  }
}

}  // namespace morvane::base
