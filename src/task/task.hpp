// The task records every module exchanges, and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "task/usage.hpp"

namespace morvane::task {

using base::Timestamp;

/// A task's state. Stored values outside the five are kept and printed as
/// they are, and count as not terminal.
using Status = std::string;
inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusSucceeded = "succeeded";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCancelled = "cancelled";
/// The five, in the order a task goes through them.
inline constexpr std::string_view allStatuses[] = {StatusQueued, StatusRunning, StatusSucceeded,
                                                   StatusFailed, StatusCancelled};
/// Those a task ends in.
inline constexpr std::string_view terminalStatuses[] = {StatusSucceeded, StatusFailed,
                                                        StatusCancelled};

/// The provider-neutral description of one task.
struct Request {
  std::string Provider;
  std::string ResultMode;
  std::string Task;
  std::string WorkingDir;
  std::string Model;
  std::string OutputFormat;
  std::string Subcommand;
  std::vector<std::string> Args;
  int64_t TimeoutSeconds = 0;
  std::optional<bool> SkipPermissions;
  std::string JSONSchema;
  bool ContinueSession = false;
  std::string ResumeSession;
  int64_t MaxTurns = 0;
  std::vector<std::string> AddDirs;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> DisallowedTools;
  std::string ToolsMode;
  std::string PermissionMode;
  double MaxBudgetUSD = 0;
  std::string PermissionPromptTool;
  std::string ApprovalMode;
  std::string SandboxMode;
  bool Sandbox = false;
  bool Ephemeral = false;
  bool Search = false;
  bool ResumeLast = false;
  bool ResumeAll = false;
  bool FullAuto = false;
  std::vector<std::string> Images;
  std::string Profile;
  std::vector<std::string> ConfigOverrides;
  std::string OutputLastMessagePath;
  std::string OutputSchemaPath;
  std::vector<std::string> IncludeDirectories;
  std::vector<std::string> AllowedMCPServerNames;
  std::vector<std::string> Extensions;
  bool Debug = false;
  bool ExperimentalACP = false;
  bool ScreenReader = false;
  bool ListSessions = false;
  std::string DeleteSession;
  /// The task whose conversation this one continues; the submitter turns
  /// it into the record's Follows.
  std::string FollowUp;
  std::vector<std::string> After;   // tasks that must all succeed before this one starts
  std::vector<std::string> Labels;  // the submitter's words; no provider sees them
  std::string Launcher;             // "local" or "slurm"; submit moves it into the record
  std::vector<std::string> SlurmArgs;
};

/// Refuses a request with a NUL byte in any of its texts: the provider
/// would get the text cut short at it. The error names the field
/// ("working_dir contains a NUL byte", "args[1] contains a NUL byte").
base::Result<void> checkRequestText(const Request& req);

/// The stored state of one task: the content of meta.json.
struct Record {
  std::string TaskID;
  task::Request Request;
  task::Status Status;
  std::vector<std::string> Command;
  std::string CommandString;
  int64_t WorkerPID = 0;
  int64_t ChildPID = 0;
  std::optional<int64_t> ExitCode;
  std::optional<Timestamp> StartedAt;
  std::optional<Timestamp> CompletedAt;
  std::optional<Timestamp> LastActivityAt;
  std::string StdoutPath;
  std::string StderrPath;
  std::string ResultPath;
  std::string NormalizedResultPath;
  std::string Error;
  std::string Launcher;  // where the worker runs; empty for this host ("local")
  // The starts of the worker and the provider in clock ticks after boot, as
  // the kernel gave them when their pids were learnt; 0 when not known.
  int64_t WorkerStartTicks = 0;
  int64_t ChildStartTicks = 0;
  std::string Follows;  // the task whose conversation this one continues
  // What the run's output said when it ended: its session, what it used
  // and, for codex, the thread's running total.
  std::optional<std::string> SessionID;
  std::optional<task::Usage> Usage;
  std::optional<TokenCounts> ThreadTotal;
  std::string RetryOf;     // the task whose request this one runs again
  std::string SlurmJobID;  // the job that runs the worker, for the slurm launcher
  std::string Host;        // where the worker runs, when that is another host's launcher

