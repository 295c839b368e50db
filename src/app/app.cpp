#include "app/app.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/version.hpp"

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
    "  mcp [--store-root dir]\n"
    "  list [--store-root dir] [--status s] [--provider p] [--limit n]\n"
    "  prune [--store-root dir] --older-than <duration> [--status s] [--dry-run]\n"
    "  version\n";

/// What version prints.
struct VersionInfo {
  std::string_view name = base::programName;
  std::string_view version = base::programVersion;
};

void writeJSON(base::json::Writer& w, const VersionInfo& v) {
  w.beginObject();
  w.member("name", v.name);
  w.member("version", v.version);
  w.endObject();
}

// Commands that end with status 0 when they succeed.
Result<int> done(Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return 0;
}

}  // namespace

void printHelp(base::Output& out) {
  (void)out.write(helpText);
}

Result<int> App::Run(const std::vector<std::string>& args, base::Output& out) {
  if (args.empty()) {
    printHelp(out);
    return 0;
  }
  const std::string& command = args[0];
  if (command == "help" || command == "-h" || command == "--help") {
    printHelp(out);
    return 0;
  }
  // Like help, it ignores what follows.
  if (command == "version" || command == "--version") return done(writeJSON(out, VersionInfo{}));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "submit") return done(handleSubmit(rest, out));
  if (command == "run") return handleRun(rest, out);
  if (command == "worker") return done(handleWorker(rest));
  if (command == "status") return done(handleStatus(rest, out));
  if (command == "wait") return handleWait(rest, out);
  if (command == "cancel") return done(handleCancel(rest, out));
  if (command == "logs") return done(handleLogs(rest, out));
  if (command == "mcp") return done(handleMCP(rest, out));
  if (command == "list") return done(handleList(rest, out));
  if (command == "prune") return done(handlePrune(rest, out));
  if (command == "retry") return done(handleRetry(rest, out));
  return base::fail("unknown command " + base::quote(command));
}

int exitStatusOf(std::string_view status) {
  if (status == task::StatusFailed) return 2;
  if (status == task::StatusCancelled) return 3;
  return 0;
}

int exitStatusOfAll(const std::vector<task::ResultPayload>& reports) {
  const auto has = [&](std::string_view status) {
    return [status](const task::ResultPayload& r) { return r.Status == status; };
  };
  if (std::ranges::all_of(reports, has(task::StatusSucceeded))) return 0;
  return std::ranges::any_of(reports, has(task::StatusFailed)) ? 2 : 3;
}

}  // namespace morvane::app
