// The MCP server through its one entry: request lines in, reply lines out.
#include "mcp/server.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/version.hpp"
#include "mcp/fixture.hpp"

namespace morvane::mcp {
namespace {

using base::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// What the catalogue gained after its first form, which stays byte for
// byte: optional properties of the tools that were there, and new tools
// after them.
const std::map<std::string, std::vector<std::string>> addedProperties = {
    {"morvane_submit", {"after", "labels", "launcher", "slurm_args"}},
    {"morvane_run", {"after", "labels", "launcher", "slurm_args"}},
    {"morvane_run_normalized", {"after", "labels", "launcher", "slurm_args"}},
    {"morvane_wait", {"task_ids", "any"}},
    {"morvane_logs", {"tail", "max_bytes"}},
    {"morvane_list", {"labels"}}};
// Order matters here: AdditionsAreDescribedAndOptional expects these names, in this sequence, as
// the last entries of the catalogue. A further tool goes at the end of this list and of the name
// list in ListsTheTools.
const std::vector<std::string> appendedTools = {"morvane_queue", "morvane_retry"};

// The catalogue as it was before those additions, encoded.
std::string withoutAdditions(Value catalogue) {
  // The catalogue came in by value, so the edits through this reference never reach the caller's
  // copy.
  Value& tools = catalogue["tools"];
  // remove_if keeps the remaining tools in their order, which the byte comparison in
  // ListToolIsAppended depends on.
  tools.erase(std::remove_if(tools.begin(), tools.end(),
                             [](const Value& t) {
                               return std::ranges::count(appendedTools,
                                                         t["name"].get<std::string>()) > 0;
                             }),
              tools.end());
  // Entries are taken out of "properties" and nowhere else. An added property that also slipped
  // into "required", or a changed description of an old one, therefore stays in the text and fails
  // the comparison.
  for (Value& t : tools)
    if (const auto added = addedProperties.find(t["name"].get<std::string>());
        added != addedProperties.end())
      for (const auto& property : added->second) t["inputSchema"]["properties"].erase(property);
  // The edited catalogue is encoded again so that it can be compared as text. A failed encoding
  // gives the empty string, which cannot equal the expected catalogue, so the failure shows up in
  // the tests that use it.
  base::json::Writer w(false);
  w.value(catalogue);
  return std::move(w).finish().value_or("");
}

// Takes the catalogue the server has now, decodes it and strips the listed additions.
// ListsTheTools and ListToolIsAppended compare the result with fixed text, so any change to the
// older tools that is not listed in addedProperties or appendedTools fails there.
std::string catalogueBefore() {
  return withoutAdditions(base::json::parse(toolsListResult()).value_or(Value()));
}

// The whole line is compared, so this pins the key order, which is alphabetical at every level,
// the absence of spaces and the single line feed at the end.
TEST_F(ServerTest, AnswersInitializeExactly) {
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                  "\n"),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"name":"morvane-backend",)"
            R"("version":"0.1.0"}}})"
            "\n");
}

// Each line is served on its own, and the table holds only the start of the reply, since some
// replies are long. An id that is an object is encoded anew: {"b":1,"a":[2.50]} comes back with
// its keys sorted and 2.50 as 2.5, whereas the bare number 1e300 keeps its spelling.
TEST_F(ServerTest, RepliesLineByLine) {
  const struct {
    std::string line;
    std::string reply;  // empty: no reply at all
  } cases[] = {
      {"", ""},
      {"   \t", ""},
      {R"({"id":1,"method":"notifications/initialized"})", ""},
      {R"({"id":1,"method":"initialize"})"
       "\r",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities")"},
      {R"({"id":"a-b","method":"ping"})", R"({"id":"a-b","jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","params":{"x":1}})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      // Notifications are never answered; with an id they are requests.
      {R"({"method":"notifications/cancelled"})", ""},
      {R"({"method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})", ""},
      {R"({"id":null,"method":"notifications/cancelled"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/cancelled"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/progress"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/progress"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"method":"notification/x"})",
       R"({"error":{"code":-32601,"message":"method not found: notification/x"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":0,"method":"Initialize"})",
       R"({"error":{"code":-32601,"message":"method not found: Initialize"},"id":0,"jsonrpc":"2.0"})"},
      {"null",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"},
      // Ids come back as received, numbers as written; names match in any case.
      {R"({"ID":9007199254740993,"METHOD":"tools/list"})",
       R"({"id":9007199254740993,"jsonrpc":"2.0","result":{"tools":[)"},
      {R"({"id":{"b":1,"a":[2.50]},"method":"initialize"})",
       R"({"id":{"a":[2.5],"b":1},"jsonrpc":"2.0","result":)"},
      {R"({"id":1e300,"method":"tools/list"})", R"({"id":1e300,"jsonrpc":"2.0","result":)"},
      {"not json", R"({"error":{"code":-32700,"message":"invalid request: )"},
      {R"([{"id":1,"method":"initialize"},{"id":2,"method":"initialize"}])",
       R"({"error":{"code":-32700,"message":"invalid request: )"},
      {R"({"id":1,"method":7})", R"({"error":{"code":-32700,"message":"invalid request: )"},
      {R"({"id":1,"method":"tools/list","params":[]})",
       R"({"error":{"code":-32700,"message":"invalid request: )"},
      {R"({"id":1} {"id":2})", R"({"error":{"code":-32700,"message":"invalid request: )"},
  };
  for (const auto& c : cases) {
    const std::string out = serve(c.line + "\n");
    // Silence needs its own check, because every output starts with the empty string and
    // StartsWith would pass whatever was sent.
    if (c.reply.empty()) {
      EXPECT_EQ(out, "") << c.line;
      continue;
    }
    EXPECT_THAT(out, StartsWith(c.reply)) << c.line;
    // Exactly one line feed means one reply for one request, even for the batch array, which is
    // answered by a single error and not by one reply per element.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.line;
    // An invalid request is answered with a null id even when an id could be read from it:
    // {"id":1,"method":7} does not get its 1 back.
    if (c.reply.find("-32700") != std::string::npos) {
      EXPECT_THAT(out, HasSubstr(R"(,"id":null,"jsonrpc":"2.0"})")) << c.line;
    }
  }
}

