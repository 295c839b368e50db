// The shared notifier: one FileWatch, counted watches, the listeners it
// wakes; wake-ups go through a pipe.
#include "base/notify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morvane::base {

Result<DirNotifier> DirNotifier::create() {
  int wake[2];
  // Both ends are non-blocking: wake() must not stall on a full pipe, and the drain loop in wait()
  // ends only when a read finds nothing left.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(Error::wrap("create notifier", Error::fromErrno(errno, "pipe2")));
  auto watch = FileWatch::create();
  return DirNotifier(watch ? std::optional<FileWatch>(std::move(*watch)) : std::nullopt,
                     Fd(wake[0]), Fd(wake[1]));
}

// A mutex cannot move, so the new object starts with its own. Move a notifier only before other
// threads use it and before listen(), since a Listener keeps a pointer to the object that made it.
DirNotifier::DirNotifier(DirNotifier&& other) noexcept
    : watch_(std::move(other.watch_)),
      wakeRead_(std::move(other.wakeRead_)),
      wakeWrite_(std::move(other.wakeWrite_)),
      users_(std::move(other.users_)),
      listeners_(std::move(other.listeners_)) {}

Result<int> DirNotifier::add(const std::string& dir) {
  if (!watch_) return fail("watch dir: no file-change notifier");
  std::lock_guard lock(mu_);
  const int wd = TRY_WRAP("watch dir", watch_->add(dir, watchFor::everything));
  ++users_[wd];
  return wd;
}

void DirNotifier::remove(int watch) {
  std::lock_guard lock(mu_);
  const auto it = users_.find(watch);
  // After two add() calls for one directory the count is 2: the first remove() leaves 1 and
  // returns here, the second reaches 0 and ends the watch.
  if (it == users_.end() || --it->second > 0) return;
  users_.erase(it);
  watch_->remove(watch);
}

void DirNotifier::wake() {
  const char b = 0;
  // A full pipe has a wake-up pending already.
  (void)!::write(wakeWrite_.get(), &b, 1);
}

Result<std::vector<int>> DirNotifier::wait(int timeoutMs) {
  // poll skips a negative fd, so without a kernel notifier only the pipe is waited on. The lock is
  // taken after the poll, so add() and listen() can go ahead meanwhile.
  pollfd p[2] = {{.fd = wakeRead_.get(), .events = POLLIN, .revents = 0},
                 {.fd = watch_ ? watch_->fd() : -1, .events = POLLIN, .revents = 0}};
  const int ready = ::poll(p, 2, timeoutMs);
  if (ready < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
  std::vector<int> changed;
  if (ready <= 0) return changed;
  char drain[64];
  while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
  }
  if (!watch_) return changed;
  std::lock_guard lock(mu_);
  watch_->read([&](const FileEvent& ev) {
    changed.push_back(ev.watch);
    return true;
  });
  const bool lost = std::ranges::find(changed, anyWatch) != changed.end();
  for (Listener::state* l : listeners_) {
    if (!lost && std::ranges::find(changed, l->watch) == changed.end()) continue;
    // The flag stays set until the listener clears it, so a change that comes between two of its
    // waits is still seen.
    l->changed = true;
    l->wakeup.notify_all();
  }
  return changed;
}

DirNotifier::Listener DirNotifier::listen(int watch) {
  auto s = std::make_unique<Listener::state>();
  s->watch = watch;
  std::lock_guard lock(mu_);
  // The state lives on the heap, so this pointer stays valid when the Listener is moved.
  listeners_.push_back(s.get());
  return Listener(this, std::move(s));
}

DirNotifier::Listener::~Listener() {
  if (!owner_) return;
  {
    // This lock must end before remove(), which takes the same non-recursive mutex.
    std::lock_guard lock(owner_->mu_);
    std::erase(owner_->listeners_, state_.get());
  }
  owner_->remove(state_->watch);
}

Result<void> DirNotifier::Listener::wait(const Context& ctx, std::chrono::nanoseconds fallback) {
  const int64_t end = monotonicAfter(fallback);
  std::unique_lock lock(owner_->mu_);
  ctx.waitUntil(lock, state_->wakeup, end, [&] { return state_->changed; });
  state_->changed = false;
  if (auto err = ctx.err()) return fail(std::move(*err));
  return {};
}

}  // namespace morvane::base
