// The tools that "tools/list" describes, with their argument schemas.
#include <span>

#include "mcp/internal.hpp"
#include "task/request_fields.hpp"

namespace morvane::mcp {
namespace {

using base::json::Value;

// The schema is taken by value and moved in, so a shared one such as taskID in buildToolsList can
// be passed to several tools.
Value tool(std::string_view name, std::string_view description, Value schema) {
  return Value{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Value typed(std::string_view type) {
  return Value{{"type", type}};
}

// The "enum" key is set before the loop, so it is an array even when no value is given. The list
// "full", "normalized" gives a string type with "enum" ["full", "normalized"].
Value enumOf(std::span<const std::string_view> values) {
  Value v = typed("string");
  v["enum"] = Value::array();
  for (const auto value : values) v["enum"].push_back(value);
  return v;
}

// The span views the caller's braced list, which lives until the call has ended, so it must not be
// kept beyond that.
Value enumOf(std::initializer_list<std::string_view> values) {
  return enumOf(std::span(values.begin(), values.size()));
}

// "required" is written even when the list is empty, as for tools whose arguments are all
// optional. Nothing here compares its names with the keys of `properties`; they have to be kept in
// step by hand.
Value objectSchema(Value properties, std::initializer_list<std::string_view> required) {
  Value v{{"type", "object"}, {"properties", std::move(properties)}, {"required", Value::array()}};
  for (const auto name : required) v["required"].push_back(name);
  return v;
}

// One property per request member, under its JSON key.
Value requestSchema() {
  // The table task::requestFields drives this schema, so a field added there shows up in the
  // submit and run tools without a change here.
  Value p = Value::object();
  for (const task::RequestField& f : task::requestFields) {
    // A field with fixed choices becomes a string enum, whatever schemaType would say for it; the
    // others get the type that schemaType names.
    Value v = f.choices.empty() ? typed(task::schemaType(f)) : enumOf(f.choices);
    if (v["type"] == "array") v["items"] = typed("string");
    v["description"] = f.description;
    p[f.key] = std::move(v);
  }
  // Both names must be keys that the loop produced. The schema informs the client; decodeRequest
  // makes its own check of the provider.
  return objectSchema(std::move(p), {"provider", "task"});
}

Value described(Value v, std::string_view description) {
  v["description"] = description;
  return v;
}

Value stringList() {
  return Value{{"type", "array"}, {"items", typed("string")}};
}

// listFilter checks these arguments itself, so a key or type changed here has to change there as
// well.
Value listSchema() {
  const Value status = enumOf({"queued", "running", "succeeded", "failed", "cancelled"});
  Value statuses{{"type", "array"}, {"items", status}};
  // "status" takes one state, such as "failed", or a list, such as ["queued", "running"];
  // listFilter turns both into a list.
  return objectSchema(
      {{"status", Value{{"anyOf", Value::array({status, statuses})}}},
       {"provider", enumOf({"claude", "codex", "gemini"})},
       {"limit", typed("integer")},
       {"labels", described(stringList(), "Only tasks carrying every one of these labels.")}},
      {});
}

// Nothing is required: usageFilter keeps the filter's own default for an argument that is left
// out.
Value usageSchema() {
  return objectSchema(
      {{"since", described(typed("string"),
                           "Only tasks created this long ago or since, such as 90m, 36h or 7d; "
                           "all tasks when left out.")},
       {"provider", described(enumOf({"claude", "codex", "gemini"}),
                              "Only the tasks of this provider; all when left out.")},
       {"by", described(enumOf({"provider", "model", "day"}),
                        "How tasks are grouped: by provider (the default), by model, or by the "
                        "day they were created (UTC).")}},
      {});
}

// The schema's types don't show that provider depends on max_running: queueLimit refuses a
// provider given without it, and takes the absence of both as a request for the report.
Value queueSchema() {
  return objectSchema(
      {{"max_running",
        described(typed("integer"),
                  "Sets the store's limit on running tasks (all providers together, or the "
                  "provider's); 0 removes it. Left out: only report.")},
       {"provider",
        described(enumOf(task::providerNames),
                  "The provider whose limit max_running sets; left out: all together.")}},
      {});
}

std::string buildToolsList() {
  const Value taskID = objectSchema({{"task_id", typed("string")}}, {"task_id"});
  // result_mode is left out because this tool's reply is fixed to the normalized form.
  const Value waitNormalized = objectSchema(
      {{"task_id", typed("string")}, {"timeout_seconds", typed("integer")}}, {"task_id"});
  const Value wait = objectSchema(
      {{"task_id", typed("string")},
       {"timeout_seconds", typed("integer")},
       {"result_mode", enumOf({"full", "normalized"})},
       {"task_ids", described(stringList(),
                              "Further tasks to wait for, after task_id: the reply is then the "
                              "list of their reports, in this order.")},
       {"any", described(typed("boolean"),
                         "With task_ids: return as soon as one of the tasks has ended, with "
                         "that task's report alone.")}},
      {"task_id"});
  const Value logs = objectSchema(
      {{"task_id", typed("string")},
       {"tail", described(typed("integer"),
                          "Only the last N lines of each log. Use it (or max_bytes) to read a "
                          "task's output: a whole log can be more than you can take in.")},
       {"max_bytes", described(typed("integer"),
                               "Each log cut to its last N bytes, marked stdout_truncated or "
                               "stderr_truncated with the full size. Use it to keep a reply "
                               "small.")}},
      {"task_id"});
  // handleToolCall compares these names as text, so a tool renamed or added here needs the same
  // name there, or a call to it ends as an unknown tool.
  const Value tools = Value::array({
      tool("morvane_submit", "Start a background task for claude, codex or gemini.",
           requestSchema()),
      tool("morvane_run", "Run a task synchronously and return its final result.", requestSchema()),
      tool("morvane_run_normalized",
           "Run a task synchronously and return only the normalized result envelope.",
           requestSchema()),
      tool("morvane_status", "Return the current state for a submitted task.", taskID),
      tool("morvane_wait", "Wait until a task finishes and return the final result.", wait),
      tool("morvane_wait_normalized",
           "Wait until a task finishes and return only the normalized result envelope.",
           waitNormalized),
      tool("morvane_logs", "Read the persisted stdout/stderr logs for a task.", logs),
      tool("morvane_cancel", "Cancel a running task.", taskID),
      tool("morvane_list", "List the tasks of the store, newest first, optionally filtered.",
           listSchema()),
      tool("morvane_usage",
           "Sum the tokens and cost the store's tasks used, by provider, model or day.",
           usageSchema()),
      tool("morvane_queue",
           "Report the store's limits on running tasks and its running and queued tasks, or set "
           "a limit.",
           queueSchema()),
      tool("morvane_retry",
           "Submit a task's request again as a new background task, whose record names the "
           "task it retries; task_id may be \"last\", the newest task.",
           taskID),
  });
  // Compact output matters here: the text is later placed as it is inside a reply that has to stay
  // on one line.
  base::json::Writer w(false);
  w.value(Value{{"tools", tools}});
  // Only fixed texts go in: encoding cannot fail.
  return std::move(w).finish().value_or("");
}

}  // namespace

// The initialization of a local static is thread-safe in C++, so callers need no lock of their
// own.
const std::string& toolsListResult() {
  // The catalogue never changes, so it is encoded once.
  static const std::string result = buildToolsList();
  return result;
}

}  // namespace morvane::mcp
