/*
 * Turns a command line into one handler call: Run looks up the first word in the table from
 * Commands, by name or alias, and hands the remaining words to that row's function. Describe walks
 * the same table with a catalogue attached to the App, so that parseFlags records a handler's
 * flags and stops it before it acts. Handlers without an exit status of their own go through done,
 * which turns success into 0, while errors travel back to the caller as Result values. The
 * functions at the end write encoded JSON and map task states to exit statuses.
 */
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
  // The error object is moved on as it is, so Run's caller sees exactly what the handler reported.
  if (!r) return std::unexpected(std::move(r).error());
  return 0;
}

// Discards what it is given: the output and the log of a described command.
class Discard final : public base::Output {
 public:
  // Reporting success keeps version and help, which print without parsing flags, from failing
  // while Describe runs them.
  Result<void> write(std::string_view) override { return {}; }
};

bool calledBy(const Command& c, std::string_view word) {
  if (word == c.name) return true;
  // Unused alias slots hold empty views, so without the test for an empty word an empty first
  // argument would match the first row with a free slot, which is submit.
  return !word.empty() && std::ranges::find(c.aliases, word) != c.aliases.end();
}

}  // namespace

void printHelp(base::Output& out) {
  (void)out.write(helpText);
}

// The table is static, so the returned span and the Command pointers that Describe stores stay
// valid for the whole run. The lambdas capture nothing and therefore convert to the plain function
// pointer in Command; written inside a member of App, they may call its private handlers.
std::span<const Command> App::Commands() {
  using Args = std::vector<std::string>;
  using O = base::Output;
  // clang-format off
  static constexpr Command commands[] = {
      {"submit", {}, "", "Create a task and start a detached worker that runs its provider; print a summary at once.",
       [](const App& a, const Args& r, O& o) { return done(a.handleSubmit(r, o)); }},
      {"run", {}, "", "Run a task in the foreground and print its final report when the provider ends.",
       [](const App& a, const Args& r, O& o) { return a.handleRun(r, o); }},
      {"worker", {}, "", "",
       [](const App& a, const Args& r, O&) { return done(a.handleWorker(r)); }, true},
      {"status", {}, taskIDOperand, "Print a task's report; a task whose worker died is marked failed.",
       [](const App& a, const Args& r, O& o) { return done(a.handleStatus(r, o)); }},
      {"wait", {}, taskIDsOperand, "Wait until a task ends and print its report; with --all or --any, several tasks.",
       [](const App& a, const Args& r, O& o) { return a.handleWait(r, o); }},
      {"cancel", {}, taskIDOperand, "Stop a task's provider and everything it started; the task ends cancelled.",
       [](const App& a, const Args& r, O& o) { return done(a.handleCancel(r, o)); }},
      {"logs", {}, taskIDOperand, "Print what a task's provider wrote so far, or follow it until the task ends.",
       [](const App& a, const Args& r, O& o) { return done(a.handleLogs(r, o)); }},
      {"mcp", {}, "", "Serve the Model Context Protocol on standard input and output.",
       [](const App& a, const Args& r, O& o) { return done(a.handleMCP(r, o)); }},
      {"list", {}, "", "List the store's tasks, newest first.",
       [](const App& a, const Args& r, O& o) { return done(a.handleList(r, o)); }},
      {"prune", {}, "", "Remove the directories of tasks that ended long enough ago.",
       [](const App& a, const Args& r, O& o) { return done(a.handlePrune(r, o)); }},
      {"retry", {}, taskIDOperand, "Submit a task's request again as a new task whose record names it.",
       [](const App& a, const Args& r, O& o) { return done(a.handleRetry(r, o)); }},
      {"usage", {}, "", "Sum the tokens and cost of the store's tasks by provider, model or day.",
       [](const App& a, const Args& r, O& o) { return done(a.handleUsage(r, o)); }},
      {"queue", {}, "", "Print the store's limits on running tasks and its running and queued tasks, or set a limit.",
       [](const App& a, const Args& r, O& o) { return done(a.handleQueue(r, o)); }},
      // Like help, it ignores what follows.
      {"version", {"--version"}, "", "Print the program's name and version.",
       [](const App&, const Args&, O& o) { return done(writeJSON(o, VersionInfo{})); }},
      {"help", {"-h", "--help"}, "", "Print the list of commands.",
       [](const App&, const Args&, O& o) -> Result<int> { printHelp(o); return 0; }},
  };
  // clang-format on
  return commands;
}

