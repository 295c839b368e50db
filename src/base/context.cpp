#include "base/context.hpp"

#include <poll.h>

namespace morvane::base {

Result<void> waitForFallback(const Context& ctx, std::chrono::nanoseconds fallback) {
  const int64_t end = monotonicAfter(fallback);
  for (;;) {
    if (auto err = ctx.err()) return fail(std::move(*err));
    const int timeout = ctx.pollTimeout(end);
    if (timeout == 0 && monotonicNanos() >= end) return {};
    ::poll(nullptr, 0, timeout);
  }
}

}  // namespace morvane::base
