// Every record type's JSON form pinned to its bytes, with every member set
// and with none, read back through its decoder; and a record's copies into
// the reports made from it.
#include <gmock/gmock.h>

#include "task/task.hpp"
#include "testing.hpp"

namespace morvane::task {
namespace {

// A failed encode comes back as its error text instead of being dereferenced. No expected JSON in
// this file starts with "error: ", so a failure shows up as an ordinary mismatch that carries its
// reason.
template <class T>
std::string compact(const T& v) {
  auto r = encode(v, false);
  return r ? *r : "error: " + r.error().text();
}

// Decodes what it writes back to the same bytes, where the type has a decoder.
template <class T>
std::string roundTrip(const T& v) {
  // The first encoding is both the decoder's input and, for a type without a decoder, the result.
  const std::string text = compact(v);
  // The requires-expression asks at compile time whether decode(Node, T&) exists for T. Without
  // that overload the branch is discarded and the row only checks the written form, so removing a
  // decoder would weaken its rows silently instead of breaking the build.
  if constexpr (requires(T t) { decode(base::json::Node(), t); }) {
    const auto back = decodeJSON<T>(text);
    // A refused decode is returned as text too, so the row that caused it is named in the failure.
    if (!back) return "error: " + back.error().text();
    return compact(*back);
  }
  return text;
}

NormalizedEvent fullEvent() {
  return {.EventType = "tool_use",
          .RawType = "assistant",
          .Text = "ran <ls>",
          .ToolName = "Bash",
          .IsError = true,
          .IsTerminal = true};
}

// The structured output gives b before a, while the expected bytes have a first, which pins the
// sorting of its keys. The second event sets nothing but its type, so one array shows a full
// element next to a bare one.
NormalizedResult fullNormalized() {
  return {.OutputMode = "stream-json",
          .FinalText = "done",
          .StructuredOutput = base::json::Value{{"b", 1}, {"a", {true, nullptr}}},
          .StreamEventCount = 2,
          .StreamEventTypes = {"assistant", "result"},
          .Events = {fullEvent(), {.EventType = "result"}}};
}

// Both tables of expected bytes below lean on these values, so changing one here means changing
// fullRecordJSON and the payload, submit reply and envelope rows with it.
Record fullRecord() {
  Record rec;
  rec.TaskID = "1767225600000000000";
  rec.Request = {.Provider = "codex", .Task = "t", .Args = {"-x"}, .SkipPermissions = false};
  rec.Status = "failed";
  rec.Command = {"codex", "exec", "t"};
  rec.CommandString = "codex exec t";
  rec.WorkerPID = 10;
  rec.ChildPID = 11;
  // Zero is a real exit code and has to be written; only an unset one is left out.
  rec.ExitCode = 0;
  // The three numbers are Unix seconds, nanoseconds and the zone offset in seconds. 1767225600 is
  // midnight UTC on 2026-01-01, so an offset of 3600 is written as 01:00:00.000000005+01:00.
  rec.StartedAt = Timestamp{1767225600, 5, 3600};
  rec.CompletedAt = Timestamp{1767225601, 0, 0};
  // A negative offset with a half hour: -19800 seconds is -05:30, which moves 00:00:01 UTC back to
  // 18:30:01 on the previous day. The 500000000 nanoseconds are written as .5, without trailing
  // zeros.
  rec.LastActivityAt = Timestamp{1767225601, 500000000, -19800};
  rec.StdoutPath = "/s/stdout.log";
  rec.StderrPath = "/s/stderr.log";
  rec.ResultPath = "/s/result.txt";
  rec.NormalizedResultPath = "/s/normalized_result.json";
  rec.Error = "exit status 2";
  rec.Launcher = "slurm";
  return rec;
}

// Adjacent raw literals join into one line with no space between them, which is the compact form.
// Member order counts, since the comparisons are on text.
constexpr std::string_view fullRecordJSON =
    R"({"task_id":"1767225600000000000",)"
    R"("request":{"provider":"codex","task":"t","args":["-x"],"skip_permissions":false},)"
    R"("status":"failed","command":["codex","exec","t"],"command_string":"codex exec t",)"
    R"("worker_pid":10,"child_pid":11,"exit_code":0,)"
    R"("started_at":"2026-01-01T01:00:00.000000005+01:00","completed_at":"2026-01-01T00:00:01Z",)"
    R"("last_activity_at":"2025-12-31T18:30:01.5-05:30",)"
    R"("stdout_path":"/s/stdout.log","stderr_path":"/s/stderr.log",)"
    R"("result_path":"/s/result.txt","normalized_result_path":"/s/normalized_result.json",)"
    R"("error":"exit status 2","launcher":"slurm"})";

TEST(RecordForms, PinnedBytes) {
  // A record holds neither a result text nor a normalized result, so both are added after the copy
  // to fill the payload.
  ResultPayload fullPayload = payloadFromRecord(fullRecord());
  fullPayload.Result = "answer";
  fullPayload.NormalizedResult = NormalizedResult{.OutputMode = "text"};
  // The bare rows show which members are written even when empty: a record keeps its four paths, a
  // payload drops them, and an envelope writes null for a missing exit code or normalized result.
  // An engaged but null structured output is left out just like an absent one.
  const struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"full record", roundTrip(fullRecord()), std::string(fullRecordJSON)},
      {"bare record", roundTrip(Record{}),
       R"({"task_id":"","request":{"provider":"","task":""},"status":"",)"
       R"("stdout_path":"","stderr_path":"","result_path":"","normalized_result_path":""})"},
      {"full event", roundTrip(fullEvent()),
       R"({"event_type":"tool_use","raw_type":"assistant","text":"ran \u003cls\u003e",)"
       R"("tool_name":"Bash","is_error":true,"is_terminal":true})"},
      {"bare event", roundTrip(NormalizedEvent{}), R"({"event_type":""})"},
      {"full normalized result", roundTrip(fullNormalized()),
       R"({"output_mode":"stream-json","final_text":"done",)"
       R"("structured_output":{"a":[true,null],"b":1},"stream_event_count":2,)"
       R"("stream_event_types":["assistant","result"],"events":[)"
       R"({"event_type":"tool_use","raw_type":"assistant","text":"ran \u003cls\u003e",)"
       R"("tool_name":"Bash","is_error":true,"is_terminal":true},{"event_type":"result"}]})"},
      {"null structured output",
       compact(NormalizedResult{.OutputMode = "json", .StructuredOutput = base::json::Value()}),
       R"({"output_mode":"json"})"},
      {"full payload", roundTrip(fullPayload),
       R"({"task_id":"1767225600000000000","provider":"codex","status":"failed",)"
       R"("worker_pid":10,"child_pid":11,"exit_code":0,"command":"codex exec t",)"
       R"("result":"answer","normalized_result":{"output_mode":"text"},"error":"exit status 2",)"
       R"("started_at":"2026-01-01T01:00:00.000000005+01:00","completed_at":"2026-01-01T00:00:01Z",)"
       R"("last_activity_at":"2025-12-31T18:30:01.5-05:30",)"
       R"("stdout_path":"/s/stdout.log","stderr_path":"/s/stderr.log",)"
       R"("result_path":"/s/result.txt","normalized_result_path":"/s/normalized_result.json"})"},
      {"bare payload", roundTrip(ResultPayload{}), R"({"task_id":"","provider":"","status":""})"},
      {"submit reply", compact(payloadFromRecord(fullRecord(), Copy::submitReply)),
       R"({"task_id":"1767225600000000000","provider":"codex","status":"failed",)"
       R"("worker_pid":10,"child_pid":11,"command":"codex exec t",)"
       R"("started_at":"2026-01-01T01:00:00.000000005+01:00",)"
       R"("stdout_path":"/s/stdout.log","stderr_path":"/s/stderr.log",)"
       R"("result_path":"/s/result.txt"})"},
      {"full envelope", compact(renderResultPayload(fullPayload, "normalized")),
       R"({"error":"exit status 2","exit_code":0,"normalized_result":{"output_mode":"text"},)"
       R"("normalized_result_path":"/s/normalized_result.json","provider":"codex",)"
       R"("status":"failed","task_id":"1767225600000000000"})"},
      {"bare envelope", compact(renderResultPayload(ResultPayload{}, "normalized")),
       R"({"error":"","exit_code":null,"normalized_result":null,"normalized_result_path":"",)"
       R"("provider":"","status":"","task_id":""})"},
      {"full logs", roundTrip(LogsPayload{.TaskID = "1", .Stdout = "out\n", .Stderr = "err"}),
       R"({"task_id":"1","stdout":"out\n","stderr":"err"})"},
      {"bare logs", roundTrip(LogsPayload{}), R"({"task_id":"","stdout":"","stderr":""})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists each differing form by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The session and the figures come after today's members of both report
// forms; the submit reply has neither.
TEST(RecordForms, ReportsEndWithTheSessionAndUsage) {
  // The three members set here are the ones fullRecord leaves out, which lets the submit replies
  // of the two records be compared further down.
  Record rec = fullRecord();
  rec.SessionID = "s-1";
  // The total is not set anywhere; it is derived when written, here 3 + 4 = 7.
  rec.Usage = Usage{.Tokens = {.InputTokens = 3, .OutputTokens = 4}, .NumTurns = 1};
  rec.ThreadTotal = TokenCounts{.InputTokens = 9};
  // The two closing braces end the usage object and then the report around it, so the tail matches
  // only when usage is the last member.
  const std::string tail =
      R"("session_id":"s-1","usage":{"input_tokens":3,"cached_input_tokens":null,)"
      R"("cache_write_tokens":null,"output_tokens":4,"reasoning_tokens":null,"total_tokens":7,)"
      R"("cost_usd":null,"duration_ms":null,"num_turns":1,"model":null,"models":null}})";
  const ResultPayload payload = payloadFromRecord(rec);
  EXPECT_THAT(
      compact(payload),
      ::testing::EndsWith(R"("normalized_result_path":"/s/normalized_result.json",)" + tail));
  // The envelope's own members are in alphabetical order, but session_id follows task_id: the pair
  // is appended, not sorted in.
  EXPECT_THAT(compact(renderResultPayload(payload, "normalized")),
              ::testing::EndsWith(R"("task_id":"1767225600000000000",)" + tail));
  // Comparing with the reply of a record that lacks these members shows that none of them leaks
  // into it.
  EXPECT_EQ(compact(payloadFromRecord(rec, Copy::submitReply)),
            compact(payloadFromRecord(fullRecord(), Copy::submitReply)));
  // In the record itself thread_total follows usage, so the report's closing brace is cut from the
  // tail before the rest is added. The thread total has the five token counts and no total_tokens.
  EXPECT_THAT(compact(rec),
              ::testing::EndsWith(tail.substr(0, tail.size() - 1) +
                                  R"(,"thread_total":{"input_tokens":9,"cached_input_tokens":null,)"
                                  R"("cache_write_tokens":null,"output_tokens":null,)"
                                  R"("reasoning_tokens":null}})"));
}

// The quick reading of a record with members it leaves to the general
// decoding steps aside; with only those it reads, it reads them all.
TEST(RecordForms, QuickReadingOfEveryRecordMember) {
  Record rec = fullRecord();
  // If the quick reading gave up, value_or would supply a bare record, whose bytes differ from the
  // full form, so the comparison fails without a separate check.
  EXPECT_EQ(compact(decodeStoredRecord(fullRecordJSON).value_or(Record{})), fullRecordJSON);
  // max_turns is one of the request members the quick reading does not take. A single one is
  // enough for it to return nothing for the whole record, not a partly filled one.
  rec.Request.MaxTurns = 3;
  EXPECT_FALSE(decodeStoredRecord(compact(rec)).has_value());
}

}  // namespace
}  // namespace morvane::task
