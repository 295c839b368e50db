// What the worker keeps of a run's output, and follow-ups through real
// workers: a stand-in prints a captured output of each tool.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using morvane::testing::must;
using morvane::testing::readBytes;
using morvane::testing::SavedEnv;

// MORVANE_FIXTURES_DIR is a string literal given at build time; wrapping it in std::string first
// lets + join the parts. fixture("usage/a") gives the directory, a slash and "usage/a".
std::string fixture(const std::string& rel) {
  return std::string(MORVANE_FIXTURES_DIR) + "/" + rel;
}

// One script plays all three tools. What it prints and how it exits come from the variables that
// finished sets, so a test picks the behaviour without another script.
const std::string replay = fixture("providers/replay.sh");

// Turns the figures into one text, so that a single comparison covers all the fields, null ones
// too. Absent figures give "none" and a failed encoding gives a text that equals no expected
// value.
std::string encoded(const std::optional<task::Usage>& u) {
  if (!u) return "none";
  return task::encode(*u, false).value_or("encoding failed");
}

// Runs replayed tools through real workers. The state shared between steps is the process
// environment, which a worker takes over when it starts, and the one arguments file, which shows
// the latest run. Tests therefore run their tasks one after the other: finished sets the
// variables, submits and waits before it returns.
class FollowUpTest : public morvane::testing::TempStoreTest {
 protected:
  FollowUpTest() : TempStoreTest("morvane-follow", "store") {}

  void SetUp() override {
    // The runner is given the address of the base fixture's store. runner_ belongs to the derived
    // class, so it is destroyed before the base's members are.
    runner_.emplace(must(Runner::create(&*store_, MORVANE_BINARY, nullptr)));
    for (const char* bin : {"MORVANE_CLAUDE_BIN", "MORVANE_CODEX_BIN", "MORVANE_GEMINI_BIN"})
      ::setenv(bin, replay.c_str(), 1);
    ::setenv("MORVANE_REPLAY_ARGS", args_.c_str(), 1);
    ::unsetenv("MORVANE_REPLAY_EXIT");
  }

  void TearDown() override {
    // Blocks until each worker has ended: a task can read as finished while its worker process is
    // still on its way out. A pid that is no longer a child makes waitpid return at once, which is
    // ignored.
    for (const pid_t worker : workers_) (void)::waitpid(worker, nullptr, 0);
  }

  /// The report of a submitted task that prints `output` and exits with `exit`.
  Result<task::ResultPayload> finished(task::Request req, const std::string& output, int exit = 0) {
    ::setenv("MORVANE_REPLAY_STDOUT", fixture("usage/" + output).c_str(), 1);
    ::setenv("MORVANE_REPLAY_EXIT", std::to_string(exit).c_str(), 1);
    // The two variables above must be set before this call, since the worker's environment is
    // fixed at its start. TRY hands a failed submission to the caller, and then there is no worker
    // to note.
    const task::Record rec = TRY(runner_->Submit(std::move(req)));
    // Noted before the wait, so that TearDown reaps the worker even when Wait returns an error.
    workers_.push_back(static_cast<pid_t>(rec.WorkerPID));
    return runner_->Wait(rec.TaskID, 60);
  }

