/*
 * Builds large synthetic texts in memory as benchmark input: Markdown prose with code, a
 * line-by-line JSON event log, progress output and one nested JSON document. Each public function
 * starts its own generator from a fixed seed, so its result does not depend on which others ran
 * before. Helpers take that generator by reference and advance it, so adding, removing or moving a
 * draw changes what is generated after it. The main loops test the size only between whole units,
 * such as a paragraph, a turn or a file entry, so nothing is cut in half and results can run past
 * the requested size.
 */
#include "inputs.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace morvane::bench {
namespace {

// splitmix64: cheap, and the same sequence on every platform.
class Rng {
 public:
  // Zero is a usable seed too, since next() adds its constant before mixing.
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state only advances by an odd constant, wrapping modulo 2^64, so it passes through all
  // 2^64 values before repeating. The shifts and multiplications scramble a copy that is never fed
  // back into the state.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be zero, as the remainder would be undefined. The remainder favours low values
  // slightly, which is negligible for ranges this small beside 2^64.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // Both ends are included: between(6, 18) is 6 + below(13), so 6 to 18. hi must not be less than
  // lo.
  size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }
  // chance(3) holds for the draws 0, 1 and 2 out of 0 to 99; chance(0) never holds and chance(100)
  // always does.
  bool chance(unsigned percent) { return below(100) < percent; }
  // N comes from the array's type, so the index stays in range for any non-empty table. The result
  // refers into the table, which must therefore outlive it; the tables used here have static
  // storage.
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

using Words = std::string_view;

// Plain ASCII words first, then multi-byte UTF-8, then words with quotes, a backslash or markup
// characters. Picks are uniform, so the share of each group sets how often escaping and non-ASCII
// paths are exercised. Keep the size equal to the number of words: a larger one still compiles and
// leaves empty views for pick to return.
constexpr std::array<Words, 48> proseWords = {"the",      "function",
                                              "returns",  "value",
                                              "when",     "config",
                                              "parser",   "retries",
                                              "request",  "handler",
                                              "so",       "that",
                                              "each",     "worker",
                                              "reads",    "its",
                                              "output",   "and",
                                              "writes",   "result",
                                              "file",     "into",
                                              "store",    "after",
                                              "changes",  "module",
                                              "café",     "résumé",
                                              "naïve",    "façade",
                                              "Straße",   "中文",
                                              "测试",     "文件",
                                              "日本語",   "🚀",
                                              "✅",        "👍",
                                              "→",        "≥",
                                              "`Result`", "\"quoted\"",
                                              "<T>",      "a && b",
                                              "x < y",    "C:\\Users\\dev",
                                              "50%",      "it's"};

// The doubled backslashes are part of the text: the line with \x1b holds a backslash, an x and
// digits, not an escape byte. Lines carry no newline of their own; the functions that use them add
// it.
constexpr std::array<Words, 24> codeLines = {
    "#include <string>",
    "#include \"base/json.hpp\"",
    "namespace morvane::runner {",
    "}  // namespace morvane::runner",
    "\tif (!ok) return fail(\"cannot open \\\"\" + path + \"\\\"\");",
    "\tfor (const auto& line : lines) out.push_back(line);",
    "\tstd::string s = R\"(C:\\tmp\\x)\";",
    "\tconst auto re = std::regex(\"\\\\d+\\\\.\\\\d+\");",
    "\t\treturn a < b && b > c;",
    "\tprintf(\"%s\\t%d\\n\", name, count);",
    "template <class T>",
    "Result<void> save(const Record& rec) {",
    "\tTRY(write(path, encode(rec, true)));",
    "\treturn {};",
    "}",
    "// Écrit le fichier puis le renomme.",
    "// 先写临时文件，再重命名。",
    "\tlog(\"done ✅ in \" + std::to_string(ms) + \"ms\");",
    "<div class=\"note\">&nbsp;</div>",
    "\techo \"$HOME\" | sed 's/\\//\\\\/g'",
    "\tconst char* esc = \"\\x1b[31m\";",
    "\tassert(x != nullptr);",
    "\tauto [it, inserted] = m.try_emplace(key);",
    "\tstd::vector<int> v{1, 2, 3};"};

// Bytes that are rare but do occur in captured output: ANSI colour
// sequences, a bell, a backspace and a form feed.
constexpr std::array<Words, 5> controlSnippets = {"\x1b[1m", "\x1b[0m", "\x07", "\b", "\f"};

// Adds neither a leading nor a trailing space, so separating sentences is left to the caller.
void appendSentence(Rng& rng, std::string& out) {
  const size_t n = rng.between(6, 18);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(rng.pick(proseWords));
  }
  if (rng.chance(3)) out.append(rng.pick(controlSnippets));
  out.append(rng.chance(80) ? "." : "!");
}

