// The quick reading of stored records against the general decoding.
#include "task/task.hpp"
#include "testing.hpp"

namespace morvane::task {
namespace {

// Records are compared through their written form, where a member that was not read shows up as a
// missing or empty one.
std::string compact(const Record& v) {
  return encode(v, false).value_or("error");
}

// A record as the store writes it, with every member the quick path reads.
Record typical() {
  Record rec;
  rec.TaskID = "1798713416932143890";
  rec.Request = {.Provider = "claude",
                 .ResultMode = "normalized",
                 .Task = "Fix \"it\" \\ now\n\tthen caf\xc3\xa9 \xf0\x9f\x98\x80 <&>",
                 .WorkingDir = "/work",
                 .Model = "m",
                 .OutputFormat = "text",
                 .Subcommand = "exec",
                 .Args = {"--a", ""},
                 .TimeoutSeconds = -3,
                 .SkipPermissions = false};
  rec.Status = "failed";
  rec.Command = {"claude", "--print", "x\x01y"};
  rec.CommandString = "claude --print x";
  // The largest int64 value has to be read; one more, 9223372036854775808, is among the refused
  // rows below.
  rec.WorkerPID = 9223372036854775807;
  rec.ChildPID = 2;
  rec.ExitCode = 0;
  rec.StartedAt = base::Timestamp{1798713416, 932470811, 3600};
  rec.CompletedAt = base::Timestamp{1798713418, 0, 0};
  rec.LastActivityAt = base::Timestamp{1798713418, 5, -7200};
  rec.StdoutPath = "/s/stdout.log";
  rec.StderrPath = "/s/stderr.log";
  rec.ResultPath = "/s/result.txt";
  rec.NormalizedResultPath = "/s/normalized_result.json";
  // The last three bytes are U+2028, a line separator that is valid in JSON but is written as an
  // escape.
  rec.Error = "exit status 2: \xe2\x80\xa8";
  rec.WorkerStartTicks = 123456;
  rec.ChildStartTicks = 123457;
  rec.Follows = "1798713416932143000";
  rec.SessionID = "s-1";
  // Zero output tokens must stay distinct from the unset counts, which are written as null. The
  // sum 0.1 + 0.2 is not exactly 0.3 and needs 17 digits to be read back to the same double, and
  // 1e-7 gives a number with an exponent. The model r has no figures at all.
  rec.Usage = Usage{.Tokens = {.InputTokens = 10, .OutputTokens = 0, .ReasoningTokens = 3},
                    .CostUSD = 0.1 + 0.2,
                    .NumTurns = 2,
                    .Model = "m",
                    .Models = {{{"m", {.InputTokens = 9, .CostUSD = 1e-7}}, {"r", {}}}}};
  rec.ThreadTotal = TokenCounts{.InputTokens = 5, .CachedInputTokens = 0};
  return rec;
}

TEST(StoredRecord, ReadsWhatTheStoreWrites) {
  // The indented form puts line breaks and spaces between the tokens, the other has none; both
  // have to be taken by the quick path.
  for (const bool indent : {true, false}) {
    const std::string text = encode(typical(), indent).value();
    const auto quick = decodeStoredRecord(text);
    // The reading is dereferenced next, so the test stops here when there is none.
    ASSERT_TRUE(quick.has_value()) << text;
    EXPECT_EQ(compact(*quick), compact(typical()));
  }
  // An empty object counts as read: no member is required, and missing ones keep their defaults.
  EXPECT_EQ(compact(decodeStoredRecord("{}").value()), compact(Record{}));
}

// Outside its plain form the quick path steps aside; where it reads, it
// reads what the general decoding reads.
TEST(StoredRecord, AgreesWithTheGeneralDecoding) {
  static const struct {
    const char* text;
    bool quick;
  } cases[] = {
      {R"({"task_id":"1","status":"a","status":"b"})", true},
      {R"( {"task_id" : "\u00e9\ud83d\ude00\/\b\f\r\u0000"} )", true},
      {R"({"request":{"provider":"codex","args":[]},"command":[]})", true},
      {R"({"worker_pid":-0,"child_pid":-12})", true},
      {R"({"session_id":null,"usage":null,"thread_total":null})", true},
      {R"({"usage":{"input_tokens":null,"total_tokens":7,"cost_usd":-0,"models":null}})", true},
      {R"({"usage":{"cost_usd":12.5e-3,"models":{"a":{"cost_usd":1E2},"a":{}}}})", true},
      {R"({"usage":{"cost_usd":1,"model":"m","duration_ms":0}})", true},
      {R"({"thread_total":{"output_tokens":1,"reasoning_tokens":null}})", true},
      // Long strings are read eight bytes at a time: what ends a plain run
      // at each place in a block.
      {R"({"task_id":"0123456789abcdef","error":"01234567\"9abcdef\\x"})", true},
      {R"({"error":"0123456\u00e9789abcdef0123456789"})", true},
      {"{\"error\":\"0123456789abc\xc3\xa9\x7f"
       "0123456789abcdef\"}",
       true},
      {R"({"started_at":"2026-12-31T19:41:39.581588818Z","completed_at":"2026-12-31T19:41:39Z"})",
       true},
      {R"({"started_at":"2026-12-31T19:41:39.5815888\u0031\u0038Z"})", true},
      {R"({"task\u005fid":"1","request":{"work\u0069ng_dir":"/w"}})", true},
      {"{\"error\":\"0123456789abcde\tf\"}", false},
      {"{\"error\":\"01234567\x01\"}", false},
      {"{\"error\":\"0123456789abcdef0123456\xff\"}", false},
      {R"({"error":"0123456789abcdef)", false},
      {R"({"usage":{"cost_usd":1.}})", false},
      {R"({"usage":{"cost_usd":.5}})", false},
      {R"({"usage":{"cost_usd":01}})", false},
      {R"({"usage":{"cost_usd":"1"}})", false},
      {R"({"usage":{"input_tokens":1.5}})", false},
      {R"({"usage":{"Input_Tokens":1}})", false},
      {R"({"usage":{"extra":1}})", false},
      {R"({"usage":[]})", false},
      {R"({"thread_total":{"total_tokens":1}})", false},
      {R"({"session_id":5})", false},
      {R"({"Task_ID":"1"})", false},
      {R"({"request":{"max_turns":5}})", false},
      {R"({"request":{"Provider":"codex"}})", false},
      {R"({"extra":1,"task_id":"1"})", false},
      {R"({"task_id":null})", false},
      {R"({"exit_code":1.0})", false},
      {R"({"exit_code":1e2})", false},
      {R"({"worker_pid":"12"})", false},
      {R"({"worker_pid":01})", false},
      {R"({"worker_pid":9223372036854775808})", false},
      {R"({"started_at":"yesterday"})", false},
      {R"({"task_id":"\ud800"})", false},
      {R"({"task_id":"\ude00\ud800"})", false},
      {R"({"task_id":"\x"})", false},
      {"{\"task_id\":\"a\tb\"}", false},
      {"{\"task_id\":\"\xff\"}", false},
      {"{\"task_id\":\"\xc3\"}", false},
      {R"({"task_id":"1"} x)", false},
      {R"({"task_id":"1",})", false},
      {R"({"request":{"skip_permissions":truex}})", false},
      {R"({"command":["a",]})", false},
      {R"({"task_id":"1")", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto quick = decodeStoredRecord(c.text);
    // Refusals are checked as strictly as readings: taking a row marked false is a failure even if
    // the values would be right.
    EXPECT_EQ(quick.has_value(), c.quick) << c.text;
    // A refused row says nothing about the general decoding, which may accept the text or reject
    // it.
    if (!quick) continue;
    const auto full = decodeJSON<Record>(c.text);
    // Whatever the quick path takes, the general one must take too; otherwise a malformed record
    // would be accepted on one path only.
    ASSERT_TRUE(full.has_value()) << c.text;
    // This is also what settles a repeated key or an escaped key name: no value is spelled out in
    // the table, the two readers just have to agree.
    EXPECT_EQ(compact(*quick), compact(*full)) << c.text;
  }
}

}  // namespace
}  // namespace morvane::task
