#include "task/task.hpp"

namespace morvane::task {

using base::Result;
using base::json::Field;
using base::json::Node;
using base::json::Writer;

bool Record::Terminal() const noexcept {
  return Status == StatusSucceeded || Status == StatusFailed || Status == StatusCancelled;
}

void writeJSON(Writer& w, const Request& v) {
  w.beginObject();
  w.member("provider", v.Provider);
  w.memberIfNotEmpty("result_mode", v.ResultMode);
  w.member("task", v.Task);
  w.memberIfNotEmpty("working_dir", v.WorkingDir);
  w.memberIfNotEmpty("model", v.Model);
  w.memberIfNotEmpty("output_format", v.OutputFormat);
  w.memberIfNotEmpty("subcommand", v.Subcommand);
  w.memberIfNotEmpty("args", v.Args);
  w.memberIfNotEmpty("timeout_seconds", v.TimeoutSeconds);
  w.memberIfPresent("skip_permissions", v.SkipPermissions);
  w.memberIfNotEmpty("json_schema", v.JSONSchema);
  w.memberIfNotEmpty("continue_session", v.ContinueSession);
  w.memberIfNotEmpty("resume_session", v.ResumeSession);
  w.memberIfNotEmpty("max_turns", v.MaxTurns);
  w.memberIfNotEmpty("add_dirs", v.AddDirs);
  w.memberIfNotEmpty("allowed_tools", v.AllowedTools);
  w.memberIfNotEmpty("disallowed_tools", v.DisallowedTools);
  w.memberIfNotEmpty("tools_mode", v.ToolsMode);
  w.memberIfNotEmpty("permission_mode", v.PermissionMode);
  w.memberIfNotEmpty("max_budget_usd", v.MaxBudgetUSD);
  w.memberIfNotEmpty("permission_prompt_tool", v.PermissionPromptTool);
  w.memberIfNotEmpty("approval_mode", v.ApprovalMode);
  w.memberIfNotEmpty("sandbox_mode", v.SandboxMode);
  w.memberIfNotEmpty("sandbox", v.Sandbox);
  w.memberIfNotEmpty("ephemeral", v.Ephemeral);
  w.memberIfNotEmpty("search", v.Search);
  w.memberIfNotEmpty("resume_last", v.ResumeLast);
  w.memberIfNotEmpty("resume_all", v.ResumeAll);
  w.memberIfNotEmpty("full_auto", v.FullAuto);
  w.memberIfNotEmpty("images", v.Images);
  w.memberIfNotEmpty("profile", v.Profile);
  w.memberIfNotEmpty("config_overrides", v.ConfigOverrides);
  w.memberIfNotEmpty("output_last_message_path", v.OutputLastMessagePath);
  w.memberIfNotEmpty("output_schema_path", v.OutputSchemaPath);
  w.memberIfNotEmpty("include_directories", v.IncludeDirectories);
  w.memberIfNotEmpty("allowed_mcp_server_names", v.AllowedMCPServerNames);
  w.memberIfNotEmpty("extensions", v.Extensions);
  w.memberIfNotEmpty("debug", v.Debug);
  w.memberIfNotEmpty("experimental_acp", v.ExperimentalACP);
  w.memberIfNotEmpty("screen_reader", v.ScreenReader);
  w.memberIfNotEmpty("list_sessions", v.ListSessions);
  w.memberIfNotEmpty("delete_session", v.DeleteSession);
  w.endObject();
}

void writeJSON(Writer& w, const Record& v) {
  w.beginObject();
  w.member("task_id", v.TaskID);
  w.key("request");
  writeJSON(w, v.Request);
  w.member("status", v.Status);
  w.memberIfNotEmpty("command", v.Command);
  w.memberIfNotEmpty("command_string", v.CommandString);
  w.memberIfNotEmpty("worker_pid", v.WorkerPID);
  w.memberIfNotEmpty("child_pid", v.ChildPID);
  w.memberIfPresent("exit_code", v.ExitCode);
  w.memberIfPresent("started_at", v.StartedAt);
  w.memberIfPresent("completed_at", v.CompletedAt);
  w.memberIfPresent("last_activity_at", v.LastActivityAt);
  w.member("stdout_path", v.StdoutPath);
  w.member("stderr_path", v.StderrPath);
  w.member("result_path", v.ResultPath);
  w.member("normalized_result_path", v.NormalizedResultPath);
  w.memberIfNotEmpty("error", v.Error);
  w.endObject();
}

void writeJSON(Writer& w, const NormalizedEvent& v) {
  w.beginObject();
  w.member("event_type", v.EventType);
  w.memberIfNotEmpty("raw_type", v.RawType);
  w.memberIfNotEmpty("text", v.Text);
  w.memberIfNotEmpty("tool_name", v.ToolName);
  w.memberIfNotEmpty("is_error", v.IsError);
  w.memberIfNotEmpty("is_terminal", v.IsTerminal);
  w.endObject();
}

void writeJSON(Writer& w, const NormalizedResult& v) {
  w.beginObject();
  w.member("output_mode", v.OutputMode);
  w.memberIfNotEmpty("final_text", v.FinalText);
  if (v.StructuredOutput && !v.StructuredOutput->is_null()) {
    w.key("structured_output");
    w.value(*v.StructuredOutput);
  }
  w.memberIfNotEmpty("stream_event_count", v.StreamEventCount);
  w.memberIfNotEmpty("stream_event_types", v.StreamEventTypes);
  if (!v.Events.empty()) {
    w.key("events");
    w.beginArray();
    for (const auto& e : v.Events) writeJSON(w, e);
    w.endArray();
  }
  w.endObject();
}

void writeJSON(Writer& w, const ResultPayload& v) {
  w.beginObject();
  w.member("task_id", v.TaskID);
  w.member("provider", v.Provider);
  w.member("status", v.Status);
  w.memberIfNotEmpty("worker_pid", v.WorkerPID);
  w.memberIfNotEmpty("child_pid", v.ChildPID);
  w.memberIfPresent("exit_code", v.ExitCode);
  w.memberIfNotEmpty("command", v.Command);
  w.memberIfNotEmpty("result", v.Result);
  if (v.NormalizedResult) {
    w.key("normalized_result");
    writeJSON(w, *v.NormalizedResult);
  }
  w.memberIfNotEmpty("error", v.Error);
  w.memberIfPresent("started_at", v.StartedAt);
  w.memberIfPresent("completed_at", v.CompletedAt);
  w.memberIfPresent("last_activity_at", v.LastActivityAt);
  w.memberIfNotEmpty("stdout_path", v.StdoutPath);
  w.memberIfNotEmpty("stderr_path", v.StderrPath);
  w.memberIfNotEmpty("result_path", v.ResultPath);
  w.memberIfNotEmpty("normalized_result_path", v.NormalizedResultPath);
  w.endObject();
}

void writeJSON(Writer& w, const LogsPayload& v) {
  w.beginObject();
  w.member("task_id", v.TaskID);
  w.member("stdout", v.Stdout);
  w.member("stderr", v.Stderr);
  w.endObject();
}

void writeJSON(Writer& w, const NormalizedEnvelope& v) {
  w.beginObject();
  w.member("error", v.Error);
  w.key("exit_code");
  if (v.ExitCode)
    w.integer(*v.ExitCode);
  else
    w.null();
  w.key("normalized_result");
  if (v.NormalizedResult)
    writeJSON(w, *v.NormalizedResult);
  else
    w.null();
  w.member("normalized_result_path", v.NormalizedResultPath);
  w.member("provider", v.Provider);
  w.member("status", v.Status);
  w.member("task_id", v.TaskID);
  w.endObject();
}

void writeJSON(Writer& w, const RenderedPayload& v) {
  std::visit([&](const auto& payload) { writeJSON(w, payload); }, v);
}

RenderedPayload renderResultPayload(const ResultPayload& payload, std::string_view mode) {
  if (mode != "normalized") return payload;
  return NormalizedEnvelope{
      .Error = payload.Error,
      .ExitCode = payload.ExitCode,
      .NormalizedResult = payload.NormalizedResult,
      .NormalizedResultPath = payload.NormalizedResultPath,
      .Provider = payload.Provider,
      .Status = payload.Status,
      .TaskID = payload.TaskID,
  };
}

namespace {

using base::json::decode;
using task::decode;

// A field table entry: the key and the member of T it fills.
#define MORVANE_FIELD(T, key, member)                                                  \
  Field<T> {                                                                           \
    key, [](const Node& node, T& v) -> Result<void> { return decode(node, v.member); } \
  }

Result<void> decode(const Node& n, std::vector<NormalizedEvent>& out) {
  if (n.is_null()) return {};
  if (!n.is_array()) return base::fail(base::json::typeError(n, "[]NormalizedEvent"));
  std::vector<NormalizedEvent> events(n.size());
  for (size_t i = 0; i < n.size(); ++i) TRY(decode(n[i], events[i]));
  out = std::move(events);
  return {};
}

Result<void> decode(const Node& n, std::optional<NormalizedResult>& out) {
  if (n.is_null()) return {};
  NormalizedResult v = out.value_or(NormalizedResult{});
  TRY(decode(n, v));
  out = std::move(v);
  return {};
}

}  // namespace

Result<void> decode(const Node& n, Request& out) {
  static constexpr Field<Request> fields[] = {
      MORVANE_FIELD(Request, "provider", Provider),
      MORVANE_FIELD(Request, "result_mode", ResultMode),
      MORVANE_FIELD(Request, "task", Task),
      MORVANE_FIELD(Request, "working_dir", WorkingDir),
      MORVANE_FIELD(Request, "model", Model),
      MORVANE_FIELD(Request, "output_format", OutputFormat),
      MORVANE_FIELD(Request, "subcommand", Subcommand),
      MORVANE_FIELD(Request, "args", Args),
      MORVANE_FIELD(Request, "timeout_seconds", TimeoutSeconds),
      MORVANE_FIELD(Request, "skip_permissions", SkipPermissions),
      MORVANE_FIELD(Request, "json_schema", JSONSchema),
      MORVANE_FIELD(Request, "continue_session", ContinueSession),
      MORVANE_FIELD(Request, "resume_session", ResumeSession),
      MORVANE_FIELD(Request, "max_turns", MaxTurns),
      MORVANE_FIELD(Request, "add_dirs", AddDirs),
      MORVANE_FIELD(Request, "allowed_tools", AllowedTools),
      MORVANE_FIELD(Request, "disallowed_tools", DisallowedTools),
      MORVANE_FIELD(Request, "tools_mode", ToolsMode),
      MORVANE_FIELD(Request, "permission_mode", PermissionMode),
      MORVANE_FIELD(Request, "max_budget_usd", MaxBudgetUSD),
      MORVANE_FIELD(Request, "permission_prompt_tool", PermissionPromptTool),
      MORVANE_FIELD(Request, "approval_mode", ApprovalMode),
      MORVANE_FIELD(Request, "sandbox_mode", SandboxMode),
      MORVANE_FIELD(Request, "sandbox", Sandbox),
      MORVANE_FIELD(Request, "ephemeral", Ephemeral),
      MORVANE_FIELD(Request, "search", Search),
      MORVANE_FIELD(Request, "resume_last", ResumeLast),
      MORVANE_FIELD(Request, "resume_all", ResumeAll),
      MORVANE_FIELD(Request, "full_auto", FullAuto),
      MORVANE_FIELD(Request, "images", Images),
      MORVANE_FIELD(Request, "profile", Profile),
      MORVANE_FIELD(Request, "config_overrides", ConfigOverrides),
      MORVANE_FIELD(Request, "output_last_message_path", OutputLastMessagePath),
      MORVANE_FIELD(Request, "output_schema_path", OutputSchemaPath),
      MORVANE_FIELD(Request, "include_directories", IncludeDirectories),
      MORVANE_FIELD(Request, "allowed_mcp_server_names", AllowedMCPServerNames),
      MORVANE_FIELD(Request, "extensions", Extensions),
      MORVANE_FIELD(Request, "debug", Debug),
      MORVANE_FIELD(Request, "experimental_acp", ExperimentalACP),
      MORVANE_FIELD(Request, "screen_reader", ScreenReader),
      MORVANE_FIELD(Request, "list_sessions", ListSessions),
      MORVANE_FIELD(Request, "delete_session", DeleteSession),
  };
  return base::json::decodeObject(n, fields, "Request", out);
}

Result<void> decode(const Node& n, Record& out) {
  static constexpr Field<Record> fields[] = {
      MORVANE_FIELD(Record, "task_id", TaskID),
      MORVANE_FIELD(Record, "request", Request),
      MORVANE_FIELD(Record, "status", Status),
      MORVANE_FIELD(Record, "command", Command),
      MORVANE_FIELD(Record, "command_string", CommandString),
      MORVANE_FIELD(Record, "worker_pid", WorkerPID),
      MORVANE_FIELD(Record, "child_pid", ChildPID),
      MORVANE_FIELD(Record, "exit_code", ExitCode),
      MORVANE_FIELD(Record, "started_at", StartedAt),
      MORVANE_FIELD(Record, "completed_at", CompletedAt),
      MORVANE_FIELD(Record, "last_activity_at", LastActivityAt),
      MORVANE_FIELD(Record, "stdout_path", StdoutPath),
      MORVANE_FIELD(Record, "stderr_path", StderrPath),
      MORVANE_FIELD(Record, "result_path", ResultPath),
      MORVANE_FIELD(Record, "normalized_result_path", NormalizedResultPath),
      MORVANE_FIELD(Record, "error", Error),
  };
  return base::json::decodeObject(n, fields, "Record", out);
}

Result<void> decode(const Node& n, NormalizedEvent& out) {
  static constexpr Field<NormalizedEvent> fields[] = {
      MORVANE_FIELD(NormalizedEvent, "event_type", EventType),
      MORVANE_FIELD(NormalizedEvent, "raw_type", RawType),
      MORVANE_FIELD(NormalizedEvent, "text", Text),
      MORVANE_FIELD(NormalizedEvent, "tool_name", ToolName),
      MORVANE_FIELD(NormalizedEvent, "is_error", IsError),
      MORVANE_FIELD(NormalizedEvent, "is_terminal", IsTerminal),
  };
  return base::json::decodeObject(n, fields, "NormalizedEvent", out);
}

Result<void> decode(const Node& n, NormalizedResult& out) {
  static constexpr Field<NormalizedResult> fields[] = {
      MORVANE_FIELD(NormalizedResult, "output_mode", OutputMode),
      MORVANE_FIELD(NormalizedResult, "final_text", FinalText),
      MORVANE_FIELD(NormalizedResult, "structured_output", StructuredOutput),
      MORVANE_FIELD(NormalizedResult, "stream_event_count", StreamEventCount),
      MORVANE_FIELD(NormalizedResult, "stream_event_types", StreamEventTypes),
      MORVANE_FIELD(NormalizedResult, "events", Events),
  };
  return base::json::decodeObject(n, fields, "NormalizedResult", out);
}

Result<void> decode(const Node& n, ResultPayload& out) {
  static constexpr Field<ResultPayload> fields[] = {
      MORVANE_FIELD(ResultPayload, "task_id", TaskID),
      MORVANE_FIELD(ResultPayload, "provider", Provider),
      MORVANE_FIELD(ResultPayload, "status", Status),
      MORVANE_FIELD(ResultPayload, "worker_pid", WorkerPID),
      MORVANE_FIELD(ResultPayload, "child_pid", ChildPID),
      MORVANE_FIELD(ResultPayload, "exit_code", ExitCode),
      MORVANE_FIELD(ResultPayload, "command", Command),
      MORVANE_FIELD(ResultPayload, "result", Result),
      MORVANE_FIELD(ResultPayload, "normalized_result", NormalizedResult),
      MORVANE_FIELD(ResultPayload, "error", Error),
      MORVANE_FIELD(ResultPayload, "started_at", StartedAt),
      MORVANE_FIELD(ResultPayload, "completed_at", CompletedAt),
      MORVANE_FIELD(ResultPayload, "last_activity_at", LastActivityAt),
      MORVANE_FIELD(ResultPayload, "stdout_path", StdoutPath),
      MORVANE_FIELD(ResultPayload, "stderr_path", StderrPath),
      MORVANE_FIELD(ResultPayload, "result_path", ResultPath),
      MORVANE_FIELD(ResultPayload, "normalized_result_path", NormalizedResultPath),
  };
  return base::json::decodeObject(n, fields, "ResultPayload", out);
}

Result<void> decode(const Node& n, LogsPayload& out) {
  static constexpr Field<LogsPayload> fields[] = {
      MORVANE_FIELD(LogsPayload, "task_id", TaskID),
      MORVANE_FIELD(LogsPayload, "stdout", Stdout),
      MORVANE_FIELD(LogsPayload, "stderr", Stderr),
  };
  return base::json::decodeObject(n, fields, "LogsPayload", out);
}

#undef MORVANE_FIELD

}  // namespace morvane::task