// The ids are ones that a round trip through a number type would alter. 9007199254740993 is
// 2^53+1, which a double rounds to ...992; 18446744073709551615 does not fit a signed 64-bit
// integer; 1e3 and -0 would lose their spelling. The last is a string and must keep its quotes.
TEST_F(ServerTest, NumberIdsComeBackDigitForDigit) {
  for (const std::string id :
       {"9007199254740993", "123456789012345678", "9223372036854775807", "-9223372036854775808",
        "18446744073709551615", "1.5", "1e3", "-0", R"("9007199254740993")"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":)" + id +
                    R"(,"method":"ping"})"
                    "\n"),
              R"({"id":)" + id +
                  R"(,"jsonrpc":"2.0","result":{}})"
                  "\n");
    // Errors are checked as well as results, so an id has to survive both kinds of reply.
    EXPECT_EQ(serve(R"({"id":)" + id +
                    R"(,"method":"nope"})"
                    "\n"),
              R"({"error":{"code":-32601,"message":"method not found: nope"},"id":)" + id +
                  R"(,"jsonrpc":"2.0"})"
                  "\n");
  }
}

// Equality goes by value and not by spelling, so 1e3 equals 1000 and 1.5 equals 15e-1. It must
// also be exact: 9007199254740993 and 9007199254740992 are the same number once turned into
// doubles, yet have to differ here. A number never equals a string with the same digits.
TEST(ClientValue, NumbersMatchByTheirExactValue) {
  const struct {
    const char *a, *b;  // JSON texts
    bool same;
  } cases[] = {
      {"9007199254740993", "9007199254740993", true},
      {"9007199254740993", "9007199254740992", false},
      {"18446744073709551615", "18446744073709551614", false},
      {"1", "1.0", true},
      {"1e3", "1000", true},
      {"1.5", "15e-1", true},
      {"0.1", "1E-1", true},
      {"-0", "0", true},
      {"12", "21", false},
      {"-1", "1", false},
      {"1", R"("1")", false},
      {R"("a")", R"("a")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    // Builds the pair that is compared: the decoded value and, for numbers, the text it was read
    // from. Other values carry an empty text, so the two "a" strings are matched by their decoded
    // values.
    const auto value = [](const char* text) {
      const Value v = base::json::parse(text).value();
      return clientValue{v, v.is_number() ? text : ""};
    };
    EXPECT_EQ(value(c.a) == value(c.b), c.same);
  }
}

// The input holds four lines: one that is no JSON, a request ending in a carriage return and line
// feed, an empty line, and a request with no line feed at all.
TEST_F(ServerTest, ServesEveryLineAfterABadOne) {
  const std::string out = serve(
      "oops\n{\"id\":1,\"method\":\"initialize\"}\r\n\n{\"id\":2,"
      "\"method\":\"initialize\"}",
      3);
  // Three replies for the four lines: the error, id 1 and id 2. The empty line gets none, and the
  // last request is answered although the input ends without a line feed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  // The leading line feed in the pattern shows that the reply starts a line of its own, after the
  // reply to the bad line.
  EXPECT_THAT(out, HasSubstr("\n{\"id\":1,\"jsonrpc\""));
  EXPECT_THAT(out, HasSubstr("\n{\"id\":2,\"jsonrpc\""));
}

TEST_F(ServerTest, LongLines) {
  const std::string request = R"({"id":1,"method":"initialize"})";
  // 65,535 bytes before the line feed, carriage return included.
  std::string line = request + std::string(65535 - request.size() - 1, ' ') + "\r";
  // Guards the arithmetic above: the request, its padding and one byte for the carriage return
  // must add up to 65,535. The padding is spaces, which JSON allows after a value.
  ASSERT_EQ(line.size(), 65535u);
  EXPECT_THAT(serve(line + "\n"), StartsWith(R"({"id":1,"jsonrpc":"2.0","result")"));

  // Beyond the limit: one error, and the next line is still served.
  const std::string overlong(maxLineBytes + 1, 'x');
  // One byte over maxLineBytes is enough to be refused. The expected output is the error followed
  // by just what the short request gets when served alone, so nothing of the long line may leak
  // into the next one.
  const std::string out = serve(overlong + "\n" + request + "\n", 1 << 20);
  EXPECT_EQ(
      out,
      R"({"error":{"code":-32700,"message":"invalid request: line too long"},"id":null,"jsonrpc":"2.0"})"
      "\n" +
          serve(request + "\n"));
  // The limit also holds for a last line without a line feed, with the same single error.
  EXPECT_EQ(serve(overlong), serve(overlong + "\n"));
}

TEST_F(ServerTest, ListsTheTools) {
  // The cursor is there to show that it changes nothing: the full list comes back in one reply.
  const Value reply = call(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  const Value& tools = reply["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"].get<std::string>());
  EXPECT_THAT(names,
              ::testing::ElementsAre("morvane_submit", "morvane_run", "morvane_run_normalized",
                                     "morvane_status", "morvane_wait", "morvane_wait_normalized",
                                     "morvane_logs", "morvane_cancel", "morvane_list",
                                     "morvane_usage", "morvane_queue", "morvane_retry"));
  // The first three tools share one schema, so a property added to one must be added to all. The
  // count is 43 earlier properties plus the four that addedProperties names for morvane_submit, 47
  // in all.
  for (int i = 0; i < 3; ++i) {
    const Value& schema = tools[i]["inputSchema"];
    EXPECT_EQ(schema, tools[0]["inputSchema"]);
    EXPECT_EQ(schema["properties"].size(), 43u + addedProperties.at("morvane_submit").size());
    EXPECT_EQ(schema["required"], Value::array({"provider", "task"}));
    EXPECT_FALSE(schema["properties"].contains("task_id"));
  }
  // By the order checked above, index 3 is morvane_status and index 5 is morvane_wait_normalized.
  // The latter has its mode fixed by its name, so its schema offers no result_mode.
  EXPECT_EQ(tools[3]["inputSchema"]["properties"].size(), 1u);
  EXPECT_FALSE(tools[5]["inputSchema"]["properties"].contains("result_mode"));

  // The raw reply line is needed from here on, since a decoded value would hide key order and
  // spacing.
  const std::string wire = serve("{\"id\":1,\"method\":\"tools/list\"}\n");
  EXPECT_THAT(
      catalogueBefore(),
      HasSubstr(
          R"({"description":"Wait until a task finishes and return the final result.","inputSchema":{"properties":{"result_mode":{"enum":["full","normalized"],"type":"string"},"task_id":{"type":"string"},"timeout_seconds":{"type":"integer"}},"required":["task_id"],"type":"object"},"name":"morvane_wait"})"));
  EXPECT_THAT(
      wire,
      HasSubstr(
          R"("inputSchema":{"properties":{"add_dirs":{"description":"Further directories the )"
          R"(agent may use (claude, codex).","items":{"type":"string"},"type":"array"},)"));
  EXPECT_THAT(
      wire,
      HasSubstr(
          R"("working_dir":{"description":"Agent's working directory; relative to the )"
          R"(server's, which is the default.","type":"string"}},"required":["provider","task"],)"
          R"("type":"object"})"));
  // The reply is toolsListResult() put unchanged into the envelope, which is why the other tests
  // may check that function in place of a served reply.
  EXPECT_EQ(wire, R"({"id":1,"jsonrpc":"2.0","result":)" + toolsListResult() + "}\n");
}

