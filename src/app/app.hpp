// The command-line front end: dispatch by command word, the help text and
// the JSON output helpers every command prints with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "runner/runner.hpp"
#include "task/task.hpp"

namespace morvane::app {

using base::Result;

class App {
 public:
  /// An App logging through `logger`, which must outlive it.
  static App New(const base::Logger& logger) { return App(logger); }

  /// Runs the command named by args[0] with the remaining arguments; the
  /// help text for no arguments, "help", "-h" and "--help". Commands write
  /// their JSON to `out`; diagnostics go to the logger. Returns the process's
  /// exit status (0, or what --exit-status asks for), or the command's error.
  Result<int> Run(const std::vector<std::string>& args, base::Output& out);

 private:
  explicit App(const base::Logger& logger) : logger_(&logger) {}

  /// The store at `storeRoot` (default location when empty) and a runner on it.
  Result<runner::Runner> newRunner(const std::string& storeRoot) const;

  struct ExecutionCommand {
    task::Request request;
    runner::Runner runner;
    std::optional<int64_t> maxRunning;  // absent: the environment decides
    bool exitStatus = false;            // run only
    bool quiet = false;                 // submit only: print the id alone
  };
  /// The flags of submit and run, as a request and a runner for the chosen store.
  Result<ExecutionCommand> parseExecutionCommand(std::string_view name,
                                                 const std::vector<std::string>& args) const;
  Result<void> handleSubmit(const std::vector<std::string>& args, base::Output& out) const;
  /// Returns the exit status to end with.
  Result<int> handleRun(const std::vector<std::string>& args, base::Output& out) const;
  Result<void> handleWorker(const std::vector<std::string>& args) const;
  Result<void> handleRetry(const std::vector<std::string>& args, base::Output& out) const;

  struct TaskCommand {
    std::string taskID;
    std::string resultMode;
    runner::Runner runner;
  };
  /// The flags and the one task identifier of status and cancel.
  Result<TaskCommand> parseTaskCommand(std::string_view name,
                                       const std::vector<std::string>& args) const;
  Result<void> handleStatus(const std::vector<std::string>& args, base::Output& out) const;
  /// Returns the exit status to end with.
  Result<int> handleWait(const std::vector<std::string>& args, base::Output& out) const;
  Result<void> handleCancel(const std::vector<std::string>& args, base::Output& out) const;
  Result<void> handleLogs(const std::vector<std::string>& args, base::Output& out) const;
  /// Streams what Follow passes on in `mode` (the bytes appended to both
  /// logs, or each new normalized event) as JSON lines until the task is
  /// terminal, then an end line with its status.
  Result<void> followTask(const runner::Runner& taskRunner, std::string_view taskID,
                          runner::FollowMode mode, base::Output& out,
                          std::chrono::nanoseconds pollInterval) const;
  /// Serves the MCP protocol on standard input and `out` until the input ends.
  Result<void> handleMCP(const std::vector<std::string>& args, base::Output& out) const;
  Result<void> handleList(const std::vector<std::string>& args, base::Output& out) const;
  Result<void> handlePrune(const std::vector<std::string>& args, base::Output& out) const;

  const base::Logger* logger_;
};

/// Writes the help text in one write; a write error is ignored.
void printHelp(base::Output& out);

/// What submit prints: the stored record in seven members.
struct SubmitSummary {
  std::string Provider;
  std::string ResultPath;
  task::Status Status;
  std::string StderrPath;
  std::string StdoutPath;
  std::string TaskID;
  int64_t WorkerPID = 0;
};
/// The summary of a submitted task's record.
SubmitSummary summarizeSubmission(const task::Record& rec);
/// What submit and retry print: the summary, or with --quiet the task id
/// and a line feed alone, for `id=$(...)`.
Result<void> writeSubmission(base::Output& out, const task::Record& rec, bool quiet);
void writeJSON(base::json::Writer& w, const SubmitSummary& v);

/// The exit status that --exit-status asks for: 0 for "succeeded", 2 for
/// "failed", 3 for "cancelled", 0 for anything else.
int exitStatusOf(std::string_view status);
/// The same for several tasks: 0 when all succeeded, else 2 when any
/// failed, else 3.
int exitStatusOfAll(const std::vector<task::ResultPayload>& reports);

/// The aligned plain-text table of `list --format table`, relative to `now`.
std::string taskTable(const runner::TaskList& list, const base::Timestamp& now);

using task::NormalizedEnvelope;
using task::renderResultPayload;

/// Writes `payload` as indented JSON and one line feed, in one write.
template <class T>
Result<void> writeJSON(base::Output& out, const T& payload) {
  std::string text = TRY(task::encode(payload, true));
  text.push_back('\n');
  return out.write(text);
}

/// Writes `payload` as one compact JSON line.
template <class T>
Result<void> writeJSONLine(base::Output& out, const T& payload) {
  std::string text = TRY(task::encode(payload, false));
  text.push_back('\n');
  return out.write(text);
}

}  // namespace morvane::app
