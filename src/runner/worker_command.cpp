/*
 * Turns a WorkerCommand into an argument vector, reads such arguments back, and classifies a
 * process by its argument vector. Building and parsing share the flag constants, but
 * recognizeCommand works by position and looks no further than argv[3]. The order workerArgv emits
 * is therefore part of the contract: moving --sync or --task-id would change the role found or
 * lose the id.
 */
#include "runner/worker_command.hpp"

#include "base/flags.hpp"

namespace morvane::runner {

namespace {

constexpr std::string_view taskIDFlag = "--task-id";
constexpr std::string_view storeRootFlag = "--store-root";
constexpr std::string_view maxRunningFlag = "--max-running";
constexpr std::string_view syncFlag = "--sync";
constexpr std::string_view leftoverFlag = "--leftover";

}  // namespace

std::vector<std::string> workerArgv(std::string_view executable, const WorkerCommand& cmd) {
  std::vector<std::string> argv{std::string(executable), std::string(workerCommandWord)};
  // First, where recognizeCommand looks for a worker's task.
  if (cmd.Sync) argv.emplace_back(syncFlag);
  argv.insert(argv.end(),
              {std::string(taskIDFlag), cmd.TaskID, std::string(storeRootFlag), cmd.StoreRoot});
  for (const auto& name : cmd.Leftovers) argv.insert(argv.end(), {std::string(leftoverFlag), name});
  // Without a cap the worker gets no extra argument at all.
  if (cmd.MaxRunning > 0)
    argv.insert(argv.end(), {std::string(maxRunningFlag), std::to_string(cmd.MaxRunning)});
  return argv;
}

base::Result<WorkerCommand> ParseWorkerArgs(const std::vector<std::string>& args) {
  WorkerCommand cmd;
  base::FlagSet flags;
  // The constants carry the leading dashes and flags are registered without them: substr(2) turns
  // "--store-root" into "store-root".
  flags.string(std::string(storeRootFlag.substr(2)), &cmd.StoreRoot);
  flags.string(std::string(taskIDFlag.substr(2)), &cmd.TaskID);
  flags.integer(std::string(maxRunningFlag.substr(2)), &cmd.MaxRunning);
  flags.boolean(std::string(syncFlag.substr(2)), &cmd.Sync);
  flags.strings(std::string(leftoverFlag.substr(2)), &cmd.Leftovers);
  TRY(flags.parse(args));
  if (cmd.TaskID.empty()) return base::fail("worker requires --task-id");
  return cmd;
}

RecognizedCommand recognizeCommand(const std::vector<std::string>& argv) {
  // argv[0] is the executable, so a shorter line has no command word and keeps the default role,
  // other.
  if (argv.size() < 2) return {};
  if (argv[1] == workerCommandWord) {
    // A syncer runs no task.
    if (argv.size() > 2 && argv[2] == syncFlag) return {};
    // The task's id follows right after the command word, as workerArgv puts it.
    if (argv.size() < 4 || argv[2] != taskIDFlag) return {.Role = CommandRole::worker};
    // TaskID is a view into argv[3], so the result must not outlive argv.
    return {.Role = CommandRole::worker, .TaskID = argv[3]};
  }
  if (argv[1] == "run" || argv[1] == "mcp") return {.Role = CommandRole::inPlace};
  return {};
}

}  // namespace morvane::runner