// Three tasks are stored one after the other, so newest first means c, b, a.
TEST_F(ServerTest, ListToolFilters) {
  const task::Record a = storedTask("succeeded");
  const task::Record b = storedTask("failed");
  const task::Record c = storedTask("cancelled");
  // Returns the ids in the order the tool listed them. ElementsAre then checks the order along
  // with the choice of tasks.
  const auto listed = [&](const std::string& arguments) {
    std::vector<std::string> ids;
    const Value list = toolText(toolCall("morvane_list", arguments));
    for (const auto& t : list["tasks"]) ids.push_back(t["task_id"].get<std::string>());
    return ids;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(listed("{}"), ElementsAre(c.TaskID, b.TaskID, a.TaskID));
  EXPECT_THAT(listed("null"), ElementsAre(c.TaskID, b.TaskID, a.TaskID));
  EXPECT_THAT(listed(R"({"status":"failed"})"), ElementsAre(b.TaskID));
  EXPECT_THAT(listed(R"({"status":["succeeded","cancelled"]})"), ElementsAre(c.TaskID, a.TaskID));
  // The limit counts after the filter: c is the newest but cancelled, so the one task listed is b,
  // the newest that matches.
  EXPECT_THAT(listed(R"({"status":"succeeded,failed","limit":1})"), ElementsAre(b.TaskID));
  // The provider matches in any case, a null status filters nothing, and the limit 2.5 is cut to
  // 2, which leaves c and b.
  EXPECT_THAT(listed(R"({"provider":"Claude","limit":2.5,"status":null})"),
              ElementsAre(c.TaskID, b.TaskID));
  const Value entry = toolText(toolCall("morvane_list", R"({"limit":1})"))["tasks"][0];
  EXPECT_EQ(entry["provider"], "claude");
  EXPECT_EQ(entry["status"], "cancelled");
  EXPECT_EQ(entry["task"], "stored");
}

TEST_F(ServerTest, ServerInfoIsTheProgramVersion) {
  const Value reply = call(R"({"id":1,"method":"initialize"})");
  // Compared with the program's constants here, while AnswersInitializeExactly spells the name and
  // version out. A new version therefore needs that literal changed too.
  EXPECT_EQ(reply["result"]["serverInfo"],
            Value({{"name", base::programName}, {"version", base::programVersion}}));
}

// The eight tools of before stay byte for byte but for the follow-up
// argument of the three request schemas; morvane_list and morvane_usage
// come after them.
TEST_F(ServerTest, ListToolIsAppended) {
  std::string before =
      testing::readBytes(std::string(MORVANE_FIXTURES_DIR) + "/mcp/tools_list_before_list.json");
  // Makes sure the stored text ends the way the next step assumes: the last tool's brace, then the
  // list's and the object's end.
  ASSERT_TRUE(before.ends_with("}]}"));
  // Drops the closing "]}" but keeps the last tool's own brace, so that further tools can follow
  // after a comma. The expected text below ends with "]}" again.
  before.resize(before.size() - 2);
  const std::string followUp =
      R"("follow_up":{"description":"Task whose conversation this one continues; the other )"
      R"(fields default to its request.","type":"string"},)";
  int schemas = 0;
  // Puts the follow_up property before each "full_auto", its place in alphabetical order. After
  // the insertion the key just found sits at at + followUp.size(); searching from one byte further
  // finds the next one and not the same one forever.
  for (size_t at = before.find(R"("full_auto":)"); at != std::string::npos;
       at = before.find(R"("full_auto":)", at + followUp.size() + 1), ++schemas)
    before.insert(at, followUp);
  // One insertion for each of the three request schemas. Another count would mean that the stored
  // text is not the one this test was written for.
  EXPECT_EQ(schemas, 3);
  EXPECT_EQ(
      catalogueBefore(),
      before +
          R"(,{"description":"List the tasks of the store, newest first, optionally filtered.",)"
          R"("inputSchema":{"properties":{"limit":{"type":"integer"},)"
          R"("provider":{"enum":["claude","codex","gemini"],"type":"string"},)"
          R"("status":{"anyOf":[{"enum":["queued","running","succeeded","failed","cancelled"],)"
          R"("type":"string"},{"items":{"enum":["queued","running","succeeded","failed",)"
          R"("cancelled"],"type":"string"},"type":"array"}]}},"required":[],"type":"object"},)"
          R"("name":"morvane_list"},)"
          R"({"description":"Sum the tokens and cost the store's tasks used, by provider, )"
          R"(model or day.","inputSchema":{"properties":{"by":{"description":"How tasks are )"
          R"(grouped: by provider (the default), by model, or by the day they were created )"
          R"((UTC).","enum":["provider","model","day"],"type":"string"},"provider":)"
          R"({"description":"Only the tasks of this provider; all when left out.","enum":)"
          R"(["claude","codex","gemini"],"type":"string"},"since":{"description":"Only tasks )"
          R"(created this long ago or since, such as 90m, 36h or 7d; all tasks when left )"
          R"(out.","type":"string"}},"required":[],"type":"object"},"name":"morvane_usage"}]})");
}

