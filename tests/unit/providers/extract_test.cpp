// Reading what the tools printed: recorded runs of each tool, then the event
// line rules and the fallbacks one by one.
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "providers/providers.hpp"
#include "providers/stream.hpp"
#include "testing.hpp"

namespace morvane::providers {
namespace {

std::string fixture(const std::string& name) {
  // An empty name stands for a stream that printed nothing, so the tables can write "" where a
  // tool left standard output or standard error empty.
  if (name.empty()) return {};
  const std::string path = std::string(MORVANE_FIXTURES_DIR) + "/output/" + name;
  // Binary mode keeps carriage returns and escape sequences byte for byte; the trimming and line
  // splitting under test depend on them.
  std::ifstream in(path, std::ios::binary);
  // ASSERT returns without a value, which a function returning a string does not allow, so this is
  // an EXPECT. After the failure is recorded a missing file reads as "" and the caller's
  // comparison still runs.
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

template <class T>
std::string encoded(const T& v) {
  auto text = task::encode(v, false);
  // A failed encoding comes back as ordinary text, so the comparison in the caller shows the
  // reason instead of reading a value that is not there.
  return text ? *text : "encoding failed: " + text.error().text();
}

// Fields not set here, such as Model, keep their defaults. An empty format leaves the choice to
// the provider: the tests below expect the event stream from "claude" and plain text from
// "gemini".
task::Request request(std::string format, std::vector<std::string> args = {}) {
  task::Request req;
  req.OutputFormat = std::move(format);
  req.Args = std::move(args);
  return req;
}

task::NormalizedResult extract(std::string_view provider, std::string_view out,
                               std::string_view err, const task::Request& req) {
  const auto p = Registry(provider);
  // The lookup can fail, and this function has to return a value, so ADD_FAILURE records the
  // reason and an empty result lets the caller go on.
  if (!p) {
    ADD_FAILURE() << p.error().text();
    return {};
  }
  return (*p)->ExtractResult(out, err, req);
}

// A name other than the first two gets the message for "gemini", so a further provider would need
// its own line here.
std::string fallbackOf(std::string_view provider) {
  if (provider == "claude") return "No output from Claude Code";
  if (provider == "codex") return "No output from Codex";
  return "No output from Gemini CLI";
}

// Recorded runs ------------------------------------------------------------

struct RunCase {
  const char* provider;
  task::Request req;
  const char* stdoutFile;  // "" for no output
  const char* stderrFile;
  const char* expected;  // the compact encoding of the whole result
};

TEST(ExtractRecordedRun, WholeResult) {
  // Comparing the whole encoding pins down what is left out as well as what is there: an event
  // without text has no "text" member at all. In the first row six events give four entries in
  // "stream_event_types", because a type is listed when first seen and not repeated. That list
  // holds raw types, so the gemini stream shows "init" there although the event itself is "meta".
  const RunCase cases[] = {
      {"claude", request("stream-json"), "claude_stream_success.jsonl", "",
       R"json({"output_mode":"stream-json","final_text":"The project uses Vitest: `npm test` runs `vitest run`.","stream_event_count":6,"stream_event_types":["system","assistant","user","result"],"events":[{"event_type":"system","raw_type":"system"},{"event_type":"assistant","raw_type":"assistant"},{"event_type":"assistant","raw_type":"assistant"},{"event_type":"user","raw_type":"user"},{"event_type":"assistant","raw_type":"assistant"},{"event_type":"result","raw_type":"result","text":"The project uses Vitest: `npm test` runs `vitest run`.","is_terminal":true}]})json"},
      // The default format is the event stream; retries carry their error as text.
      {"claude", request(""), "claude_stream_retry.jsonl", "",
       R"json({"output_mode":"stream-json","final_text":"Three files import the old logger.","stream_event_count":5,"stream_event_types":["system","assistant","result"],"events":[{"event_type":"system","raw_type":"system"},{"event_type":"system","raw_type":"system","text":"overloaded_error"},{"event_type":"system","raw_type":"system","text":"overloaded_error"},{"event_type":"assistant","raw_type":"assistant"},{"event_type":"result","raw_type":"result","text":"Three files import the old logger.","is_terminal":true}]})json"},
      {"claude", request("stream-json"), "claude_stream_not_logged_in.jsonl", "",
       R"json({"output_mode":"stream-json","final_text":"Not logged in · Please run /login","stream_event_count":3,"stream_event_types":["system","assistant","result"],"events":[{"event_type":"system","raw_type":"system"},{"event_type":"assistant","raw_type":"assistant","text":"authentication_failed"},{"event_type":"result","raw_type":"result","text":"Not logged in · Please run /login","is_terminal":true}]})json"},
      {"codex", request(""), "codex_exec_stdout.txt", "codex_exec_stderr.txt",
       R"json({"output_mode":"text","final_text":"The project uses Vitest; `npm test` runs `vitest run` and exits non-zero on failure."})json"},
      // The answer line ends in a line feed, which the stderr pattern does not cross.
      {"codex", request(""), "", "codex_exec_stderr_only.txt",
       R"json({"output_mode":"text","final_text":"No output from Codex"})json"},
      // Item texts are nested; only top-level members are read.
      {"codex", request("", {"--json"}), "codex_json_success.jsonl", "",
       R"json({"output_mode":"text","final_text":"No output from Codex"})json"},
      {"codex", request("", {"--experimental-json"}), "codex_json_error.jsonl", "",
       R"json({"output_mode":"stream-json","final_text":"stream disconnected before completion: error sending request for url (https://api.openai.com/v1/responses)","stream_event_count":4,"stream_event_types":["thread.started","turn.started","error","turn.failed"],"events":[{"event_type":"thread.started","raw_type":"thread.started"},{"event_type":"turn.started","raw_type":"turn.started"},{"event_type":"error","raw_type":"error","text":"stream disconnected before completion: error sending request for url (https://api.openai.com/v1/responses)","is_error":true,"is_terminal":true},{"event_type":"turn.failed","raw_type":"turn.failed"}]})json"},
      {"gemini", request(""), "gemini_text_stdout.txt", "gemini_stderr_ansi.txt",
       R"json({"output_mode":"text","final_text":"The project uses Vitest. Run `npm test` to execute `vitest run`."})json"},
      // Colour codes on standard error are kept as they are.
      {"gemini", request("text"), "", "gemini_stderr_ansi.txt",
       R"json({"output_mode":"text","final_text":"\u001b[33mLoaded cached credentials.\u001b[0m\n\u001b[2mData collection is disabled.\u001b[0m"})json"},
      {"gemini", request("stream-json"), "gemini_stream.jsonl", "gemini_stderr_ansi.txt",
       R"json({"output_mode":"stream-json","final_text":"Which test runner does this project use?\nThe project uses Vitest.\n Run `npm test` to execute `vitest run`.","stream_event_count":7,"stream_event_types":["init","message","tool_use","tool_result","result"],"events":[{"event_type":"meta","raw_type":"init"},{"event_type":"message","raw_type":"message","text":"Which test runner does this project use?"},{"event_type":"tool_use","raw_type":"tool_use","tool_name":"read_file"},{"event_type":"tool_result","raw_type":"tool_result"},{"event_type":"message","raw_type":"message","text":"The project uses Vitest."},{"event_type":"message","raw_type":"message","text":" Run `npm test` to execute `vitest run`."},{"event_type":"result","raw_type":"result","is_terminal":true}]})json"},
  };
  for (const auto& c : cases) {
    const auto r = extract(c.provider, fixture(c.stdoutFile), fixture(c.stderrFile), c.req);
    // The expected strings are long and alike, so the provider and file names in the message are
    // what identifies the row.
    EXPECT_EQ(encoded(r), c.expected) << c.provider << " " << c.stdoutFile << " " << c.stderrFile;
  }
}

// There is no request and no standard error here, because the test gives each row the format
// "json" and the same recording of standard error.
struct JSONRunCase {
  const char* provider;
  const char* stdoutFile;
  const char* expectedText;
};

TEST(ExtractRecordedRun, WholeOutputJSON) {
  const JSONRunCase cases[] = {
      {"claude", "claude_json_success.json", R"json({
  "duration_api_ms": 4987,
  "duration_ms": 5210,
  "is_error": false,
  "num_turns": 1,
  "permission_denials": [],
  "result": "Use `git rebase -i HEAD~3` \u0026 squash.",
  "session_id": "b4f2c8e1-6d3a-4b07-9e5c-a2d1f0e7c336",
  "subtype": "success",
  "total_cost_usd": 0.0107,
  "type": "result",
  "usage": {
    "cache_creation_input_tokens": 0,
    "cache_read_input_tokens": 9870,
    "input_tokens": 3,
    "output_tokens": 18
  }
})json"},
      {"gemini", "gemini_json_success.json", R"json({
  "response": "The project uses Vitest. Run `npm test` to execute `vitest run`.",
  "stats": {
    "files": {
      "totalLinesAdded": 0,
      "totalLinesRemoved": 0
    },
    "models": {
      "gemini-2.5-pro": {
        "api": {
          "totalErrors": 0,
          "totalLatencyMs": 6213,
          "totalRequests": 2
        },
        "tokens": {
          "cached": 0,
          "candidates": 41,
          "prompt": 9120,
          "thoughts": 247,
          "tool": 0,
          "total": 9408
        }
      }
    },
    "tools": {
      "byName": {
        "read_file": {
          "count": 1,
          "durationMs": 12,
          "fail": 0,
          "success": 1
        }
      },
      "totalCalls": 1,
      "totalDurationMs": 12,
      "totalFail": 0,
      "totalSuccess": 1
    }
  }
})json"},
      {"gemini", "gemini_json_error.json", R"json({
  "error": {
    "code": 41,
    "message": "Please set an Auth method in your settings.json or specify GEMINI_API_KEY",
    "type": "FatalAuthenticationError"
  }
})json"},
  };
  for (const auto& c : cases) {
    const std::string out = fixture(c.stdoutFile);
    // Standard error is not empty in these rows, and nothing of it may appear in the result:
    // standard output that parses takes precedence.
    const auto r = extract(c.provider, out, fixture("gemini_stderr_ansi.txt"), request("json"));
    EXPECT_EQ(r.OutputMode, "json") << c.stdoutFile;
    EXPECT_EQ(r.FinalText, c.expectedText) << c.stdoutFile;
    // Parsing the recording again checks the structured value on its own, independent of how the
    // text is laid out.
    EXPECT_EQ(r.StructuredOutput, nlohmann::json::parse(out)) << c.stdoutFile;
    EXPECT_TRUE(r.Events.empty()) << c.stdoutFile;
  }
}

// Event lines ----------------------------------------------------------------

TEST(DecodeEvent, OnlyObjectsAndNullAreEvents) {
  // The whole line decides. `{"type":"x"} and more` begins with a complete object, yet the rest
  // makes it no event, and an object cut off in the middle is none either. The stream readers rely
  // on this to tell events from ordinary printed lines.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {"null", true},
      {R"json({"type":"x","nested":[1,{"a":null}],"n":-2.5e3})json", true},
      {"[]", false},
      {R"json([{"type":"x"}])json", false},
      {R"json("text")json", false},
      {"42", false},
      {"true", false},
      {R"json({"type":"x"} and more)json", false},
      {R"json({"type":"x"}{"type":"y"})json", false},
      {R"json({"type":"x","te)json", false},
      {"plain words", false},
      {"", false},
  };
  for (const auto& [line, decodes] : cases)
    EXPECT_EQ(decodeEvent(line).has_value(), decodes) << line;
}

TEST(DecodeEvent, KeepsStringMembersOnly) {
  // This one line gives the nine keys a value of each JSON kind: number, null, object, array,
  // boolean and string.
  const auto e = decodeEvent(
      R"json({"type":"t","text":"","content":5,"result":null,"message":{"a":"b"},"error":["e"],"name":"n","tool_name":true,"tool":" x "})json");
  // ASSERT ends the test here, since the lines below dereference `e`.
  ASSERT_TRUE(e.has_value());
  using enum EventKey;
  EXPECT_EQ(e->get(type), "t");
  EXPECT_EQ(e->get(text), "");  // present, though empty
  // These five are in the line, but their values are no strings. They read as absent and are not
  // converted to text such as "5" or "true".
  for (const EventKey key : {content, result, message, error, tool_name})
    EXPECT_FALSE(e->get(key).has_value()) << static_cast<int>(key);
  EXPECT_EQ(e->get(name), "n");
  // Surrounding spaces belong to the value; decoding does not trim.
  EXPECT_EQ(e->get(tool), " x ");

  const auto empty = decodeEvent("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->get(type).has_value());
}

TEST(DecodeEvent, InvalidUTF8BecomesReplacementCharacter) {
  // The two stray bytes, 0xE9 and 0xFF, become one U+FFFD each, and the space and the exclamation
  // mark beside them survive.
  const auto e = decodeEvent("{\"text\":\"caf\xe9 \xff!\"}");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->get(EventKey::text), "caf\xEF\xBF\xBD \xEF\xBF\xBD!");
}

TEST(NormalizeEvent, Table) {
  // A "type" that is a non-empty string gives the event type, with "init" renamed to "meta".
  // Without one, a "result" makes it "result", a text makes it "message", and otherwise it is
  // "other"; `{"error":"boom"}` stays "other" even though the error becomes its text. The tool
  // name is the first non-empty one of "name", "tool_name" and "tool". Error flags need the exact
  // type "error": "Error" passes through without them.
  const std::pair<const char*, const char*> cases[] = {
      {R"json({"type":"init","session_id":"s"})json",
       R"json({"event_type":"meta","raw_type":"init"})json"},
      {R"json({"result":"done"})json",
       R"json({"event_type":"result","text":"done","is_terminal":true})json"},
      {R"json({"type":"result"})json",
       R"json({"event_type":"result","raw_type":"result","is_terminal":true})json"},
      {R"json({"type":"error","error":"boom"})json",
       R"json({"event_type":"error","raw_type":"error","text":"boom","is_error":true,"is_terminal":true})json"},
      {R"json({"type":"Error","error":"boom"})json",
       R"json({"event_type":"Error","raw_type":"Error","text":"boom"})json"},
      {R"json({"error":"boom"})json", R"json({"event_type":"other","text":"boom"})json"},
      {R"json({"type":"tool","tool":"Bash","tool_name":"Grep","name":"Read"})json",
       R"json({"event_type":"tool","raw_type":"tool","tool_name":"Read"})json"},
      {R"json({"tool":"Bash","tool_name":"Grep","name":""})json",
       R"json({"event_type":"other","tool_name":"Grep"})json"},
      {R"json({"tool":"Bash"})json", R"json({"event_type":"other","tool_name":"Bash"})json"},
      {R"json({"type":7,"text":"hi"})json", R"json({"event_type":"message","text":"hi"})json"},
      {R"json({"type":"","content":""})json", R"json({"event_type":"other"})json"},
      {"null", R"json({"event_type":"other"})json"},
      {R"json({"message":"m"})json", R"json({"event_type":"message","text":"m"})json"},
      {R"json({"message":"m","content":"c"})json",
       R"json({"event_type":"message","text":"c"})json"},
      // "result" names the type, yet "content" comes first for the text.
      {R"json({"text":"","content":"c","result":"r"})json",
       R"json({"event_type":"result","text":"c","is_terminal":true})json"},
      {R"json({"type":"message","text":"  padded\n","tool":" t "})json",
       R"json({"event_type":"message","raw_type":"message","text":"  padded\n","tool_name":" t "})json"},
      {R"json({"type":"message","text":{"nested":"x"},"message":"m"})json",
       R"json({"event_type":"message","raw_type":"message","text":"m"})json"},
  };
  for (const auto& [line, expected] : cases) {
    // A line that does not decode ends the whole table, because the next statement dereferences
    // the event. A wrong encoding lets the remaining rows run.
    const auto e = decodeEvent(line);
    ASSERT_TRUE(e.has_value()) << line;
    EXPECT_EQ(encoded(normalizeEvent(*e)), expected) << line;
  }
}

// Shared by the tables for normalizeStreamJSON, "claude" and "gemini". `expected` is the encoding
// of the whole result, so a row also fails on a member that should have been left out.
struct StreamCase {
  std::string out;
  std::string err;
  const char* expected;
};

TEST(NormalizeStreamJSON, Table) {
  // In the first row two of the three lines are events and get counted, but the plain line is
  // collected too, in its place, so the text is "a", "plain words" and "b" joined by line feeds.
  // `[1,2]` and a cut-off object are collected as trimmed text in the same way. With nothing
  // collected the mode turns to "text" and the result carries no events, even if some were read.
  const StreamCase cases[] = {
      {"{\"type\":\"t\",\"text\":\"a\"}\nplain words\n{\"type\":\"t\",\"message\":\"b\"}\n", "",
       R"json({"output_mode":"stream-json","final_text":"a\nplain words\nb","stream_event_count":2,"stream_event_types":["t"],"events":[{"event_type":"t","raw_type":"t","text":"a"},{"event_type":"t","raw_type":"t","text":"b"}]})json"},
      // CR, tabs, U+00A0 and U+3000 are trimmed; blank lines are skipped; the
      // unterminated last line counts.
      {"\r\n{\"text\":\"a\"}\r\n\n \t \r\n\xC2\xA0{\"text\":\"b\"}\xE3\x80\x80\n{\"text\":\"c\"}",
       "",
       R"json({"output_mode":"stream-json","final_text":"a\nb\nc","stream_event_count":3,"events":[{"event_type":"message","text":"a"},{"event_type":"message","text":"b"},{"event_type":"message","text":"c"}]})json"},
      {"{\"type\":\"t\",\"text\":\"a\"}\n  {\"type\":\"t\",\"te", "",
       R"json({"output_mode":"stream-json","final_text":"a\n{\"type\":\"t\",\"te","stream_event_count":1,"stream_event_types":["t"],"events":[{"event_type":"t","raw_type":"t","text":"a"}]})json"},
      {"  [1,2]  \n\"s\"\n42\n{\"a\":1} tail\n", "",
       R"json({"output_mode":"stream-json","final_text":"[1,2]\n\"s\"\n42\n{\"a\":1} tail"})json"},
      {"null\n{\"type\":\"init\",\"text\":\"x\"}", "",
       R"json({"output_mode":"stream-json","final_text":"x","stream_event_count":2,"stream_event_types":["init"],"events":[{"event_type":"other"},{"event_type":"meta","raw_type":"init","text":"x"}]})json"},
      // Texts are taken as they are; "error" is not one of them.
      {"{\"content\":\" c \",\"result\":\"r\"}\n{\"type\":\"error\",\"error\":\"e\"}", "",
       R"json({"output_mode":"stream-json","final_text":" c ","stream_event_count":2,"stream_event_types":["error"],"events":[{"event_type":"result","text":" c ","is_terminal":true},{"event_type":"error","raw_type":"error","text":"e","is_error":true,"is_terminal":true}]})json"},
      // Nothing collected: the events are dropped for standard error or the fallback.
      {"{\"type\":\"a\"}\n{\"type\":\"b\",\"error\":\"e\"}\n", "  warn: x \r\n",
       R"json({"output_mode":"text","final_text":"warn: x"})json"},
      {"{\"type\":\"a\"}\n", " \n", R"json({"output_mode":"text","final_text":"fallback"})json"},
      {"", "", R"json({"output_mode":"text","final_text":"fallback"})json"},
      {"\n \r\n\t", "", R"json({"output_mode":"text","final_text":"fallback"})json"},
  };
  // "fallback" is the message handed in for the case that neither standard output nor standard
  // error has text to offer.
  for (const auto& c : cases)
    EXPECT_EQ(encoded(normalizeStreamJSON(c.out, c.err, "fallback")), c.expected) << c.out;
}

TEST(ExtractCodex, StreamOnlyWithExactJSONArgument) {
  // An argument has to equal `--json` or `--experimental-json` exactly, though it need not come
  // first. An attached value, capitals or a leading space leave the output to be read as plain
  // text.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--json"}, "stream-json"},
      {{"--color", "never", "--experimental-json"}, "stream-json"},
      {{}, "text"},
      {{"--json=true"}, "text"},
      {{"--JSON"}, "text"},
      {{" --json"}, "text"},
  };
  // The line can be read both as an event and as plain text, so the mode depends on the arguments
  // alone.
  for (const auto& [args, mode] : cases)
    EXPECT_EQ(extract("codex", "{\"type\":\"t\",\"text\":\"a\"}", "", request("", args)).OutputMode,
              mode)
        << ::testing::PrintToString(args);
}

// Claude ---------------------------------------------------------------------

TEST(ExtractClaude, EventStream) {
  // Unlike in normalizeStreamJSON, texts of other events are not collected: in the first row "hi"
  // stays in its event and the final text is "done". Without an answer the whole trimmed output
  // becomes the text, and the mode and the decoded events are kept. Blank output gives way to
  // standard error and then to the provider's message, with the mode "text".
  const StreamCase cases[] = {
      {"{\"type\":\"system\",\"subtype\":\"init\"}\n{\"type\":\"assistant\",\"text\":\"hi\"}\n"
       "{\"type\":\"assistant\"}\n{\"type\":\"result\",\"result\":\"done\"}\n",
       "",
       R"json({"output_mode":"stream-json","final_text":"done","stream_event_count":4,"stream_event_types":["system","assistant","result"],"events":[{"event_type":"system","raw_type":"system"},{"event_type":"assistant","raw_type":"assistant","text":"hi"},{"event_type":"assistant","raw_type":"assistant"},{"event_type":"result","raw_type":"result","text":"done","is_terminal":true}]})json"},
      // Reading stops at the answer: later lines are not counted.
      {"{\"type\":\"a\"}\n{\"type\":\"result\",\"result\":\" answer \"}\n{\"type\":\"b\"}\nnot "
       "json",
       "",
       R"json({"output_mode":"stream-json","final_text":" answer ","stream_event_count":2,"stream_event_types":["a","result"],"events":[{"event_type":"a","raw_type":"a"},{"event_type":"result","raw_type":"result","text":" answer ","is_terminal":true}]})json"},
      // A blank answer does not stop reading; the whole output is the text.
      {"\n{\"type\":\"result\",\"result\":\" \\t\"}\n{\"type\":\"b\",\"text\":\"x\"}\n", "",
       R"json({"output_mode":"stream-json","final_text":"{\"type\":\"result\",\"result\":\" \\t\"}\n{\"type\":\"b\",\"text\":\"x\"}","stream_event_count":2,"stream_event_types":["result","b"],"events":[{"event_type":"result","raw_type":"result","text":" \t","is_terminal":true},{"event_type":"b","raw_type":"b","text":"x"}]})json"},
      // Only type "result" with a string "result" answers.
      {"{\"type\":\"Result\",\"result\":\"x\"}\n{\"result\":\"y\"}\n{\"type\":\"result\","
       "\"result\":5}",
       "",
       R"json({"output_mode":"stream-json","final_text":"{\"type\":\"Result\",\"result\":\"x\"}\n{\"result\":\"y\"}\n{\"type\":\"result\",\"result\":5}","stream_event_count":3,"stream_event_types":["Result","result"],"events":[{"event_type":"Result","raw_type":"Result","text":"x"},{"event_type":"result","text":"y","is_terminal":true},{"event_type":"result","raw_type":"result","is_terminal":true}]})json"},
      // Undecodable lines are skipped, not collected.
      {"garbage\n{\"type\":\"a\"}\n[1]\n{\"type\":\"result\",\"res", "",
       R"json({"output_mode":"stream-json","final_text":"garbage\n{\"type\":\"a\"}\n[1]\n{\"type\":\"result\",\"res","stream_event_count":1,"stream_event_types":["a"],"events":[{"event_type":"a","raw_type":"a"}]})json"},
      {" Hello\r\n", "ignored", R"json({"output_mode":"stream-json","final_text":"Hello"})json"},
      // An answer that is itself JSON stays text.
      {"{\"type\":\"result\",\"result\":\"{\\\"a\\\":1}\"}", "",
       R"json({"output_mode":"stream-json","final_text":"{\"a\":1}","stream_event_count":1,"stream_event_types":["result"],"events":[{"event_type":"result","raw_type":"result","text":"{\"a\":1}","is_terminal":true}]})json"},
      {" \n", "\nNot logged in\n",
       R"json({"output_mode":"text","final_text":"Not logged in"})json"},
      {"", " ", R"json({"output_mode":"text","final_text":"No output from Claude Code"})json"},
  };
  // The rows run under both spellings, so an empty format has to give the very same encoding as
  // "stream-json".
  for (const char* format : {"", "stream-json"})
    for (const auto& c : cases)
      EXPECT_EQ(encoded(extract("claude", c.out, c.err, request(format))), c.expected)
          << "format " << format << ": " << c.out;
}

// Whole-output JSON (claude and gemini "json") ------------------------------

TEST(ExtractWholeOutputJSON, Table) {
  // `text` is left empty where the provider's message is expected, because the rows run for two
  // providers whose messages differ.
  struct Case {
    std::string out;
    std::string err;
    const char* mode;
    std::string text;  // "" for the provider's fallback message
  };
  const Case cases[] = {
      {" {\"b\":1.0,\"a\":[true,null,\"<x>&\"],\"B\":{},\"\xC3\xA9\":1.5,\"Z\":[]}\n", "", "json",
       "{\n  \"B\": {},\n  \"Z\": [],\n  \"a\": [\n    true,\n    null,\n    "
       "\"\\u003cx\\u003e\\u0026\"\n  ],\n  \"b\": 1,\n  \"\xC3\xA9\": 1.5\n}"},
      {"\n42\n", "", "json", "42"},
      {"1.0", "", "json", "1"},
      {"\"<hi>\"", "", "json", "\"\\u003chi\\u003e\""},
      {"[]", "", "json", "[]"},
      {"{} {}", "err", "text", "{} {}"},
      {"{\"a\":", "err", "text", "{\"a\":"},
      {"not json", "", "text", "not json"},
      {" \n", " err \n", "text", "err"},
      {"", "", "text", ""},
  };
  // Apart from the message for empty output, the two providers must give the same outcome for each
  // row.
  for (const char* provider : {"claude", "gemini"})
    for (const auto& c : cases) {
      const auto r = extract(provider, c.out, c.err, request("json"));
      EXPECT_EQ(r.OutputMode, c.mode) << provider << ": " << c.out;
      EXPECT_EQ(r.FinalText, c.text.empty() ? fallbackOf(provider) : c.text)
          << provider << ": " << c.out;
      // The structured value goes with the mode: present for "json", absent for "text". c.out is
      // parsed here with its surrounding white space, which JSON allows.
      if (r.OutputMode == "json")
        EXPECT_EQ(r.StructuredOutput, base::json::parse(c.out).value()) << provider;
      else
        EXPECT_FALSE(r.StructuredOutput.has_value()) << provider << ": " << c.out;
    }
}

TEST(ExtractWholeOutputJSON, NullIsNoStructuredOutput) {
  // null is valid JSON, so the mode is "json" and the text "null", yet the encoding has no
  // structured value. Its absence therefore does not mean that parsing failed; the mode tells.
  EXPECT_EQ(encoded(extract("gemini", "null", "", request("json"))),
            R"json({"output_mode":"json","final_text":"null"})json");
}

TEST(ExtractPlainText, OtherFormats) {
  // Format names are matched exactly, so "JSON" and "STREAM-JSON" are treated like the unknown
  // "xml" and give plain text. The empty format is listed for "gemini" but not for "claude", where
  // it selects the event stream.
  const std::pair<const char*, const char*> formats[] = {
      {"claude", "text"}, {"claude", "xml"}, {"claude", "JSON"},        {"gemini", ""},
      {"gemini", "text"}, {"gemini", "xml"}, {"gemini", "STREAM-JSON"},
  };
  // One line that is both an event and a whole JSON document: neither reading applies.
  const std::string line = " {\"type\":\"result\",\"result\":\"x\"}\n";
  for (const auto& [provider, format] : formats) {
    const auto req = request(format);
    // The line comes back with its outer white space trimmed and is not interpreted. "err" stays
    // out of the result because standard output has text.
    EXPECT_EQ(
        encoded(extract(provider, line, "err", req)),
        R"json({"output_mode":"text","final_text":"{\"type\":\"result\",\"result\":\"x\"}"})json")
        << provider << " " << format;
    // The order of sources is standard output, standard error, then the provider's message, and a
    // source that is blank after trimming is passed over. Here a lone line feed leads to standard
    // error; in the next check a lone tab there leads on to the message.
    EXPECT_EQ(extract(provider, "\n", " err\n", req).FinalText, "err") << provider << " " << format;
    EXPECT_EQ(extract(provider, "", "\t", req).FinalText, fallbackOf(provider))
        << provider << " " << format;
  }
}

// Codex plain text -----------------------------------------------------------

TEST(ExtractCodex, PlainText) {
  // Standard output is the answer unless it is blank. Otherwise the answer is looked for in
  // standard error on the line after "codex", and it must reach "tokens used" or the end of the
  // text without a line feed between. So `codex\nthe answer tokens used 12` gives "the answer",
  // while `codex\nanswer\n` gives nothing. Of two matches the first is taken, and "Codex" with a
  // capital does not match.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {" answer \n", "codex\nother", "answer"},
      {"", "banner\ncodex\nanswer", "answer"},
      {"", "banner\ncodex\nanswer\n", "No output from Codex"},
      {"", "codex\nthe answer tokens used 12\n", "the answer"},
      {"", "codex\nanswer\ntokens used\n1234\n", "No output from Codex"},
      {"", "codex\n first tokens used 1\ncodex\nsecond", "first"},
      {"", "Codex\nanswer", "No output from Codex"},
      // Standard error is searched, never used as the text itself.
      {"\r\n", "error: not logged in\n", "No output from Codex"},
      {"", "", "No output from Codex"},
      // The answer is taken exactly, invalid bytes and all.
      {"", "codex\nan\xffswer", "an\xffswer"},
      {"", "codex\n\xfe\xff tokens used", "\xfe\xff"},
  };
  task::Request withModel = request("json");
  // The model name contains the very word that the search in standard error looks for; it must not
  // change the result.
  withModel.Model = "gpt-5-codex";
  // The output format has no effect here: "stream-json" and "json" are read as plain text just
  // like an empty one. Event lines from "codex" are asked for by argument, as the test of its
  // arguments shows.
  for (const auto& req : {request(""), request("stream-json"), withModel})
    for (const auto& [out, err, expected] : cases) {
      const auto r = extract("codex", out, err, req);
      EXPECT_EQ(r.OutputMode, "text") << err;
      EXPECT_EQ(r.FinalText, expected) << "format " << req.OutputFormat << ": " << err;
    }
}

// Gemini event stream ----------------------------------------------------------

TEST(ExtractGemini, EventStream) {
  // In the first row three events are counted under two types, and "m" is kept in its event but
  // missing from the final text. When no line yields text, standard output itself is used ahead of
  // "warn" on standard error, the mode becomes "text" and the events are dropped. The colour codes
  // in the fourth row stay, while the spaces around them are trimmed.
  const StreamCase cases[] = {
      // "message" members are counted but never collected.
      {"{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"a\"}\n"
       "{\"type\":\"message\",\"message\":\"m\"}\n"
       "{\"type\":\"result\",\"result\":\"r\",\"status\":\"success\"}",
       "",
       R"json({"output_mode":"stream-json","final_text":"a\nr","stream_event_count":3,"stream_event_types":["message","result"],"events":[{"event_type":"message","raw_type":"message","text":"a"},{"event_type":"message","raw_type":"message","text":"m"},{"event_type":"result","raw_type":"result","text":"r","is_terminal":true}]})json"},
      {"oops \n{\"type\":\"x\"}", "",
       R"json({"output_mode":"stream-json","final_text":"oops","stream_event_count":1,"stream_event_types":["x"],"events":[{"event_type":"x","raw_type":"x"}]})json"},
      // Nothing collected: the raw lines are the text.
      {"\n{\"type\":\"message\",\"message\":\"m\"}\n{\"type\":\"init\"}\n", "warn",
       R"json({"output_mode":"text","final_text":"{\"type\":\"message\",\"message\":\"m\"}\n{\"type\":\"init\"}"})json"},
      {"", " \x1b[31merror\x1b[0m \n",
       R"json({"output_mode":"text","final_text":"\u001b[31merror\u001b[0m"})json"},
      {" ", "", R"json({"output_mode":"text","final_text":"No output from Gemini CLI"})json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoded(extract("gemini", c.out, c.err, request("stream-json"))), c.expected)
        << c.out;
}

// Hostile output -------------------------------------------------------------

struct Reader {
  const char* provider;
  task::Request req;
};

// Between them these requests select the event stream, whole-output JSON and plain text for
// "claude" and "gemini", and plain text and the event stream for "codex". A new way of reading
// needs an entry here to be covered by the test below.
std::vector<Reader> allReaders() {
  return {
      {"claude", request("")},     {"claude", request("json")},        {"claude", request("text")},
      {"codex", request("")},      {"codex", request("", {"--json"})}, {"gemini", request("")},
      {"gemini", request("json")}, {"gemini", request("stream-json")},
  };
}

TEST(ExtractHostile, NeverFails) {
  // One MiB. In the last input it sits inside a string that is never closed, so that line can be
  // refused only after it has been scanned to its end.
  const std::string big(1 << 20, 'x');
  // 20000 brackets go well past the 10000 levels that decodeEvent accepts. The input with NUL
  // bytes is given its length, 16, because the constructor would otherwise stop at the first NUL;
  // the count takes in the NUL after the line feed.
  const std::string inputs[] = {
      "",
      "\n\n\r\n",
      "{\"type\":\"result\",\"res",
      "\xff\xfe{\"text\":\"\xc3\x28\"}\n\x80\n{\"type\":\"\xed\xa0\x80\"}",
      "[1,2,3]\n\"just a string\"\n-0\nnull\ntrue",
      "{\"type\":{\"nested\":true},\"text\":[1],\"result\":{}}",
      std::string(20000, '[') + std::string(20000, ']'),
      std::string("{\"text\":\"a\0b\"}\n\0", 16),
      "codex\n" + big,
      "{\"type\":\"result\",\"result\":\"" + big,
  };
  for (const auto& reader : allReaders())
    for (const auto& out : inputs)
      for (const auto& err : {std::string_view(), std::string_view(out)}) {
        // Each input is tried with an empty standard error and then as both streams at once. No
        // particular text is expected: a result has to come back, and it has to name a mode.
        const auto r = extract(reader.provider, out, err, reader.req);
        EXPECT_FALSE(r.OutputMode.empty()) << reader.provider << " " << out.substr(0, 40);
        // Raw text can carry invalid UTF-8 into the result, so the encoder has to cope with bytes
        // that no decoder has replaced.
        EXPECT_TRUE(task::encode(r, false).has_value())
            << reader.provider << " " << out.substr(0, 40);
      }
}

TEST(ExtractHostile, InvalidUTF8) {
  // Decoded strings carry U+FFFD; raw text keeps its bytes until encoded.
  const auto claude =
      extract("claude", "{\"type\":\"result\",\"result\":\"caf\xe9\"}", "", request(""));
  // The final text and the event are both taken from the decoded line, so the replacement shows in
  // both and nothing of the byte 0xE9 is left.
  EXPECT_EQ(claude.FinalText, "caf\xEF\xBF\xBD");
  EXPECT_EQ(claude.Events.at(0).Text, "caf\xEF\xBF\xBD");

  EXPECT_EQ(encoded(extract("codex", "{\"text\":\"\xff\"}\n\xfe raw", "", request("", {"--json"}))),
            "{\"output_mode\":\"stream-json\",\"final_text\":\"\xEF\xBF\xBD\\n\\ufffd "
            "raw\",\"stream_event_count\":1,\"events\":[{\"event_type\":\"message\",\"text\":"
            "\"\xEF\xBF\xBD\"}]}");

  // Whole-output JSON replaces the byte while parsing, so the text laid out from the parsed value
  // holds the three bytes of U+FFFD.
  const auto gemini = extract("gemini", "{\"response\":\"\xff\"}", "", request("json"));
  EXPECT_EQ(gemini.FinalText, "{\n  \"response\": \"\xEF\xBF\xBD\"\n}");

  // The literal is split because `\xff` followed directly by b would be read as one longer
  // hexadecimal escape. Plain text is not decoded, so the replacement appears in the encoder's
  // escaped form.
  EXPECT_EQ(encoded(extract("claude",
                            "a\xff"
                            "b",
                            "", request("text"))),
            R"json({"output_mode":"text","final_text":"a\ufffdb"})json");
}

// Node prints half an emoji as a lone surrogate escape: the event is still
// an event, its text carries U+FFFD, in the stream and in whole-output JSON.
TEST(ExtractHostile, LoneSurrogateEscapes) {
  const std::string stream =
      "{\"type\":\"assistant\",\"text\":\"\\ud83d\"}\n"
      "{\"type\":\"result\",\"result\":\"cut \\ud83d here\"}\n";
  const auto claude = extract("claude", stream, "", request(""));
  EXPECT_EQ(claude.FinalText, "cut \xEF\xBF\xBD here");
  // Both lines count, which shows that the first one, whose text is nothing but half a pair, was
  // not refused.
  EXPECT_EQ(claude.StreamEventCount, 2);
  EXPECT_EQ(claude.Events.at(0).Text, "\xEF\xBF\xBD");

  // Here a low half stands alone, and it takes the whole-output path, where the document still has
  // to parse for the mode to be "json".
  const auto json = extract("claude", "{\"result\":\"\\ude00\"}", "", request("json"));
  EXPECT_EQ(json.OutputMode, "json");
  EXPECT_EQ(json.FinalText, "{\n  \"result\": \"\xEF\xBF\xBD\"\n}");
}

TEST(ExtractHostile, LineOfSeveralMegabytes) {
  // 4 << 20 is 4 MiB, held in a single line.
  const std::string big(4 << 20, 'x');
  const std::string answer = "{\"type\":\"result\",\"result\":\"" + big + "\"}";
  // The same line without its closing quote and brace, as it looks when a tool stops in the middle
  // of writing. It is no event, and that shows only at its last byte.
  const std::string cut = "{\"type\":\"result\",\"result\":\"" + big;

  auto r = extract("claude", answer, "", request(""));
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print both strings
  // of several megabytes.
  EXPECT_TRUE(r.FinalText == big);
  EXPECT_EQ(r.StreamEventCount, 1);

  r = extract("claude", cut, "", request("stream-json"));
  // With no answer found, the text is the raw line, and it must come back whole even though no
  // event was counted.
  EXPECT_TRUE(r.FinalText == cut);
  EXPECT_EQ(r.StreamEventCount, 0);

  // Trimming takes off the line feed at the end, so the text equals `big` again.
  r = extract("codex", big + "\n", "", request(""));
  EXPECT_TRUE(r.FinalText == big);
  // Here the answer comes from the search in standard error. It matches because the text ends
  // right after it; a line feed at the end would leave the provider's message instead.
  r = extract("codex", "", "codex\n" + big, request(""));
  EXPECT_TRUE(r.FinalText == big);

  // In this stream a line that does not decode is collected as plain text, so the mode stays
  // "stream-json" although the event count is 0.
  r = extract("codex", cut, "", request("", {"--json"}));
  EXPECT_EQ(r.OutputMode, "stream-json");
  EXPECT_TRUE(r.FinalText == cut);
  EXPECT_EQ(r.StreamEventCount, 0);

  // The long value passes through parsing and layout, so the expected text wraps it in the
  // two-space indent instead of repeating the input line.
  r = extract("gemini", "{\"response\":\"" + big + "\"}", "", request("json"));
  EXPECT_EQ(r.OutputMode, "json");
  EXPECT_TRUE(r.FinalText == "{\n  \"response\": \"" + big + "\"\n}");

  // This stream goes on reading after a "result", so both answers are collected and joined by a
  // line feed. The "claude" reader would have stopped at the first.
  r = extract("gemini", answer + "\n" + answer, "", request("stream-json"));
  EXPECT_EQ(r.StreamEventCount, 2);
  EXPECT_TRUE(r.FinalText == big + "\n" + big);
}

}  // namespace
}  // namespace morvane::providers
