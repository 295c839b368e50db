// The slot queue's notifier on inotify. A slot's holder keeps the slot file
// open for writing, so its close, at release or at death, is a close-write
// event of its provider's folder; the limits are replaced by a rename.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "store/slots_notify.hpp"

namespace morvane::store::detail {

using base::Error;
using base::fail;
using base::Result;

Result<QueueNotifier> QueueNotifier::open(const std::string& slotsRoot,
                                          const std::vector<std::string>& providers) {
  const int created = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (created < 0) return fail(Error::fromErrno(errno, "inotify_init1"));
  base::Fd fd(created);
  std::vector<Watch> watches;
  const auto add = [&](const std::string& dir, uint32_t mask, std::string provider,
                       bool queue) -> Result<void> {
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), mask);
    if (wd < 0) return fail(Error::fromErrno(errno, "inotify_add_watch", dir));
    watches.push_back({wd, std::move(provider), queue});
    return {};
  };
  TRY(add(slotsRoot, IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE, "", false));
  for (const auto& p : providers) {
    TRY(add(slotsRoot + "/" + p, IN_CLOSE_WRITE, p, false));
    TRY(add(slotsRoot + "/" + p + "/queue", IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO, p,
            true));
  }
  return QueueNotifier(std::move(fd), std::move(watches));
}

base::Fd QueueNotifier::release() noexcept {
  // Unlike closing, ending a watch does not wait for the kernel's grace period.
  for (const auto& w : watches_) (void)::inotify_rm_watch(fd_.get(), w.wd);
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
      if (n == 0 || errno != EAGAIN) events.push_back({QueueEvent::Kind::lost, {}, {}});
      return events;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
        events.push_back({QueueEvent::Kind::lost, {}, {}});
        continue;
      }
      const Watch* w = nullptr;
      for (const auto& candidate : watches_)
        if (candidate.wd == ev->wd) w = &candidate;
      if (w == nullptr) continue;
      if (w->provider.empty()) {
        // The limits or a new provider's folder; the lock file is opened read-only.
        events.push_back({QueueEvent::Kind::lost, {}, {}});
      } else if (!w->queue) {
        events.push_back({QueueEvent::Kind::slotFreed, {}, w->provider});
      } else if (ev->len > 0) {
        const bool entered = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        events.push_back({entered ? QueueEvent::Kind::entered : QueueEvent::Kind::left,
                          std::string(ev->name), w->provider});
      }
    }
  }
}

}  // namespace morvane::store::detail
