// The shared notifier on inotify; wake-ups go through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "base/notify.hpp"

namespace morvane::base {

Result<DirNotifier> DirNotifier::create() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(Error::wrap("create notifier", Error::fromErrno(errno, "pipe2")));
  return DirNotifier(Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), Fd(wake[0]), Fd(wake[1]));
}

Result<int> DirNotifier::add(const std::string& dir) {
  if (!notify_) return fail("watch dir: no file-change notifier");
  constexpr uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  std::lock_guard lock(mu_);
  const int wd = ::inotify_add_watch(notify_.get(), dir.c_str(), mask);
  if (wd < 0)
    return fail(Error::wrap("watch dir", Error::fromErrno(errno, "inotify_add_watch", dir)));
  ++users_[wd];
  return wd;
}

void DirNotifier::remove(int watch) {
  std::lock_guard lock(mu_);
  const auto it = users_.find(watch);
  if (it == users_.end() || --it->second > 0) return;
  users_.erase(it);
  // Fails only when the watch has ended already (its directory is gone).
  (void)::inotify_rm_watch(notify_.get(), watch);
}

void DirNotifier::wake() {
  const char b = 0;
  // A full pipe has a wake-up pending already.
  (void)!::write(wakeWrite_.get(), &b, 1);
}

Result<std::vector<int>> DirNotifier::wait(int timeoutMs) {
  pollfd p[2] = {{.fd = wakeRead_.get(), .events = POLLIN, .revents = 0},
                 {.fd = notify_.get(), .events = POLLIN, .revents = 0}};
  const int ready = ::poll(p, notify_ ? 2 : 1, timeoutMs);
  if (ready < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
  std::vector<int> changed;
  if (ready <= 0) return changed;
  char drain[64];
  while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
  }
  alignas(inotify_event) char buf[8192];
  ssize_t n = 0;
  while (notify_ && (n = ::read(notify_.get(), buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      changed.push_back(ev->mask & IN_Q_OVERFLOW ? anyWatch : ev->wd);
    }
  }
  return changed;
}

}  // namespace morvane::base
