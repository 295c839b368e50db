// Tool calls in flight: each on its own thread, so that the reader goes on
// reading; one monitor thread reads the shared notifier (which wakes the
// waiting calls whose task's files changed), sends progress, and joins the
// threads of ended calls.
#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "base/clock.hpp"
#include "mcp/server.hpp"

namespace morvane::mcp {
namespace {

using base::json::Value;
using base::json::Writer;

constexpr int internalErrorCode = -32603;
using base::nanosPerSecond;
constexpr int64_t firstProgressNanos = nanosPerSecond;
// How often the monitor looks at ended calls and workers when nothing else
// wakes it.
constexpr int monitorTickMs = 250;

bool isLongTool(std::string_view name) {
  return name == "morvane_wait" || name == "morvane_wait_normalized" || name == "morvane_run" ||
         name == "morvane_run_normalized";
}

// The progress token of a call: a string or a number, else none.
std::optional<clientValue> progressToken(const requestEnvelope& req) {
  const Value* token =
      member(member(req.Params ? &*req.Params : nullptr, "_meta"), "progressToken");
  if (token == nullptr || !(token->is_string() || token->is_number())) return std::nullopt;
  return clientValue{*token, token->is_number() ? req.ProgressTokenNumber : ""};
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = path.empty() ? 0 : std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// What the call is at: its task's state, how long it has run and how much
// output the task has written.
std::string progressMessage(const toolCall& call, int64_t now) {
  std::string message = call.state.empty() ? "working" : call.state;
  message += ", " + std::to_string((now - call.startNanos) / nanosPerSecond) + " s elapsed";
  if (!call.stdoutPath.empty())
    message += ", " + std::to_string(fileSize(call.stdoutPath) + fileSize(call.stderrPath)) +
               " bytes of output";
  return message;
}

Result<std::string> progressLine(const clientValue& token, int64_t progress,
                                 std::string_view message) {
  Writer w(false);
  w.beginObject();
  w.member("jsonrpc", "2.0");
  w.member("method", "notifications/progress");
  w.key("params");
  w.beginObject();
  w.member("message", message);
  w.member("progress", progress);
  w.key("progressToken");
  writeClientValue(w, token);
  w.endObject();
  w.endObject();
  return std::move(w).finish();
}

}  // namespace

Result<void> server::startCall(requestEnvelope req) {
  auto call = std::make_unique<toolCall>();
  call->req = std::move(req);
  const requestEnvelope& r = call->req;
  const Value* params = r.Params ? &*r.Params : nullptr;
  call->progressToken = progressToken(r);
  const Value* name = member(params, "name");
  call->long_ = name && name->is_string() && isLongTool(name->get<std::string>());
  call->startNanos = base::monotonicNanos();
  call->nextProgressNanos = call->startNanos + firstProgressNanos;

  std::unique_lock lock(callsMu_);
  // Short calls end soon, so a full table waits for one of them; a table
  // full of waits and runs may stay full for hours.
  while (active_ >= maxCallsInFlight) {
    if (activeShort_ == 0) {
      lock.unlock();
      return writeLine(
          errorLine(r.ID, internalErrorCode,
                    "too many calls in flight (at most " + std::to_string(maxCallsInFlight) + ")"));
    }
    callsChanged_.wait(lock);
  }
  toolCall& c = *call;
  try {
    c.thread = std::thread([this, &c] { runCall(c); });
  } catch (const std::system_error& e) {
    lock.unlock();
    return writeLine(errorLine(r.ID, internalErrorCode,
                               base::Error::fromErrno(e.code().value(), "start call").text()));
  }
  ++active_;
  if (!c.long_) ++activeShort_;
  calls_.push_back(std::move(call));
  return {};
}

void server::runCall(toolCall& call) {
  // An exception must not leave the thread: it would end the whole server.
  Result<void> handled = [&]() -> Result<void> {
    try {
      return handleToolCall(call);
    } catch (const std::bad_alloc&) {
      return reply(call, errorLine(call.req.ID, internalErrorCode, "tool call: out of memory"));
    }
  }();
  if (!handled) setFatal(std::move(handled).error());
  std::lock_guard lock(callsMu_);
  call.finished = true;
  --active_;
  if (!call.long_) --activeShort_;
  callsChanged_.notify_all();
}

Result<void> server::reply(toolCall& call, Result<std::string> line) {
  std::lock_guard lock(call.mu);
  // Once only: an out-of-memory reply may come after the real one.
  if (std::exchange(call.replied, true) || call.cancelled || call.stopped) return {};
  return writeLine(std::move(line));
}

void server::cancelCalls(const clientValue& requestID) {
  std::lock_guard lock(callsMu_);
  for (const auto& call : calls_) {
    if (call->finished || !call->req.ID || *call->req.ID != requestID) continue;
    std::lock_guard callLock(call->mu);
    call->cancelled = true;
    call->ctx.cancel();
  }
}

void server::drainCalls(bool stop) {
  std::list<std::unique_ptr<toolCall>> ended;
  {
    std::unique_lock lock(callsMu_);
    if (stop)
      for (const auto& call : calls_) {
        std::lock_guard callLock(call->mu);
        call->stopped = true;
        call->ctx.cancel();
      }
    callsChanged_.wait(lock, [&] { return active_ == 0; });
    ended.splice(ended.end(), calls_);
  }
  for (const auto& call : ended) call->thread.join();
}

void server::joinFinishedCalls() {
  std::list<std::unique_ptr<toolCall>> ended;
  {
    std::lock_guard lock(callsMu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      const auto next = std::next(it);
      if ((*it)->finished) ended.splice(ended.end(), calls_, it);
      it = next;
    }
  }
  for (const auto& call : ended) call->thread.join();
}

runner::WaitOptions server::waitOptions(toolCall& call) {
  return {
      .Notifier = &*notifier_,
      .OnLook =
          [&call](const task::Record& rec) {
            std::lock_guard lock(call.mu);
            call.state = rec.Status;
            call.stdoutPath = rec.StdoutPath;
            call.stderrPath = rec.StderrPath;
          },
  };
}

Result<task::ResultPayload> server::waitTask(toolCall& call, std::string_view taskID,
                                             int64_t timeoutSeconds) {
  return runner_->Wait(
      timeoutSeconds > 0 ? base::Context::withTimeout(call.ctx, timeoutSeconds) : call.ctx, taskID,
      waitOptions(call));
}

Result<std::vector<task::ResultPayload>> server::waitTasks(toolCall& call,
                                                           std::span<const std::string> taskIDs,
                                                           bool any, int64_t timeoutSeconds) {
  const base::Context ctx =
      timeoutSeconds > 0 ? base::Context::withTimeout(call.ctx, timeoutSeconds) : call.ctx;
  if (!any) return runner_->WaitAll(ctx, taskIDs, waitOptions(call));
  task::ResultPayload first = TRY(runner_->WaitAny(ctx, taskIDs, waitOptions(call)));
  return std::vector{std::move(first)};
}

void server::monitor() {
  while (!stopMonitor_) {
    // Wakes the waits whose tasks changed.
    if (!notifier_->wait(std::min(msUntilNextProgress(), monitorTickMs)))
      // Not expected; never spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(monitorTickMs));
    sendDueProgress();
    joinFinishedCalls();
    reapWorkers();
  }
}

int server::msUntilNextProgress() {
  const int64_t now = base::monotonicNanos();
  int64_t next = now + int64_t{monitorTickMs} * 1'000'000;
  {
    std::lock_guard lock(callsMu_);
    // nextProgressNanos is written by this thread only, once the call runs.
    for (const auto& call : calls_)
      if (call->progressToken && !call->finished) next = std::min(next, call->nextProgressNanos);
  }
  return next <= now ? 0 : static_cast<int>((next - now + 999'999) / 1'000'000);
}

void server::sendDueProgress() {
  const int64_t now = base::monotonicNanos();
  std::lock_guard lock(callsMu_);
  for (const auto& call : calls_) {
    if (!call->progressToken || call->finished || now < call->nextProgressNanos) continue;
    std::lock_guard callLock(call->mu);
    if (call->replied || call->cancelled || call->stopped) continue;
    call->nextProgressNanos = now + progressInterval.count() * 1'000'000;
    (void)writeLine(
        progressLine(*call->progressToken, ++call->progress, progressMessage(*call, now)));
  }
}

}  // namespace morvane::mcp
