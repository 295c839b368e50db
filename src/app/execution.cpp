// The commands that start work: submit, run and the internal worker.
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.hpp"
#include "base/file.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "runner/worker_command.hpp"
#include "store/store.hpp"
#include "task/request_fields.hpp"
#include "task/table.hpp"

namespace morvane::app {
namespace {

// -q and --quiet of submit and retry.
void bindQuiet(base::FlagSet& flags, bool& quiet) {
  constexpr base::FlagDoc doc{.text = "Print only the task id and a line feed, not the summary."};
  // Both spellings write to the same variable and carry the same text, as Describe rejects a flag
  // without a description.
  flags.boolean("q", &quiet, doc);
  flags.boolean("quiet", &quiet, doc);
}

// A key-value map of the record's members, so in ascending key order.
// clang-format off
constexpr auto submitSummaryTable = [] {
  using enum task::Written;
  using S = SubmitSummary;
  using R = task::Record;
  // Each row ties a JSON key to a member of the summary, to the rule for writing it and to its
  // source in the record. summarizeSubmission copies along the rows and writeJSON prints along
  // them, so a new member needs one row here, placed by its key. With no launcher and no Slurm job
  // the output has seven members, with both it has nine.
  return task::table<S>("SubmitSummary",
      task::row("launcher",    &S::Launcher,   ifNotEmpty, &R::Launcher),
      task::row("provider",    &S::Provider,   always, task::nested(&R::Request, &task::Request::Provider)),
      task::row("result_path", &S::ResultPath, always, &R::ResultPath),
      task::row("slurm_job_id", &S::SlurmJobID, ifNotEmpty, &R::SlurmJobID),
      task::row("status",      &S::Status,     always, &R::Status),
      task::row("stderr_path", &S::StderrPath, always, &R::StderrPath),
      task::row("stdout_path", &S::StdoutPath, always, &R::StdoutPath),
      task::row("task_id",     &S::TaskID,     always, &R::TaskID),
      task::row("worker_pid",  &S::WorkerPID,  always, &R::WorkerPID));
}();
// clang-format on
static_assert(task::rowsAreSound(submitSummaryTable) && task::keysAscend(submitSummaryTable),
              "each member of SubmitSummary has one row, and the keys ascend");

// The prompt of --task-file: the file, or standard input for "-" (a pipe
// too), held to what a record can hold.
Result<std::string> readTaskFile(const std::string& path) {
  if (path != "-") return base::readFile(path, store::maxRecordBytes);
  base::FdInput in(STDIN_FILENO);
  std::string text;
  char buf[64 << 10];
  for (;;) {
    const size_t n = TRY(in.read(buf, sizeof buf));
    // A read of zero bytes marks the end of the input; a short read from a pipe merely leads to
    // another round.
    if (n == 0) return text;
    // Tested before appending, so text never grows past the limit, and input of exactly
    // maxRecordBytes bytes still passes.
    if (text.size() + n > store::maxRecordBytes)
      return base::fail(
          "standard input is larger than " + std::to_string(store::maxRecordBytes) + " bytes",
          base::ErrorKind::too_large);
    text.append(buf, n);
  }
}

}  // namespace

Result<runner::Runner> App::newRunner(const std::string& storeRoot) const {
  const store::Store taskStore = TRY(store::Store::create(storeRoot));
  return runner::Runner::create(&taskStore, "", logger_);
}

// Flags are bound and parsed first, then the prompt is settled, and the store is opened last, so a
// malformed command line fails before newRunner is called. The name decides which extra flags
// exist: exit-status for run, quiet for submit.
Result<App::ExecutionCommand> App::parseExecutionCommand(
    std::string_view name, const std::vector<std::string>& args) const {
  task::Request req;
  std::string taskFile;
  std::string storeRoot;
  bool exitStatus = false;
  base::FlagSet flags;
  if (name == "run")
    flags.boolean(
        "exit-status", &exitStatus,
        {.text = "End with exit status 2 when the task failed and 3 when it was cancelled."});
  bool quiet = false;
  if (name == "submit") bindQuiet(flags, quiet);
  // The flags write straight into req, which must therefore stay in place until parsing is done.
  task::bindRequestFlags(flags, req);
  flags.string("task-file", &taskFile,
               {"file",
                "Read the prompt from this file, or from standard input for -; not "
                "together with --task."});
  flags.string("store-root", &storeRoot, storeRootDoc);
  int64_t maxRunning = 0;
  flags.integer("max-running", &maxRunning,
                {"n",
                 "Start the provider only while fewer than n tasks of the same provider run in "
                 "the store; 0 means no cap (see ENVIRONMENT)."});
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  // Words after the flags are most likely the prompt: never drop them unseen.
  if (!rest.empty())
    return base::fail("unexpected argument " + base::quote(rest[0]) +
                      ": give the prompt with --task");
  // Asks whether the flag was given, not whether its value is empty, so an empty --task beside
  // --task-file still counts as giving both. The conflict is found before standard input is
  // consumed.
  if (flags.given("task-file")) {
    if (flags.given("task"))
      return base::fail("give the prompt with --task or --task-file, not both");
    req.Task = TRY_WRAP("read task file", readTaskFile(taskFile));
  }
  runner::Runner r = TRY(newRunner(storeRoot));
  if (!req.FollowUp.empty()) {
    // A field goes on as the earlier task had it unless its flag was given.
    const auto given = [&](std::string_view key) {
      // FollowUpRequest asks by request key, while FlagSet knows flag names; this table translates
      // one to the other. A key without a row counts as not given.
      for (const task::RequestField& f : task::requestFields)
        if (f.key == key) return flags.given(f.flag);
      return false;
    };
    req = TRY(r.FollowUpRequest(req, given));
  }
  // An explicit 0 means no cap, so a missing flag has to be passed on as an absent value instead
  // of 0.
  return ExecutionCommand{std::move(req), std::move(r),
                          flags.given("max-running") ? std::optional(maxRunning) : std::nullopt,
                          exitStatus, quiet};
}

Result<void> App::handleSubmit(const std::vector<std::string>& args, base::Output& out) const {
  const ExecutionCommand cmd = TRY(parseExecutionCommand("submit", args));
  const task::Record rec = TRY(cmd.runner.Submit(cmd.request, cmd.maxRunning));
  return writeSubmission(out, rec, cmd.quiet);
}

Result<void> App::handleRetry(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot;
  bool quiet = false;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  bindQuiet(flags, quiet);
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  // Checked before the store is opened; two identifiers are refused, not retried one after the
  // other.
  if (rest.size() != 1) return base::fail("retry requires a single task id argument");
  const runner::Runner r = TRY(newRunner(storeRoot));
  // Retry works on what ResolveTaskID returns, not on the word as typed.
  const std::string taskID = TRY(r.ResolveTaskID(rest[0]));
  const task::Record rec = TRY(r.Retry(taskID));
  return writeSubmission(out, rec, quiet);
}

Result<void> writeSubmission(base::Output& out, const task::Record& rec, bool quiet) {
  if (quiet) return out.write(rec.TaskID + "\n");
  return writeJSON(out, summarizeSubmission(rec));
}

Result<int> App::handleRun(const std::vector<std::string>& args, base::Output& out) const {
  const ExecutionCommand cmd = TRY(parseExecutionCommand("run", args));
  const task::ResultPayload payload = TRY(cmd.runner.Run(cmd.request, cmd.maxRunning));
  // Printed before the exit status is chosen, so a failed or cancelled task still gets its report.
  TRY(writeJSON(out, renderResultPayload(payload, cmd.request.ResultMode)));
  // Without --exit-status a failed task ends with 0, as the command itself worked; with it the
  // same task ends with 2.
  return cmd.exitStatus ? exitStatusOf(payload.Status) : 0;
}

// Parses its arguments with ParseWorkerArgs and not parseFlags, which is possible because Describe
// skips internal commands.
Result<void> App::handleWorker(const std::vector<std::string>& args) const {
  const runner::WorkerCommand cmd = TRY(runner::ParseWorkerArgs(args));
  // A syncer never makes a store: one removed meanwhile has nothing to sync.
  struct stat st {};
  // Has to come before newRunner. A failed stat ends the syncer with success, not an error.
  if (cmd.Sync && ::stat(cmd.StoreRoot.c_str(), &st) != 0) return {};
  const runner::Runner r = TRY(newRunner(cmd.StoreRoot));
  if (cmd.Sync) return r.Sync(cmd.TaskID, cmd.Leftovers);
  return r.RunWorker(cmd.TaskID, cmd.MaxRunning);
}

SubmitSummary summarizeSubmission(const task::Record& rec) {
  return task::copyRows(submitSummaryTable, rec);
}

void writeJSON(base::json::Writer& w, const SubmitSummary& v) {
  task::writeRows(w, submitSummaryTable, v);
}

}  // namespace morvane::app