// Each addition is a described property that no call has to give, or a
// tool after the others.
TEST_F(ServerTest, AdditionsAreDescribedAndOptional) {
  const Value tools = base::json::parse(toolsListResult()).value_or(Value())["tools"];
  // The index below subtracts the two sizes as unsigned numbers, so a shorter catalogue would wrap
  // around and read far out of range.
  ASSERT_GE(tools.size(), appendedTools.size());
  // With twelve tools and two appended ones, this compares index 10 with morvane_queue and index
  // 11 with morvane_retry.
  for (size_t i = 0; i < appendedTools.size(); ++i)
    EXPECT_EQ(tools[tools.size() - appendedTools.size() + i]["name"], appendedTools[i]);
  for (const Value& t : tools) {
    const auto added = addedProperties.find(t["name"].get<std::string>());
    if (added == addedProperties.end()) continue;
    for (const auto& property : added->second) {
      SCOPED_TRACE(added->first + " " + property);
      const Value& schema = t["inputSchema"];
      // Has to stop the test when it fails, because the next line indexes a constant object by
      // this key, which needs the key to exist.
      ASSERT_TRUE(schema["properties"].contains(property));
      // The default makes a missing description fail in the same way as an empty one.
      EXPECT_FALSE(schema["properties"][property].value("description", "").empty());
      EXPECT_EQ(std::ranges::count(schema["required"], Value(property)), 0);
    }
  }
}

