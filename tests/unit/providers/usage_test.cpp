// Reading what a run used: recorded runs of each tool against a model
// stand-in whose token counts are known, then outputs that are damaged.
#include "task/usage.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "providers/providers.hpp"
#include "testing.hpp"

namespace morvane::providers {
namespace {

// Loads one recorded output whole, from the usage directory under the path that
// MORVANE_FIXTURES_DIR fixes when the test is compiled.
std::string fixture(const std::string& name) {
  // Rows give "" for a stream that has no recording. Without this return the path would name the
  // usage directory itself instead of a file.
  if (name.empty()) return {};
  const std::string path = std::string(MORVANE_FIXTURES_DIR) + "/usage/" + name;
  // Binary mode keeps the recorded bytes as they are. Text mode would translate line endings on
  // some platforms, and the adapters would then read something other than what the tool wrote.
  std::ifstream in(path, std::ios::binary);
  // This check does not stop the test. When the open fails, nothing is copied below, the function
  // returns an empty string, and the message with the path explains the mismatch that may follow
  // in the case.
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Looks an adapter up by the name a table row gives. The result is a reference to the object
// behind the registry's pointer, not to the local p, so it relies on that object outliving this
// call.
const Provider& adapter(std::string_view name) {
  auto p = Registry(name);
  // An unknown name throws because there is no reference to return. GoogleTest reports the
  // exception as a failure of the running test, and the rows after the misnamed one are then not
  // run.
  if (!p) throw std::runtime_error(p.error().text());
  // The first star opens the lookup result and the second follows the pointer inside it, so the
  // error check above has to come first.
  return **p;
}

// The reading as one compact document, absent parts as null.
std::string encoded(const Reading& r) {
  // The expected texts have no spaces or line breaks, so the writer must stay in this compact
  // form. An indented document would match none of them.
  base::json::Writer w(false);
  w.beginObject();
  w.key("session_id");
  // Only an absent ID becomes null; one that is present but empty would be written as "". The
  // codex row whose thread_id is "" expects null, so the adapter has to drop an empty ID before it
  // reaches this point.
  if (r.SessionID)
    w.string(*r.SessionID);
  else
    w.null();
  w.key("usage");
  // A usage that is present with every figure unknown is written as an object full of nulls, which
  // is not the same as null here. The row where codex's usage is the string "12" expects the
  // object, while the claude result cut short expects plain null.
  if (r.Usage)
    task::writeJSON(w, *r.Usage);
  else
    w.null();
  w.key("thread_total");
  // The running total of a thread is written from bare counts, so it has the five token figures
  // but no total_tokens, cost or model. In the tables it is present only for codex runs whose
  // output reports counts.
  if (r.ThreadTotal)
    task::writeJSON(w, *r.ThreadTotal);
  else
    w.null();
  w.endObject();
  // Finishing consumes the writer, hence the move; w must not be used after this line. The result
  // is either the text or an error.
  auto text = std::move(w).finish();
  // An encoding error is returned as ordinary text. If both readings compared in read() failed in
  // the same way, that check would pass, but the text can't equal an expected document, which
  // starts with a brace, so the row still fails and shows the reason.
  return text ? *text : "encoding failed: " + text.error().text();
}

// What the worker does: the extraction first, then the reading from it.
Reading read(std::string_view provider, std::string_view out, std::string_view err,
             const task::Request& req, const std::optional<task::TokenCounts>& earlier) {
  // The same adapter does the extraction and both readings, so a difference between the two
  // readings can only come from whether the extraction was handed over.
  const Provider& p = adapter(provider);
  // ReadUsage takes the extraction as an argument so that it need not decode the output twice.
  // This reading is the one returned and compared with the table; the second, made with an empty
  // extraction, only has to encode to the same text. Each row therefore covers both ways in.
  const Reading r = p.ReadUsage(out, err, req, p.ExtractResult(out, err, req), earlier);
  // Without the extraction's document the output is decoded again, to the same.
  EXPECT_EQ(encoded(p.ReadUsage(out, err, req, {}, earlier)), encoded(r));
  return r;
}

// Builds the part of a request that matters for reading usage. The format decides how the output
// is read, not the look of the output: the same stream-json recording gives full figures for
// claude with an empty format, but for gemini an empty format means text and the reading is all
// null.
task::Request request(std::string format, std::function<void(task::Request&)> edit = {}) {
  task::Request req;
  req.OutputFormat = std::move(format);
  // The default edit is an empty std::function, and calling that would throw, so it is tested
  // first. The edit runs after the format is set and can therefore override any field.
  if (edit) edit(req);
  return req;
}

// For codex the flag in Args, not OutputFormat, asks for JSON. The row without it reads the text
// output and expects a session ID but no usage. The assignment replaces the whole argument list.
const auto codexJSON = [](task::Request& r) { r.Args = {"--json"}; };

// One recorded run and the reading expected from it. Rows are filled by position, so a new field
// in the middle would shift the values after it in every row.
struct RunCase {
  const char* name;
  const char* provider;
  task::Request req;
  // A file name under the usage directory, or "" when the run wrote nothing there, as in the
  // failed gemini json run.
  const char* stdoutFile;
  // Usually "". The failed gemini json run has only this stream, so its session ID must be found
  // here; its usage stays null.
  const char* stderrFile;
  // The thread's total before this run, in three states. Absent on a plain codex run, the reported
  // total is the run's own: 3369 input tokens in both places. Present but empty, the thread has
  // earlier runs of unknown size, so the usage is all null and only the thread total is kept.
  // Present with counts, these are subtracted one by one.
  std::optional<task::TokenCounts> earlier;
  // Compared as text, so key order and number format matter too: a cost of 0.008615399999999999
  // must be printed with all its digits. In the counts 0 and null differ: reasoning_tokens is 0
  // where none were used and null where the output does not say.
  const char* want;
};

// Each row feeds a recording through read() and compares the encoded result. The rows differ in
// format, in resumed or failed runs and in the flags of the request, since these change which
// figures a tool reports.
TEST(ReadUsage, RecordedRuns) {
  // codex's running total after the first run of the resumed thread.
  const task::TokenCounts codexRun1{3369, 321, 159, 101, 42};
  // Totals are sums over the models. In the claude subagent row, input is 19524 + 5003 = 24527,
  // output 101 + 77 = 178, the total 24527 + 178 = 24705 and the cost 0.023965 + 0.0005388 =
  // 0.0245038. Cached and cache-write tokens are already part of the input and are not added
  // again.
  const RunCase
      cases
          [] =
              {
                  {"claude json",
                   "claude",
                   request("json"),
                   "claude-json.stdout",
                   "",
                   {},
                   R"json({"session_id":"a5a6493f-b122-44f4-acc1-d5e51e100874","usage":{"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":null,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":164,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"claude stream-json",
                   "claude",
                   request("stream-json"),
                   "claude-stream-json.stdout",
                   "",
                   {},
                   R"json({"session_id":"217b1058-57b7-48e7-a944-6ee284c2e2f1","usage":{"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":0,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":99,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"claude default format",
                   "claude",
                   request(""),
                   "claude-stream-json.stdout",
                   "",
                   {},
                   R"json({"session_id":"217b1058-57b7-48e7-a944-6ee284c2e2f1","usage":{"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":0,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":99,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"claude text",
                   "claude",
                   request("text"),
                   "claude-text.stdout",
                   "",
                   {},
                   R"json({"session_id":null,"usage":null,"thread_total":null})json"},
                  {"claude json verbose",
                   "claude",
                   request("json", [](task::Request& r) { r.Args = {"--verbose"}; }),
                   "claude-json-verbose.stdout",
                   "",
                   {},
                   R"json({"session_id":"7eaffa8e-7346-494d-915a-a06fd55fa945","usage":{"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":null,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":149,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"claude json resumed",
                   "claude",
                   request("json", [](task::Request& r) { r.ResumeSession = "s"; }),
                   "claude-json-resume.run2.stdout",
                   "",
                   {},
                   R"json({"session_id":"9eed5525-7663-450b-a587-c0d089340454","usage":{"input_tokens":11014,"cached_input_tokens":8008,"cache_write_tokens":604,"output_tokens":56,"reasoning_tokens":null,"total_tokens":11070,"cost_usd":null,"duration_ms":92,"num_turns":1,"model":"claude-opus-5-6","models":null},"thread_total":null})json"},
                  {"claude stream-json resumed",
                   "claude",
                   request("stream-json", [](task::Request& r) { r.ResumeSession = "s"; }),
                   "claude-stream-json-resume.run2.stdout",
                   "",
                   {},
                   R"json({"session_id":"418afe16-1c48-45c3-984c-6b10041b2d22","usage":{"input_tokens":11014,"cached_input_tokens":8008,"cache_write_tokens":604,"output_tokens":56,"reasoning_tokens":0,"total_tokens":11070,"cost_usd":0.0153496,"duration_ms":68,"num_turns":1,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":11014,"output_tokens":56,"cost_usd":0.0153496}}},"thread_total":null})json"},
                  {"claude subagent",
                   "claude",
                   request("stream-json"),
                   "claude-stream-json-subagent.stdout",
                   "",
                   {},
                   R"json({"session_id":"55745aa6-9aa8-449d-a083-315043b5514c","usage":{"input_tokens":24527,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":178,"reasoning_tokens":0,"total_tokens":24705,"cost_usd":0.0245038,"duration_ms":187,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-haiku-5-5":{"input_tokens":5003,"output_tokens":77,"cost_usd":0.0005388},"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"claude json failed",
                   "claude",
                   request("json"),
                   "claude-json-fail.stdout",
                   "",
                   {},
                   R"json({"session_id":"b29a9474-7550-43a2-9b3c-9428593c80a9","usage":{"input_tokens":8510,"cached_input_tokens":7007,"cache_write_tokens":302,"output_tokens":45,"reasoning_tokens":null,"total_tokens":8555,"cost_usd":0.008615399999999999,"duration_ms":260,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":8510,"output_tokens":45,"cost_usd":0.008615399999999999}}},"thread_total":null})json"},
                  {"claude stream-json failed",
                   "claude",
                   request("stream-json"),
                   "claude-stream-json-fail.stdout",
                   "",
                   {},
                   R"json({"session_id":"5d5951f7-a9bf-4537-82ef-f6f4d9bb68cc","usage":{"input_tokens":8510,"cached_input_tokens":7007,"cache_write_tokens":302,"output_tokens":45,"reasoning_tokens":0,"total_tokens":8555,"cost_usd":0.008615399999999999,"duration_ms":287,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":8510,"output_tokens":45,"cost_usd":0.008615399999999999}}},"thread_total":null})json"},
                  {"claude thinking uncounted",
                   "claude",
                   request("stream-json"),
                   "claude-stream-json-thinking.stdout",
                   "",
                   {},
                   R"json({"session_id":"93d9e29c-5fb2-416a-8f1a-8d2ddecf14fe","usage":{"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":null,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":108,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"claude thinking counted",
                   "claude",
                   request("stream-json"),
                   "claude-stream-json-thinking-details.stdout",
                   "",
                   {},
                   R"json({"session_id":"1fa2cf3b-52f5-4cef-8bc7-26106334ff22","usage":{"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":34,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":88,"num_turns":2,"model":"claude-opus-5-6","models":{"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}},"thread_total":null})json"},
                  {"codex json",
                   "codex",
                   request("", codexJSON),
                   "codex-exec-json.stdout",
                   "",
                   {},
                   R"json({"session_id":"01a2cd22-eee0-71e2-a935-a1d0dc1b078b","usage":{"input_tokens":3369,"cached_input_tokens":321,"cache_write_tokens":159,"output_tokens":101,"reasoning_tokens":42,"total_tokens":3470,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":3369,"cached_input_tokens":321,"cache_write_tokens":159,"output_tokens":101,"reasoning_tokens":42}})json"},
                  {"codex text",
                   "codex",
                   request(""),
                   "codex-exec-text.stdout",
                   "codex-exec-text.stderr",
                   {},
                   R"json({"session_id":"01a2cd23-06b1-7752-837b-b2547a24a5f0","usage":null,"thread_total":null})json"},
                  {"codex resumed", "codex",
                   request("",
                           [](task::Request& r) {
                             // codexJSON can't be used here because the row must set the
                             // subcommand as well, so the flag is repeated.
                             r.Args = {"--json"};
                             // Codex reports the total of the whole thread, so the run's share is
                             // that total less the earlier one: 5615 - 3369 = 2246 input, 535 -
                             // 321 = 214 cached, 265 - 159 = 106 written to the cache, 157 - 101 =
                             // 56 output and 65 - 42 = 23 reasoning. The run's total is 2246 + 56
                             // = 2302.
                             r.Subcommand = "resume";
                           }),
                   "codex-exec-json-resume.run2.stdout",
                   "", codexRun1, R"json({"session_id":"01a2cd23-210c-7422-85ed-4ebf276b6ac3","usage":{"input_tokens":2246,"cached_input_tokens":214,"cache_write_tokens":106,"output_tokens":56,"reasoning_tokens":23,"total_tokens":2302,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":5615,"cached_input_tokens":535,"cache_write_tokens":265,"output_tokens":157,"reasoning_tokens":65}})json"},
                  {"codex resumed without an earlier total",
                   "codex",
                   request("",
                           [](task::Request& r) {
                             // Same recording and flags as the row before, so the missing earlier
                             // total is the only cause of the different usage.
                             r.Args = {"--json"};
                             // The subcommand shows that the thread had runs before this one. With
                             // no earlier total to subtract, 5615 can't be split between them, so
                             // the run's counts are null, while the thread total is still reported
                             // for the next run to subtract.
                             r.Subcommand = "resume";
                           }),
                   "codex-exec-json-resume.run2.stdout",
                   "",
                   {},
                   R"json({"session_id":"01a2cd23-210c-7422-85ed-4ebf276b6ac3","usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":5615,"cached_input_tokens":535,"cache_write_tokens":265,"output_tokens":157,"reasoning_tokens":65}})json"},
                  {"codex follow-up of a task that kept no total", "codex", request("", codexJSON),
                   "codex-exec-json-resume.run2.stdout", "", task::TokenCounts{},
                   R"json({"session_id":"01a2cd23-210c-7422-85ed-4ebf276b6ac3","usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":5615,"cached_input_tokens":535,"cache_write_tokens":265,"output_tokens":157,"reasoning_tokens":65}})json"},
                  {"codex earlier total above this one", "codex", request("", codexJSON),
                   "codex-exec-json-resume.run1.stdout", "",
                   task::TokenCounts{5615, 535, 0, 157, 65},
                   R"json({"session_id":"01a2cd23-210c-7422-85ed-4ebf276b6ac3","usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":159,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":3369,"cached_input_tokens":321,"cache_write_tokens":159,"output_tokens":101,"reasoning_tokens":42}})json"},
                  {"codex failed",
                   "codex",
                   request("", codexJSON),
                   "codex-exec-json-fail.stdout",
                   "",
                   {},
                   R"json({"session_id":"01a2cd23-1ddc-7a63-ae13-54b2d0e80589","usage":null,"thread_total":null})json"},
                  {"gemini json",
                   "gemini",
                   request("json"),
                   "gemini-json.stdout",
                   "",
                   {},
                   R"json({"session_id":"944fe7ec-85a0-4436-8fea-1dd909fd48b0","usage":{"input_tokens":3950,"cached_input_tokens":1203,"cache_write_tokens":null,"output_tokens":208,"reasoning_tokens":59,"total_tokens":4158,"cost_usd":null,"duration_ms":null,"num_turns":2,"model":"gemini-3.8-flash-usage-model","models":{"gemini-3.5-flash-lite-usage-model":{"input_tokens":21,"output_tokens":4,"cost_usd":null},"gemini-3.8-flash-usage-model":{"input_tokens":3929,"output_tokens":204,"cost_usd":null}}},"thread_total":null})json"},
                  {"gemini stream-json",
                   "gemini",
                   request("stream-json"),
                   "gemini-stream-json.stdout",
                   "",
                   {},
                   R"json({"session_id":"2491732e-a6b2-4312-9fa7-86854eaab1ff","usage":{"input_tokens":null,"cached_input_tokens":1203,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":151,"num_turns":null,"model":"gemini-3.8-flash-usage-model","models":{"gemini-3.5-flash-lite-usage-model":{"input_tokens":null,"output_tokens":null,"cost_usd":null},"gemini-3.8-flash-usage-model":{"input_tokens":null,"output_tokens":null,"cost_usd":null}}},"thread_total":null})json"},
                  {"gemini json failed",
                   "gemini",
                   request("json"),
                   "",
                   "gemini-json-fail.stderr",
                   {},
                   R"json({"session_id":"09d98aa1-8032-424b-a7d0-1f85514a8385","usage":null,"thread_total":null})json"},
                  {"gemini stream-json failed",
                   "gemini",
                   request("stream-json"),
                   "gemini-stream-json-fail.stdout",
                   "",
                   {},
                   R"json({"session_id":"721982f9-4bdf-47b6-9d65-131ffe5d27d2","usage":{"input_tokens":null,"cached_input_tokens":401,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":"gemini-3.8-flash-usage-model","models":{"gemini-3.5-flash-lite-usage-model":{"input_tokens":null,"output_tokens":null,"cost_usd":null},"gemini-3.8-flash":{"input_tokens":null,"output_tokens":null,"cost_usd":null},"gemini-3.8-flash-usage-model":{"input_tokens":null,"output_tokens":null,"cost_usd":null}}},"thread_total":null})json"},
                  {"gemini json resumed",
                   "gemini",
                   request("json", [](task::Request& r) { r.ResumeSession = "latest"; }),
                   "gemini-json-resume.run2.stdout",
                   "",
                   {},
                   R"json({"session_id":"6b5369ec-7d76-477b-bee2-d5d9812ecf62","usage":{"input_tokens":2636,"cached_input_tokens":802,"cache_write_tokens":null,"output_tokens":112,"reasoning_tokens":30,"total_tokens":2748,"cost_usd":null,"duration_ms":null,"num_turns":1,"model":"gemini-3.8-flash-usage-model","models":{"gemini-3.5-flash-lite-usage-model":{"input_tokens":21,"output_tokens":4,"cost_usd":null},"gemini-3.8-flash-usage-model":{"input_tokens":2615,"output_tokens":108,"cost_usd":null}}},"thread_total":null})json"},
                  {"gemini stream-json resumed",
                   "gemini",
                   request("stream-json", [](task::Request& r) { r.ResumeSession = "latest"; }),
                   "gemini-stream-json-resume.run2.stdout",
                   "",
                   {},
                   R"json({"session_id":"e3a9718e-4f56-47dc-8c18-d158c20dc610","usage":{"input_tokens":null,"cached_input_tokens":802,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":75,"num_turns":null,"model":"gemini-3.8-flash-usage-model","models":{"gemini-3.5-flash-lite-usage-model":{"input_tokens":null,"output_tokens":null,"cost_usd":null},"gemini-3.8-flash-usage-model":{"input_tokens":null,"output_tokens":null,"cost_usd":null}}},"thread_total":null})json"},
                  {"gemini text",
                   "gemini",
                   request(""),
                   "gemini-stream-json.stdout",
                   "",
                   {},
                   R"json({"session_id":null,"usage":null,"thread_total":null})json"},
              };
  // A subtraction that would go below zero gives null for that count alone. In the row with the
  // higher earlier total, 3369 - 5615 makes the input unknown, yet cache writes are 159 - 0 = 159.
  // The total needs both input and output, so it is null as well.
  for (const auto& c : cases) {
    // Adds the row's name to every failure raised in this pass, including those inside fixture()
    // and read(), which could not otherwise be told apart.
    SCOPED_TRACE(c.name);
    // The file texts are temporaries that read() sees as views, and they are gone once this
    // statement ends. The reading is encoded after that, so a Reading must not keep views into the
    // output.
    const Reading r =
        read(c.provider, fixture(c.stdoutFile), fixture(c.stderrFile), c.req, c.earlier);
    // The left side is a std::string, so this compares contents and not pointers. A mismatch is
    // recorded and the loop goes on to the next row.
    EXPECT_EQ(encoded(r), c.want);
  }
}

