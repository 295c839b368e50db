// The task watcher on inotify: no thread, Wait polls the descriptor.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "store/watch.hpp"

namespace morvane::store {

using base::Error;
using base::fail;
using base::Result;

namespace {

// The notifier kept for reuse, without watches; closed at exit.
struct spareNotifier {
  std::mutex mu;
  base::Fd fd;
};

spareNotifier& spare() {
  static spareNotifier s;
  return s;
}

base::Fd takeSpare() {
  std::lock_guard lock(spare().mu);
  return std::move(spare().fd);
}

// Keeps `fd` (watching nothing) for the next watcher, or closes it.
Result<void> keepSpare(base::Fd fd) {
  alignas(inotify_event) char buf[4096];
  while (::read(fd.get(), buf, sizeof buf) > 0) {
  }
  std::lock_guard lock(spare().mu);
  if (spare().fd) return fd.close();
  spare().fd = std::move(fd);
  return {};
}

}  // namespace

Result<TaskWatcher> TaskWatcher::open(const std::string& taskDir) {
  return open(taskDir, taskDir);
}

Result<TaskWatcher> TaskWatcher::open(const std::string& taskDir, const std::string& at) {
  base::Fd fd = takeSpare();
  if (!fd) {
    const int created = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (created < 0)
      return fail(Error::wrap("create task watcher", Error::fromErrno(errno, "inotify_init1")));
    fd = base::Fd(created);
  }
  constexpr uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  const int wd = ::inotify_add_watch(fd.get(), at.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    (void)keepSpare(std::move(fd));
    return fail(Error::wrap("watch task dir", Error::fromErrno(err, "inotify_add_watch", taskDir)));
  }
  return TaskWatcher(base::cleanPath(taskDir), std::move(fd), wd);
}

Result<void> TaskWatcher::Close() {
  if (!fd_) return {};
  // Fails only when the watch has ended already (its directory is gone).
  (void)::inotify_rm_watch(fd_.get(), wd_);
  wd_ = -1;
  return keepSpare(std::move(fd_));
}

Result<void> TaskWatcher::Wait(const base::Context& ctx, std::chrono::nanoseconds fallback) {
  if (!fd_) return base::waitForFallback(ctx, fallback);
  const int64_t end = base::monotonicAfter(fallback);
  alignas(inotify_event) char buf[8192];
  for (;;) {
    if (auto err = ctx.err()) return fail(std::move(*err));
    const int timeout = ctx.pollTimeout(end);
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return {};  // a notifier error: look again
    if (ready == 0) {
      if (auto err = ctx.err()) return fail(std::move(*err));
      if (base::monotonicNanos() >= end) return {};
      continue;
    }
    if (ready < 0) continue;
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return {};
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow lost events: look again.
      if (ev->mask & IN_Q_OVERFLOW) return {};
      // Left over from an earlier watch of a reused notifier.
      if (ev->wd != wd_) continue;
      // IN_IGNORED ends the watch: look again.
      if (ev->mask & IN_IGNORED) return {};
      const std::string name = ev->len > 0 ? taskDir_ + "/" + ev->name : taskDir_;
      if (isRelevant(name)) return {};
    }
  }
}

}  // namespace morvane::store