  /// True for "succeeded", "failed" and "cancelled".
  bool Terminal() const noexcept;
};

/// One normalized stream event.
struct NormalizedEvent {
  std::string EventType;
  std::string RawType;
  std::string Text;
  std::string ToolName;
  bool IsError = false;
  bool IsTerminal = false;
};

/// The provider-neutral result of a run: the content of normalized_result.json.
struct NormalizedResult {
  std::string OutputMode;
  std::string FinalText;
  std::optional<base::json::Value> StructuredOutput;  // a JSON null counts as none
  int64_t StreamEventCount = 0;
  std::vector<std::string> StreamEventTypes;
  std::vector<NormalizedEvent> Events;
};

/// The report of one task that status, wait, run and cancel print.
struct ResultPayload {
  std::string TaskID;
  std::string Provider;
  task::Status Status;
  std::optional<int64_t> QueuePosition;  // a queued task's place in line, 1 first
  int64_t WorkerPID = 0;
  int64_t ChildPID = 0;
  std::optional<int64_t> ExitCode;
  std::string Command;
  std::string Result;
  std::optional<task::NormalizedResult> NormalizedResult;
  std::string Error;
  std::optional<Timestamp> StartedAt;
  std::optional<Timestamp> CompletedAt;
  std::optional<Timestamp> LastActivityAt;
  std::string StdoutPath;
  std::string StderrPath;
  std::string ResultPath;
  std::string NormalizedResultPath;
  std::optional<std::string> SessionID;
  std::optional<task::Usage> Usage;
  std::vector<std::string> Labels;
  std::string SlurmJobID;
  std::string Host;
};

/// How much of each log's end to read: its last `Lines` lines, then at
/// most its last `MaxBytes` bytes (each absent: no such bound).
struct LogBounds {
  std::optional<uint64_t> Lines;
  std::optional<uint64_t> MaxBytes;
};

/// The captured output of a task. A log cut to its end is marked, with its
/// whole size.
struct LogsPayload {
  std::string TaskID;
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;
  int64_t StdoutBytes = 0;
  bool StderrTruncated = false;
  int64_t StderrBytes = 0;
};

/// The form of a report in the "normalized" result mode: seven members,
/// then the session and usage when the task has them.
struct NormalizedEnvelope {
  std::string Error;
  std::optional<int64_t> ExitCode;
  std::optional<task::NormalizedResult> NormalizedResult;
  std::string NormalizedResultPath;
  std::string Provider;
  task::Status Status;
  std::string TaskID;
  std::optional<std::string> SessionID;
  std::optional<task::Usage> Usage;
};

using RenderedPayload = std::variant<NormalizedEnvelope, ResultPayload>;

/// Which copy of a record a report is.
enum class Copy {
  report,       // status, wait, run and cancel: every member the record fills
  submitReply,  // the MCP submit reply: the task, its worker, command, start and files
};

/// The report of `rec` without its result text and normalized result.
ResultPayload payloadFromRecord(const Record& rec, Copy which = Copy::report);

/// The envelope when `mode` is exactly "normalized", otherwise the payload itself.
RenderedPayload renderResultPayload(const ResultPayload& payload, std::string_view mode);

// JSON forms: members in declared order, as their field tables say
// (task/record_fields.hpp, task/request_fields.hpp).
void writeJSON(base::json::Writer& w, const Request& v);
void writeJSON(base::json::Writer& w, const Record& v);
void writeJSON(base::json::Writer& w, const NormalizedEvent& v);
void writeJSON(base::json::Writer& w, const NormalizedResult& v);
void writeJSON(base::json::Writer& w, const ResultPayload& v);
void writeJSON(base::json::Writer& w, const LogsPayload& v);
/// A key-value map: members in ascending order, absent values as null.
void writeJSON(base::json::Writer& w, const NormalizedEnvelope& v);
void writeJSON(base::json::Writer& w, const RenderedPayload& v);
/// Several reports, as a list in their order.
void writeJSON(base::json::Writer& w, const std::vector<RenderedPayload>& v);

/// Encodes any value with a writeJSON, indented by two spaces a level or compact.
template <class T>
base::Result<std::string> encode(const T& v, bool indent) {
  base::json::Writer w(indent);
  writeJSON(w, v);
  return std::move(w).finish();
}

// Decoding: member names matched exactly, then ignoring case; unknown
// members ignored; null leaves a field as it was; a JSON type that does not
// fit the field fails the whole decoding.
base::Result<void> decode(const base::json::Node& n, Request& out);
base::Result<void> decode(const base::json::Node& n, Record& out);
base::Result<void> decode(const base::json::Node& n, NormalizedEvent& out);
base::Result<void> decode(const base::json::Node& n, NormalizedResult& out);
base::Result<void> decode(const base::json::Node& n, ResultPayload& out);
base::Result<void> decode(const base::json::Node& n, LogsPayload& out);

/// Parses `text` and decodes it as a T.
template <class T>
base::Result<T> decodeJSON(std::string_view text) {
  const base::json::Node n = TRY(base::json::parseNode(text));
  T out;
  TRY(decode(n, out));
  return out;
}

/// The record in `text` when it is in the plain form the store writes
/// (exact member names, the expected JSON types, no nulls, valid UTF-8,
/// the request members tasks commonly carry); none otherwise. What it
/// returns is what decodeJSON<Record> returns, only sooner.
std::optional<Record> decodeStoredRecord(std::string_view text);
/// decodeStoredRecord into `out`, a Record as it is made: false, with
/// `out` partly filled, where that returns none.
bool decodeStoredRecord(std::string_view text, Record& out);

}  // namespace morvane::task
