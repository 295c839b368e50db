// What the Slurm launcher reads from Slurm's commands, apart so that tests
// reach it without a cluster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::runner {

/// One job as squeue tells it.
struct SlurmJob {
  std::string ID;
  bool Known = false;  // false once Slurm has purged it (MinJobAge)
  std::string State;   // PENDING, RUNNING, COMPLETED, CANCELLED, ...
};

/// sbatch's --time for a task's time limit: whole minutes, rounded up, with
/// a margin, so that the worker's own timer ends the task first.
int64_t slurmTimeLimitMinutes(int64_t timeoutSeconds);

/// The job id in `sbatch --parsable`'s output ("ID" or "ID;cluster").
base::Result<std::string> parseSbatchOutput(std::string_view out);

/// The jobs in the lines "ID|STATE" that squeue printed.
std::vector<SlurmJob> parseSqueueLines(std::string_view out);

/// The jobs `ids` in the lines "ID|STATE" that squeue printed; one it did
/// not print is no longer known.
std::vector<SlurmJob> parseSqueueOutput(const std::vector<std::string>& ids, std::string_view out);

/// Every job of this user that Slurm keeps, in one squeue call.
base::Result<std::vector<SlurmJob>> queryOwnSlurmJobs();

/// Asks Slurm about `ids` in one squeue call; an error when it cannot be asked.
base::Result<std::vector<SlurmJob>> querySlurmJobs(const std::vector<std::string>& ids);

}  // namespace morvane::runner
