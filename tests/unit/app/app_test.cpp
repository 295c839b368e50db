#include "app/app.hpp"

#include "testing.hpp"

namespace morvane::app {
namespace {

constexpr std::string_view help =
    "morvane-backend\n\nCommands:\n"
    "  submit --provider <name> --task <text> [--working-dir dir] [--arg value...]\n"
    "  run --provider <name> --task <text> [--working-dir dir] [--arg value...]\n"
    "  status [--store-root dir] <task-id>\n"
    "  wait [--store-root dir] [--timeout-seconds n] <task-id>\n"
    "  logs [--store-root dir] [--follow] <task-id>\n"
    "  cancel [--store-root dir] <task-id>\n"
    "  mcp [--store-root dir]\n";

struct RunOutcome {
  bool ok;
  std::string error, out, err;
};

RunOutcome run(const std::vector<std::string>& args) {
  base::StringOutput logs;
  const base::Logger logger(&logs, base::Level::error);
  App a = App::New(logger);
  base::StringOutput out, err;
  const auto r = a.Run(args, out, err);
  return {r.has_value(), r ? "" : r.error().text(), out.text, err.text + logs.text};
}

TEST(App, HelpWords) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"help", "submit"}, {"--help", "--bogus"}}) {
    const RunOutcome o = run(args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.out, help);
    EXPECT_EQ(o.err, "");
  }
}

TEST(App, UnknownCommands) {
  static const struct {
    const char* word;
    const char* error;
  } cases[] = {
      {"HELP", R"(unknown command "HELP")"},     {"Help", R"(unknown command "Help")"},
      {"-help", R"(unknown command "-help")"},   {"", R"(unknown command "")"},
      {"a\"b\n", R"(unknown command "a\"b\n")"},
  };
  for (const auto& c : cases) {
    const RunOutcome o = run({c.word, "17"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
  }
}

TEST(App, WriteJSONForms) {
  task::LogsPayload p{.TaskID = "1", .Stdout = "<x>", .Stderr = ""};
  base::StringOutput indented, line;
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
  for (const char* mode : {"", "full", "Normalized", "normalized ", "NORMALIZED"}) {
    base::StringOutput out;
    ASSERT_OK(writeJSONLine(out, renderResultPayload(p, mode)));
    EXPECT_EQ(out.text,
              "{\"task_id\":\"7\",\"provider\":\"claude\",\"status\":\"running\","
              "\"worker_pid\":42}\n")
        << mode;
  }
  base::StringOutput out;
  ASSERT_OK(writeJSON(out, renderResultPayload(p, "normalized")));
  EXPECT_EQ(out.text,
            "{\n  \"error\": \"\",\n  \"exit_code\": null,\n  \"normalized_result\": null,\n"
            "  \"normalized_result_path\": \"\",\n  \"provider\": \"claude\",\n"
            "  \"status\": \"running\",\n  \"task_id\": \"7\"\n}\n");

  p.ExitCode = 0;
  p.Error = "e";
  p.NormalizedResult = task::NormalizedResult{.OutputMode = "text", .FinalText = "done"};
  p.NormalizedResultPath = "/n";
  base::StringOutput full;
  ASSERT_OK(writeJSONLine(full, renderResultPayload(p, "normalized")));
  EXPECT_EQ(full.text,
            "{\"error\":\"e\",\"exit_code\":0,\"normalized_result\":{\"output_mode\":\"text\","
            "\"final_text\":\"done\"},\"normalized_result_path\":\"/n\",\"provider\":\"claude\","
            "\"status\":\"running\",\"task_id\":\"7\"}\n");
}

TEST(Logger, LineFormAndLevelFilter) {
  base::StringOutput sink;
  const base::Logger logger(&sink, base::Level::error);
  logger.warn("dropped", {{"task_id", "1"}});
  logger.info("dropped too");
  logger.error("command failed", {{"error", "a <b> & \"c\"\n"}, {"worker_pid", int64_t{42}}});
  const std::string& line = sink.text;
  ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line;
  const size_t rest = line.find("\",\"level\":\"ERROR\"");
  ASSERT_NE(rest, std::string::npos) << line;
  EXPECT_TRUE(base::parseRFC3339(line.substr(9, rest - 9)).has_value()) << line;
  EXPECT_EQ(line.substr(rest),
            "\",\"level\":\"ERROR\",\"msg\":\"command failed\","
            "\"error\":\"a <b> & \\\"c\\\"\\n\",\"worker_pid\":42}\n");
}

}  // namespace
}  // namespace morvane::app
