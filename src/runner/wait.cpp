// Waiting on a task: its watcher, a listener of a shared notifier, or
// polling, and the one loop that looks at the task until it is terminal,
// which waits and follows share.
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/context.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

using base::fail;

namespace {

// What a waiter waits on between two looks at a task.
struct taskChanges {
  std::optional<store::TaskWatcher> watcher;
  std::optional<base::DirNotifier::Listener> listener;

  Result<void> wait(const base::Context& ctx, std::chrono::nanoseconds fallbackInterval) {
    if (listener) return listener->wait(ctx, fallbackInterval);
    return waitForTaskChange(ctx, watcher ? &*watcher : nullptr, fallbackInterval);
  }
};

// Reads a notifier of the wait's own on a thread until it is stopped.
class notifierReader {
 public:
  explicit notifierReader(base::DirNotifier& n) : notifier_(n) {
    thread_ = std::thread([this] {
      while (!stop_)
        // Not expected; never spin on it.
        if (!notifier_.wait(-1)) std::this_thread::sleep_for(pollInterval);
    });
  }
  ~notifierReader() {
    stop_ = true;
    notifier_.wake();
    thread_.join();
  }

 private:
  base::DirNotifier& notifier_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

std::string joinIDs(std::span<const std::string> ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

void Runner::warnPolling(std::string_view taskID, const base::Error& why) const {
  logger_->warn("failed to open task watcher; falling back to polling",
                {{"task_id", taskID}, {"error", why.text()}});
}

Result<void> waitForTaskChange(const base::Context& ctx, store::TaskWatcher* watcher,
                               std::chrono::nanoseconds fallbackInterval) {
  if (watcher != nullptr) return watcher->Wait(ctx, fallbackInterval);
  return base::waitForFallback(ctx, fallbackInterval);
}

Result<task::Record> Runner::follow(const base::Context& ctx, std::string_view taskID,
                                    std::chrono::nanoseconds fallbackInterval,
                                    const std::function<Result<void>()>& look,
                                    const WaitOptions& options) const {
  // Watched before the first look, so that no change after it goes unseen.
  taskChanges changes;
  if (options.Notifier != nullptr) {
    if (auto watch = store_.WatchTask(*options.Notifier, taskID))
      changes.listener.emplace(options.Notifier->listen(*watch));
    else
      warnPolling(taskID, watch.error());
  } else if (auto watcher = store_.WatchTask(taskID)) {
    changes.watcher.emplace(std::move(*watcher));
  } else {
    warnPolling(taskID, watcher.error());
  }
  for (;;) {
    if (look) TRY(look());
    task::Record rec = TRY(state(taskID));
    if (rec.Terminal()) {
      // What was written before the record turned terminal is seen too.
      if (look) TRY(look());
      return rec;
    }
    if (options.OnLook) options.OnLook(rec);
    // Another host's writes to a shared file system raise no event here.
    const auto interval = rec.Launcher.empty() ? fallbackInterval
                                               : std::min<std::chrono::nanoseconds>(
                                                     fallbackInterval, remoteLookInterval);
    TRY(changes.wait(ctx, interval));
  }
}

Result<task::ResultPayload> Runner::Wait(const base::Context& ctx, std::string_view taskID,
                                         const WaitOptions& options) const {
  auto rec = follow(ctx, taskID, pollInterval, nullptr, options);
  if (!rec) {
    if (rec.error().is(base::ErrorKind::deadline_exceeded))
      return fail("wait timeout for task " + std::string(taskID));
    if (rec.error().is(base::ErrorKind::cancelled))
      return fail("wait cancelled", base::ErrorKind::cancelled);
    return fail(std::move(rec).error());
  }
  task::ResultPayload payload = report(taskID, *rec);
  // A task pruned meanwhile is not found rather than reported half.
  TRY(store_.Exists(taskID));
  return payload;
}

Result<std::vector<task::ResultPayload>> Runner::WaitAll(const base::Context& ctx,
                                                         std::span<const std::string> taskIDs,
                                                         const WaitOptions& options) const {
  for (const auto& id : taskIDs) TRY(store_.Load(id));
  std::vector<task::ResultPayload> reports;
  reports.reserve(taskIDs.size());
  // In order: a time-out names the first task that has not ended.
  for (const auto& id : taskIDs) reports.push_back(TRY(Wait(ctx, id, options)));
  return reports;
}

Result<task::ResultPayload> Runner::WaitAny(const base::Context& ctx,
                                            std::span<const std::string> taskIDs,
                                            const WaitOptions& options) const {
  for (const auto& id : taskIDs) TRY(store_.Load(id));
  if (taskIDs.size() == 1) return Wait(ctx, taskIDs[0], options);
  // One kernel watch for all of them, rather than an instance each.
  WaitOptions shared = options;
  std::optional<base::DirNotifier> own;
  std::optional<notifierReader> reader;
  if (shared.Notifier == nullptr)
    if (auto made = base::DirNotifier::create()) {
      own.emplace(std::move(*made));
      shared.Notifier = &*own;
    }
  const base::Context any = base::Context::withCancel(ctx);
  std::mutex mu;
  std::optional<size_t> first;  // the wait that ended the others; guarded by mu
  std::vector<std::optional<Result<task::ResultPayload>>> results(taskIDs.size());
  std::vector<std::thread> waits;
  std::optional<base::Error> notStarted;
  try {
    if (own) reader.emplace(*own);
    for (size_t i = 0; i < taskIDs.size(); ++i)
      waits.emplace_back([&, i] {
        auto r = Wait(any, taskIDs[i], shared);
        std::lock_guard lock(mu);
        if (!first) {
          first = i;
          any.cancel();
        }
        results[i] = std::move(r);
      });
  } catch (const std::system_error& e) {
    notStarted = base::Error::fromErrno(e.code().value(), "start wait");
    any.cancel();
  }
  for (auto& t : waits) t.join();
  reader.reset();
  if (notStarted) return fail(std::move(*notStarted));
  // Found ended together: the earliest in the list.
  for (const auto& r : results)
    if (r && *r) return std::move(**r);
  if (auto err = ctx.err(); err && err->is(base::ErrorKind::deadline_exceeded))
    return fail("wait timeout for tasks " + joinIDs(taskIDs));
  return std::move(*results[*first]);
}

Result<task::ResultPayload> Runner::Wait(std::string_view taskID, int64_t timeoutSeconds) const {
  return Wait(
      timeoutSeconds > 0 ? base::Context::withTimeout(timeoutSeconds) : base::Context::background(),
      taskID);
}

}  // namespace morvane::runner