// Figures that are missing, malformed, out of range or of the wrong type
// are unknown; nothing fails and nothing else is lost.
TEST(ReadUsage, DamagedFigures) {
  // The brackets balance, so the row built from this is well-formed JSON and fails for its depth
  // alone. The whole result line is then dropped, and even the session ID "s" beside the nested
  // value is null.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // Two kinds of damage are told apart. A wrong value in a line that decodes costs only that
  // figure. A line that does not decode, being cut short, too deep or holding 1e400, is lost
  // whole, though earlier lines still count: the cut-short row keeps "s1" from its init line.
  const struct {
    const char* name;
    const char* provider;
    task::Request req;
    // The output itself, not a file name. It is an owning string because the deeply nested row is
    // put together at run time.
    std::string out;
    // Counts are whole numbers from 0 to 9007199254740992, which is 2 to the power 53: that value
    // is kept, while 1e16, -1, 2.5 and "12" become null. Costs may be larger, so 1e300 stays, but
    // -1 does not. A sum with an unknown part is unknown: gemini's input is null because model a's
    // prompt is the string "1", while output is 2 + (2 + 1) = 5, thoughts included.
    const char* want;
  } cases[] = {
      {"claude, every figure of the wrong type", "claude", request("stream-json"),
       R"({"type":"result","session_id":7,"num_turns":true,"duration_ms":"9","total_cost_usd":"1",)"
       R"("modelUsage":{"m":{"inputTokens":"12","outputTokens":-5,"cacheReadInputTokens":1.5,)"
       R"("cacheCreationInputTokens":{},"costUSD":"x","thinkingTokens":[]}}})",
       R"json({"session_id":null,"usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":"m","models":{"m":{"input_tokens":null,"output_tokens":null,"cost_usd":null}}},"thread_total":null})json"},
      {"claude, counts beyond exact whole numbers", "claude", request("json"),
       R"({"type":"result","usage":{},"total_cost_usd":-1,"modelUsage":{"m":{"inputTokens":1e16,)"
       R"("outputTokens":9007199254740992,"cacheReadInputTokens":0,"cacheCreationInputTokens":0,"costUSD":1e300}}})",
       R"json({"session_id":null,"usage":{"input_tokens":null,"cached_input_tokens":0,"cache_write_tokens":0,"output_tokens":9007199254740992,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":"m","models":{"m":{"input_tokens":null,"output_tokens":9007199254740992,"cost_usd":1e+300}}},"thread_total":null})json"},
      {"claude, a table that is no object", "claude", request("json"),
       R"({"type":"result","modelUsage":[1],"usage":{"input_tokens":1,"cache_read_input_tokens":2,"cache_creation_input_tokens":3,"output_tokens":4}})",
       R"json({"session_id":null,"usage":{"input_tokens":6,"cached_input_tokens":2,"cache_write_tokens":3,"output_tokens":4,"reasoning_tokens":null,"total_tokens":10,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":null})json"},
      {"claude, a result cut short", "claude", request("stream-json"),
       R"({"type":"system","subtype":"init","session_id":"s1","model":"m"})"
       "\n"
       R"({"type":"result","usage":{"input_tokens":1)",
       R"json({"session_id":"s1","usage":null,"thread_total":null})json"},
      {"claude, a result nested too deep", "claude", request("stream-json"),
       R"({"type":"result","session_id":"s","usage":)" + deep + "}",
       R"json({"session_id":null,"usage":null,"thread_total":null})json"},
      {"claude, a number too large for a double", "claude", request("stream-json"),
       R"({"type":"result","session_id":"s","duration_ms":1e400})",
       R"json({"session_id":null,"usage":null,"thread_total":null})json"},
      {"codex, usage no object", "codex", request("", codexJSON),
       R"({"type":"thread.started","thread_id":""})"
       "\n"
       R"({"type":"turn.completed","usage":"12"})",
       R"json({"session_id":null,"usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null}})json"},
      {"codex, some counts damaged", "codex", request("", codexJSON), R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":-1,"output_tokens":2.5,"reasoning_output_tokens":null}})", R"json({"session_id":null,"usage":{"input_tokens":10,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":{"input_tokens":10,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null}})json"},
      {"gemini, models no object", "gemini", request("json"),
       R"({"session_id":"g","stats":{"models":[]}})",
       R"json({"session_id":"g","usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":null})json"},
      {"gemini, one model's tokens damaged", "gemini", request("json"),
       R"({"stats":{"models":{"a":{"tokens":{"prompt":"1","candidates":2,"cached":0,"thoughts":0,"tool":0}},)"
       R"("b":{"tokens":{"prompt":5,"candidates":2,"cached":1,"thoughts":1,"tool":0},"roles":{"main":{"totalRequests":3}}}}}})",
       R"json({"session_id":null,"usage":{"input_tokens":null,"cached_input_tokens":1,"cache_write_tokens":null,"output_tokens":5,"reasoning_tokens":1,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":3,"model":"b","models":{"a":{"input_tokens":null,"output_tokens":2,"cost_usd":null},"b":{"input_tokens":5,"output_tokens":3,"cost_usd":null}}},"thread_total":null})json"},
      {"gemini, stats of the wrong type", "gemini", request("stream-json"),
       R"({"type":"init","session_id":"g"})"
       "\n"
       R"({"type":"result","stats":{"cached":"1","duration_ms":-3,"models":7}})",
       R"json({"session_id":"g","usage":{"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null},"thread_total":null})json"},
  };
  // Where claude sends no usable model table, the plain usage counts are used instead: 1 + 2 + 3 =
  // 6 input tokens, as its own input figure leaves out the cached ones, and 6 + 4 = 10 in total.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row has error output or an earlier total, so a codex row's counts appear alike in usage
    // and thread total, such as 10 input tokens in both. The reading is encoded within this one
    // expression, and c.out lives as long as the table.
    EXPECT_EQ(encoded(read(c.provider, c.out, "", c.req, std::nullopt)), c.want);
  }
}

}  // namespace
}  // namespace morvane::providers
