// Tool calls side by side, as real clients make them: fast calls pass long
// waits, cancellation, progress, runs under their own workers, the bound.
#include <dirent.h>
#include <signal.h>

#include "mcp/fixture.hpp"

namespace morvane::mcp {
namespace {

using morvane::testing::eventually;
using morvane::testing::patience;
using morvane::testing::processState;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Adds to the server fixture what tests with real runs need: starting a provider that hangs,
// watching its task in the store, and killing leftover processes at the end.
class CallsTest : public ServerTest {
 protected:
  // SIGKILL is used because one of the providers ignores SIGTERM. The result of kill is not
  // checked, as the process may already be gone.
  void TearDown() override {
    for (const pid_t pid : grandchildren_) ::kill(pid, SIGKILL);
    ServerTest::TearDown();
  }

  // `more` is spliced in before the closing brace, so it must be empty or begin with a comma, as
  // in ,"timeout_seconds":1.
  std::string taskArgs(const task::Record& rec, const std::string& more = "") {
    return R"({"task_id":")" + rec.TaskID + "\"" + more + "}";
  }

  /// Starts a run of the hanging stand-in on `s`; returns its task, once
  /// the stand-in has started its grandchild.
  std::string startHangingRun(session& s, const std::string& id, const std::string& meta = "") {
    const std::string marker = root_ + "/marker" + id;
    s.send(toolLine("\"" + id + "\"", "morvane_run",
                    R"({"provider":"claude","task":")" + marker + "\"}", meta));
    eventually([&] { return std::filesystem::exists(marker); }, patience, 10ms);
    const std::string pid = morvane::testing::readBytes(marker);
    EXPECT_FALSE(pid.empty()) << "the stand-in did not start";
    // The guard keeps std::stoi from throwing on empty text. The pid is kept so that TearDown can
    // end the process.
    if (!pid.empty()) grandchildren_.push_back(std::stoi(pid));
    // The one task directory whose stand-in wrote this marker.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      // Markers are plain files in the same root, so only directories are tried, each by its name
      // as the task ID.
      if (!entry.is_directory()) continue;
      const auto rec = store_->Load(entry.path().filename().string());
      if (rec && rec->Request.Task == marker) return rec->TaskID;
    }
    ADD_FAILURE() << "no task for " << marker;
    return "";
  }

  /// The status of `taskID` once it is `want` (or the last one seen).
  std::string awaitStatus(const std::string& taskID, std::string_view want) {
    // Lives outside the lambda so that the last status read is still there when the wait runs out,
    // which lets the caller's EXPECT_EQ show it.
    std::string status;
    eventually(
        [&] {
          // A load that fails counts as a default record, so polling goes on instead of failing
          // the test.
          status = store_->Load(taskID).value_or(task::Record{}).Status;
          return status == want;
        },
        patience, 50ms);
    return status;
  }

  // Processes for TearDown to kill: the pids read from markers, and in one test the provider's own
  // pid.
  std::vector<pid_t> grandchildren_;
};

// Looks for the key first, since notifications carry no id. Ids are compared as JSON values, so
// the number 1 and the string "1" differ.
bool hasID(const Value& line, const Value& id) {
  return line.contains("id") && line["id"] == id;
}

