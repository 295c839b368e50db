// What the Slurm launcher reads from Slurm's commands and gives sbatch,
// without a cluster (tests/e2e/slurm_test.sh runs against one).
#include "runner/slurm.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace morvane::runner {
namespace {

TEST(Slurm, ReadsTheJobIDOfSbatch) {
  const struct {
    std::string_view out;
    std::string want;  // empty: refused
  } cases[] = {
      {"12\n", "12"}, {"12;cluster\n", "12"}, {"", ""}, {"Submitted batch job 12\n", ""},
      {"12a\n", ""},
  };
  for (const auto& c : cases) {
    const auto id = parseSbatchOutput(c.out);
    EXPECT_EQ(id.value_or(""), c.want) << c.out;
  }
}

TEST(Slurm, ReadsTheStatesOfSqueueAndTellsPurgedJobs) {
  const auto jobs = parseSqueueOutput({"3", "4", "5"}, "4|RUNNING\n3|CANCELLED\n40|PENDING\n");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].Known);
  EXPECT_EQ(jobs[0].State, "CANCELLED");
  EXPECT_TRUE(jobs[1].Known);
  EXPECT_EQ(jobs[1].State, "RUNNING");
  // Slurm no longer keeps it: no state is made up for it.
  EXPECT_FALSE(jobs[2].Known);
  EXPECT_EQ(jobs[2].State, "");
}

TEST(Slurm, TimeLimitIsWholeMinutesBehindTheTasks) {
  const struct {
    int64_t seconds, minutes;
  } cases[] = {{1, 2}, {60, 2}, {61, 3}, {90, 3}, {3600, 61}};
  for (const auto& c : cases) EXPECT_EQ(slurmTimeLimitMinutes(c.seconds), c.minutes) << c.seconds;
}

}  // namespace
}  // namespace morvane::runner
