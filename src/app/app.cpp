#include "app/app.hpp"

#include "base/text.hpp"

namespace morvane::app {

namespace {

constexpr std::string_view helpText =
    "morvane-backend\n"
    "\n"
    "Commands:\n"
    "  submit --provider <name> --task <text> [--working-dir dir] [--arg value...]\n"
    "  run --provider <name> --task <text> [--working-dir dir] [--arg value...]\n"
    "  status [--store-root dir] <task-id>\n"
    "  wait [--store-root dir] [--timeout-seconds n] <task-id>\n"
    "  logs [--store-root dir] [--follow] <task-id>\n"
    "  cancel [--store-root dir] <task-id>\n"
    "  mcp [--store-root dir]\n";

}  // namespace

void printHelp(base::Output& out) {
  (void)out.write(helpText);
}

Result<void> App::Run(const std::vector<std::string>& args, base::Output& out, base::Output&) {
  if (args.empty()) {
    printHelp(out);
    return {};
  }
  const std::string& command = args[0];
  if (command == "help" || command == "-h" || command == "--help") {
    printHelp(out);
    return {};
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "submit") return handleSubmit(rest, out);
  if (command == "run") return handleRun(rest, out);
  if (command == "worker") return handleWorker(rest);
  if (command == "status") return handleStatus(rest, out);
  if (command == "wait") return handleWait(rest, out);
  if (command == "cancel") return handleCancel(rest, out);
  if (command == "logs") return handleLogs(rest, out);
  return base::fail("unknown command " + base::quote(command));
}

void writeJSON(base::json::Writer& w, const NormalizedEnvelope& v) {
  // A key-value map: members in ascending order, absent values as null.
  w.beginObject();
  w.member("error", v.Error);
  w.key("exit_code");
  if (v.ExitCode)
    w.integer(*v.ExitCode);
  else
    w.null();
  w.key("normalized_result");
  if (v.NormalizedResult)
    task::writeJSON(w, *v.NormalizedResult);
  else
    w.null();
  w.member("normalized_result_path", v.NormalizedResultPath);
  w.member("provider", v.Provider);
  w.member("status", v.Status);
  w.member("task_id", v.TaskID);
  w.endObject();
}

void writeJSON(base::json::Writer& w, const RenderedPayload& v) {
  std::visit(
      [&](const auto& payload) {
        using task::writeJSON;
        writeJSON(w, payload);
      },
      v);
}

RenderedPayload renderResultPayload(const task::ResultPayload& payload, std::string_view mode) {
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

}  // namespace morvane::app
