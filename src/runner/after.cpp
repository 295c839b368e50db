// Dependencies: a task submitted with "after" waits in its own worker until
// every task it names has ended, and runs only if all of them succeeded.
// No daemon: the worker looks at their records about once a second.
#include <poll.h>

#include <cerrno>

#include "base/context.hpp"
#include "base/text.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

Result<void> checkDependencies(const store::Store& taskStore, const task::Request& req) {
  for (const auto& id : req.After)
    if (auto dep = taskStore.Load(id); !dep)
      return fail(Error::wrap("after", std::move(dep).error()));
  return {};
}

Result<DependencyWait> awaitDependencies(const Site& site, const task::Record& rec, int stopFd) {
  std::vector<std::string> pending = rec.Request.After;
  for (;;) {
    for (auto it = pending.begin(); it != pending.end();) {
      auto dep = site.Store.Load(*it);
      if (!dep && dep.error().is(base::ErrorKind::not_found))
        return DependencyWait{.Failure = "dependency " + *it + " not found"};
      if (!dep) return fail(Error::wrap("read dependency " + *it, std::move(dep).error()));
      // A dependency whose worker died would otherwise hold its dependents for good.
      const task::Record state =
          TRY(repairIfWorkerGone(site, *it, std::move(*dep), statusRepairTries));
      if (!state.Terminal()) {
        ++it;
        continue;
      }
      if (state.Status != task::StatusSucceeded)
        return DependencyWait{.Failure = "dependency " + *it + " " + state.Status};
      it = pending.erase(it);
    }
    if (pending.empty()) return DependencyWait{};
    pollfd fd{.fd = stopFd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(dependencyPollInterval.count()));
    if (ready < 0 && errno != EINTR)
      return fail(Error::wrap("wait for dependencies", Error::fromErrno(errno, "poll")));
    if (ready > 0 && (fd.revents & POLLIN)) return DependencyWait{.Stopped = true};
  }
}

}  // namespace morvane::runner
