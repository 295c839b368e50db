// Signals on a signalfd, which needs no thread and no handler.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/signals.hpp"

namespace morvane::base {

// A `pid` of 0 signals the caller's own process group, and a `sig` of 0 sends nothing but still
// reports whether the target could be signalled.
Result<void> sendSignal(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0) return fail(Error::fromErrno(errno, "kill"));
  return {};
}

Result<SignalFd> SignalFd::create(std::initializer_list<int> signals) {
  sigset_t set, old;
  sigemptyset(&set);
  for (const int sig : signals) sigaddset(&set, sig);
  // Blocking comes before the descriptor opens, so a signal arriving in between stays pending and
  // is read later. pthread_sigmask returns its error code, hence `rc` rather than errno.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &old); rc != 0)
    return fail(Error::fromErrno(rc, "sigprocmask"));
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return fail(Error::fromErrno(err, "signalfd"));
  }
  return SignalFd(Fd(fd), old);
}

SignalFd::SignalFd(SignalFd&& other) noexcept
    : fd_(std::move(other.fd_)), oldMask_(other.oldMask_) {
  // Otherwise the moved-from object's destructor would unblock the signals while the new owner
  // still reads them.
  other.restore_ = false;
}

// The mask belongs to a thread, so destruction must happen on the one that called create. A signal
// still pending here takes its action once unblocked.
SignalFd::~SignalFd() {
  if (!restore_) return;
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void SignalFd::drain(const std::function<void(int)>& each) {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so the read fails and ends the loop once nothing is pending.
  // Repeats of one standard signal merge while pending: two SIGTERMs may give one call.
  while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    each(static_cast<int>(info.ssi_signo));
}

Result<StopSignals> StopSignals::create() {
  return StopSignals(TRY(SignalFd::create({SIGTERM, SIGINT, SIGHUP})));
}

// Polling consumes nothing, so the answer stays true on later calls.
bool StopSignals::requested() const noexcept {
  pollfd p{.fd = fd(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace morvane::base
