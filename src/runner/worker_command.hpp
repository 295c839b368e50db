// The detached worker's command line, `<exe> worker --task-id <id>
// --store-root <root>` and `--max-running N` under a cap: built by the local
// launcher, read back by the worker command, and recognised in the process
// table when a record's pid is checked. One place, so the three never drift.
// A syncer, which makes a run's unsynced writes durable, is the same command
// with `--sync` first and a `--leftover <name>` for each file to remove.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::runner {

/// What a worker's command line carries.
struct WorkerCommand {
  std::string TaskID;
  std::string StoreRoot;
  int64_t MaxRunning = 0;  // the cap it waits under; 0 for none
  /// A syncer's line: it syncs the task's files and removes `Leftovers`
  /// instead of running the task, and is never taken for its worker.
  bool Sync = false;
  std::vector<std::string> Leftovers;
};

/// The command word that makes this program a worker.
inline constexpr std::string_view workerCommandWord = "worker";

/// The whole command line of the worker `cmd` describes, run as `executable`.
std::vector<std::string> workerArgv(std::string_view executable, const WorkerCommand& cmd);

/// The worker's arguments (those after its command word) read back; the
/// flag parser's error, or "worker requires --task-id" without a task.
base::Result<WorkerCommand> ParseWorkerArgs(const std::vector<std::string>& args);

/// What a process's command line says it is to a task of this program.
enum class CommandRole {
  worker,   // a detached worker, of the task `RecognizedCommand::TaskID` names
  inPlace,  // a `run` or `mcp` process, which may run a task in place
  other,
};

struct RecognizedCommand {
  CommandRole Role = CommandRole::other;
  std::string_view TaskID;  // a worker's task; empty when its line names none
};

/// The role the command line `argv` (as /proc shows it) gives a process.
RecognizedCommand recognizeCommand(const std::vector<std::string>& argv);

}  // namespace morvane::runner
