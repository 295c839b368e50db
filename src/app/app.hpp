// The command-line front end: dispatch by command word, the help text and
// the JSON output helpers every command prints with.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "runner/runner.hpp"
#include "task/request_fields.hpp"
#include "task/task.hpp"

namespace morvane::app {

using base::Result;

class App;

/// A command word: dispatch, the manual page and the shell completion all
/// read the one table of them (App::Commands).
struct Command {
  std::string_view name;
  std::array<std::string_view, 2> aliases;  // other words for it; empty ones unused
  std::string_view operands;                // what follows the flags, as the manual writes it
  std::string_view meaning;                 // one line for the manual
  Result<int> (*run)(const App&, const std::vector<std::string>& args, base::Output& out);
  bool internal = false;  // the worker: neither in the manual nor completed
};

/// The operand of the commands that act on one task.
inline constexpr std::string_view taskIDOperand = "<task-id>";
/// The operands of wait: one task, or several with --all or --any.
inline constexpr std::string_view taskIDsOperand = "<task-id>...";

/// A command with the flags its handler binds.
struct CommandDoc {
  const Command* command;
  std::vector<base::FlagInfo> flags;
};

class App {
 public:
  /// An App logging through `logger`, which must outlive it.
  explicit App(const base::Logger& logger) : logger_(&logger) {}

  /// Every command word, in the order the manual lists them.
  static std::span<const Command> Commands();

  /// Every command but the internal ones with its flags, found by running
  /// each handler on "--help" while its flags are only listed: a handler
  /// parses its flags (with parseFlags) before it does anything else. Fails
  /// for a handler that parses them on its own and for a flag without a
  /// description.
  static Result<std::vector<CommandDoc>> Describe();

  /// Runs the command named by args[0] with the remaining arguments; the
  /// help text for no arguments, "help", "-h" and "--help". Commands write
  /// their JSON to `out`; diagnostics go to the logger. Returns the process's
  /// exit status (0, or what --exit-status asks for), or the command's error.
  Result<int> Run(const std::vector<std::string>& args, base::Output& out);

 private:
  /// Where Describe collects the flags of the command it runs.
  struct FlagCatalogue {
    bool parsed = false;
    std::vector<base::FlagInfo> flags;
  };
  /// `flags.parse(args)`; while describing, the flags listed in the
  /// catalogue instead and an error that ends the handler.
  Result<std::vector<std::string>> parseFlags(base::FlagSet& flags,
                                              const std::vector<std::string>& args) const;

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
  Result<void> handleUsage(const std::vector<std::string>& args, base::Output& out) const;
  /// Prints the store's limits and queue; with --max-running, sets a limit first.
  Result<void> handleQueue(const std::vector<std::string>& args, base::Output& out) const;

  const base::Logger* logger_;
  FlagCatalogue* describing_ = nullptr;
};

/// The flags several commands share, described once.
inline constexpr base::FlagDoc storeRootDoc{
    "dir",
    "The task store's directory; by default $MORVANE_TASK_DIR, else below the user's "
    "cache directory (see ENVIRONMENT)."};
inline constexpr base::FlagDoc resultModeDoc{
    "mode",
    "With normalized, print the short report with the normalized result instead of the "
    "full one.",
    task::resultModes};

/// Writes the help text in one write; a write error is ignored.
void printHelp(base::Output& out);

/// What submit prints: the stored record in seven members.
struct SubmitSummary {
  std::string Launcher;
  std::string Provider;
  std::string ResultPath;
  std::string SlurmJobID;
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

/// The aligned plain-text table of `usage --format table`: a row per group,
/// then the total.
std::string usageTable(const runner::UsageReport& report);

using task::NormalizedEnvelope;
using task::renderResultPayload;

/// Writes the encoded JSON `text` and one line feed, in one write.
Result<void> writeJSONText(base::Output& out, std::string text);

/// Writes `payload` as indented JSON and one line feed, in one write.
template <class T>
Result<void> writeJSON(base::Output& out, const T& payload) {
  return writeJSONText(out, TRY(task::encode(payload, true)));
}

/// Writes `payload` as one compact JSON line.
template <class T>
Result<void> writeJSONLine(base::Output& out, const T& payload) {
  return writeJSONText(out, TRY(task::encode(payload, false)));
}

}  // namespace morvane::app
