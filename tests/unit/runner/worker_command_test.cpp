/*
 * Checks that the command line built for a worker process, the parser of its flags and the
 * classifier of argument lists agree. The round-trip tests build an argv, compare it word for
 * word, parse its flags back and then classify the whole line. The other tests feed hand-written
 * lines, some cut short or empty, to the parser and the classifier. No process is started.
 */
#include "runner/worker_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.hpp"

namespace morvane::runner {
namespace {

using Args = std::vector<std::string>;

// What the launcher writes, the worker reads back and the process table
// recognises as the task's worker.
TEST(WorkerCommand, BuildsWhatItReadsAndRecognises) {
  // An unset MaxRunning must add no flag, while 3 appends "--max-running", "3". A path with a
  // space stays one element, as no shell splits it.
  const struct {
    WorkerCommand cmd;
    Args want;
  } cases[] = {
      {{.TaskID = "17", .StoreRoot = "/s"},
       {"/bin/m", "worker", "--task-id", "17", "--store-root", "/s"}},
      {{.TaskID = "17", .StoreRoot = "/a b", .MaxRunning = 3},
       {"/bin/m", "worker", "--task-id", "17", "--store-root", "/a b", "--max-running", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.MaxRunning);
    const Args argv = workerArgv("/bin/m", c.cmd);
    EXPECT_EQ(argv, c.want);
    // The parser expects flags alone, so the program path and the subcommand are dropped: six
    // words leave four.
    const auto parsed = ParseWorkerArgs(Args(argv.begin() + 2, argv.end()));
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->TaskID, c.cmd.TaskID);
    EXPECT_EQ(parsed->StoreRoot, c.cmd.StoreRoot);
    EXPECT_EQ(parsed->MaxRunning, c.cmd.MaxRunning);
    const RecognizedCommand seen = recognizeCommand(argv);
    EXPECT_EQ(seen.Role, CommandRole::worker);
    EXPECT_EQ(seen.TaskID, c.cmd.TaskID);
  }
}

// A syncer's line reads back as one, and is no task's worker.
TEST(WorkerCommand, SyncerIsReadBackAndNeverTakenForAWorker) {
  const WorkerCommand cmd{.TaskID = "17",
                          .StoreRoot = "/s",
                          .Sync = true,
                          .Leftovers = {"meta.json.1.tmp", "result.txt.2.tmp"}};
  // Leftovers repeat their flag once per name and keep their order.
  const Args argv = workerArgv("/bin/m", cmd);
  EXPECT_EQ(argv, (Args{"/bin/m", "worker", "--sync", "--task-id", "17", "--store-root", "/s",
                        "--leftover", "meta.json.1.tmp", "--leftover", "result.txt.2.tmp"}));
  const auto parsed = ParseWorkerArgs(Args(argv.begin() + 2, argv.end()));
  ASSERT_OK(parsed);
  EXPECT_TRUE(parsed->Sync);
  EXPECT_EQ(parsed->TaskID, cmd.TaskID);
  EXPECT_EQ(parsed->StoreRoot, cmd.StoreRoot);
  EXPECT_EQ(parsed->Leftovers, cmd.Leftovers);
  // The line shares the subcommand and task id with a real worker's, so --sync has to decide the
  // role.
  EXPECT_EQ(recognizeCommand(argv).Role, CommandRole::other);
}

TEST(WorkerCommand, ParseRefusesWhatNamesNoTask) {
  EXPECT_ERROR(ParseWorkerArgs({}), "worker requires --task-id");
  EXPECT_ERROR(ParseWorkerArgs({"--store-root", "/s"}), "worker requires --task-id");
  // The unknown flag is reported ahead of the missing task id, and with one dash although two were
  // given.
  EXPECT_ERROR(ParseWorkerArgs({"--bogus"}), "flag provided but not defined: -bogus");
}

TEST(WorkerCommand, RecognisesTheRolesOfCommandLines) {
  // A worker line whose id is misplaced or cut off keeps its role and yields an empty id.
  const struct {
    Args argv;
    CommandRole role;
    std::string taskID;
  } cases[] = {
      {{"/bin/m", "worker", "--task-id", "5", "--store-root", "/s"}, CommandRole::worker, "5"},
      // The task's id is taken only where the launcher puts it.
      {{"/bin/m", "worker", "--store-root", "/s", "--task-id", "5"}, CommandRole::worker, ""},
      {{"/bin/m", "worker", "--task-id"}, CommandRole::worker, ""},
      {{"/bin/m", "run", "--task", "hi"}, CommandRole::inPlace, ""},
      {{"/bin/m", "mcp"}, CommandRole::inPlace, ""},
      {{"/bin/m", "status", "5"}, CommandRole::other, ""},
      {{"/bin/m"}, CommandRole::other, ""},
      {{}, CommandRole::other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const RecognizedCommand seen = recognizeCommand(c.argv);
    EXPECT_EQ(seen.Role, c.role);
    EXPECT_EQ(seen.TaskID, c.taskID);
  }
}

}  // namespace
}  // namespace morvane::runner