void appendParagraph(Rng& rng, std::string& out) {
  const size_t n = rng.between(2, 6);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    appendSentence(rng, out);
  }
  // The blank line lets a code fence that follows start on a line of its own.
  out.append("\n\n");
}

// `lines` counts the code only, so 4 gives six lines with the fences, then a blank one. The
// opening fence is only at the start of a line if `out` is empty or ends in a newline.
void appendCodeBlock(Rng& rng, std::string& out, size_t lines) {
  out.append("```cpp\n");
  for (size_t i = 0; i < lines; ++i) out.append(rng.pick(codeLines)).push_back('\n');
  out.append("```\n\n");
}

// JSON.stringify's rules: the shortest escapes, everything else raw.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, the first byte of é (0xC3) would be -61, pass the test for control
    // characters below and index hex with a negative number. As unsigned char it is 195 and is
    // copied raw.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Returns the quotes as well, so callers must not add their own around the result.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string randomID(Rng& rng, std::string_view prefix) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(prefix);
  // sizeof counts the terminating NUL, so 63 - 1 leaves the 62 usable characters. With a
  // six-character prefix such as msg_01 the id is 28 long.
  for (int i = 0; i < 22; ++i) id.push_back(alphabet[rng.below(sizeof alphabet - 1)]);
  return id;
}

std::string uuid(Rng& rng) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string u;
  // Group lengths of the usual 36-character form, with a dash before each group but the first. All
  // 32 digits are random, those for version and variant included.
  for (const int n : {8, 4, 4, 4, 12}) {
    if (!u.empty()) u.push_back('-');
    for (int i = 0; i < n; ++i) u.push_back(hex[rng.below(16)]);
  }
  return u;
}

// Gives a string to concatenate; adding an integer straight to a literal would move the pointer
// instead of appending digits.
std::string num(uint64_t v) {
  return std::to_string(v);
}

