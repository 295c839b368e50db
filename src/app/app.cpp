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
  if (command == "mcp") return handleMCP(rest, out);
  return base::fail("unknown command " + base::quote(command));
}

}  // namespace morvane::app
