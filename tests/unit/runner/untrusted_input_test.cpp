// Requests and outputs the runner cannot take as they are: NUL bytes in a
// request's texts, an output too large to read back.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::StartsWith;

class UntrustedInput : public morvane::testing::TempStoreTest {
 protected:
  UntrustedInput() : TempStoreTest("morvane-input") {}

  void SetUp() override {
    runner_.emplace(morvane::testing::must(Runner::create(&*store_, MORVANE_BINARY, nullptr)));
  }

  task::Request request() const {
    task::Request req;
    req.Provider = "claude";
    req.Task = "p";
    req.OutputFormat = "text";
    req.WorkingDir = root_;
    return req;
  }

  const morvane::testing::SavedEnv env_{{"MORVANE_CLAUDE_BIN"}};
  std::optional<Runner> runner_;
};

// The provider would get the text cut at the NUL byte, the record the
// whole of it: refused before anything is created or started.
TEST_F(UntrustedInput, NULBytesInRequestTextsAreRefusedBeforeAnythingRuns) {
  ::setenv("MORVANE_CLAUDE_BIN", (std::string(MORVANE_FIXTURES_DIR) + "/providers/say.sh").c_str(),
           1);
  const struct {
    std::function<void(task::Request&)> edit;
    const char* error;
  } cases[] = {
      {[](auto& r) { r.Task = "visible\0hidden"s; }, "task contains a NUL byte"},
      {[](auto& r) { r.WorkingDir += "\0/elsewhere"s; }, "working_dir contains a NUL byte"},
      {[](auto& r) {
         r.Args = {"--ok", "-\0x"s};
       },
       "args[1] contains a NUL byte"},
      {[](auto& r) { r.Model = "m\0"s; }, "model contains a NUL byte"},
      {[](auto& r) { r.AddDirs = {"\0"s}; }, "add_dirs[0] contains a NUL byte"},
      {[](auto& r) { r.PermissionPromptTool = "\0"s; },
       "permission_prompt_tool contains a NUL byte"},
  };
  for (const auto& c : cases) {
    task::Request req = request();
    c.edit(req);
    EXPECT_ERROR(runner_->Submit(req), c.error);
    EXPECT_ERROR(runner_->Run(req), c.error);
  }
  EXPECT_TRUE(fs::is_empty(root_)) << "a refused request left a task behind";
}

// A provider that writes more than can be read back does not lose its
// outcome: the task succeeds, and its result says why there is no answer.
TEST_F(UntrustedInput, AnOutputTooLargeToReadBackKeepsTheOutcome) {
  ::setenv("MORVANE_CLAUDE_BIN",
           (std::string(MORVANE_FIXTURES_DIR) + "/providers/huge_output.sh").c_str(), 1);
  const auto r = runner_->Run(request());
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, task::StatusSucceeded);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Result, "output not read back: read stdout for result extraction: " + r->StdoutPath +
                           " is too large: 314572800 bytes, the limit is 268435456");
  ASSERT_TRUE(r->NormalizedResult.has_value());
  EXPECT_EQ(r->NormalizedResult->FinalText, r->Result);
  EXPECT_THAT(morvane::testing::readBytes(r->ResultPath), StartsWith("output not read back: "));
  // The logs are refused the same way, not read whole.
  const auto logs = runner_->Logs(r->TaskID);
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().text(), "read stdout: " + r->StdoutPath +
                                     " is too large: 314572800 bytes, the limit is 268435456");
}

// A record's log paths are where the worker truncates and the provider
// writes: never anywhere but in the task's own directory.
TEST_F(UntrustedInput, TheWorkerWritesOnlyIntoItsOwnTaskDirectory) {
  ::setenv("MORVANE_CLAUDE_BIN", (std::string(MORVANE_FIXTURES_DIR) + "/providers/say.sh").c_str(),
           1);
  task::Record other;
  other.TaskID = "1";
  other.Request = request();
  other.Status = task::StatusSucceeded;
  const auto first = store_->Create(other);
  ASSERT_OK(first);
  morvane::testing::appendBytes(first->StdoutPath, "the other task's output");
  task::Record rec = other;
  rec.TaskID = "2";
  rec.Status = task::StatusQueued;
  auto second = store_->Create(rec);
  ASSERT_OK(second);
  second->StdoutPath = first->StdoutPath;
  ASSERT_OK(store_->Save(*second));

  const std::string want =
      "open stdout file: " + first->StdoutPath + " is not in the directory of task 2";
  EXPECT_ERROR(runner_->RunWorker("2"), want);
  EXPECT_EQ(morvane::testing::readBytes(first->StdoutPath), "the other task's output");
  const auto stored = store_->Load("2");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Status, task::StatusFailed);
  EXPECT_EQ(stored->Error, want);
  // Its own paths pass, through a root spelled another way too.
  ASSERT_OK(store_->CheckOwnFile("2", root_ + "/./2/stderr.log"));
}

}  // namespace
}  // namespace morvane::runner
