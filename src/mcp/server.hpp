// The server behind Serve, shared by the read loop and the tool calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/notify.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"

namespace morvane::mcp {

/// A request's id or a progress token as the client wrote it: a number
/// keeps its text, since a double loses the digits of a large integer.
struct clientValue {
  base::json::Value value;
  std::string number;  // the text of a number, else empty
};
/// The same value: numbers by their exact decimal value, others as values.
bool operator==(const clientValue& a, const clientValue& b);
/// Writes `v` as the client wrote it.
void writeClientValue(base::json::Writer& w, const clientValue& v);

/// One request line, decoded.
struct requestEnvelope {
  std::optional<clientValue> ID;  // absent or null: the reply carries null
  bool HasID = false;             // an "id" member was there, null included
  std::string Method;
  std::optional<base::json::Value> Params;  // an object when present
  // The texts of params' "requestId" and "_meta"."progressToken" when numbers.
  std::string RequestIDNumber, ProgressTokenNumber;
};

/// One "tools/call" in flight, run on its own thread.
struct toolCall {
  requestEnvelope req;
  std::optional<clientValue> progressToken;
  bool long_ = false;  // a wait or a run, which may take as long as its task
  int64_t startNanos = 0;

  // Ends the call's wait when it is cancelled or stopped.
  base::Context ctx = base::Context::cancellable();

  // Guarded by mu: whatever is written for the call is written under it,
  // so no progress line follows the reply. Never held across a slow step.
  std::mutex mu;
  bool cancelled = false;  // the client cancelled it: no reply
  bool stopped = false;    // the server is going away: stop waiting
  bool replied = false;
  int64_t nextProgressNanos = 0;
  int64_t progress = 0;
  std::string state;                   // of its task, for progress messages
  std::string stdoutPath, stderrPath;  // of its task, for progress messages

  std::thread thread;
  bool finished = false;  // guarded by the server's callsMu_
};

/// The member `name` of an object value, or null.
const base::json::Value* member(const base::json::Value* object, std::string_view name);

// Reply lines, all through the one JSON writer.
Result<std::string> errorLine(const std::optional<clientValue>& id, int code,
                              std::string_view message);
/// A tool result: `text` as its one content item.
Result<std::string> textLine(const std::optional<clientValue>& id, std::string_view text);
/// A tool result holding the payload, indented.
template <class T>
Result<std::string> payloadLine(const std::optional<clientValue>& id, const T& payload) {
  return textLine(id, TRY(task::encode(payload, true)));
}

class server {
 public:
  server(const runner::Runner& taskRunner, base::Input& input, base::Output& output)
      : runner_(&taskRunner), input_(&input), output_(&output) {}

  Result<void> serve();

 private:
  Result<void> readLoop();
  Result<void> serveLine(std::string_view line);
  Result<void> handle(requestEnvelope req);

  // Calls in flight.
  /// Takes the request over: copying a deeply nested one would recurse.
  Result<void> startCall(requestEnvelope req);
  void runCall(toolCall& call);
  void cancelCalls(const clientValue& requestID);
  /// Waits for every call to end and for its thread; with `stop`, waits end first.
  void drainCalls(bool stop);
  Result<void> handleToolCall(toolCall& call);
  /// The reply of `call`, unless it was cancelled.
  Result<void> reply(toolCall& call, Result<std::string> line);
  /// Runner::Wait on the shared notifier, keeping the task's state for
  /// progress, until the task is terminal, `timeoutSeconds` (> 0) pass, or
  /// the call is cancelled or stopped (an error of kind cancelled).
  Result<task::ResultPayload> waitTask(toolCall& call, std::string_view taskID,
                                       int64_t timeoutSeconds);
  /// waitTask for several tasks: the report of the first to end (`any`),
  /// else every report, in order.
  Result<std::vector<task::ResultPayload>> waitTasks(toolCall& call,
                                                     std::span<const std::string> taskIDs, bool any,
                                                     int64_t timeoutSeconds);
  /// How a call's waits listen (the shared notifier) and keep its task's state.
  runner::WaitOptions waitOptions(toolCall& call);

  // The monitor thread: file changes, progress, ended calls and workers.
  void monitor();
  void sendDueProgress();
  int msUntilNextProgress();
  void joinFinishedCalls();
  /// Reaps the workers this server started that have ended.
  void reapWorkers();
  void addWorker(int64_t pid);

  /// One line, in one write, never interleaved with another; the first
  /// failure is kept and ends the server.
  Result<void> writeLine(Result<std::string> line);
  void setFatal(base::Error err);

  const runner::Runner* runner_;
  base::Input* input_;
  base::Output* output_;

  std::mutex writeMu_;
  std::mutex fatalMu_;
  std::optional<base::Error> fatal_;
  std::atomic<bool> failed_ = false;

  std::mutex callsMu_;
  std::condition_variable callsChanged_;
  std::list<std::unique_ptr<toolCall>> calls_;
  size_t active_ = 0, activeShort_ = 0;

  std::optional<base::DirNotifier> notifier_;  // read by the monitor, listened to by waits
  std::thread monitor_;
  std::atomic<bool> stopMonitor_ = false;

  std::mutex workersMu_;
  std::vector<pid_t> workers_;
};

}  // namespace morvane::mcp