  /// The arguments the stand-in got last, without the program.
  std::vector<std::string> lastArgs() const {
    // Expects one argument per line, so an argument with a newline in it would show up as two
    // entries. The newline that ends the file adds no empty entry.
    std::vector<std::string> out;
    std::istringstream in(readBytes(args_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Lets a test show that a refused request left no record behind, by comparing the count before
  // and after.
  size_t taskCount() const { return must(store_->TaskIDs()).size(); }

  // Names the variables that SetUp and finished change. One more variable set there belongs in
  // this list too, or its value would leak into later tests of the same process.
  const SavedEnv env_{{"MORVANE_CLAUDE_BIN", "MORVANE_CODEX_BIN", "MORVANE_GEMINI_BIN",
                       "MORVANE_REPLAY_ARGS", "MORVANE_REPLAY_STDOUT", "MORVANE_REPLAY_EXIT"}};
  // Initialised from tmp_, which is ready by then because base class members are built before
  // those of this class.
  const std::string args_ = tmp_.path() + "/args";
  std::optional<Runner> runner_;
  std::vector<pid_t> workers_;
};

// The prompt is fixed to "first" so that a follow-up, which asks "next", can be told from the run
// it continues by its arguments alone.
task::Request request(std::string provider, std::string format, std::vector<std::string> args = {},
                      std::string model = "") {
  task::Request req;
  req.Provider = std::move(provider);
  req.Task = "first";
  req.OutputFormat = std::move(format);
  req.Args = std::move(args);
  req.Model = std::move(model);
  return req;
}

TEST_F(FollowUpTest, ReportKeepsTheSessionAndFiguresOfEveryOutcome) {
  // The usage texts are compared whole, so the order of the fields counts as well. Cached and
  // reasoning tokens are parts of the other figures and are not added again: for claude 19524 +
  // 101 = 19625 although 15015 were cached, for codex 3369 + 101 = 3470 although 42 were
  // reasoning.
  const struct {
    const char* name;
    task::Request req;
    const char* output;
    int exit;
    const char* status;
    // Empty where the output carries no session, as with claude's plain text; such a task has no
    // figures either.
    std::optional<std::string> session;
    const char* usage;
  } cases[] = {
      {"claude json", request("claude", "json"), "claude-json.stdout", 0, "succeeded",
       "a5a6493f-b122-44f4-acc1-d5e51e100874",
       R"({"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,)"
       R"("output_tokens":101,"reasoning_tokens":null,"total_tokens":19625,"cost_usd":0.023965,)"
       R"("duration_ms":164,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":)"
       R"({"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}})"},
      {"claude failed", request("claude", "json"), "claude-json-fail.stdout", 1, "failed",
       "b29a9474-7550-43a2-9b3c-9428593c80a9",
       R"({"input_tokens":8510,"cached_input_tokens":7007,"cache_write_tokens":302,)"
       R"("output_tokens":45,"reasoning_tokens":null,"total_tokens":8555,)"
       R"("cost_usd":0.008615399999999999,"duration_ms":260,"num_turns":2,)"
       R"("model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":8510,)"
       R"("output_tokens":45,"cost_usd":0.008615399999999999}}})"},
      {"codex json", request("codex", "", {"--json"}), "codex-exec-json.stdout", 0, "succeeded",
       "01a2cd22-eee0-71e2-a935-a1d0dc1b078b",
       R"({"input_tokens":3369,"cached_input_tokens":321,"cache_write_tokens":159,)"
       R"("output_tokens":101,"reasoning_tokens":42,"total_tokens":3470,"cost_usd":null,)"
       R"("duration_ms":null,"num_turns":null,"model":null,"models":null})"},
      {"claude text", request("claude", "text"), "claude-text.stdout", 0, "succeeded", std::nullopt,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = finished(c.req, c.output, c.exit);
    // The report is dereferenced below, so a missing one ends the test here instead of going on to
    // the next case.
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_EQ(report->Status, c.status);
    EXPECT_EQ(report->SessionID, c.session);
    EXPECT_EQ(encoded(report->Usage), c.usage);
    // Kept with the task, not read again.
    const task::Record stored = must(store_->Load(report->TaskID));
    EXPECT_EQ(encoded(stored.Usage), c.usage);
  }
}