TEST_F(CallsTest, AFastCallPassesALongWaitAndACancelledWaitGetsNoReply) {
  const task::Record running = storedTask(task::StatusRunning);
  const task::Record done = storedTask(task::StatusSucceeded);
  session s(*runner_);
  // This task stays running for the whole test, so the reply to call 2 can only arrive if the wait
  // does not hold up later lines.
  s.send(toolLine("1", "morvane_wait", taskArgs(running)));
  s.send(toolLine("2", "morvane_status", taskArgs(done)));
  EXPECT_EQ(toolPayload(s.out.reply(2))["status"], "succeeded");

  s.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"timeout"}})");
  // Unknown and mistyped ids are ignored.
  s.send(R"({"method":"notifications/cancelled","params":{"requestId":"1"}})");
  s.send(R"({"method":"notifications/cancelled","params":{"requestId":77}})");
  // Sent after the three cancellations, so its reply shows that the server got past them and still
  // answers.
  s.send(R"({"id":3,"method":"ping"})");
  EXPECT_EQ(s.out.reply(3)["result"], Value::object());
  // The wait has stopped: the end of input does not wait for the task.
  ASSERT_OK(s.finish());
  for (const auto& line : s.out.lines()) EXPECT_FALSE(hasID(line, 1)) << line.dump();
  // Just the replies to 2 and 3: the ignored cancellations must not produce even an error line.
  EXPECT_EQ(s.out.lines().size(), 2u);
}

// Several tasks: every report in the order asked, or the first to end; an
// unknown one fails before any waiting.
TEST_F(CallsTest, WaitsForSeveralTasks) {
  const task::Record a = storedTask(task::StatusSucceeded);
  const task::Record b = storedTask(task::StatusFailed);
  task::Record c = storedTask(task::StatusRunning);
  const task::Record d = storedTask(task::StatusRunning);
  session s(*runner_);
  // task_id comes before the entries of task_ids in the answer, so b is expected first although a
  // is the one in the list.
  s.send(toolLine("1", "morvane_wait",
                  R"({"task_id":")" + b.TaskID + R"(","task_ids":[")" + a.TaskID +
                      R"("],"result_mode":"normalized"})"));
  const Value all = toolPayload(s.out.reply(1));
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0]["task_id"], b.TaskID);
  EXPECT_EQ(all[1]["task_id"], a.TaskID);
  EXPECT_TRUE(all[0].contains("normalized_result"));
  // A minute would pass if the unknown task were waited for after the others.
  s.send(toolLine("2", "morvane_wait",
                  R"({"task_ids":[")" + d.TaskID + R"(","nope"],"timeout_seconds":60})"));
  // The unknown name stands second, behind a task that never ends here, so the error proves that
  // the names are checked before any wait begins.
  EXPECT_EQ(s.out.reply(2)["error"]["message"], "task nope not found");

  // d comes first in the list but stays running, so the answer must follow which task ended and
  // not the order asked. With "any" the payload is one report, not an array.
  s.send(toolLine("3", "morvane_wait",
                  R"({"task_ids":[")" + d.TaskID + R"(",")" + c.TaskID + R"("],"any":true})"));
  c.Status = task::StatusSucceeded;
  c.ExitCode = 0;
  {
    // The inner block ends the lock's life before the reply is awaited.
    const auto lock = store_->Lock(c.TaskID);
    ASSERT_OK(lock);
    ASSERT_OK(store_->Save(c));
  }
  const Value first = toolPayload(s.out.reply(3));
  EXPECT_EQ(first["task_id"], c.TaskID);
  EXPECT_EQ(first["status"], "succeeded");
  ASSERT_OK(s.finish());
}

