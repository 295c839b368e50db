/*
 * Pins the behaviour of the task types through their JSON encoding and decoding: what a record,
 * request, normalized result, payload or log report writes, what it reads back, and which input is
 * refused. Most tests fill a value by hand, encode it and compare the text byte for byte, then
 * decode that text and encode it again to show that nothing was lost. Request decoding is driven
 * by a vector file instead, whose cases give the input bytes, whether they must decode, and the
 * expected members. The tests share only the small encoding helper and no state, so they can run
 * in any order.
 */
#include "task/task.hpp"

#include <cmath>

#include "testing.hpp"

namespace morvane::task {
namespace {

using morvane::testing::fromHex;
using morvane::testing::loadVectors;

// On failure the error text is returned behind a prefix, which keeps a failing encode from being
// dereferenced and lets the last test check the message directly.
template <class T>
std::string compact(const T& v) {
  auto r = encode(v, false);
  return r ? *r : "error: " + r.error().text();
}

TEST(Record, Terminal) {
  static const struct {
    const char* status;
    bool terminal;
  } cases[] = {{"queued", false},   {"running", false}, {"succeeded", true}, {"failed", true},
               {"cancelled", true}, {"Failed", false},  {"paused", false},   {"", false}};
  // The match is on exact text: "Failed" with a capital is not terminal, and neither is an unknown
  // or empty status, so a record with a strange status counts as unfinished.
  for (const auto& c : cases) {
    Record rec;
    rec.Status = c.status;
    EXPECT_EQ(rec.Terminal(), c.terminal) << c.status;
  }
}

TEST(Record, FreshRecordMembers) {
  Record rec;
  rec.TaskID = "17";
  rec.Request.Provider = "claude";
  rec.Request.Task = "t";
  rec.Status = StatusQueued;
  rec.StdoutPath = "/s/17/stdout.log";
  rec.StderrPath = "/s/17/stderr.log";
  rec.ResultPath = "/s/17/result.txt";
  rec.NormalizedResultPath = "/s/17/normalized_result.json";
  // Nothing has started yet, so process ids, times, exit code, command and error are absent
  // instead of being written as zero or empty.
  EXPECT_EQ(compact(rec),
            R"({"task_id":"17","request":{"provider":"claude","task":"t"},"status":"queued",)"
            R"("stdout_path":"/s/17/stdout.log","stderr_path":"/s/17/stderr.log",)"
            R"("result_path":"/s/17/result.txt",)"
            R"("normalized_result_path":"/s/17/normalized_result.json"})");
}

TEST(Record, OptionalMembersWrittenWhenPresent) {
  Record rec;
  // False and zero are the values easily mistaken for "not set"; both members are optional, so
  // being present decides, not the value.
  rec.Request.SkipPermissions = false;
  rec.ExitCode = 0;
  rec.StartedAt = Timestamp{1767225600, 0, 0};
  rec.CompletedAt = Timestamp{1767225600, 500000000, 0};
  const std::string out = compact(rec);
  EXPECT_NE(out.find(R"("skip_permissions":false)"), std::string::npos) << out;
  // One search string spans three members, which also pins that they stand next to each other in
  // this order. Whole seconds are written without a fraction, half a second as .5.
  EXPECT_NE(out.find(R"("exit_code":0,"started_at":"2026-01-01T00:00:00Z",)"
                     R"("completed_at":"2026-01-01T00:00:00.5Z")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("last_activity_at"), std::string::npos);
}

TEST(Record, EveryFieldRoundTrips) {
  Record rec;
  rec.TaskID = "1767225600000000000";
  // A reference, not a copy: what is set through q is what gets encoded with rec.
  Request& q = rec.Request;
  q.Provider = "codex";
  q.ResultMode = "normalized";
  // The bytes E2 80 A8 are U+2028. With the brackets, ampersand and quotes they cover the
  // characters whose escapes are searched for below.
  q.Task = "fix <b> & \xE2\x80\xA8 \"it\"";
  q.WorkingDir = "/w";
  q.Model = "m";
  q.OutputFormat = "json";
  q.Subcommand = "exec";
  q.Args = {"--x", ""};
  q.TimeoutSeconds = -3;
  q.SkipPermissions = true;
  q.JSONSchema = "{}";
  q.ContinueSession = q.Sandbox = q.Ephemeral = q.Search = q.ResumeLast = q.ResumeAll = true;
  q.FullAuto = q.Debug = q.ExperimentalACP = q.ScreenReader = q.ListSessions = true;
  q.ResumeSession = "s";
  q.MaxTurns = 9;
  q.AddDirs = {"/a"};
  q.AllowedTools = {"Bash", "Read"};
  q.DisallowedTools = {"Write"};
  q.ToolsMode = "t";
  q.PermissionMode = "plan";
  q.MaxBudgetUSD = 1.25;
  q.PermissionPromptTool = "p";
  q.ApprovalMode = "a";
  q.SandboxMode = "workspace-write";
  q.Images = {"i.png"};
  q.Profile = "pr";
  q.ConfigOverrides = {"k=v"};
  q.OutputLastMessagePath = "/o";
  q.OutputSchemaPath = "/s";
  q.IncludeDirectories = {"/inc"};
  q.AllowedMCPServerNames = {"srv"};
  q.Extensions = {"ext"};
  q.DeleteSession = "d";
  // The status is free text to the decoder; an unknown one is kept as it is and not rejected.
  rec.Status = "weird";
  rec.Command = {"codex", "exec"};
  rec.CommandString = "codex exec";
  rec.WorkerPID = 10;
  rec.ChildPID = 11;
  // A negative exit code must keep its sign and not be taken for a missing one.
  rec.ExitCode = -1;
  rec.StartedAt = Timestamp{1767225600, 123456789, -19800};
  rec.CompletedAt = Timestamp{1767225601, 0, 3600};
  rec.LastActivityAt = Timestamp{1767225601, 1, 0};
  rec.StdoutPath = "/1";
  rec.StderrPath = "/2";
  rec.ResultPath = "/3";
  rec.NormalizedResultPath = "/4";
  rec.Error = "boom";

  // The indented form is used here, so the decoder also has to get past line breaks and spaces.
  const auto text = encode(rec, true);
  ASSERT_OK(text);
  EXPECT_NE(text->find("fix \\u003cb\\u003e \\u0026 \\u2028 \\\"it\\\""), std::string::npos);
  const auto back = decodeJSON<Record>(*text);
  ASSERT_OK(back);
  // Equal text proves that what was written was also read. It cannot show a member the encoder
  // leaves out, since both texts would lack it, so two members are also compared directly.
  EXPECT_EQ(encode(*back, true).value(), *text);
  EXPECT_EQ(back->Request.Task, q.Task);
  EXPECT_EQ(back->StartedAt, rec.StartedAt);
}

TEST(Record, DecodeFailures) {
  // The inputs are no document, a cut-off one, values that are not objects, and members of the
  // wrong type. 1.5 is a number but no whole one, and the string "yesterday" is no timestamp, so
  // the type alone is not enough.
  for (const char* in :
       {"", "{", "[]", "5", R"({"task_id":5})", R"({"request":[]})", R"({"exit_code":1.5})",
        R"({"started_at":"yesterday"})", R"({"started_at":5})", R"({"command":"ls"})"})
    EXPECT_FALSE(decodeJSON<Record>(in).has_value()) << in;
}

TEST(Request, DecodeVectors) {
  for (const auto& c : loadVectors("decode-request.json")) {
    // Hex in the vector file lets a case hold bytes that a JSON string could not carry as they
    // are.
    const std::string in = fromHex(c["in_hex"]);
    const auto req = decodeJSON<Request>(in);
    // A wrong outcome ends the whole test, because the lines below dereference the request.
    ASSERT_EQ(req.has_value(), c["ok"].get<bool>()) << in;
    // For input that must fail, the refusal is the whole check.
    if (!req) continue;
    // The expected result lists the members a request writes.
    auto written = base::json::parse(encode(*req, false).value());
    ASSERT_OK(written);
    auto expected = c["result"];
    // Numbers in the expected members are turned into doubles to match how the encoded request is
    // parsed. Only the top level is converted; a number nested in a list or object would keep its
    // kind.
    for (auto& [k, v] : expected.items())
      if (v.is_number()) v = v.get<double>();
    EXPECT_EQ(*written, expected) << in;
  }
}

TEST(NormalizedResult, StructuredOutputSortedAndNumbersAsDoubles) {
  const auto r = decodeJSON<NormalizedResult>(
      R"({"output_mode":"json","structured_output":{"b":2.0,"a":[1e2,null,12345678901234567890]}})");
  ASSERT_OK(r);
  // Numbers pass through a double: 2.0 comes out as 2 and 1e2 as 100, while 12345678901234567890
  // has more digits than a double holds and is written as 12345678901234567000.
  EXPECT_EQ(
      compact(*r),
      R"({"output_mode":"json","structured_output":{"a":[100,null,12345678901234567000],"b":2}})");
  // A null in the input leaves the optional empty, so it is not written again as null.
  const auto none = decodeJSON<NormalizedResult>(R"({"output_mode":"x","structured_output":null})");
  ASSERT_OK(none);
  EXPECT_FALSE(none->StructuredOutput.has_value());
}

TEST(NormalizedResult, EventsAndEmptyMembers) {
  NormalizedResult r;
  r.OutputMode = "stream-json";
  r.StreamEventCount = 2;
  r.StreamEventTypes = {"assistant", "result"};
  r.Events = {{.EventType = "message", .RawType = "assistant", .Text = "hi"},
              {.EventType = "result", .IsError = true, .IsTerminal = true}};
  const std::string out = compact(r);
  // The count is a member of its own, set apart from the lists. Flags that are false and empty
  // texts are left out of each event.
  EXPECT_EQ(out, R"({"output_mode":"stream-json","stream_event_count":2,)"
                 R"("stream_event_types":["assistant","result"],"events":[)"
                 R"({"event_type":"message","raw_type":"assistant","text":"hi"},)"
                 R"({"event_type":"result","is_error":true,"is_terminal":true}]})");
  const auto back = decodeJSON<NormalizedResult>(out);
  ASSERT_OK(back);
  EXPECT_EQ(compact(*back), out);
  // output_mode is the one member written even when empty; a zero count and empty lists disappear.
  EXPECT_EQ(compact(NormalizedResult{}), R"({"output_mode":""})");
}

TEST(ResultPayload, CommandIsTextAndExitCodeZeroWritten) {
  ResultPayload p;
  p.TaskID = "1";
  p.Provider = "claude";
  p.Status = StatusSucceeded;
  p.ExitCode = 0;
  p.Command = "claude -p x";
  p.NormalizedResult = NormalizedResult{.OutputMode = "text"};
  // Here command is a single string, where a record writes a list under the same key and the text
  // under command_string.
  EXPECT_EQ(compact(p), R"({"task_id":"1","provider":"claude","status":"succeeded","exit_code":0,)"
                        R"("command":"claude -p x","normalized_result":{"output_mode":"text"}})");
  const auto back = decodeJSON<ResultPayload>(compact(p));
  ASSERT_OK(back);
  EXPECT_EQ(compact(*back), compact(p));
}

TEST(LogsPayload, InvalidUTF8WrittenAsReplacement) {
  const LogsPayload p{.TaskID = "1", .Stdout = "a\xff", .Stderr = ""};
  // The byte FF can never occur in UTF-8, so it becomes one U+FFFD, written as an escape, and the
  // encoding still succeeds. The original byte cannot be recovered from that, hence no reading
  // back.
  EXPECT_EQ(compact(p), R"({"task_id":"1","stdout":"a\ufffd","stderr":""})");
}

TEST(Record, NonFiniteBudgetFailsToEncode) {
  Record rec;
  // JSON has no way to write infinity, so the whole encoding fails with an error; the budget is
  // neither dropped nor written as null.
  rec.Request.MaxBudgetUSD = INFINITY;
  EXPECT_EQ(compact(rec), "error: json: unsupported value: +Inf");
}

}  // namespace
}  // namespace morvane::task
