// The kernel's file watch on inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/notify.hpp"

namespace morvane::base {
namespace {

// The instance kept for reuse, without watches; closed at exit.
struct spareInstance {
  std::mutex mu;
  Fd fd;
};

spareInstance& spare() {
  static spareInstance s;
  return s;
}

// Translates watchFor flags to inotify bits. For example written | added (1 | 4 = 5) gives
// IN_MODIFY, IN_CLOSE_WRITE, IN_ATTRIB, IN_CREATE and IN_MOVED_TO.
uint32_t kernelMask(uint32_t events) {
  uint32_t mask = 0;
  if (events & watchFor::written) mask |= IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
  if (events & watchFor::closedAfterWrite) mask |= IN_CLOSE_WRITE;
  if (events & watchFor::added) mask |= IN_CREATE | IN_MOVED_TO;
  if (events & watchFor::removed) mask |= IN_DELETE | IN_MOVED_FROM;
  if (events & watchFor::itself) mask |= IN_DELETE_SELF | IN_MOVE_SELF;
  return mask;
}

FileEvent::Kind eventKind(uint32_t mask) {
  using Kind = FileEvent::Kind;
  // Overflow and the end of a watch are tested first because they speak of the queue or the watch,
  // not of an entry; what no test matches counts as written.
  if (mask & IN_Q_OVERFLOW) return Kind::lost;
  if (mask & IN_IGNORED) return Kind::ended;
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return Kind::itself;
  if (mask & (IN_CREATE | IN_MOVED_TO)) return Kind::added;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) return Kind::removed;
  return Kind::written;
}

}  // namespace

Result<FileWatch> FileWatch::create() {
  {
    // The lock covers both the test and the move, so two callers cannot take the same kept
    // instance.
    std::lock_guard lock(spare().mu);
    if (spare().fd) return FileWatch(std::move(spare().fd));
  }
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno(errno, "inotify_init1"));
  return FileWatch(Fd(fd));
}

Result<int> FileWatch::add(const std::string& dir, uint32_t events) {
  if (!fd_) return fail("no file-change notifier");
  // For a directory already watched by this instance, the kernel replaces the old event mask with
  // this one rather than joining them.
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kernelMask(events));
  if (wd < 0) return fail(Error::fromErrno(errno, "inotify_add_watch", dir));
  // The kernel gives a directory watched twice the same watch.
  if (std::ranges::find(watches_, wd) == watches_.end()) watches_.push_back(wd);
  return wd;
}

void FileWatch::remove(int watch) noexcept {
  // The kernel answers a successful removal with an IN_IGNORED event, so a later read() may still
  // report this watch as ended.
  std::erase(watches_, watch);
  // Fails only when the watch has ended already (its directory is gone).
  (void)::inotify_rm_watch(fd_.get(), watch);
}

void FileWatch::read(const std::function<bool(const FileEvent&)>& onEvent) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error other than "nothing pending" may have lost events.
      if (n == 0 || errno != EAGAIN)
        (void)onEvent({.kind = FileEvent::Kind::lost, .watch = FileEvent::anyWatch, .name = {}});
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: one with a len of 16 takes 16 + 16 = 32 bytes, and the next starts
      // right after it. The offset moves on before the callback, which sees only the current
      // record.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const FileEvent::Kind kind = eventKind(ev->mask);
      // The kernel has dropped this watch by itself, so its number is forgotten here and release()
      // does not try to end it again.
      if (kind == FileEvent::Kind::ended) std::erase(watches_, ev->wd);
      const FileEvent event{
          .kind = kind,
          .watch = kind == FileEvent::Kind::lost ? FileEvent::anyWatch : ev->wd,
          // The name is padded with NULs to the record's length.
          .name = ev->len > 0 ? std::string_view(ev->name) : std::string_view(),
      };
      if (!onEvent(event)) return;
    }
  }
}

Result<bool> FileWatch::ready(const Context& ctx, int64_t endNanos) const {
  pollfd p[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                 {.fd = ctx.pollFd(), .events = POLLIN, .revents = 0}};
  for (;;) {
    // The context is checked on every round: its descriptor is in the poll set too, so its end
    // wakes the poll and the next round returns false here.
    if (ctx.err()) return false;
    const int timeout = ctx.pollTimeout(endNanos);
    const int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
    if (p[0].revents != 0) return true;
    if (n == 0 && timeout == 0) return false;
    // A poll that times out before the deadline is no answer yet, so the clock decides whether to
    // go round again.
    if (n == 0 && monotonicNanos() >= endNanos) return false;
  }
}

void FileWatch::close() noexcept {
  if (!fd_) return;
  // Declared before the lock below, so it is destroyed after the unlock: when the spare slot is
  // taken, the slow close does not hold up other threads.
  Fd fd = release();
  alignas(inotify_event) char buf[4096];
  // Ending the watches has queued IN_IGNORED events; left unread, they would reach the next owner
  // of the instance.
  while (::read(fd.get(), buf, sizeof buf) > 0) {
  }
  std::lock_guard lock(spare().mu);
  if (!spare().fd) spare().fd = std::move(fd);
}

Fd FileWatch::release() noexcept {
  // Unlike closing, ending a watch does not wait for the kernel's grace period.
  for (const int wd : watches_) (void)::inotify_rm_watch(fd_.get(), wd);
  watches_.clear();
  return std::move(fd_);
}

}  // namespace morvane::base