// serve gives both lines and then the end of input, so the first wait runs into its one-second
// timeout after input has ended and must still be answered. Two newlines mean two replies.
TEST_F(CallsTest, EndOfInputAnswersEveryCallInFlight) {
  const task::Record running = storedTask(task::StatusRunning);
  const task::Record done = storedTask(task::StatusSucceeded);
  const std::string out =
      serve(toolLine("1", "morvane_wait", taskArgs(running, R"(,"timeout_seconds":1)")) + "\n" +
            toolLine("2", "morvane_wait", taskArgs(done)) + "\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_THAT(out, HasSubstr("wait timeout for task " + running.TaskID));
  EXPECT_THAT(out, HasSubstr(R"({"id":2,"jsonrpc":"2.0","result":{"content":)"));
}

TEST_F(CallsTest, ProgressOnlyWithATokenAndOnlyBeforeTheReply) {
  const task::Record running = storedTask(task::StatusRunning);
  // These five bytes are what the progress message has to report as "5 bytes of output".
  morvane::testing::appendBytes(running.StdoutPath, "12345");
  session s(*runner_);
  const std::string args = taskArgs(running, R"(,"timeout_seconds":3)");
  // Three calls separate the conditions: the first is slow and has a token, the second is as slow
  // without one, and the third has a token but is answered at once. Only token 5 may therefore
  // appear in progress lines.
  s.send(toolLine("1", "morvane_wait", args, R"({"progressToken":5})"));
  s.send(toolLine("2", "morvane_wait", args));
  s.send(toolLine("3", "morvane_status", taskArgs(running), R"({"progressToken":"fast"})"));
  EXPECT_EQ(s.out.reply(1)["error"]["message"], "wait timeout for task " + running.TaskID);
  s.out.reply(2);
  // Long enough for more progress, were any still due.
  std::this_thread::sleep_for(progressInterval + 500ms);
  ASSERT_OK(s.finish());

  const auto lines = s.out.lines();
  // Starting from 0 with a strict comparison means progress must be positive and grow each time,
  // and a final value of at least 1 proves that some was sent.
  int64_t last = 0;
  bool replied = false;
  for (const auto& line : lines) {
    if (hasID(line, 1)) replied = true;
    // Each line without an id is treated as progress, so a notification of another kind fails the
    // checks below.
    if (line.contains("id")) continue;
    EXPECT_FALSE(replied) << "progress after the reply: " << line.dump();
    EXPECT_EQ(line["jsonrpc"], "2.0");
    EXPECT_EQ(line["method"], "notifications/progress");
    const Value& params = line["params"];
    // Exactly the token, the progress and the message, so an added field such as a total fails
    // here.
    EXPECT_EQ(params.size(), 3u) << line.dump();
    EXPECT_EQ(params["progressToken"], 5) << line.dump();
    EXPECT_GT(params["progress"].get<int64_t>(), last);
    last = params["progress"].get<int64_t>();
    EXPECT_THAT(params["message"].get<std::string>(), StartsWith("running, "));
    EXPECT_THAT(params["message"].get<std::string>(), HasSubstr(" s elapsed, 5 bytes of output"));
  }
  EXPECT_GE(last, 1) << "no progress for a call of 3 s";
}

TEST_F(CallsTest, LargeIdsAndTokensAreMatchedAndEchoedExactly) {
  const task::Record running = storedTask(task::StatusRunning);
  const std::string args = taskArgs(running, R"(,"timeout_seconds":3)");
  // As doubles the two ids are one: only the second call is cancelled.
  const std::string out =
      serve(toolLine("9007199254740993", "morvane_wait", args,
                     R"({"progressToken":9223372036854775807})") +
            "\n" + toolLine("9007199254740992", "morvane_wait", args) + "\n" +
            R"({"method":"notifications/cancelled","params":{"requestId":9007199254740992}})"
            "\n");
  // Keys are written in sorted order, so "jsonrpc" ending the object right after the id means that
  // "error" came before them: this wait was left to time out, not cancelled.
  EXPECT_THAT(out, HasSubstr(R"("id":9007199254740993,"jsonrpc":"2.0"})"));
  // A cancelled call gets no reply, so its id must not turn up anywhere in the output.
  EXPECT_THAT(out, Not(HasSubstr("9007199254740992")));
  EXPECT_THAT(out, HasSubstr(R"("progressToken":9223372036854775807}})"));
  // The token is the largest int64. Passed through a double it would become 2^63, which is
  // commonly printed as the number here.
  EXPECT_THAT(out, Not(HasSubstr("9223372036854776000")));
}

TEST_F(CallsTest, CancelledRunCancelsItsTask) {
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_FIXTURES_DIR "/providers/sleeper.sh", 1);
  session s(*runner_);
  const std::string taskID = startHangingRun(s, "r", R"({"progressToken":"tok"})");
  ASSERT_FALSE(taskID.empty());
  const task::Record rec = store_->Load(taskID).value();
  // The task belongs to a worker of its own, not to the server.
  EXPECT_GT(rec.WorkerPID, 0);
  EXPECT_NE(rec.WorkerPID, ::getpid());
  // Seeing progress first makes sure the run is already waiting on its task when the cancellation
  // is sent.
  EXPECT_THAT(s.out
                  .await([](const Value& v) {
                    return v.value("method", "") == "notifications/progress";
                  })["params"]["message"]
                  .get<std::string>(),
              StartsWith("running, "));

  s.send(R"({"method":"notifications/cancelled","params":{"requestId":"r"}})");
  s.send(R"({"id":"p","method":"ping"})");
  // The ping was sent after the cancellation, so its reply marks the point from which no more
  // progress is accepted.
  s.out.reply("p");
  // Lines before this index may still be progress, while those from here on must carry an id. The
  // count is taken after the ping's reply so that progress sent before the cancellation does not
  // fail the test.
  const size_t seen = s.out.lines().size();
  EXPECT_EQ(awaitStatus(taskID, task::StatusCancelled), task::StatusCancelled);
  // Answers go on meanwhile.
  s.send(toolLine("\"s\"", "morvane_status", taskArgs(rec)));
  EXPECT_EQ(toolPayload(s.out.reply("s"))["status"], "cancelled");
  ASSERT_OK(s.finish());
  const auto lines = s.out.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_FALSE(hasID(lines[i], "r")) << lines[i].dump();
    if (i >= seen) {
      EXPECT_TRUE(lines[i].contains("id")) << "after the cancel: " << lines[i].dump();
    }
  }
}