// The calls build on each other, since the limits stay in the store between them. The first sets
// codex to 2, the next the total to 3, and the empty call then reports both without changing
// either.
TEST_F(ServerTest, QueueToolSetsAndReportsTheStoreLimits) {
  const task::Record running = storedTask("running");
  EXPECT_EQ(toolText(toolCall("morvane_queue", R"({"max_running":2,"provider":"Codex"})")),
            Value::parse(R"({"limits":{"total":null,"claude":null,"codex":2,"gemini":null},)"
                         R"("running":[")" +
                         running.TaskID + R"("],"queued":[]})"));
  // Without a provider, max_running sets the total.
  EXPECT_EQ(toolText(toolCall("morvane_queue", R"({"max_running":3})"))["limits"]["total"], 3);
  EXPECT_EQ(toolText(toolCall("morvane_queue", "{}"))["limits"],
            Value::parse(R"({"total":3,"claude":null,"codex":2,"gemini":null})"));
  // Zero takes the limit away again, so it is reported as null and not as a limit of 0.
  EXPECT_EQ(toolText(toolCall("morvane_queue", R"({"max_running":0})"))["limits"]["total"],
            nullptr);
  const struct {
    std::string arguments;
    int code;
    std::string message;
  } errors[] = {
      {R"({"provider":"codex"})", -32602, "provider needs max_running"},
      {R"({"max_running":"2"})", -32602, "max_running must be a number"},
      {R"({"max_running":-1})", -32603,
       R"(invalid value "-1" for flag -max-running: value out of range)"},
      {R"({"max_running":1,"provider":"nope"})", -32603, R"(unsupported provider "nope")"},
  };
  // The two codes separate arguments of the wrong shape (-32602: a string for a number, a provider
  // without max_running) from well-formed values that are refused when carried out (-32603: -1, an
  // unknown provider).
  for (const auto& e : errors) {
    const Value reply = toolCall("morvane_queue", e.arguments);
    EXPECT_EQ(reply["error"]["code"], e.code) << e.arguments;
    EXPECT_EQ(reply["error"]["message"], e.message) << e.arguments;
  }
  // A submission after a task that does not exist makes nothing.
  const Value reply =
      toolCall("morvane_submit", R"({"provider":"claude","task":"x","after":["424242"]})");
  EXPECT_EQ(reply["error"]["message"], "after: task 424242 not found");
  // The one task listed is the running one stored at the start, so the refused submission left no
  // record behind.
  EXPECT_EQ(toolText(toolCall("morvane_list", "{}"))["tasks"].size(), 1u);
}

// Each params text starts with its own comma because it is pasted right after the method; the
// empty one leaves params out altogether. Code -32601 stands for an unknown tool, -32602 for
// arguments that cannot be used, and -32603 for a call that failed while it was carried out. Tool
// names match by exact case, so "Morvane_status" is unknown.
TEST_F(ServerTest, ToolCallErrors) {
  const struct {
    std::string params;
    int code;
    std::string message;
  } cases[] = {
      {"", -32601, "unknown tool: "},
      {R"(,"params":{"name":5})", -32601, "unknown tool: "},
      {R"(,"params":{"name":"Morvane_status"})", -32601, "unknown tool: Morvane_status"},
      {R"(,"params":{"name":"morvane_logs","arguments":{"task_id":"1","tail":-1}})", -32602,
       "tail must not be negative"},
      {R"(,"params":{"name":"morvane_logs","arguments":{"task_id":"1","max_bytes":"9"}})", -32602,
       "max_bytes must be a number"},
      {R"(,"params":{"name":"morvane_wait","arguments":{"task_ids":"1"}})", -32602,
       "task_ids must be a list of strings"},
      {R"(,"params":{"name":"morvane_wait","arguments":{"any":true}})", -32602,
       "task_id or task_ids is required"},
      {R"(,"params":{"name":"morvane_wait","arguments":{"task_ids":["1"],"any":1}})", -32602,
       "any must be a boolean"},
      {R"(,"params":{"name":"morvane_status","arguments":{"task_id":"last"}})", -32603,
       "no task in the store for \"last\""},
      {R"(,"params":{"name":"morvane_list","arguments":{"labels":"x"}})", -32602,
       "labels must be a list of strings"},
      {R"(,"params":{"name":"morvane_submit"})", -32602, "provider is required"},
      {R"(,"params":{"name":"morvane_submit","arguments":{"provider":"  "}})", -32602,
       "provider is required"},
      {R"(,"params":{"name":"morvane_run","arguments":{"provider":"claude","timeout_seconds":"30"}})",
       -32602, "json: field Request.timeout_seconds: cannot unmarshal string into int64"},
      {R"(,"params":{"name":"morvane_submit","arguments":{"provider":"nope","task":"x"}})", -32603,
       R"(unsupported provider "nope")"},
      {R"(,"params":{"name":"morvane_run","arguments":{"provider":"claude"}})", -32603,
       "claude task is required"},
      {R"(,"params":{"name":"morvane_status"})", -32603, "task <nil> not found"},
      {R"(,"params":{"name":"morvane_status","arguments":[]})", -32603, "task <nil> not found"},
      {R"(,"params":{"name":"morvane_status","arguments":{"task_id":123}})", -32603,
       "task 123 not found"},
      {R"(,"params":{"name":"morvane_logs","arguments":{"task_id":12345678}})", -32603,
       "task 1.2345678e+07 not found"},
      {R"(,"params":{"name":"morvane_cancel","arguments":{"task_id":true}})", -32603,
       "task true not found"},
      {R"(,"params":{"name":"morvane_list","arguments":{"status":5}})", -32602,
       "status must be a string or a list of strings"},
      {R"(,"params":{"name":"morvane_list","arguments":{"status":["failed",1]}})", -32602,
       "status must be a string or a list of strings"},
      {R"(,"params":{"name":"morvane_list","arguments":{"status":"done"}})", -32602,
       R"(unknown status "done")"},
      {R"(,"params":{"name":"morvane_list","arguments":{"limit":-1}})", -32602,
       "limit must not be negative"},
      {R"(,"params":{"name":"morvane_list","arguments":{"limit":"2"}})", -32602,
       "limit must be a number"},
      {R"(,"params":{"name":"morvane_list","arguments":{"provider":7}})", -32602,
       "provider must be a string"},
      {R"(,"params":{"name":"morvane_list","arguments":{"provider":"nope"}})", -32603,
       R"(unsupported provider "nope")"},
  };
  // A task_id of another type is turned into text as argumentText does it and then looked up. That
  // is why 12345678 is reported as 1.2345678e+07 and a missing one as <nil>. Bad values for tail
  // or max_bytes are reported first, before task 1 turns out not to exist.
  for (const auto& c : cases) {
    const Value reply = call(R"({"id":"r","method":"tools/call")" + c.params + "}");
    EXPECT_EQ(reply["error"]["code"], c.code) << c.params;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.params;
    EXPECT_EQ(reply["id"], "r");
  }
}

