// The task watcher on inotify: no thread, Wait polls the descriptor.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "store/watch.hpp"

namespace morvane::store {

using base::Error;
using base::fail;
using base::Result;

Result<TaskWatcher> TaskWatcher::open(const std::string& taskDir) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0)
    return fail(Error::wrap("create task watcher", Error::fromErrno(errno, "inotify_init1")));
  base::Fd owned(fd);
  constexpr uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, taskDir.c_str(), mask) < 0)
    return fail(
        Error::wrap("watch task dir", Error::fromErrno(errno, "inotify_add_watch", taskDir)));
  return TaskWatcher(base::cleanPath(taskDir), std::move(owned));
}

Result<void> TaskWatcher::Close() {
  return fd_.close();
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
      // An overflow lost events, and IN_IGNORED ends the watch: look again.
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) return {};
      const std::string name = ev->len > 0 ? taskDir_ + "/" + ev->name : taskDir_;
      if (isRelevant(name)) return {};
    }
  }
}

}  // namespace morvane::store
