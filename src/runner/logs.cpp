// Reading a task's output: both logs whole, and following them or the
// normalized events taken from them as the task runs.
#include "providers/providers.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {

Result<task::LogsPayload> Runner::Logs(std::string_view taskID) const {
  // The read's own error stays in `logs` until existence is checked, so for a missing task the
  // error of Exists is the one returned.
  auto logs = store_.ReadLogs(taskID);
  // A task pruned meanwhile is not found rather than read half.
  TRY(store_.Exists(taskID));
  return logs;
}

Result<task::LogsPayload> Runner::Logs(std::string_view taskID,
                                       const task::LogBounds& bounds) const {
  auto logs = store_.ReadLogTails(taskID, bounds);
  TRY(store_.Exists(taskID));
  return logs;
}

Result<task::NormalizedResult> Runner::snapshotNormalizedResult(std::string_view taskID) const {
  const task::Record rec = TRY(store_.Load(taskID));
  // A finished task without a stored result, or with one that cannot be read, falls through to
  // extraction from its logs, as a running task does.
  if (rec.Terminal())
    if (auto stored = store_.ReadNormalizedResult(taskID); stored && *stored)
      return std::move(**stored);
  const task::LogsPayload logs = TRY(Logs(taskID));
  const providers::Provider* provider = TRY(providers::Registry(rec.Request.Provider));
  return provider->ExtractResult(logs.Stdout, logs.Stderr, rec.Request);
}

Result<task::Record> Runner::Follow(
    std::string_view taskID, FollowMode mode, std::chrono::nanoseconds fallbackInterval,
    const std::function<Result<void>(const FollowChunk&)>& onChunk) const {
  // Byte offsets into the two logs. Each moves on only after `onChunk` has accepted the bytes, and
  // those bytes are a view into a local payload, valid only during the call.
  uint64_t stdoutRead = 0, stderrRead = 0;
  // Only the bytes appended since the last look are read.
  const auto appendedLogs = [&]() -> Result<void> {
    const task::LogsPayload logs = TRY(store_.ReadLogsFrom(taskID, stdoutRead, stderrRead));
    if (!logs.Stdout.empty()) {
      TRY(onChunk(FollowChunk{.Stream = "stdout", .Bytes = logs.Stdout}));
      stdoutRead += logs.Stdout.size();
    }
    if (!logs.Stderr.empty()) {
      TRY(onChunk(FollowChunk{.Stream = "stderr", .Bytes = logs.Stderr}));
      stderrRead += logs.Stderr.size();
    }
    return {};
  };
  size_t eventsPassed = 0;
  const auto newEvents = [&]() -> Result<void> {
    const task::NormalizedResult snapshot = TRY(snapshotNormalizedResult(taskID));
    // Each snapshot is extracted anew from the whole output, so events are told apart by index
    // alone: with 3 passed and 5 in the snapshot, indexes 3 and 4 go out. The event pointer dies
    // with the snapshot.
    for (size_t i = eventsPassed; i < snapshot.Events.size(); ++i)
      TRY(onChunk(FollowChunk{.Stream = "event", .Event = &snapshot.Events[i]}));
    // A shorter snapshot must not lower the count, or events already passed would be sent again.
    if (snapshot.Events.size() > eventsPassed) eventsPassed = snapshot.Events.size();
    return {};
  };
  // The two lambdas have different types, so one branch is converted explicitly to give the
  // conditional a common type.
  const std::function<Result<void>()> look =
      mode == FollowMode::events ? std::function<Result<void>()>(newEvents) : appendedLogs;
  return follow(base::Context::background(), taskID, fallbackInterval, look);
}

}  // namespace morvane::runner