TEST_F(ServerTest, UsageToolAndFollowUpArgument) {
  const task::Record done = storedTask("succeeded");
  // A null "since" counts as left out, so the sum covers all tasks.
  const Value sums = toolText(toolCall("morvane_usage", R"({"by":"provider","since":null})"));
  EXPECT_EQ(sums["groups"][0]["key"], "claude");
  EXPECT_EQ(sums["total"]["tasks"], 1);
  // The token sum of the one stored task is null and not 0, which keeps unknown usage apart from
  // none.
  EXPECT_TRUE(sums["total"]["input_tokens"].is_null());
  const struct {
    std::string params;
    int code;
    std::string message;
  } cases[] = {
      {R"({"name":"morvane_usage","arguments":{"since":"7w"}})", -32602,
       R"(invalid duration "7w": use a number and s, m, h or d (90m, 36h, 7d))"},
      {R"({"name":"morvane_usage","arguments":{"by":"week"}})", -32602,
       R"(unknown grouping "week": use provider, model or day)"},
      {R"({"name":"morvane_usage","arguments":{"provider":7}})", -32602,
       "provider must be a string"},
      // A follow-up needs no provider of its own.
      {R"({"name":"morvane_submit","arguments":{"follow_up":"5","task":"x"}})", -32603,
       "follow up: task 5 not found"},
      {R"({"name":"morvane_run","arguments":{"follow_up":")" + done.TaskID +
           R"(","task":"x","provider":"codex"}})",
       -32603, "follow up: task " + done.TaskID + R"( ran "claude", not "codex")"},
      {R"({"name":"morvane_submit","arguments":{"follow_up":")" + done.TaskID +
           R"(","task":"x","provider":null}})",
       -32603, "follow up: task " + done.TaskID + " has no session to continue"},
  };
  // The cases also fix the order of the checks. The stored task has no session, yet asking for
  // codex gives the provider error, so that comparison comes first. With a null provider the
  // request takes the task's own and gets as far as the missing session.
  for (const auto& c : cases) {
    const Value reply = call(R"({"id":"r","method":"tools/call","params":)" + c.params + "}");
    EXPECT_EQ(reply["error"]["code"], c.code) << c.params;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.params;
  }
}

TEST_F(ServerTest, DeeplyNestedArgumentsAreAnswered) {
  // Near the reader's nesting limit, which recursion would not survive in
  // a sanitized build.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  // The nested value sits under a name the request does not know. Getting the error about the
  // missing task shows that all 9,990 levels were read, the unknown property was passed over and
  // the request was checked as usual.
  const Value reply = toolCall("morvane_submit", R"({"provider":"claude","x":)" + deep + "}");
  EXPECT_EQ(reply["error"]["message"], "claude task is required");
}

TEST_F(ServerTest, StatusInEitherMode) {
  const task::Record rec = storedTask(task::StatusSucceeded);
  // Left without its closing brace so that each call below can add further arguments or just close
  // it.
  const std::string id = R"({"task_id":")" + rec.TaskID + "\"";
  const Value full = toolText(toolCall("morvane_status", id + "}"));
  EXPECT_EQ(full["task_id"], rec.TaskID);
  EXPECT_EQ(full["status"], "succeeded");
  EXPECT_TRUE(full.contains("stdout_path"));

  const Value normalized =
      toolText(toolCall("morvane_status", id + R"(,"result_mode":"normalized"})"));
  // The normalized form keeps all seven keys even when there is nothing to tell: the error is an
  // empty string, the exit code and the result are null.
  EXPECT_EQ(normalized.size(), 7u);
  EXPECT_EQ(normalized["error"], "");
  EXPECT_TRUE(normalized["exit_code"].is_null());
  EXPECT_TRUE(normalized["normalized_result"].is_null());

  // The mode is matched by exact case, and any other spelling gives the full form without an
  // error. morvane_wait_normalized goes the other way and ignores a result_mode of "full".
  EXPECT_EQ(toolText(toolCall("morvane_status", id + R"(,"result_mode":"Normalized"})")), full);
  EXPECT_EQ(toolText(toolCall("morvane_wait_normalized", id + R"(,"result_mode":"full"})")),
            normalized);
  // Cancelling a finished task reports it as it is.
  EXPECT_EQ(toolText(toolCall("morvane_cancel", id + R"(,"result_mode":"normalized"})")), full);
}