TEST_F(CallsTest, CancellingARunsTaskLeavesTheServerAnswering) {
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_FIXTURES_DIR "/providers/sleeper.sh", 1);
  session s(*runner_);
  const std::string taskID = startHangingRun(s, "r");
  ASSERT_FALSE(taskID.empty());
  // This cancels the task through a tool and not the call through a notification, so the run's own
  // request stays open and must still get its reply.
  s.send(toolLine("\"c\"", "morvane_cancel", R"({"task_id":")" + taskID + "\"}"));
  EXPECT_EQ(toolPayload(s.out.reply("c"))["status"], "cancelled");
  // The run reports its task's end like any other.
  const Value ran = toolPayload(s.out.reply("r"));
  EXPECT_EQ(ran["status"], "cancelled");
  EXPECT_EQ(ran["task_id"], taskID);
  s.send(R"({"id":"l","method":"tools/list"})");
  EXPECT_TRUE(s.out.reply("l").contains("result"));
  ASSERT_OK(s.finish());
}

// A provider that ignores SIGTERM makes the stop of a cancelled run take its
// whole grace period; the server answers everything else meanwhile.
TEST_F(CallsTest, OtherCallsAreAnsweredWhileACancelledRunIsStopped) {
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_FIXTURES_DIR "/providers/ignore_term.sh", 1);
  session s(*runner_);
  const std::string marker = root_ + "/term-ignored";
  s.send(toolLine(R"("r")", "morvane_run", R"({"provider":"claude","task":")" + marker + "\"}",
                  R"({"progressToken":"tok"})"));
  // Progress has begun: the run is waiting on its task, whose provider runs.
  s.out.await([](const Value& v) { return v.value("method", "") == "notifications/progress"; });
  // The marker shows that the provider really started, without which the slow stop would not be
  // tested.
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::string taskID;
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    if (const auto rec = store_->Load(entry.path().filename().string());
        rec && rec->Request.Task == marker)
      taskID = rec->TaskID;
  ASSERT_FALSE(taskID.empty());
  // The provider has to be killed at the end since it ignores SIGTERM. The check for a positive
  // pid matters: kill with 0 would signal the test's own process group.
  if (const auto rec = store_->Load(taskID); rec && rec->ChildPID > 0)
    grandchildren_.push_back(static_cast<pid_t>(rec->ChildPID));

  s.send(R"({"method":"notifications/cancelled","params":{"requestId":"r"}})");
  // Each of these lands while the worker is still given its grace period.
  for (int i = 0; i < 6; ++i) {
    // Each round uses new ids, because reply searches all lines from the start and would otherwise
    // return an earlier answer.
    const std::string list = "l" + std::to_string(i), ping = "p" + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    s.send(toolLine("\"" + list + "\"", "morvane_list", "{}"));
    s.send(R"({"id":")" + ping + R"(","method":"ping"})");
    EXPECT_TRUE(toolPayload(s.out.reply(list)).contains("tasks"));
    s.out.reply(ping);
    // With the 400 ms sleep, six rounds cover at least 2.4 seconds of the stop. A server that
    // blocked until the worker ended would exceed the bound in one of them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "call " << i;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(awaitStatus(taskID, task::StatusCancelled), task::StatusCancelled)
      << store_->Load(taskID).value_or(task::Record{}).Error;
  ASSERT_OK(s.finish());
  for (const auto& line : s.out.lines()) EXPECT_FALSE(hasID(line, "r")) << line.dump();
}

