// Stop signals on a signalfd.
#include <poll.h>
#include <sys/signalfd.h>

#include <cerrno>

#include "base/stop_signals.hpp"

namespace morvane::base {

Result<int> blockIntoSignalFd(const sigset_t& set, sigset_t* old) {
  // Blocking comes first, so a signal that arrives before the descriptor exists stays pending and
  // makes it readable.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, old); rc != 0)
    return fail(Error::fromErrno(rc, "sigprocmask"));
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, old, nullptr);
    return fail(Error::fromErrno(err, "signalfd"));
  }
  return fd;
}

Result<StopSignals> StopSignals::create() {
  sigset_t set, old;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  const int fd = TRY(blockIntoSignalFd(set, &old));
  return StopSignals(Fd(fd), old);
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : fd_(std::move(other.fd_)), oldMask_(other.oldMask_) {
  // Both objects now hold the old mask; clearing this flag keeps the moved-from object's
  // destructor from unblocking the signals early.
  other.restore_ = false;
}

StopSignals::~StopSignals() {
  if (!restore_) return;
  // The mask belongs to the calling thread, so the destructor must run on the thread that called
  // create.
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

bool StopSignals::requested() const noexcept {
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // Nothing is read from the descriptor, so this call leaves the signal pending for the next one.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace morvane::base