// The task stays in the running state, so the wait has to end by its timeout. 2.9 is cut to 2
// seconds.
TEST_F(ServerTest, WaitTimeoutIsWholeSeconds) {
  const task::Record rec = storedTask(task::StatusRunning);
  const auto start = std::chrono::steady_clock::now();
  const Value reply =
      toolCall("morvane_wait", R"({"task_id":")" + rec.TaskID + R"(","timeout_seconds":2.9})");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply["error"]["code"], -32603);
  EXPECT_EQ(reply["error"]["message"], "wait timeout for task " + rec.TaskID);
  EXPECT_GE(elapsed, 2s);
  // The upper bound is what proves the cut: a wait of the full 2.9 seconds would also pass the
  // lower one.
  EXPECT_LT(elapsed, 2900ms);
}

TEST_F(ServerTest, LogsArriveAsValidText) {
  const task::Record rec = storedTask(task::StatusSucceeded);
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the tool reads it.
  std::ofstream(rec.StdoutPath, std::ios::binary) << "a<b>&c \xff end";
  const Value reply = toolCall("morvane_logs", R"({"task_id":")" + rec.TaskID + "\"}");
  // Taken as raw text and not through toolText, which would decode the escapes this test is about.
  // The byte 0xff is not valid UTF-8 and has to arrive as the replacement character, and <, > and
  // & as escapes.
  const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
  EXPECT_THAT(text, HasSubstr(R"("stdout": "a\u003cb\u003e\u0026c \ufffd end")"));
  EXPECT_EQ(text.back(), '}');
}

// The end of each log, marked when cut; "last" is the newest task.
TEST_F(ServerTest, LogsInBounds) {
  const task::Record rec = storedTask(task::StatusSucceeded);
  // Eleven bytes: "one" and its line feed make 4, "two " another 4, the accented letter 2 and the
  // last line feed 1. That total is the stdout_bytes expected below.
  std::ofstream(rec.StdoutPath, std::ios::binary) << "one\ntwo \xc3\xa9\n";
  std::ofstream(rec.StderrPath, std::ios::binary) << "err\n";
  // With max_bytes 2 the cut falls inside the two-byte letter. Its second half is dropped so as
  // not to send broken text, which leaves only the line feed. The truncated and bytes fields
  // appear only for a log that was cut: tail 1 shortens stdout, while stderr has a single line and
  // gets neither.
  const struct {
    std::string arguments;
    Value want;
  } cases[] = {
      {R"({"task_id":"last","tail":1})",
       {{"task_id", rec.TaskID},
        {"stdout", "two \xc3\xa9\n"},
        {"stderr", "err\n"},
        {"stdout_truncated", true},
        {"stdout_bytes", 11}}},
      {R"({"task_id":"last","max_bytes":2.0})",
       {{"task_id", rec.TaskID},
        {"stdout", "\n"},
        {"stderr", "r\n"},
        {"stdout_truncated", true},
        {"stdout_bytes", 11},
        {"stderr_truncated", true},
        {"stderr_bytes", 4}}},
      {R"({"task_id":"last","tail":null,"max_bytes":100})",
       {{"task_id", rec.TaskID}, {"stdout", "one\ntwo \xc3\xa9\n"}, {"stderr", "err\n"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toolText(toolCall("morvane_logs", c.arguments)), c.want) << c.arguments;
}

TEST_F(ServerTest, RetryAndLabels) {
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_FIXTURES_DIR "/providers/claude_stream.sh", 1);
  const Value first = toolText(toolCall(
      "morvane_submit", R"({"provider":"claude","task":"hello","labels":["batch","b2"]})"));
  const std::string id = first["task_id"].get<std::string>();
  // Waiting first means that the task is finished when the retry below looks for "last", which at
  // that point can only be this one.
  const Value waited =
      toolText(toolCall("morvane_wait", R"({"task_id":")" + id + R"(","timeout_seconds":30})"));
  EXPECT_EQ(waited["labels"], Value::array({"batch", "b2"}));
  const Value retried = toolText(toolCall("morvane_retry", R"({"task_id":"last"})"));
  EXPECT_EQ(retried["status"], "running");
  const std::string again = retried["task_id"].get<std::string>();
  EXPECT_NE(again, id);
  // A retry is a new task that points back to the one it repeats; the old record keeps its own id.
  EXPECT_EQ(morvane::testing::must(store_->Load(again)).RetryOf, id);
  const Value done =
      toolText(toolCall("morvane_wait", R"({"task_id":")" + again + R"(","timeout_seconds":30})"));
  // The retry call gave nothing but a task id, so this text shows that the prompt was taken over
  // from the first task.
  EXPECT_EQ(done["result"], "finished: hello");
  const Value list = toolText(toolCall("morvane_list", R"({"labels":["b2"]})"));
  // Must stop the test on failure, since the next line reads the first entry. That entry is the
  // retry, being the newest, so its labels show that they were taken over too.
  ASSERT_EQ(list["tasks"].size(), 2u);
  EXPECT_EQ(list["tasks"][0]["labels"], Value::array({"batch", "b2"}));
  EXPECT_TRUE(toolText(toolCall("morvane_list", R"({"labels":["zz"]})"))["tasks"].empty());
}

TEST_F(ServerTest, SubmitsRunsAndReapsItsWorkers) {
  ::setenv("MORVANE_CLAUDE_BIN", MORVANE_FIXTURES_DIR "/providers/claude_stream.sh", 1);
  const Value submitted =
      toolText(toolCall("morvane_submit", R"({"provider":"claude","task":"hello","task_id":"x"})"));
  EXPECT_EQ(submitted["status"], "running");
  std::vector<std::string> keys;
  for (const auto& [k, v] : submitted.items()) keys.push_back(k);
  // The set is exact: optional fields such as labels or a result are left out of the reply when
  // there is nothing in them, rather than sent as null.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("task_id", "provider", "status", "worker_pid",
                                                    "started_at", "stdout_path", "stderr_path",
                                                    "result_path"));

  const std::string id = submitted["task_id"].get<std::string>();
  const Value waited =
      toolText(toolCall("morvane_wait", R"({"task_id":")" + id + R"(","timeout_seconds":30})"));
  EXPECT_EQ(waited["status"], "succeeded");
  EXPECT_EQ(waited["result"], "finished: hello");

  // This tool returns only after the task has finished, so no wait is needed. The provider is
  // accepted in capitals and 30.0 as a whole number of seconds.
  const Value run = toolText(toolCall(
      "morvane_run_normalized", R"({"provider":"CLAUDE","task":"again","timeout_seconds":30.0})"));
  EXPECT_EQ(run["normalized_result"]["final_text"], "finished: again");
}