// Runs each tool twice, the second time from a merged request, and compares the exact command
// line. The order matters: codex takes the session as a plain argument after its flags and before
// the prompt, while claude and gemini take it after --resume.
TEST_F(FollowUpTest, FollowUpResumesTheSessionInEachToolsForm) {
  const std::string dir = tmp_.path();
  const struct {
    const char* name;
    task::Request first;
    const char* output;
    const char* next;  // the follow-up's output
    std::vector<std::string> args;
    // Null where the figures are not compared. Only codex needs it, because its second output
    // counts the whole thread; what is left for the follow-up adds up by itself, 2246 + 56 = 2302.
    const char* usage;  // of the follow-up
  } cases[] = {
      {"claude",
       request("claude", "json", {}, "m1"),
       "claude-json.stdout",
       "claude-json-resume.run2.stdout",
       {"--print", "next", "--output-format", "json", "--model", "m1", "--resume",
        "a5a6493f-b122-44f4-acc1-d5e51e100874", "--dangerously-skip-permissions"},
       nullptr},
      // The follow-up's figures are the thread's total less the first run's.
      {"codex",
       request("codex", "", {"--json"}),
       "codex-exec-json-resume.run1.stdout",
       "codex-exec-json-resume.run2.stdout",
       {"-C", dir, "exec", "resume", "--json", "01a2cd23-210c-7422-85ed-4ebf276b6ac3", "next",
        "--skip-git-repo-check"},
       R"({"input_tokens":2246,"cached_input_tokens":214,"cache_write_tokens":106,)"
       R"("output_tokens":56,"reasoning_tokens":23,"total_tokens":2302,"cost_usd":null,)"
       R"("duration_ms":null,"num_turns":null,"model":null,"models":null})"},
      {"gemini",
       request("gemini", "json", {}, "m1"),
       "gemini-json.stdout",
       "gemini-json-resume.run2.stdout",
       {"--output-format", "json", "--model", "m1", "--resume",
        "944fe7ec-85a0-4436-8fea-1dd909fd48b0", "--prompt", "next"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the working directory is the same for all the rows.
    task::Request first = c.first;
    first.WorkingDir = dir;
    const auto earlier = finished(first, c.output);
    ASSERT_TRUE(earlier.has_value()) << earlier.error().text();
    ASSERT_EQ(earlier->Status, "succeeded");

    // Only the prompt is given: the rest, the working directory too, goes on.
    task::Request given;
    // The earlier task is the newest, so "last" names it as well.
    given.FollowUp = std::string_view(c.name) == "gemini" ? "last" : earlier->TaskID;
    given.Task = "next";
    // The callback tells which fields the caller really gave. It answers yes for "task" alone, so
    // the empty provider, format and model in given do not replace the earlier ones.
    const task::Request req =
        must(runner_->FollowUpRequest(given, [](std::string_view key) { return key == "task"; }));
    const auto next = finished(req, c.next);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->Status, "succeeded");
    // Both runs write the same arguments file. The follow-up has ended by now, so the file holds
    // its arguments and not those of the first run.
    EXPECT_EQ(lastArgs(), c.args);
    const task::Record stored = must(store_->Load(next->TaskID));
    // The record holds the resolved id, also in the gemini case, where the request said "last".
    EXPECT_EQ(stored.Follows, earlier->TaskID);
    EXPECT_EQ(stored.Request.WorkingDir, dir);
    EXPECT_TRUE(next->SessionID.has_value());
    if (c.usage) {
      EXPECT_EQ(encoded(next->Usage), c.usage);
    }
  }
}

// Sets two fields to new values but reports only "model" as given, which separates a field that
// merely has a value from one the caller asked for.
TEST_F(FollowUpTest, GivenFieldsOverrideTheEarlierRequest) {
  task::Request first = request("claude", "json", {}, "m1");
  first.MaxTurns = 3;
  const auto earlier = finished(first, "claude-json.stdout");
  ASSERT_TRUE(earlier.has_value()) << earlier.error().text();
  task::Request given;
  given.FollowUp = earlier->TaskID;
  given.Task = "next";
  given.Model = "m2";
  given.MaxTurns = 7;  // not given: stays 3
  const task::Request req =
      must(runner_->FollowUpRequest(given, [](std::string_view key) { return key == "model"; }));
  EXPECT_EQ(req.Provider, "claude");
  // The prompt comes from the new request even though the callback answers no for "task", so a
  // follow-up does not repeat the earlier prompt.
  EXPECT_EQ(req.Task, "next");
  EXPECT_EQ(req.Model, "m2");
  EXPECT_EQ(req.MaxTurns, 3);
  EXPECT_EQ(req.OutputFormat, "json");
  EXPECT_EQ(req.FollowUp, earlier->TaskID);
}

// The earlier task had a dependency of its own. Copying it along with the other fields would make
// the follow-up wait for a task its caller did not name.
TEST_F(FollowUpTest, AFollowUpWaitsOnlyForTheTasksItNames) {
  const auto dependency = finished(request("claude", "json"), "claude-json.stdout");
  ASSERT_TRUE(dependency.has_value()) << dependency.error().text();
  task::Request first = request("claude", "json");
  first.After = {dependency->TaskID};
  const auto earlier = finished(first, "claude-json.stdout");
  ASSERT_TRUE(earlier.has_value()) << earlier.error().text();
  task::Request given;
  given.FollowUp = earlier->TaskID;
  given.Task = "next";
  const task::Request req =
      must(runner_->FollowUpRequest(given, [](std::string_view key) { return key == "task"; }));
  EXPECT_TRUE(req.After.empty());
}

TEST_F(FollowUpTest, FollowUpErrorsCreateNothing) {
  const auto done = finished(request("claude", "json"), "claude-json.stdout");
  ASSERT_TRUE(done.has_value()) << done.error().text();
  const auto noSession = finished(request("claude", "text"), "claude-text.stdout");
  ASSERT_TRUE(noSession.has_value()) << noSession.error().text();
  // A running task whose output shows a session already.
  task::Record running;
  running.TaskID = "1000";
  running.Request = request("claude", "json");
  running.Status = task::StatusRunning;
  running.SessionID = "s";
  // Written straight to the store, without the runner, so there is a running record but no worker
  // behind it. It has a session, so a refusal can only come from its state or its provider.
  ASSERT_TRUE(store_->Create(running).has_value());

  // The rows also fix the order of the checks: task 1000 asked for with gemini is refused for its
  // provider, not for still running. "Claude" gets past the provider check, so the case of the
  // letters does not matter there.
  const struct {
    const char* name;
    std::string followed;
    std::string provider;
    std::string error;
  } cases[] = {
      {"unknown task", "1", "codex", "follow up: task 1 not found"},
      {"another provider", done->TaskID, "codex",
       "follow up: task " + done->TaskID + R"( ran "claude", not "codex")"},
      {"still running", "1000", "Claude", "follow up: task 1000 is still running"},
      {"another provider before running", "1000", "gemini",
       R"(follow up: task 1000 ran "claude", not "gemini")"},
      {"no session", noSession->TaskID, "",
       "follow up: task " + noSession->TaskID + " has no session to continue"},
  };
  // Taken after the three records above exist, so any increase comes from a refused request.
  const size_t tasks = taskCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::Request given = request(c.provider, "json");
    given.FollowUp = c.followed;
    const auto merged = runner_->FollowUpRequest(
        given, [&](std::string_view key) { return key == "provider" && !c.provider.empty(); });
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().text(), c.error);
    // Submit gets the unmerged request and must refuse it with the same words, so a caller that
    // skips FollowUpRequest is held to the same checks.
    const auto submitted = runner_->Submit(given);
    ASSERT_FALSE(submitted.has_value());
    EXPECT_EQ(submitted.error().text(), c.error);
    EXPECT_EQ(taskCount(), tasks);
  }
}

}  // namespace
}  // namespace morvane::runner
