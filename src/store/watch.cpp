// The task watcher: no thread, Wait polls its notifier.
#include "store/watch.hpp"

#include "base/file.hpp"
#include "store/files.hpp"

namespace morvane::store {

using base::Error;
using base::fail;
using base::FileEvent;
using base::Result;

bool isWatchedTaskFile(std::string_view name) noexcept {
  // "meta.json.tmp" is listed too; the record's real temporary files carry a
  // random part and never match it.
  if (name.starts_with(metaFile) && name.substr(metaFile.size()) == ".tmp") return true;
  for (const std::string_view watched :
       {stdoutFile, stderrFile, resultFile, normalizedResultFile, metaFile})
    if (name == watched) return true;
  return false;
}

bool TaskWatcher::isRelevant(std::string_view name) const {
  const std::string cleaned = base::cleanPath(name);
  if (cleaned == taskDir_) return true;
  const size_t slash = cleaned.find_last_of('/');
  return isWatchedTaskFile(slash == std::string::npos
                               ? std::string_view(cleaned)
                               : std::string_view(cleaned).substr(slash + 1));
}

Result<TaskWatcher> TaskWatcher::create(const std::string& taskDir) {
  return create(taskDir, taskDir);
}

Result<TaskWatcher> TaskWatcher::create(const std::string& taskDir, const std::string& at) {
  auto watch = base::FileWatch::create();
  if (!watch) return fail(Error::wrap("create task watcher", std::move(watch).error()));
  auto wd = watch->add(at, base::watchFor::everything);
  if (!wd) return fail(Error::wrap("watch task dir", std::move(wd).error()));
  return TaskWatcher(base::cleanPath(taskDir), std::move(*watch), *wd);
}

Result<void> TaskWatcher::Close() {
  watch_.close();
  wd_ = -1;
  return {};
}

Result<void> TaskWatcher::Wait(const base::Context& ctx, std::chrono::nanoseconds fallback) {
  if (watch_.fd() < 0) return base::waitForFallback(ctx, fallback);
  const int64_t end = base::monotonicAfter(fallback);
  for (;;) {
    auto ready = watch_.ready(ctx, end);
    if (!ready) return {};  // a notifier error: look again
    if (!*ready) {
      if (auto err = ctx.err()) return fail(std::move(*err));
      return {};
    }
    bool relevant = false;
    watch_.read([&](const FileEvent& ev) {
      if (ev.kind == FileEvent::Kind::lost) {
        relevant = true;  // events were lost: look again
      } else if (ev.watch != wd_) {
        return true;  // left over from an earlier watch of a reused notifier
      } else if (ev.kind == FileEvent::Kind::ended) {
        relevant = true;  // the watch has ended: look again
      } else {
        relevant = isRelevant(ev.name.empty() ? taskDir_ : taskDir_ + "/" + std::string(ev.name));
      }
      return !relevant;
    });
    if (relevant) return {};
  }
}

}  // namespace morvane::store
