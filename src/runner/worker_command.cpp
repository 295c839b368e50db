#include "runner/worker_command.hpp"

#include "base/flags.hpp"

namespace morvane::runner {

namespace {

constexpr std::string_view taskIDFlag = "--task-id";
constexpr std::string_view storeRootFlag = "--store-root";
constexpr std::string_view maxRunningFlag = "--max-running";

}  // namespace

std::vector<std::string> workerArgv(std::string_view executable, const WorkerCommand& cmd) {
  std::vector<std::string> argv{std::string(executable),    std::string(workerCommandWord),
                                std::string(taskIDFlag),    cmd.TaskID,
                                std::string(storeRootFlag), cmd.StoreRoot};
  // Without a cap the worker gets no extra argument at all.
  if (cmd.MaxRunning > 0)
    argv.insert(argv.end(), {std::string(maxRunningFlag), std::to_string(cmd.MaxRunning)});
  return argv;
}

base::Result<WorkerCommand> ParseWorkerArgs(const std::vector<std::string>& args) {
  WorkerCommand cmd;
  base::FlagSet flags;
  flags.string(std::string(storeRootFlag.substr(2)), &cmd.StoreRoot);
  flags.string(std::string(taskIDFlag.substr(2)), &cmd.TaskID);
  flags.integer(std::string(maxRunningFlag.substr(2)), &cmd.MaxRunning);
  TRY(flags.parse(args));
  if (cmd.TaskID.empty()) return base::fail("worker requires --task-id");
  return cmd;
}

RecognizedCommand recognizeCommand(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return {};
  if (argv[1] == workerCommandWord) {
    // The task's id follows right after the command word, as workerArgv puts it.
    if (argv.size() < 4 || argv[2] != taskIDFlag) return {.Role = CommandRole::worker};
    return {.Role = CommandRole::worker, .TaskID = argv[3]};
  }
  if (argv[1] == "run" || argv[1] == "mcp") return {.Role = CommandRole::inPlace};
  return {};
}

}  // namespace morvane::runner