// inotify instances of this process, which are limited per user (often 128).
int notifierCount() {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between being listed and being read. With an error code that
    // gives an empty path, which does not match, instead of an exception.
    std::error_code ec;
    n += std::filesystem::read_symlink(fd.path(), ec).string() == "anon_inode:inotify";
  }
  return n;
}

TEST_F(CallsTest, AFullTableOfWaitsRefusesMoreAndSharesOneWatcher) {
  task::Record running = storedTask(task::StatusRunning);
  session s(*runner_);
  // Taken after the session has started and before any wait, so the later comparison measures what
  // the waits add.
  const int before = notifierCount();
  // Ids 0 to 255 fill the table, and none can finish because their task is still running.
  for (size_t i = 0; i < maxCallsInFlight; ++i)
    s.send(toolLine(std::to_string(i), "morvane_wait", taskArgs(running)));
  // A status call normally returns at once, yet it is refused too: the bound counts calls of any
  // kind, not just waits.
  s.send(toolLine("\"over\"", "morvane_status", taskArgs(running)));
  const Value refused = s.out.reply("over");
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(refused["error"]["message"], "too many calls in flight (at most 256)");
  // 256 waits may add one inotify instance at most. One per wait could use up the per-user limit.
  EXPECT_LE(notifierCount(), before + 1);

  // One change wakes them all.
  running.Status = task::StatusSucceeded;
  ASSERT_OK(store_->Save(running));
  // Replies may come in any order, so each is looked up by id. The double compares equal to the
  // integer id sent, as such small whole numbers are exact.
  for (size_t i = 0; i < maxCallsInFlight; ++i)
    EXPECT_EQ(toolPayload(s.out.reply(static_cast<double>(i)))["status"], "succeeded");
  ASSERT_OK(s.finish());
}

TEST_F(CallsTest, ReapsTheWorkersItStarted) {
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_FIXTURES_DIR "/providers/claude_stream.sh", 1);
  session s(*runner_);
  // Submit answers with the worker's pid without waiting for the task, so the worker can end while
  // the session is still open.
  s.send(toolLine("1", "morvane_submit", R"({"provider":"claude","task":"z"})"));
  const auto worker = toolPayload(s.out.reply(1))["worker_pid"].get<pid_t>();
  ASSERT_GT(worker, 0);
  // Reaped while the server runs, not only at its end.
  eventually([&] { return processState(worker) == '\0'; }, patience, 10ms);
  // '\0' stands for no such process. A child that has ended but was not waited for would still
  // show a state, so this tells reaped from merely finished.
  EXPECT_EQ(processState(worker), '\0') << "worker " << worker << " left as a zombie";
  ASSERT_OK(s.finish());
}

}  // namespace
}  // namespace morvane::mcp