TEST(ArgumentText, DefaultForms) {
  const struct {
    const char* json;  // nullptr: absent
    const char* text;
  } cases[] = {
      {nullptr, "<nil>"},
      {"null", "<nil>"},
      {"\" 12 \"", " 12 "},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0.0", "-0"},
      {"123", "123"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"12345678", "1.2345678e+07"},
      {"0.0001", "0.0001"},
      {"0.00001234", "1.234e-05"},
      {"2.5", "2.5"},
      {"1e21", "1e+21"},
      {"-1.5e300", "-1.5e+300"},
      {"[1,\"a\"]", "[1 a]"},
      {"{\"k\":\"v\"}", "map[k:v]"},
  };
  for (const auto& c : cases) {
    // An absent argument is a null pointer and not a JSON text, so it cannot go through the
    // parser. It reads the same as an explicit null.
    if (c.json == nullptr) {
      EXPECT_EQ(argumentText(nullptr), c.text);
      continue;
    }
    const auto v = base::json::parse(c.json);
    ASSERT_OK(v);
    EXPECT_EQ(argumentText(&*v), c.text) << c.json;
  }
}

// The fraction is cut towards zero, so -2.9 gives -2. Numbers beyond the range stop at the nearest
// end of int64_t, because a plain conversion of 1e300 would be undefined. Everything that is not a
// number gives 0 without an error, so a caller that must tell "30" from 0 has to check the type
// itself.
TEST(IntFromAny, WholePartOfNumbersOnly) {
  const struct {
    const char* json;
    int64_t want;
  } cases[] = {
      {"30", 30},
      {"30.0", 30},
      {"2.9", 2},
      {"-2.9", -2},
      {"0", 0},
      {"\"30\"", 0},
      {"true", 0},
      {"null", 0},
      {"[5]", 0},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
  };
  for (const auto& c : cases) {
    const auto v = base::json::parse(c.json);
    ASSERT_OK(v);
    EXPECT_EQ(intFromAny(&*v), c.want) << c.json;
  }
  EXPECT_EQ(intFromAny(nullptr), 0);
}

// Property names match in any case, task_id is passed over as unknown, and 30.0 fits an integer
// field because it is whole.
TEST(DecodeRequest, ReadsArgumentsLikeTheStoredRequest) {
  const auto v = base::json::parse(
      R"({"PROVIDER":"claude","task":"t","timeout_seconds":30.0,"add_dirs":["a"],"task_id":"x","skip_permissions":false})");
  ASSERT_OK(v);
  const auto req = decodeRequest(&*v);
  ASSERT_OK(req);
  EXPECT_EQ(req->Provider, "claude");
  EXPECT_EQ(req->TimeoutSeconds, 30);
  EXPECT_EQ(req->AddDirs, std::vector<std::string>{"a"});
  EXPECT_EQ(req->SkipPermissions, false);

  const auto provider = base::json::parse(R"({"provider":" codex "})");
  ASSERT_OK(provider);
  // The provider is handed on with its spaces; at this stage it only has to be there and not be
  // blank.
  EXPECT_EQ(decodeRequest(&*provider)->Provider, " codex ");

  // No arguments at all gives the same error as arguments without a provider.
  EXPECT_ERROR(decodeRequest(nullptr), "provider is required");
  const auto list = base::json::parse(R"({"provider":"claude","add_dirs":"a"})");
  ASSERT_OK(list);
  EXPECT_FALSE(decodeRequest(&*list).has_value());
  const auto fraction = base::json::parse(R"({"provider":"claude","max_turns":2.5})");
  ASSERT_OK(fraction);
  // Stricter than intFromAny: a fraction in an integer field of a request is refused and not cut,
  // so 2.5 turns never silently becomes 2.
  EXPECT_FALSE(decodeRequest(&*fraction).has_value());
}

}  // namespace
}  // namespace morvane::mcp
