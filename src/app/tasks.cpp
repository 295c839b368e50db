// The commands that act on tasks by id: status, wait, cancel and logs.
#include <algorithm>
#include <limits>
#include <tuple>

#include "app/app.hpp"
#include "base/flags.hpp"

namespace morvane::app {
namespace {

// cancel shares its parser with status and so accepts this flag too; the separate doc tells users
// that it has no effect there.
constexpr base::FlagDoc cancelResultModeDoc{
    "mode", "Taken and ignored: cancel always prints the full report.", task::resultModes};
constexpr std::string_view eventModes[] = {"raw", "normalized"};

/// A line of a follow: an output chunk, an event, or the end line.
struct FollowLine {
  // Present on every line. The other members are left out when empty or null, and all of them
  // borrow from the caller, so a line must be written before the chunk or record behind it goes
  // away.
  std::string_view stream;
  std::string_view chunk;
  const task::NormalizedEvent* event = nullptr;
  std::string_view status;
};

void writeJSON(base::json::Writer& w, const FollowLine& v) {
  // Members in alphabetical order, as for every key-value map.
  w.beginObject();
  // An empty chunk means "no chunk", so an event line and the end line carry no such member. The
  // end line of a task that succeeded holds only a status of "succeeded" and a stream of "status".
  if (!v.chunk.empty()) w.member("chunk", v.chunk);
  if (v.event != nullptr) {
    w.key("event");
    task::writeJSON(w, *v.event);
  }
  if (!v.status.empty()) w.member("status", v.status);
  w.member("stream", v.stream);
  w.endObject();
}

}  // namespace

// The common start of status and cancel: it turns the arguments into a resolved task id, the
// result mode and the runner to use them with. `name` picks the flag's doc and words the error.
Result<App::TaskCommand> App::parseTaskCommand(std::string_view name,
                                               const std::vector<std::string>& args) const {
  std::string storeRoot, resultMode;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.string("result-mode", &resultMode, name == "cancel" ? cancelResultModeDoc : resultModeDoc);
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  // Checked before the runner is made, so a wrong number of arguments is reported without turning
  // to the store.
  if (rest.size() != 1)
    return base::fail(std::string(name) + " requires a single task id argument");
  runner::Runner r = TRY(newRunner(storeRoot));
  std::string taskID = TRY(r.ResolveTaskID(rest[0]));
  // The id is resolved first because `r` is moved into the result here.
  return TaskCommand{std::move(taskID), std::move(resultMode), std::move(r)};
}

Result<void> App::handleStatus(const std::vector<std::string>& args, base::Output& out) const {
  const TaskCommand cmd = TRY(parseTaskCommand("status", args));
  const task::ResultPayload payload = TRY(cmd.runner.Status(cmd.taskID));
  return writeJSON(out, renderResultPayload(payload, cmd.resultMode));
}

// Prints the report or reports and returns the exit status. Any error, from the arguments or from
// the wait, leaves through TRY or fail before a status is chosen.
Result<int> App::handleWait(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, resultMode;
  int64_t timeoutSeconds = 0;
  bool exitStatus = false, all = false, any = false;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.integer(
      "timeout-seconds", &timeoutSeconds,
      {"n", "Give up after n seconds with an error; 0 or less waits as long as it takes."});
  flags.string("result-mode", &resultMode, resultModeDoc);
  flags.boolean("exit-status", &exitStatus,
                {.text = "End with exit status 2 when the task failed and 3 when it was cancelled; "
                         "of several tasks, 2 when any failed, else 3 unless all succeeded."});
  flags.boolean("all", &all,
                {.text = "Wait for every task given and print their reports as a list, in order."});
  flags.boolean("any", &any,
                {.text = "Wait until one of the tasks given has ended and print its report."});
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  if (all && any) return base::fail("give --all or --any, not both");
  // Without --all or --any exactly one id is wanted; with either, one or more will do.
  if (!all && !any && rest.size() != 1)
    return base::fail("wait requires a single task id argument");
  if (rest.empty()) return base::fail("wait requires task id arguments");
  const runner::Runner r = TRY(newRunner(storeRoot));
  std::vector<std::string> ids;
  // Every id is resolved before any waiting starts, so one that does not resolve fails the command
  // at once and not after a long wait. The order given is kept.
  for (const auto& arg : rest) ids.push_back(TRY(r.ResolveTaskID(arg)));
  if (!all && !any) {
    const task::ResultPayload payload = TRY(r.Wait(ids[0], timeoutSeconds));
    TRY(writeJSON(out, renderResultPayload(payload, resultMode)));
    // The task's outcome shows in the exit status only on request; otherwise a printed report
    // means 0, even for a task that failed.
    return exitStatus ? exitStatusOf(payload.Status) : 0;
  }
  // One context serves the whole call, so with --timeout-seconds 10 and three tasks there is a
  // single limit of 10 seconds, not one for each. Zero and negative values set no deadline.
  const base::Context ctx =
      timeoutSeconds > 0 ? base::Context::withTimeout(timeoutSeconds) : base::Context::background();
  if (any) {
    const task::ResultPayload payload = TRY(r.WaitAny(ctx, ids));
    TRY(writeJSON(out, renderResultPayload(payload, resultMode)));
    return exitStatus ? exitStatusOf(payload.Status) : 0;
  }
  const std::vector<task::ResultPayload> reports = TRY(r.WaitAll(ctx, ids));
  // Rendered into a vector even for a single id, so --all prints a list whatever the number of
  // tasks.
  std::vector<task::RenderedPayload> rendered;
  for (const auto& p : reports) rendered.push_back(renderResultPayload(p, resultMode));
  TRY(writeJSON(out, rendered));
  // The worst outcome decides: one success and one cancelled task give 3, and a failed task among
  // them makes it 2.
  return exitStatus ? exitStatusOfAll(reports) : 0;
}

Result<void> App::handleCancel(const std::vector<std::string>& args, base::Output& out) const {
  const TaskCommand cmd = TRY(parseTaskCommand("cancel", args));
  // Always the full report, whatever the result mode says.
  return writeJSON(out, TRY(cmd.runner.Cancel(cmd.taskID)));
}

Result<void> App::handleLogs(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, eventMode = "raw";
  bool follow = false;
  int64_t pollMs = 500;
  // No value can be told from "not given" otherwise.
  constexpr int64_t unset = std::numeric_limits<int64_t>::min();
  // Zero is a value that a user may give, so it cannot stand for "not given"; the lowest 64-bit
  // number does.
  int64_t tail = unset, maxBytes = unset;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.boolean("follow", &follow,
                {.text = "Print each new chunk of output as a JSON line until the task ends, then "
                         "an end line with its state."});
  flags.integer("poll-ms", &pollMs,
                {"ms",
                 "How often, in milliseconds, a follow looks at the files when no change "
                 "notice arrives."});
  flags.string("event-mode", &eventMode,
               {"mode",
                "With normalized, a follow prints the provider's normalized events "
                "instead of its raw output.",
                eventModes});
  flags.integer("tail", &tail, {"n", "Only the last n lines of each log; not with --follow."});
  flags.integer("max-bytes", &maxBytes,
                {"n",
                 "Each log cut to its last n bytes, never inside a character; not with "
                 "--follow."});
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  if (rest.size() != 1) return base::fail("logs requires a single task id argument");
  task::LogBounds bounds;
  // The tuples copy the numbers, so this loop has to come after the flags are parsed. It gives
  // both limits the same check: an absent one leaves its bound untouched, and -1 is refused under
  // its own flag name.
  for (const auto& [value, name, bound] : {std::tuple{tail, "tail", &bounds.Lines},
                                           std::tuple{maxBytes, "max-bytes", &bounds.MaxBytes}}) {
    if (value == unset) continue;
    if (value < 0) return base::fail(std::string(name) + " must not be negative");
    *bound = static_cast<uint64_t>(value);
  }
  const bool bounded = bounds.Lines || bounds.MaxBytes;
  // Refused before the runner is made, as a follow takes no bounds.
  if (bounded && follow) return base::fail("--tail and --max-bytes do not go with --follow");
  const runner::Runner r = TRY(newRunner(storeRoot));
  const std::string taskID = TRY(r.ResolveTaskID(rest[0]));
  // Bounded so that the interval in nanoseconds cannot overflow.
  constexpr int64_t maxPollMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The cap is 9,223,372,036,854 ms. A larger request, say 10,000,000,000,000, is cut to it,
  // because followTask takes nanoseconds and the conversion multiplies by a million.
  const std::chrono::milliseconds interval(std::min(pollMs, maxPollMs));
  // The event mode and the interval matter only here; without --follow the logs are printed once,
  // as one JSON value. Any mode other than "normalized" follows the raw output.
  if (follow)
    return followTask(
        r, taskID,
        eventMode == "normalized" ? runner::FollowMode::events : runner::FollowMode::logs, out,
        interval);
  if (bounded) return writeJSON(out, TRY(r.Logs(taskID, bounds)));
  return writeJSON(out, TRY(r.Logs(taskID)));
}

Result<void> App::followTask(const runner::Runner& taskRunner, std::string_view taskID,
                             runner::FollowMode mode, base::Output& out,
                             std::chrono::nanoseconds pollInterval) const {
  // Follow calls back for each chunk and returns the task's record at the end. The callback hands
  // back the result of its write, so Follow learns when output fails.
  const task::Record rec =
      TRY(taskRunner.Follow(taskID, mode, pollInterval, [&](const runner::FollowChunk& c) {
        return writeJSONLine(out,
                             FollowLine{.stream = c.Stream, .chunk = c.Bytes, .event = c.Event});
      }));
  // Written only when Follow has succeeded, so a reader that sees no "status" line knows that the
  // follow broke off.
  return writeJSONLine(out, FollowLine{.stream = "status", .status = rec.Status});
}

}  // namespace morvane::app