Result<int> App::Run(const std::vector<std::string>& args, base::Output& out) {
  if (args.empty()) {
    printHelp(out);
    return 0;
  }
  const std::string& word = args[0];
  // Handlers get only what follows the command word: "status --store-root d x" leaves
  // "--store-root", "d" and "x".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The internal mark is not consulted here, so worker can be started by its word although
  // Describe leaves it out.
  for (const Command& c : Commands())
    if (calledBy(c, word)) return c.run(*this, rest, out);
  return base::fail("unknown command " + base::quote(word));
}

Result<std::vector<std::string>> App::parseFlags(base::FlagSet& flags,
                                                 const std::vector<std::string>& args) const {
  if (describing_ == nullptr) return flags.parse(args);
  // Set even when the command binds no flags, so that Describe can tell an empty list from a
  // handler that never called parseFlags.
  describing_->parsed = true;
  describing_->flags = flags.bound();
  // The error makes the handler's TRY return at once, before it checks operands or opens a store.
  // Describe disregards it because parsed is set.
  return base::fail("flags listed");
}

Result<std::vector<CommandDoc>> App::Describe() {
  Discard discard;
  // Declared after the output it writes to, so it is destroyed first.
  const base::Logger logger(&discard, base::Level::error);
  std::vector<CommandDoc> docs;
  for (const Command& c : Commands()) {
    if (c.internal) continue;
    // A new App and catalogue for each command keep one command's flags from appearing under the
    // next.
    App a(logger);
    FlagCatalogue catalogue;
    a.describing_ = &catalogue;
    // A handler that parses its flags on its own fails on "--help" before it acts.
    const Result<int> r = c.run(a, {"--help"}, discard);
    // Success without a listing is accepted: version and help ignore "--help", return 0 and are
    // documented with no flags. A failure without a listing means the handler parsed its arguments
    // by other means.
    if (!catalogue.parsed && !r)
      return base::fail("command " + std::string(c.name) +
                        " does not list its flags: " + r.error().text());
    for (const base::FlagInfo& f : catalogue.flags)
      if (f.doc.text.empty())
        return base::fail("flag --" + f.name + " of " + std::string(c.name) +
                          " has no description");
    // The loop variable is a reference into the static table, so its address outlives the loop.
    docs.push_back({&c, std::move(catalogue.flags)});
  }
  return docs;
}

Result<void> writeJSONText(base::Output& out, std::string text) {
  text.push_back('\n');
  return out.write(text);
}

int exitStatusOf(std::string_view status) {
  if (status == task::StatusFailed) return 2;
  if (status == task::StatusCancelled) return 3;
  return 0;
}

int exitStatusOfAll(const std::vector<task::ResultPayload>& reports) {
  const auto has = [&](std::string_view status) {
    // The inner lambda copies the view, because it is used after this call has returned and its
    // parameter is gone.
    return [status](const task::ResultPayload& r) { return r.Status == status; };
  };
  // An empty list also gives 0, since all_of holds for no elements.
  if (std::ranges::all_of(reports, has(task::StatusSucceeded))) return 0;
  // A failure outweighs a cancellation: succeeded, cancelled and failed give 2, while succeeded
  // and cancelled give 3. A report in a state that has not ended also leads to 3 when none failed.
  return std::ranges::any_of(reports, has(task::StatusFailed)) ? 2 : 3;
}

}  // namespace morvane::app
