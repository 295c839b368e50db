// The slot queue's notifier on inotify. A slot's holder keeps the slot file
// open for writing, so its close, at release or at death, is a close-write
// event of the slots folder.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "store/slots_notify.hpp"

namespace morvane::store::detail {

using base::Error;
using base::fail;
using base::Result;

Result<QueueNotifier> QueueNotifier::open(const std::string& slotsDir,
                                          const std::string& queueDir) {
  const int created = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (created < 0) return fail(Error::fromErrno(errno, "inotify_init1"));
  base::Fd fd(created);
  const int slots = ::inotify_add_watch(fd.get(), slotsDir.c_str(), IN_CLOSE_WRITE);
  if (slots < 0) return fail(Error::fromErrno(errno, "inotify_add_watch", slotsDir));
  const int queue = ::inotify_add_watch(fd.get(), queueDir.c_str(),
                                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
  if (queue < 0) return fail(Error::fromErrno(errno, "inotify_add_watch", queueDir));
  return QueueNotifier(std::move(fd), slots, queue);
}

base::Fd QueueNotifier::release() noexcept {
  // Unlike closing, ending a watch does not wait for the kernel's grace period.
  (void)::inotify_rm_watch(fd_.get(), slotsWatch_);
  (void)::inotify_rm_watch(fd_.get(), queueWatch_);
  return std::move(fd_);
}

std::vector<QueueEvent> QueueNotifier::read() {
  std::vector<QueueEvent> events;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error other than "nothing pending" may have lost events.
      if (n == 0 || errno != EAGAIN) events.push_back({QueueEvent::Kind::lost, {}});
      return events;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
        events.push_back({QueueEvent::Kind::lost, {}});
      } else if (ev->wd == slotsWatch_) {
        events.push_back({QueueEvent::Kind::slotFreed, {}});
      } else if (ev->wd == queueWatch_ && ev->len > 0) {
        const bool entered = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        events.push_back(
            {entered ? QueueEvent::Kind::entered : QueueEvent::Kind::left, std::string(ev->name)});
      }
    }
  }
}

}  // namespace morvane::store::detail
