// Where a provider's program is found: from the directory where the command
// was given or the absolute directories of PATH, never from the task's
// working directory, which is the repository the agent works on.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using morvane::testing::must;

// The parent directories come first because an ofstream does not create them. The stream is a
// temporary, so the file is already closed when chmod runs and when a provider is started from it;
// executing a file still open for writing fails with ETXTBSY on Linux.
void writeScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// Runs the test from `dir`, as a user who gives the command there.
class InDirectory {
 public:
  // The old directory is read in the initializer, before chdir changes it. If chdir fails the
  // constructor throws, and the destructor then does not run.
  explicit InDirectory(const std::string& dir) : before_(must(base::currentDir())) {
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() { (void)::chdir(before_.c_str()); }

 private:
  std::string before_;
};

class ProviderStart : public morvane::testing::TempStoreTest {
 protected:
  ProviderStart() : TempStoreTest("morvane-start", "store") {}

  void SetUp() override {
    runner_.emplace(must(Runner::create(&*store_, MORVANE_BINARY, nullptr)));
  }

  const morvane::testing::SavedEnv env_{{"MORVANE_CLAUDE_BIN", "PATH"}};
  std::optional<Runner> runner_;
};

// Each wrong lookup has its own bait: repo/bin/fake is hit if "bin/fake" is resolved against the
// task's working directory, repo/fake if an empty PATH element is read as that directory.
TEST_F(ProviderStart, NeverRunsAProgramPlantedInTheWorkingDirectory) {
  const std::string repo = tmp_ / "repo", caller = tmp_ / "caller", ran = tmp_ / "planted-ran";
  for (const auto* planted : {"/bin/fake", "/fake"}) writeScript(repo + planted, "touch " + ran);
  writeScript(caller + "/bin/fake",
              "exec " + std::string(MORVANE_FIXTURES_DIR) + "/providers/claude_stream.sh \"$@\"");
  const InDirectory inCaller(caller);
  // Taken before the loop, which overwrites PATH for each case.
  const std::string path = base::getEnv("PATH");
  // "bin/fake" contains a slash, so it is a path and no PATH search applies. "fake" with ":" put
  // before PATH has an empty first element, which shells read as the current directory; here it
  // must find nothing.
  const struct {
    std::string name, binary, path;
    std::string_view status;
    std::string error;
  } cases[] = {
      {"a relative binary is the caller's", "bin/fake", path, task::StatusSucceeded, ""},
      {"an empty PATH element", "fake", ":" + path, task::StatusFailed,
       R"(start provider: exec: "fake": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("MORVANE_CLAUDE_BIN", c.binary.c_str(), 1);
    ::setenv("PATH", c.path.c_str(), 1);
    task::Request req;
    req.Provider = "claude";
    req.Task = "work";
    req.WorkingDir = repo;

    const auto submitted = runner_->Submit(req);
    ASSERT_OK(submitted);
    const auto waited = runner_->Wait(submitted->TaskID, 30);
    (void)::waitpid(static_cast<pid_t>(submitted->WorkerPID), nullptr, 0);
    // The same request goes through the detached worker and the foreground run, since both have to
    // find the same program.
    const auto run = runner_->Run(req);
    for (const auto* outcome : {&waited, &run}) {
      ASSERT_OK(*outcome);
      EXPECT_EQ((*outcome)->Status, c.status);
      EXPECT_EQ((*outcome)->Error, c.error);
    }
    if (c.status == task::StatusSucceeded) {
      // The submitter resolved it: the worker was given the absolute path.
      EXPECT_TRUE(waited->Command.starts_with(caller + "/bin/fake ")) << waited->Command;
      EXPECT_EQ(run->Result, "finished: work");
    }
    // Either planted script would have created this file, through Submit or through Run.
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

}  // namespace
}  // namespace morvane::runner
