/*
 * Runs the command-line App in process and compares what it prints, then checks the functions
 * behind its commands: JSON writers, result and submission payloads, exit statuses, text tables
 * and the logger. Cases about commands go through one helper that builds a fresh App and keeps the
 * error, the output and the log apart, so a refusal can be shown to have printed nothing. The
 * other cases fill records or lists by hand and pass them straight to the formatting functions.
 * Most expectations are whole strings, so a change of key order, padding or escaping fails here.
 */
#include "app/app.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/text.hpp"
#include "testing.hpp"

namespace morvane::app {
namespace {

using morvane::testing::StringOutput;

// Compared byte for byte with the program's output, so a change to the help text must be made here
// as well.
constexpr std::string_view help =
    "morvane-backend\n\nCommands:\n"
    "  submit --provider <name> --task <text> [--working-dir dir] [--arg value...]\n"
    "  run --provider <name> --task <text> [--working-dir dir] [--arg value...]\n"
    "  status [--store-root dir] <task-id>\n"
    "  wait [--store-root dir] [--timeout-seconds n] <task-id>\n"
    "  logs [--store-root dir] [--follow] <task-id>\n"
    "  cancel [--store-root dir] <task-id>\n"
    "  mcp [--store-root dir]\n"
    "  list [--store-root dir] [--status s] [--provider p] [--limit n]\n"
    "  prune [--store-root dir] --older-than <duration> [--status s] [--dry-run]\n"
    "  version\n";

// `error` is the text of the failed result, while `err` is what the logger wrote; a refused
// command fills the first without necessarily filling the second.
struct RunOutcome {
  bool ok;
  std::string error, out, err;
};

// Each call has its own App and buffers, so nothing carries over between cases. The log buffer is
// declared before the logger that holds its address and so outlives it.
RunOutcome run(const std::vector<std::string>& args) {
  StringOutput logs;
  const base::Logger logger(&logs, base::Level::error);
  App a(logger);
  StringOutput out;
  const auto r = a.Run(args, out);
  return {r.has_value(), r ? "" : r.error().text(), out.text, logs.text};
}

TEST(App, HelpWords) {
  // The empty list is a call without arguments. The last two rows show that whatever follows a
  // help word is ignored, even a flag that does not exist.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "submit"}, {"--help", "--bogus"}}) {
    const RunOutcome o = run(args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, help);
    EXPECT_EQ(o.err, "");
  }
}

TEST(App, UnknownCommands) {
  // Command words are matched exactly: a different case is unknown, and so is -help with one dash,
  // although -h and --help are accepted. The error quotes the word with escapes, so one holding a
  // quote and a newline still gives a one-line message.
  static const struct {
    const char* word;
    const char* error;
  } cases[] = {
      {"HELP", R"(unknown command "HELP")"},     {"Help", R"(unknown command "Help")"},
      {"-help", R"(unknown command "-help")"},   {"", R"(unknown command "")"},
      {"a\"b\n", R"(unknown command "a\"b\n")"},
  };
  for (const auto& c : cases) {
    // The second argument must not show up in the error, which names the command word alone.
    const RunOutcome o = run({c.word, "17"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
  }
}

TEST(App, WriteJSONForms) {
  task::LogsPayload p{.TaskID = "1", .Stdout = "<x>", .Stderr = ""};
  StringOutput indented, line;
  ASSERT_OK(writeJSON(indented, p));
  ASSERT_OK(writeJSONLine(line, p));
  EXPECT_EQ(
      indented.text,
      "{\n  \"task_id\": \"1\",\n  \"stdout\": \"\\u003cx\\u003e\",\n  \"stderr\": \"\"\n}\n");
  EXPECT_EQ(line.text, "{\"task_id\":\"1\",\"stdout\":\"\\u003cx\\u003e\",\"stderr\":\"\"}\n");
}

TEST(App, RenderResultPayload) {
  task::ResultPayload p;
  p.TaskID = "7";
  p.Provider = "claude";
  p.Status = "running";
  p.WorkerPID = 42;
  // Only the exact word "normalized" selects the other form. A different case or a trailing space
  // is no error but falls back to the full form, which leaves out the fields that were not set,
  // such as the exit code.
  for (const char* mode : {"", "full", "Normalized", "normalized ", "NORMALIZED"}) {
    StringOutput out;
    ASSERT_OK(writeJSONLine(out, renderResultPayload(p, mode)));
    EXPECT_EQ(out.text,
              "{\"task_id\":\"7\",\"provider\":\"claude\",\"status\":\"running\","
              "\"worker_pid\":42}\n")
        << mode;
  }
  StringOutput out;
  // The normalized form does the reverse: its seven keys are written in ascending order even when
  // unset, with null for the exit code and the result, and the worker's pid is dropped.
  ASSERT_OK(writeJSON(out, renderResultPayload(p, "normalized")));
  EXPECT_EQ(out.text,
            "{\n  \"error\": \"\",\n  \"exit_code\": null,\n  \"normalized_result\": null,\n"
            "  \"normalized_result_path\": \"\",\n  \"provider\": \"claude\",\n"
            "  \"status\": \"running\",\n  \"task_id\": \"7\"\n}\n");

  // Zero is a real exit code and must be printed as 0, not as the null of an unset one. The nested
  // result keeps its own key order, output_mode before final_text, while the outer keys stay
  // sorted.
  p.ExitCode = 0;
  p.Error = "e";
  p.NormalizedResult = task::NormalizedResult{.OutputMode = "text", .FinalText = "done"};
  p.NormalizedResultPath = "/n";
  StringOutput full;
  ASSERT_OK(writeJSONLine(full, renderResultPayload(p, "normalized")));
  EXPECT_EQ(full.text,
            "{\"error\":\"e\",\"exit_code\":0,\"normalized_result\":{\"output_mode\":\"text\","
            "\"final_text\":\"done\"},\"normalized_result_path\":\"/n\",\"provider\":\"claude\","
            "\"status\":\"running\",\"task_id\":\"7\"}\n");
}

// Submit's summary: seven members of the record in ascending key order,
// every one written even when empty.
TEST(App, SubmitSummaryOfARecord) {
  // The task text, command string, child pid, start time, normalized path and error are filled in
  // although the summary has no place for them: the comparison then proves that they are left out.
  task::Record rec;
  rec.TaskID = "1";
  rec.Request.Provider = "codex";
  rec.Request.Task = "t";
  rec.Status = "running";
  rec.CommandString = "codex exec t";
  rec.WorkerPID = 42;
  rec.ChildPID = 43;
  rec.StartedAt = base::Timestamp{1767225600, 0, 0};
  rec.StdoutPath = "/s/stdout.log";
  rec.StderrPath = "/s/stderr.log";
  rec.ResultPath = "/s/result.txt";
  rec.NormalizedResultPath = "/s/normalized_result.json";
  rec.Error = "e";
  const struct {
    const char* name;
    task::Record rec;
    const char* want;
  } cases[] = {
      {"full", rec,
       R"({"provider":"codex","result_path":"/s/result.txt","status":"running",)"
       R"("stderr_path":"/s/stderr.log","stdout_path":"/s/stdout.log","task_id":"1",)"
       R"("worker_pid":42})"},
      {"bare",
       {},
       R"({"provider":"","result_path":"","status":"","stderr_path":"","stdout_path":"",)"
       R"("task_id":"","worker_pid":0})"},
  };
  // A failed encoding becomes the text "error", which matches no expectation, so it shows up as an
  // ordinary mismatch under the case's name.
  for (const auto& c : cases)
    EXPECT_EQ(task::encode(summarizeSubmission(c.rec), false).value_or("error"), c.want) << c.name;
}

// Words left after the flags are refused before anything is created or run.
TEST(App, StrayArgumentsOfSubmitAndRun) {
  const morvane::testing::TempDir dir("morvane-app");
  const std::string root = dir / "store";
  // `first` is the word the error must name. Parsing stops at the first plain word, so in the row
  // with "extra" the --model after it is left over too, yet "extra" is reported. A boolean flag
  // takes no separate value, which leaves "false" behind; a lone dash counts as a word, and so
  // does --model once "--" has ended the flags.
  static const struct {
    std::vector<std::string> args;
    const char* first;
  } cases[] = {
      {{"--provider", "claude", "fix the bug"}, "fix the bug"},
      {{"--provider", "codex", "fix"}, "fix"},
      {{"--provider", "claude", "--task", "fix", "the", "bug"}, "the"},
      {{"--provider", "claude", "--task", "hello", "extra", "--model", "m"}, "extra"},
      {{"--provider", "claude", "--task", "x", "--skip-permissions", "false"}, "false"},
      {{"--provider", "claude", "--task", "x", "--", "--model", "m"}, "--model"},
      {{"--provider", "claude", "--task", "x", "-", "y"}, "-"},
      {{"--provider", "claude", "--task", "x", "--exit-status", "a\"b\n"}, "a\"b\n"},
  };
  for (const char* command : {"submit", "run"}) {
    for (const auto& c : cases) {
      // The store root comes before the case's own words, because a flag after the first plain
      // word would no longer be read.
      std::vector<std::string> args{command, "--store-root", root};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // submit has no --exit-status: that flag is refused before the words.
      if (std::string_view(command) == "submit" &&
          std::find(c.args.begin(), c.args.end(), "--exit-status") != c.args.end())
        continue;
      const RunOutcome o = run(args);
      EXPECT_FALSE(o.ok) << command << " " << c.first;
      EXPECT_EQ(o.error,
                "unexpected argument " + base::quote(c.first) + ": give the prompt with --task");
      EXPECT_EQ(o.out, "");
    }
  }
  // The message names the flag with one dash although it was given with two.
  EXPECT_EQ(run({"submit", "--store-root", root, "--exit-status"}).error,
            "flag provided but not defined: -exit-status");
  // Nothing was created: not even the store's root.
  EXPECT_NE(::access(root.c_str(), F_OK), 0);
}

// A running task gives 0 just as a succeeded one does, so the exit status alone does not tell them
// apart.
TEST(App, ExitStatusOf) {
  EXPECT_EQ(exitStatusOf("succeeded"), 0);
  EXPECT_EQ(exitStatusOf("failed"), 2);
  EXPECT_EQ(exitStatusOf("cancelled"), 3);
  EXPECT_EQ(exitStatusOf("running"), 0);
}

// Failure outranks cancellation wherever it stands, although its code is the lower one: cancelled
// (3) with failed (2) gives 2. Taking the largest, the first or the last code would each break a
// row.
TEST(App, ExitStatusOfSeveral) {
  const struct {
    std::vector<std::string> statuses;
    int want;
  } cases[] = {
      {{"succeeded", "succeeded"}, 0},
      {{"succeeded", "failed", "cancelled"}, 2},
      {{"cancelled", "succeeded"}, 3},
      {{"cancelled", "failed"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<task::ResultPayload> reports;
    for (const auto& s : c.statuses) reports.push_back({.Status = s});
    EXPECT_EQ(exitStatusOfAll(reports), c.want) << ::testing::PrintToString(c.statuses);
  }
}

TEST(App, TaskTable) {
  // A fixed present makes the ages exact: `created` takes seconds before it, so 7200 shows as 2h
  // and 3 * 86400 as 3d.
  const base::Timestamp now = base::localTime(1'000'000, 0);
  const auto created = [&](int64_t ago) { return base::localTime(1'000'000 - ago, 0); };
  runner::TaskList list;
  // The first text shows that a newline and tab collapse into one space and that each escape
  // character becomes "?", so a task cannot send control sequences to the terminal. The second is
  // cut after 47 characters and given "...", 50 in all. The third has no text, and its row ends
  // after the age without trailing blanks.
  list.Tasks = {
      {.TaskID = "30",
       .Provider = "claude",
       .Status = "running",
       .CreatedAt = created(5),
       .Task = "Fix the\n\tbug \x1b[31mnow\x1b[0m"},
      {.TaskID = "2",
       .Provider = "gemini",
       .Status = "succeeded",
       .CreatedAt = created(7200),
       .Task = "Summarise every file of the repository and then write the summary into the README"},
      {.TaskID = "1", .Provider = "codex", .Status = "failed", .CreatedAt = created(3 * 86400)},
  };
  list.Skipped = 2;
  EXPECT_EQ(taskTable(list, now),
            "ID  STATE      PROVIDER  AGE  TOKENS  COST  TASK\n"
            "30  running    claude    5s                 Fix the bug ?[31mnow?[0m\n"
            "2   succeeded  gemini    2h                 Summarise every file of the repository "
            "and then...\n"
            "1   failed     codex     3d\n"
            "2 unreadable entries skipped\n");
  // Without rows the columns shrink to their headings plus two spaces, and no line about skipped
  // entries appears.
  EXPECT_EQ(taskTable({}, now), "ID  STATE  PROVIDER  AGE  TOKENS  COST  TASK\n");
}

// The token column is input plus output, 19524 + 101 = 19625, and the cost is rounded to four
// places, 0.023965 to $0.0240, which widens its column for every row.
TEST(App, TaskTableShowsTokensAndCost) {
  const base::Timestamp now = base::localTime(1'000'000, 0);
  runner::TaskList list;
  list.Tasks = {
      {.TaskID = "3",
       .Provider = "claude",
       .Status = "succeeded",
       .CreatedAt = now,
       .Task = "a",
       .Usage =
           task::Usage{.Tokens = {.InputTokens = 19524, .OutputTokens = 101}, .CostUSD = 0.023965}},
      // No total without both parts; no cost from codex.
      {.TaskID = "2",
       .Provider = "codex",
       .Status = "succeeded",
       .CreatedAt = now,
       .Task = "b",
       .Usage = task::Usage{.Tokens = {.InputTokens = 5}}},
  };
  EXPECT_EQ(taskTable(list, now),
            "ID  STATE      PROVIDER  AGE  TOKENS  COST     TASK\n"
            "3   succeeded  claude    0s   19625   $0.0240  a\n"
            "2   succeeded  codex     0s                    b\n");
}

TEST(App, UsageTable) {
  // A group without a key is shown as "-", and figures that were not set stay blank instead of
  // showing 0. The total row agrees with the groups: 2 + 1 tasks, of which 1 + 1 have no cost.
  runner::UsageReport report;
  report.Groups = {
      {.Key = "claude",
       .Tasks = 2,
       .Tokens = {.InputTokens = 150, .OutputTokens = 25},
       .TotalTokens = 175,
       .CostUSD = 0.5,
       .TasksWithoutCost = 1},
      {.Key = std::nullopt, .Tasks = 1, .TasksWithoutCost = 1},
  };
  report.Total = {.Tasks = 3,
                  .Tokens = {.InputTokens = 150, .OutputTokens = 25},
                  .TotalTokens = 175,
                  .CostUSD = 0.5,
                  .TasksWithoutCost = 2};
  EXPECT_EQ(usageTable(report),
            "KEY     TASKS  INPUT  CACHED  OUTPUT  REASONING  TOTAL  COST     WITHOUT COST\n"
            "claude  2      150            25                 175    $0.5000  1\n"
            "-       1                                                        1\n"
            "total   3      150            25                 175    $0.5000  2\n");
}

// The version number is part of the expected text, so raising it means changing this test too.
TEST(App, Version) {
  for (const char* word : {"version", "--version"}) {
    const RunOutcome o = run({word});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, "{\n  \"name\": \"morvane-backend\",\n  \"version\": \"0.1.0\"\n}\n");
  }
}

TEST(Logger, LineFormAndLevelFilter) {
  StringOutput sink;
  const base::Logger logger(&sink, base::Level::error);
  // Both calls are below the logger's level and must write nothing, since the sink is then
  // expected to begin with the error's line.
  logger.warn("dropped", {{"task_id", "1"}});
  logger.info("dropped too");
  logger.error("command failed", {{"error", "a <b> & \"c\"\n"}, {"worker_pid", int64_t{42}}});
  const std::string& line = sink.text;
  ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line;
  // The time differs on every run, so the line is split at the quote closing it: the time is only
  // parsed, the remainder compared exactly. The 9 skipped below is the length of {"time":" at the
  // start.
  const size_t rest = line.find("\",\"level\":\"ERROR\"");
  ASSERT_NE(rest, std::string::npos) << line;
  EXPECT_TRUE(base::parseRFC3339(line.substr(9, rest - 9)).has_value()) << line;
  // Unlike the JSON payloads, a log line keeps <, > and & as they are; only the quotes and the
  // newline are escaped. The attributes follow the message in the order given.
  EXPECT_EQ(line.substr(rest),
            "\",\"level\":\"ERROR\",\"msg\":\"command failed\","
            "\"error\":\"a <b> & \\\"c\\\"\\n\",\"worker_pid\":42}\n");
}

}  // namespace
}  // namespace morvane::app
