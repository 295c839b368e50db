// Running a task's request again as a new task.
#include "runner/runner.hpp"

namespace morvane::runner {

Result<task::Record> Runner::Retry(std::string_view taskID) const {
  task::Record earlier = TRY(store_.Load(taskID));
  // Where it ran before, whatever MORVANE_LAUNCHER says now.
  earlier.Request.Launcher = earlier.Launcher.empty() ? "local" : earlier.Launcher;
  return submit(std::move(earlier.Request), std::nullopt, std::move(earlier.TaskID));
}

}  // namespace morvane::runner
