#include "base/context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace morvane::base {
namespace {

// How long one poll of a cancellable context lasts at most when it has no
// descriptor to wake it.
constexpr int cancelCheckMs = 50;

void ring(const Fd& writeEnd) {
  const char b = 0;
  // A full pipe is readable already.
  (void)!::write(writeEnd.get(), &b, 1);
}

}  // namespace

Context Context::cancellable() {
  return Context(std::nullopt, std::make_shared<cancelState>());
}

Context Context::withCancel(const Context& parent) {
  Context child(parent.deadline_, std::make_shared<cancelState>());
  if (parent.cancel_) {
    cancelState* own = child.cancel_.get();
    // Runs at once when the parent is cancelled already; the state owns the
    // callback, so `own` outlives it.
    own->fromParent.emplace(parent.cancel_->source.get_token(),
                            std::function<void()>([own] { cancelState::cancel(*own); }));
  }
  return child;
}

void Context::cancelState::cancel(cancelState& s) noexcept {
  s.source.request_stop();
  std::lock_guard lock(s.mu);
  if (s.writeEnd) ring(s.writeEnd);
}

void Context::cancel() const noexcept {
  if (cancel_) cancelState::cancel(*cancel_);
}

int Context::pollFd() const {
  if (!cancel_) return -1;
  std::lock_guard lock(cancel_->mu);
  if (!cancel_->readEnd && !cancel_->noPipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      cancel_->noPipe = true;
      return -1;
    }
    cancel_->readEnd = Fd(ends[0]);
    cancel_->writeEnd = Fd(ends[1]);
    // A cancel before the pipe existed rang nothing.
    if (cancel_->source.stop_requested()) ring(cancel_->writeEnd);
  }
  return cancel_->readEnd.get();
}

int Context::pollTimeout(int64_t endNanos) const {
  const int64_t end = deadline_ && *deadline_ < endNanos ? *deadline_ : endNanos;
  const int64_t left = end - monotonicNanos();
  if (left <= 0) return 0;
  // Rounded up without adding first, which could overflow near the largest end.
  const int64_t ms = left / 1'000'000 + (left % 1'000'000 != 0 ? 1 : 0);
  const int most = cancel_ && cancel_->noPipe ? cancelCheckMs : std::numeric_limits<int>::max();
  return ms > most ? most : static_cast<int>(ms);
}

Result<void> waitForFallback(const Context& ctx, std::chrono::nanoseconds fallback) {
  const int64_t end = monotonicAfter(fallback);
  pollfd p{.fd = ctx.pollFd(), .events = POLLIN, .revents = 0};
  for (;;) {
    if (auto err = ctx.err()) return fail(std::move(*err));
    const int timeout = ctx.pollTimeout(end);
    if (timeout == 0 && monotonicNanos() >= end) return {};
    ::poll(&p, 1, timeout);
  }
}

}  // namespace morvane::base