std::string decimal(double v) {
  char buf[32];
  // Six significant digits without trailing zeros: 0.5 stays 0.5 and 100 / 997 becomes 0.100301.
  // Finite values give valid JSON numbers that fit the buffer easily; infinity and NaN would not
  // be JSON.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

constexpr std::array<Words, 12> sourceFiles = {
    "src/runner/runner.cpp",     "src/runner/worker.cpp",  "src/store/store.cpp",
    "src/base/json_write.cpp",   "src/base/json_read.cpp", "src/providers/claude.cpp",
    "src/providers/stream.cpp",  "src/app/tasks.cpp",      "src/mcp/server.cpp",
    "tests/unit/runner/run.cpp", "docs/design.md",         "README.md"};

// What a tool printed: compiler diagnostics, test runs, listings.
std::string commandOutput(Rng& rng, size_t bytes) {
  // Templates that begin with a colon are the tail of a diagnostic and need a file name in front.
  // One template holds a newline and so prints as two lines.
  static constexpr std::array<Words, 10> templates = {
      ":12:5: warning: unused variable 'x' [-Wunused-variable]",
      ":88:17: error: no matching function for call to 'encode(const Record&)'",
      "[ RUN      ] RunnerTest.CancelsRunningTask",
      "[       OK ] RunnerTest.CancelsRunningTask (12 ms)",
      "[----------] 14 tests from StoreTest (301 ms total)",
      " | 42 ++++++++++++-------",
      "-rw-r--r-- 1 dev dev  18432 Mar  3 10:21 ",
      "a3f9c21 Keep the result file when the worker is cancelled",
      "    expected: \"succeeded\"\n      actual: \"failed\"",
      "  ✓ parses nested arrays (0.4 ms)"};
  std::string out;
  while (out.size() < bytes) {
    const std::string_view line = rng.pick(templates);
    // Yields, for example, src/store/store.cpp:12:5: warning: and so on.
    if (line.starts_with(':')) out.append(rng.pick(sourceFiles));
    out.append(line).push_back('\n');
  }
  return out;
}

// A file as the Read tool shows it: cat -n numbering and an arrow.
std::string numberedFile(Rng& rng, size_t bytes, std::string& raw) {
  std::string out;
  // The limit applies to the numbered text. `raw` receives the same lines without numbers and is
  // appended to, not cleared, so the caller passes it empty.
  for (size_t line = 1; out.size() < bytes; ++line) {
    std::string_view text = rng.pick(codeLines);
    // One line in ten becomes a single prose word, which brings in accented letters, CJK and emoji
    // more often than the code lines alone.
    if (rng.chance(10)) text = rng.pick(proseWords);
    char prefix[16];
    // The number is padded to six columns and the arrow takes three bytes in UTF-8, so each line
    // is 9 bytes longer than in `raw` and the prefix fits the buffer with room to spare.
    std::snprintf(prefix, sizeof prefix, "%6zu\u2192", line);
    out.append(prefix).append(text).push_back('\n');
    raw.append(text).push_back('\n');
  }
  return out;
}

size_t toolResultSize(Rng& rng) {
  // Mostly short outputs, now and then a whole file or a long build log.
  const size_t r = rng.below(100);
  if (r < 50) return rng.between(80, 1500);
  if (r < 85) return rng.between(1500, 8000);
  return rng.between(8000, 48000);
}

// The figures are drawn independently of each other, so the cache creation total need not match
// its ephemeral part.
std::string usageJSON(Rng& rng) {
  return "{\"input_tokens\":" + num(rng.between(1, 12)) +
         ",\"cache_creation_input_tokens\":" + num(rng.between(0, 6000)) +
         ",\"cache_read_input_tokens\":" + num(rng.between(10000, 180000)) +
         ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":" + num(rng.between(0, 6000)) +
         ",\"ephemeral_1h_input_tokens\":0},\"output_tokens\":" + num(rng.between(1, 900)) +
         ",\"service_tier\":\"standard\"}";
}

// claudeStream splices both members into an event without escaping, so `name` must need none and
// `input` must already be encoded.
struct ToolCall {
  // Also selects the shape of the tool's answer in claudeStream.
  std::string name;
  std::string input;  // a JSON object
};

ToolCall toolCall(Rng& rng) {
  // Drawn before the switch, so it uses up a draw even for tools that take no file. The directory
  // matches the cwd in claudeStream's init event.
  const std::string file = "/home/dev/project/" + std::string(rng.pick(sourceFiles));
  switch (rng.below(5)) {
    case 0:
      return {"Read", "{\"file_path\":" + jsonString(file) + "}"};
    case 1: {
      std::string oldText, newText;
      // The fences, newlines and tabs of whole code blocks make these two strings dense with
      // escapes.
      appendCodeBlock(rng, oldText, rng.between(1, 6));
      appendCodeBlock(rng, newText, rng.between(1, 8));
      return {"Edit", "{\"file_path\":" + jsonString(file) + ",\"old_string\":" +
                          jsonString(oldText) + ",\"new_string\":" + jsonString(newText) + "}"};
    }
    case 2:
      // Escaped by hand for two levels: four backslashes in the source are two in the JSON, which
      // a parser reads as the one that escapes the parenthesis.
      return {"Grep",
              "{\"pattern\":\"TRY\\\\(.*encode\",\"path\":\"src\",\"output_mode\":"
              "\"content\",\"-n\":true}"};
    case 3: {
      std::string todos = "[";
      // The count is drawn in the initialiser so that it is drawn once; in the condition it would
      // be drawn again on every pass.
      for (size_t i = 0, n = rng.between(2, 7); i < n; ++i) {
        if (i > 0) todos.push_back(',');
        std::string task;
        appendSentence(rng, task);
        todos += "{\"content\":" + jsonString(task) + ",\"status\":\"" +
                 (rng.chance(50) ? "completed" : "pending") +
                 "\",\"activeForm\":" + jsonString(task) + "}";
      }
      return {"TodoWrite", "{\"todos\":" + todos + "]}"};
    }
    default:
      return {"Bash",
              "{\"command\":\"cmake --build build && ctest --test-dir build -R runner "
              "--output-on-failure 2>&1 | tail -80\",\"description\":\"Build and run the "
              "runner tests\"}"};
  }
}

}  // namespace

