// The commands that start work: submit, run and the internal worker.
#include <limits>

#include "app/app.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "runner/worker_command.hpp"
#include "task/request_fields.hpp"

namespace morvane::app {

Result<runner::Runner> App::newRunner(const std::string& storeRoot) const {
  const store::Store taskStore = TRY(store::Store::New(storeRoot));
  return runner::Runner::New(&taskStore, "", logger_);
}

Result<App::ExecutionCommand> App::parseExecutionCommand(
    std::string_view name, const std::vector<std::string>& args) const {
  task::Request req;
  std::string storeRoot;
  bool exitStatus = false;
  base::FlagSet flags;
  if (name == "run") flags.Bool("exit-status", &exitStatus);
  task::bindRequestFlags(flags, req);
  flags.String("store-root", &storeRoot);
  // No value can be told from "not given" otherwise.
  constexpr int64_t unset = std::numeric_limits<int64_t>::min();
  int64_t maxRunning = unset;
  flags.Int("max-running", &maxRunning);
  const std::vector<std::string> rest = TRY(flags.Parse(args));
  // Words after the flags are most likely the prompt: never drop them unseen.
  if (!rest.empty())
    return base::fail("unexpected argument " + base::quote(rest[0]) +
                      ": give the prompt with --task");
  runner::Runner r = TRY(newRunner(storeRoot));
  return ExecutionCommand{std::move(req), std::move(r),
                          maxRunning == unset ? std::nullopt : std::optional(maxRunning),
                          exitStatus};
}

Result<void> App::handleSubmit(const std::vector<std::string>& args, base::Output& out) const {
  const ExecutionCommand cmd = TRY(parseExecutionCommand("submit", args));
  const task::Record rec = TRY(cmd.runner.Submit(cmd.request, cmd.maxRunning));
  return writeJSON(out, SubmitSummary{
                            .Provider = rec.Request.Provider,
                            .ResultPath = rec.ResultPath,
                            .Status = rec.Status,
                            .StderrPath = rec.StderrPath,
                            .StdoutPath = rec.StdoutPath,
                            .TaskID = rec.TaskID,
                            .WorkerPID = rec.WorkerPID,
                        });
}

Result<int> App::handleRun(const std::vector<std::string>& args, base::Output& out) const {
  const ExecutionCommand cmd = TRY(parseExecutionCommand("run", args));
  const task::ResultPayload payload = TRY(cmd.runner.Run(cmd.request, cmd.maxRunning));
  TRY(writeJSON(out, renderResultPayload(payload, cmd.request.ResultMode)));
  return cmd.exitStatus ? exitStatusOf(payload.Status) : 0;
}

Result<void> App::handleWorker(const std::vector<std::string>& args) const {
  const runner::WorkerCommand cmd = TRY(runner::ParseWorkerArgs(args));
  const runner::Runner r = TRY(newRunner(cmd.StoreRoot));
  return r.RunWorker(cmd.TaskID, cmd.MaxRunning);
}

void writeJSON(base::json::Writer& w, const SubmitSummary& v) {
  w.beginObject();
  w.member("provider", v.Provider);
  w.member("result_path", v.ResultPath);
  w.member("status", v.Status);
  w.member("stderr_path", v.StderrPath);
  w.member("stdout_path", v.StdoutPath);
  w.member("task_id", v.TaskID);
  w.member("worker_pid", v.WorkerPID);
  w.endObject();
}

}  // namespace morvane::app
