#include "task/task.hpp"

#include <utility>

#include "task/request_fields.hpp"

namespace morvane::task {

using base::Result;
using base::json::Field;
using base::json::Node;
using base::json::Writer;

bool Record::Terminal() const noexcept {
  return Status == StatusSucceeded || Status == StatusFailed || Status == StatusCancelled;
}

namespace {

void writeValue(Writer& w, std::string_view v) {
  w.string(v);
}
void writeValue(Writer& w, const std::vector<std::string>& v) {
  w.strings(v);
}
void writeValue(Writer& w, int64_t v) {
  w.integer(v);
}
void writeValue(Writer& w, double v) {
  w.number(v);
}
void writeValue(Writer& w, bool v) {
  w.boolean(v);
}

// A request member, left out as its row says.
template <class T>
void writeMember(Writer& w, const RequestField& f, const T& v) {
  if (f.written == Written::ifNotEmpty && v == T{}) return;
  w.key(f.key);
  writeValue(w, v);
}

template <class T>
void writeMember(Writer& w, const RequestField& f, const std::optional<T>& v) {
  if (!v) return;
  w.key(f.key);
  writeValue(w, *v);
}

}  // namespace

void writeJSON(Writer& w, const Request& v) {
  w.beginObject();
  for (const RequestField& f : requestFields)
    std::visit([&](auto member) { writeMember(w, f, v.*member); }, f.member);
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
  w.memberIfNotEmpty("launcher", v.Launcher);
  w.memberIfNotEmpty("worker_start_ticks", v.WorkerStartTicks);
  w.memberIfNotEmpty("child_start_ticks", v.ChildStartTicks);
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

// The decoding table of Request, one entry per row of requestFields, made
// at compile time so that each entry decodes straight into its member.
template <size_t I>
Result<void> decodeRequestField(const Node& n, Request& out) {
  constexpr RequestMember member = requestFields[I].member;
  return base::json::decode(n, out.*std::get<member.index()>(member));
}

template <size_t N>
struct RequestDecoding {
  Field<Request> fields[N];
};

template <size_t... I>
constexpr RequestDecoding<sizeof...(I)> requestDecoding(std::index_sequence<I...>) {
  return {{Field<Request>{requestFields[I].key, decodeRequestField<I>}...}};
}

}  // namespace

Result<void> decode(const Node& n, Request& out) {
  static constexpr auto decoding =
      requestDecoding(std::make_index_sequence<std::size(requestFields)>{});
  return base::json::decodeObject(n, decoding.fields, "Request", out);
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
      MORVANE_FIELD(Record, "launcher", Launcher),
      MORVANE_FIELD(Record, "worker_start_ticks", WorkerStartTicks),
      MORVANE_FIELD(Record, "child_start_ticks", ChildStartTicks),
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