std::string answerText(size_t bytes) {
  Rng rng(1);
  std::string out;
  // The loop can overshoot by one paragraph or one block of up to 30 lines, both well below 4096
  // bytes, so the string is not reallocated.
  out.reserve(bytes + 4096);
  out.append("## Summary\n\n");
  // With the same seed, a larger size only runs the loop for longer, so the shorter text is a
  // prefix of the longer one.
  while (out.size() < bytes) {
    if (rng.chance(25))
      appendCodeBlock(rng, out, rng.between(4, 30));
    else
      appendParagraph(rng, out);
  }
  return out;
}

std::string claudeStream(size_t bytes) {
  Rng rng(2);
  const std::string session = uuid(rng);
  const std::string model = "claude-sonnet-4-5-20250929";
  // Ends inside an open string: whoever appends it must add a uuid and the closing quote.
  const std::string tail =
      ",\"parent_tool_use_id\":null,\"session_id\":\"" + session + "\",\"uuid\":\"";
  std::string out;
  // Only an estimate of the overshoot. The last turn may carry up to 48000 bytes of tool output
  // twice, and the string then grows by itself.
  out.reserve(bytes + (1 << 16));

  out +=
      "{\"type\":\"system\",\"subtype\":\"init\",\"cwd\":\"/home/dev/project\",\"session_id\":\"" +
      session +
      "\",\"tools\":[\"Task\",\"Bash\",\"Glob\",\"Grep\",\"ExitPlanMode\",\"Read\",\"Edit\","
      "\"Write\",\"NotebookEdit\",\"WebFetch\",\"TodoWrite\",\"WebSearch\",\"BashOutput\","
      "\"KillShell\",\"SlashCommand\"],\"mcp_servers\":[],\"model\":\"" +
      model +
      "\",\"permissionMode\":\"bypassPermissions\",\"slash_commands\":[\"compact\",\"context\","
      "\"cost\",\"init\",\"review\",\"security-review\"],\"apiKeySource\":\"none\","
      "\"output_style\":\"default\",\"agents\":[\"general-purpose\"],\"uuid\":\"" +
      uuid(rng) + "\"}\n";

  size_t turns = 0;
  // Each turn writes an optional text event, a tool call and its result. If the init line alone
  // reaches `bytes`, there are no turns and the result line follows at once.
  while (out.size() < bytes) {
    ++turns;
    const std::string messageID = randomID(rng, "msg_01");
    // Both assistant events of a turn share messageID, as parts of one message, while usage and
    // uuid are drawn anew for each.
    const auto assistant = [&](const std::string& item) {
      out += "{\"type\":\"assistant\",\"message\":{\"id\":\"" + messageID +
             "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" + model +
             "\",\"content\":[" + item +
             "],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" + usageJSON(rng) + "}" +
             tail + uuid(rng) + "\"}\n";
    };
    if (rng.chance(60)) {
      std::string text;
      for (size_t i = 0, n = rng.between(1, 3); i < n; ++i) appendSentence(rng, text);
      assistant("{\"type\":\"text\",\"text\":" + jsonString(text) + "}");
    }
    const ToolCall call = toolCall(rng);
    // Ties the call to its result: the user event below repeats it as tool_use_id.
    const std::string toolID = randomID(rng, "toolu_01");
    assistant("{\"type\":\"tool_use\",\"id\":\"" + toolID + "\",\"name\":\"" + call.name +
              "\",\"input\":" + call.input + "}");

    // The tool's answer, twice: as the model sees it and as the tool returned it.
    std::string content, toolResult;
    const size_t size = toolResultSize(rng);
    if (call.name == "Read") {
      std::string raw;
      // The model's view has line numbers and the tool's own has the bare text, so the two copies
      // differ. numLines and totalLines are drawn, not counted; their ranges meet at 900, so
      // numLines never exceeds totalLines.
      content = numberedFile(rng, size, raw);
      toolResult =
          "{\"type\":\"text\",\"file\":{\"filePath\":" + jsonString("/home/dev/project/x") +
          ",\"content\":" + jsonString(raw) + ",\"numLines\":" + num(rng.between(1, 900)) +
          ",\"startLine\":1,\"totalLines\":" + num(rng.between(900, 2000)) + "}}";
    } else if (call.name == "Bash") {
      // The same text is encoded twice, once as content and once as stdout.
      content = commandOutput(rng, size);
      toolResult = "{\"stdout\":" + jsonString(content) +
                   ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
    } else {
      content = commandOutput(rng, size / 4 + 40);
      toolResult = "{\"oldTodos\":[],\"newTodos\":[]}";
    }
    const bool isError = rng.chance(5);
    // The final newline ends the event. Newlines in the content are escaped by jsonString, so an
    // event never spans lines, which a line-by-line reader relies on. is_error is left out rather
    // than written as false.
    out += "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
           toolID + "\",\"type\":\"tool_result\",\"content\":" + jsonString(content) +
           (isError ? ",\"is_error\":true" : "") + "}]}" + tail + uuid(rng) +
           "\",\"tool_use_result\":" + toolResult + "}\n";
  }

  std::string answer;
  for (int i = 0; i < 6; ++i) appendParagraph(rng, answer);
  // Comes after the size is reached, so it is present whatever `bytes` is. num_turns is the true
  // count of loop passes, while the token totals are drawn and do not add up the earlier usage
  // figures. Dividing by 997.0 gives costs with uneven digits, from 0.100301 to 9.02708.
  out += "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"duration_ms\":" +
         num(rng.between(600000, 3600000)) +
         ",\"duration_api_ms\":" + num(rng.between(500000, 3000000)) +
         ",\"num_turns\":" + num(turns) + ",\"result\":" + jsonString(answer) +
         ",\"session_id\":\"" + session +
         "\",\"total_cost_usd\":" + decimal(static_cast<double>(rng.between(100, 9000)) / 997.0) +
         ",\"usage\":{\"input_tokens\":" + num(rng.between(100, 4000)) +
         ",\"cache_creation_input_tokens\":" + num(rng.between(10000, 200000)) +
         ",\"cache_read_input_tokens\":" + num(rng.between(1000000, 9000000)) +
         ",\"output_tokens\":" + num(rng.between(10000, 90000)) +
         ",\"server_tool_use\":{\"web_search_requests\":0,\"web_fetch_requests\":0},"
         "\"service_tier\":\"standard\",\"cache_creation\":{\"ephemeral_1h_input_tokens\":0,"
         "\"ephemeral_5m_input_tokens\":" +
         num(rng.between(10000, 200000)) + "}},\"modelUsage\":{\"" + model +
         "\":{\"inputTokens\":" + num(rng.between(100, 4000)) +
         ",\"outputTokens\":" + num(rng.between(10000, 90000)) +
         ",\"cacheReadInputTokens\":" + num(rng.between(1000000, 9000000)) +
         ",\"cacheCreationInputTokens\":" + num(rng.between(10000, 200000)) +
         ",\"webSearchRequests\":0,\"costUSD\":" + decimal(3.1415) +
         ",\"contextWindow\":200000}},\"permission_denials\":[],\"uuid\":\"" + uuid(rng) + "\"}\n";
  return out;
}

std::string progressStderr(size_t bytes, bool withErrors) {
  static constexpr std::array<Words, 8> steps = {"Downloading", "Resolving", "Compiling",
                                                 "Indexing",    "Linking",   "Fetching",
                                                 "Unpacking",   "Checking"};
  // A rate-limited run retries the same few requests again and again.
  static constexpr std::array<Words, 3> retries = {
      "Error: 429 Too Many Requests", "API rate limit reached, retrying in 5s",
      "request to https://api.example.com/v1/messages failed, status 429"};
  Rng rng(3);
  std::string out;
  out.reserve(bytes + 256);
  size_t n = 0;
  while (out.size() < bytes) {
    // Retry lines count as well, so the progress counter skips a number after each of them.
    ++n;
    // Without errors the chance is not drawn at all, so the two variants take different random
    // sequences from the first line on.
    if (withErrors && rng.chance(2)) {
      out.append(rng.pick(retries)).push_back('\n');
      continue;
    }
    char line[160];
    // Counters keep clear of 429, which would read as a diagnostic.
    const size_t done = n % 400;
    const std::string_view step = rng.pick(steps), file = rng.pick(sourceFiles);
    // A view need not end in NUL, so its length goes in as the precision, which must be an int.
    // The longest line is 58 bytes, so none is cut and each keeps its \r\n.
    std::snprintf(line, sizeof line, "  %.*s %.*s (%zu/400) %zu%%   \r\n",
                  static_cast<int>(step.size()), step.data(), static_cast<int>(file.size()),
                  file.data(), done, done / 4);
    out.append(line);
    if (rng.chance(5)) out.append("\n");
  }
  // Makes the error variant end in a failure line, after however many progress lines came before.
  if (withErrors) out.append("fatal: giving up after 10 attempts\n");
  return out;
}

std::string structuredAnswer(size_t bytes) {
  static constexpr std::array<Words, 4> severities = {"info", "warning", "error", "critical"};
  static constexpr std::array<Words, 6> rules = {"unused-result", "narrowing", "leak",
                                                 "race",          "shadow",    "complexity"};
  Rng rng(4);
  std::string out;
  out.reserve(bytes + 65536);
  std::string summary;
  appendParagraph(rng, summary);
  out += "{\"summary\":" + jsonString(summary) +
         ",\"generated_at\":\"2025-03-03T10:21:44.123456789+01:00\",\"repository\":{\"name\":"
         "\"morvane\",\"commit\":\"a3f9c21e0b\",\"dirty\":false},\"files\":[";
  size_t files = 0, findings = 0;
  while (out.size() < bytes) {
    // One test does two jobs: a comma before every entry but the first, and the count that the
    // metrics report.
    if (files++ > 0) out.push_back(',');
    // Coverage runs from 0 to 0.9999; the cast to double comes first because an integer division
    // would give 0 each time.
    out += "{\"path\":" + jsonString(rng.pick(sourceFiles)) +
           ",\"language\":\"cpp\",\"lines\":" + num(rng.between(20, 4000)) +
           ",\"coverage\":" + decimal(static_cast<double>(rng.below(10000)) / 10000.0) +
           ",\"reviewed\":" + (rng.chance(70) ? "true" : "false") +
           ",\"tags\":[\"core\",\"io\",\"json\"],\"functions\":[";
    for (size_t i = 0, n = rng.between(2, 12); i < n; ++i) {
      if (i > 0) out.push_back(',');
      // Kept in a variable because end_line builds on it: 3 to 200 lines later, so a function
      // never ends before it starts.
      const size_t start = rng.between(1, 3000);
      out += "{\"name\":\"fn_" + num(rng.below(100000)) +
             "\",\"signature\":" + jsonString(rng.pick(codeLines)) +
             ",\"start_line\":" + num(start) + ",\"end_line\":" + num(start + rng.between(3, 200)) +
             ",\"complexity\":" + num(rng.between(1, 40)) +
             ",\"pure\":" + (rng.chance(30) ? "true" : "false") + ",\"calls\":[";
      // The count may be zero, which leaves a valid empty array. The names are drawn freely and
      // need not match a function in the document.
      for (size_t j = 0, m = rng.between(0, 5); j < m; ++j) {
        if (j > 0) out.push_back(',');
        out += "\"fn_" + num(rng.below(100000)) + "\"";
      }
      out += "]}";
    }
    out += "],\"findings\":[";
    for (size_t i = 0, n = rng.between(0, 8); i < n; ++i) {
      if (i > 0) out.push_back(',');
      std::string message;
      appendSentence(rng, message);
      // Ids run on across files: the first is F-1 and the last equals the findings total in the
      // metrics. A missing suggestion is a bare null, not a string.
      out += "{\"id\":\"F-" + num(++findings) + "\",\"severity\":\"" +
             std::string(rng.pick(severities)) + "\",\"rule\":\"" + std::string(rng.pick(rules)) +
             "\",\"message\":" + jsonString(message) + ",\"line\":" + num(rng.between(1, 4000)) +
             ",\"column\":" + num(rng.between(1, 120)) +
             ",\"confidence\":" + decimal(static_cast<double>(rng.between(500, 999)) / 1000.0) +
             ",\"suggestion\":" +
             (rng.chance(40) ? jsonString(rng.pick(codeLines)) : std::string("null")) +
             ",\"related\":[{\"path\":" + jsonString(rng.pick(sourceFiles)) +
             ",\"line\":" + num(rng.between(1, 4000)) + "}]}";
    }
    out += "]}";
  }
  // Closes the files array and the outer object, so the document is complete at any size. No
  // newline follows it.
  out += "],\"metrics\":{\"files\":" + num(files) + ",\"findings\":" + num(findings) +
         ",\"duration_seconds\":81.25,\"complete\":true}}";
  return out;
}

}  // namespace morvane::bench
