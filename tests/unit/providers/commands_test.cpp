/*
 * Pins down the exact argument vectors the claude, codex and gemini adapters build from a task
 * request, along with the requests they refuse and the executables they start. Most tests are
 * tables: a case edits a fresh request, the adapter found through Registry turns it into a command
 * or a validation result, and a shared helper compares that with the expected value. Commands are
 * compared whole, so order, empty elements and repeated flags all count. Tests that look at
 * element 0 rely on the fixture clearing the executable overrides first, since those live in the
 * process environment. The later groups cover prompts that start with a dash, prompts too long for
 * one argument, and follow-up commands that resume a named session.
 */
#include <stdlib.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "providers/command.hpp"
#include "providers/providers.hpp"
#include "testing.hpp"

namespace morvane::providers {
namespace {

using Args = std::vector<std::string>;

// The fixture clears exactly these variables. An override missing from this list would let the
// caller's environment change element 0 and fail the command comparisons.
const char* const binaryVars[] = {"MORVANE_CLAUDE_BIN", "MORVANE_CODEX_BIN", "MORVANE_GEMINI_BIN"};

// Unsets the executable overrides so element 0 is the default name, and puts
// back whatever the caller's environment had.
class ProviderCommandTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so saved_ exists before this runs and is
  // destroyed after the test body. A test may therefore set the variables freely without affecting
  // the next one.
  void SetUp() override { saved_.unsetAll(); }

 private:
  // The C array is copied into a vector through its begin and end, so adding a name to binaryVars
  // is enough to have it cleared and restored here too.
  const morvane::testing::SavedEnv saved_{
      std::vector<std::string>(std::begin(binaryVars), std::end(binaryVars))};
};

// Turns a failed lookup into an exception, so a mistyped provider name ends the test with the
// registry's message instead of dereferencing an error. The first star opens the result and the
// second follows the pointer inside it. The reference may outlive p because the registry hands out
// one shared adapter per tool.
const Provider& adapter(std::string_view name) {
  auto p = Registry(name);
  if (!p) throw std::runtime_error(p.error().text());
  return **p;
}

// Calls BuildCommand directly, without calling Validate first, so a table can describe the command
// for a request whatever Validate says about it.
Args command(std::string_view provider, const task::Request& req) {
  auto r = adapter(provider).BuildCommand(req);
  // The streamed operand is evaluated only when the expectation fails, so error() is not touched
  // on success.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  // A fatal ASSERT cannot be used in a function that returns a value. An empty vector is returned
  // instead, which the caller's comparison then reports under the case's name.
  return r ? *r : Args{};
}

// One row of a command table. The want field holds the complete vector, starting with the
// executable name.
struct CommandCase {
  const char* name;
  std::function<void(task::Request&)> edit;  // applied to a request with Task "p"
  Args want;
};

// Runs each row on its own request and uses a non-fatal check, so one wrong row does not hide the
// results of the rows after it.
void expectCommands(std::string_view provider, const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    // Declared inside the loop so that fields set by one row cannot leak into the next.
    task::Request req;
    req.Task = "p";
    // Runs after Task is set, which lets a row replace the prompt or clear it to test the command
    // without one.
    c.edit(req);
    EXPECT_EQ(command(provider, req), c.want) << c.name;
  }
}

// One row of a validation table. Unlike a command row it starts without a task, so a row that
// should pass for claude or gemini has to supply one or another reason to run.
struct ValidateCase {
  const char* name;
  std::function<void(task::Request&)> edit;  // applied to an empty request
  const char* error;                         // nullptr: valid
};

// The trace adds the row's name to any failure reported inside the loop, since the checks
// themselves do not mention it.
void expectValidation(std::string_view provider, const std::vector<ValidateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::Request req;
    c.edit(req);
    if (c.error)
      EXPECT_ERROR(adapter(provider).Validate(req), c.error);
    else
      ASSERT_OK(adapter(provider).Validate(req));
  }
}

// Every field set, including those another adapter reads, so each adapter's
// full command shows both the order and what it ignores.
task::Request everyField() {
  // The tests that expect a full vector from this request depend on these exact values. A new
  // field set here shows up in the expected command of each adapter that reads it.
  task::Request r;
  r.Provider = "claude";
  r.ResultMode = "final";
  // The outer spaces must reappear in the expected commands, which shows that the prompt is passed
  // on untrimmed.
  r.Task = " fix the bug ";
  r.WorkingDir = "/w";
  r.Model = "m1";
  r.OutputFormat = "stream-json";
  // Only codex reads this. It yields "exec resume" and makes codex take ResumeSession as a
  // positional argument, whereas claude and gemini pass the session with --resume.
  r.Subcommand = "resume";
  r.Args = {"--x", "y"};
  r.TimeoutSeconds = 30;
  r.SkipPermissions = true;
  r.JSONSchema = "{}";
  r.ContinueSession = true;
  r.ResumeSession = "s1";
  r.MaxTurns = 7;
  // Two entries tell a repeated flag from a joined list: directories become "--add-dir /a
  // --add-dir /b", while the allowed tools below become the single value "Read,Edit".
  r.AddDirs = {"/a", "/b"};
  r.AllowedTools = {"Read", "Edit"};
  r.DisallowedTools = {"Bash"};
  r.ToolsMode = "default";
  r.PermissionMode = "plan";
  // Expected as "2.50", because claude's budget is printed with two decimals.
  r.MaxBudgetUSD = 2.5;
  r.PermissionPromptTool = "mcp__ask";
  r.ApprovalMode = "auto";
  // Two separate settings: codex takes this mode as the value of its --sandbox option, while
  // gemini ignores it and emits a bare --sandbox for the boolean below.
  r.SandboxMode = "read-only";
  r.Sandbox = true;
  r.Ephemeral = true;
  r.Search = true;
  r.ResumeLast = true;
  r.ResumeAll = true;
  r.FullAuto = true;
  r.Images = {"a.png", "b.png"};
  r.Profile = "fast";
  r.ConfigOverrides = {"k=v", "x=1"};
  r.OutputLastMessagePath = "/tmp/last";
  r.OutputSchemaPath = "/tmp/schema.json";
  // Read by gemini, which ignores AddDirs; claude and codex do the opposite.
  r.IncludeDirectories = {"/i1", "/i2"};
  r.AllowedMCPServerNames = {"srv1", "srv2"};
  r.Extensions = {"e1", "e2"};
  r.Debug = true;
  r.ExperimentalACP = true;
  r.ScreenReader = true;
  // These last two matter to gemini alone. Its full command carries them together with the prompt,
  // while its follow-up command drops them.
  r.ListSessions = true;
  r.DeleteSession = "old";
  return r;
}

TEST(ProviderRegistry, FindsAdaptersByLowerCasedName) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"claude", "claude"},
      {"Claude", "claude"},
      {"CLAUDE", "claude"},
      {"codex", "codex"},
      {"CoDeX", "codex"},
      {"GEMINI", "gemini"},
      {"GEM\u0130N\u0130", "gemini"},  // İ lower-cases to a plain i
  };
  for (const auto& c : cases) {
    auto p = Registry(c.name);
    // Checked before the dereferences below, which need a found adapter.
    ASSERT_OK(p);
    EXPECT_EQ((*p)->Name(), c.want) << base::quote(c.name);
    // Compares pointers, not names: two lookups have to return the same object, whichever case was
    // used.
    EXPECT_EQ(*p, *Registry(c.want)) << "one shared adapter per tool";
  }
}

// Names are lower-cased but not trimmed or matched by prefix. The message quotes the name with
// escapes, so a newline shows as a backslash and an n, and the byte 0xff, which is not valid
// UTF-8, as \xff. The raw strings hold those backslashes literally.
TEST(ProviderRegistry, RejectsOtherNamesQuotedAsGiven) {
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {" claude", R"(unsupported provider " claude")"},
      {"claude\n", R"(unsupported provider "claude\n")"},
      {"", R"(unsupported provider "")"},
      {"Claud", R"(unsupported provider "Claud")"},
      {"\xff", R"(unsupported provider "\xff")"},
  };
  for (const auto& c : cases) EXPECT_ERROR(Registry(c.name), c.error);
}

// Crosses each provider with each kind of value. Set, blank, empty and unset have to be told apart
// here because the environment can hold all four, and the last three fall back to the default
// name.
TEST_F(ProviderCommandTest, ExecutableComesFromTheEnvironmentTrimmed) {
  const struct {
    const char* provider;
    const char* var;
  } providers[] = {
      {"claude", "MORVANE_CLAUDE_BIN"},
      {"codex", "MORVANE_CODEX_BIN"},
      {"gemini", "MORVANE_GEMINI_BIN"},
  };
  // The inner space in "/opt/tool bin" has to survive: the value is one executable path and is not
  // split into words. Only the outer whitespace goes.
  const struct {
    const char* value;  // nullptr: unset
    const char* want;   // nullptr: the provider's own name
  } values[] = {
      {"  /opt/tool bin  ", "/opt/tool bin"},
      {" \t\n ", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  // One request serves all combinations, since nothing in the loops changes it and only the
  // environment varies.
  task::Request req;
  req.Task = "p";
  for (const auto& p : providers) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(p.var) + "=" + (v.value ? base::quote(v.value) : "(unset)"));
      // The final argument 1 makes setenv replace the value left by the previous row. The null row
      // needs unsetenv, because setenv cannot express a missing variable.
      if (v.value)
        ::setenv(p.var, v.value, 1);
      else
        ::unsetenv(p.var);
      const Args got = command(p.provider, req);
      // command returns an empty vector when the build fails, so this stops the test before got[0]
      // would read past the end.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0], v.want ? v.want : p.provider);
      // The helper and the adapter must agree on the executable, so code that calls
      // binaryOrDefault by itself names the same program the command starts.
      EXPECT_EQ(binaryOrDefault(p.var, p.provider), got[0]);
    }
  }
}

// Works on entries passed as arguments, so it needs no fixture. The working directory is read at
// run time because the expected absolute paths depend on where the test is started.
TEST(ResolveBinaries, MakesARelativeBinaryTheCallersAbsolutePath) {
  const std::string cwd = morvane::testing::must(base::currentDir());
  // A slash decides the matter: "bin/fake" is a path and gets the working directory in front,
  // while "gemini" has none and stays a name to be looked up. " ./tools/codex " is trimmed and
  // loses its "./", giving the directory plus "/tools/codex". Absolute and blank values come back
  // as given, spaces included. Other variables stay unchanged even if their value looks like a
  // relative path.
  const struct {
    std::string entry, want;
  } cases[] = {
      {"MORVANE_CLAUDE_BIN=bin/fake", "MORVANE_CLAUDE_BIN=" + cwd + "/bin/fake"},
      {"MORVANE_CODEX_BIN= ./tools/codex ", "MORVANE_CODEX_BIN=" + cwd + "/tools/codex"},
      {"MORVANE_GEMINI_BIN=gemini", "MORVANE_GEMINI_BIN=gemini"},
      {"MORVANE_CLAUDE_BIN=/opt/claude", "MORVANE_CLAUDE_BIN=/opt/claude"},
      {"MORVANE_CLAUDE_BIN=  ", "MORVANE_CLAUDE_BIN=  "},
      {"OTHER=bin/fake", "OTHER=bin/fake"},
      {"MORVANE_TASK_DIR=tasks/here", "MORVANE_TASK_DIR=tasks/here"},
  };
  // The second entry shows that a neighbouring variable keeps both its value and its place in the
  // list.
  for (const auto& c : cases)
    EXPECT_EQ(ResolveBinaries({c.entry, "PATH=/bin"}), Args({c.want, "PATH=/bin"})) << c.entry;
}

// Whitespace is ignored only when judging whether there is a task. The task " p " is accepted
// here, and the command tests show that it is then passed with its spaces.
TEST_F(ProviderCommandTest, ClaudeValidate) {
  expectValidation(
      "claude",
      {
          {"empty task", [](task::Request&) {}, "claude task is required"},
          {"blank task", [](task::Request& r) { r.Task = "  \n"; }, "claude task is required"},
          {"task", [](task::Request& r) { r.Task = " p "; }, nullptr},
          {"every field", [](task::Request& r) { r = everyField(); }, nullptr},
      });
}

// Fixes the order: the prompt directly after --print, then the options, the permission flag, and
// the caller's own arguments last. Fields such as WorkingDir, Subcommand and Images leave no
// trace. Both --continue and --resume appear, since neither suppresses the other here.
TEST_F(ProviderCommandTest, ClaudeEveryOption) {
  EXPECT_EQ(command("claude", everyField()), (Args{"claude",
                                                   "--print",
                                                   " fix the bug ",
                                                   "--output-format",
                                                   "stream-json",
                                                   "--verbose",
                                                   "--model",
                                                   "m1",
                                                   "--json-schema",
                                                   "{}",
                                                   "--continue",
                                                   "--resume",
                                                   "s1",
                                                   "--max-turns",
                                                   "7",
                                                   "--add-dir",
                                                   "/a",
                                                   "--add-dir",
                                                   "/b",
                                                   "--allowedTools",
                                                   "Read,Edit",
                                                   "--disallowedTools",
                                                   "Bash",
                                                   "--tools",
                                                   "default",
                                                   "--permission-mode",
                                                   "plan",
                                                   "--max-budget-usd",
                                                   "2.50",
                                                   "--permission-prompt-tool",
                                                   "mcp__ask",
                                                   "--dangerously-skip-permissions",
                                                   "--x",
                                                   "y"}));
}

// Covers what turns each claude option on or off. Without a format, stream-json is used, and
// --verbose goes with that format alone. Exactly "text" leaves the format option out, while "Text"
// or "yaml" is passed through. An unset SkipPermissions acts as true, so the flag disappears only
// on an explicit false.
TEST_F(ProviderCommandTest, ClaudeConditions) {
  // The command for prompt "p" with `middle` between the defaults.
  const auto plain = [](Args middle) {
    // The middle part goes between --verbose and the permission flag, matching where the adapter
    // puts optional settings. With {"--max-turns", "1"} the result ends in "--verbose --max-turns
    // 1 --dangerously-skip-permissions".
    Args out{"claude", "--print", "p", "--output-format", "stream-json", "--verbose"};
    out.insert(out.end(), middle.begin(), middle.end());
    out.emplace_back("--dangerously-skip-permissions");
    return out;
  };
  // The option appears when the amount is above zero, judged before rounding: 0.004 still gives
  // "0.00". Two-decimal rounding works on the stored binary value, so 2.675, held slightly below
  // itself, becomes 2.67, 1.005 becomes 1.00, and 0.005, held slightly above, becomes 0.01.
  const auto budget = [](double usd) { return [usd](task::Request& r) { r.MaxBudgetUSD = usd; }; };
  expectCommands(
      "claude",
      {
          {"only a prompt", [](task::Request&) {}, plain({})},
          {"prompt untrimmed",
           [](task::Request& r) { r.Task = " p\n"; },
           {"claude", "--print", " p\n", "--output-format", "stream-json", "--verbose",
            "--dangerously-skip-permissions"}},
          {"stream-json named", [](task::Request& r) { r.OutputFormat = "stream-json"; },
           plain({})},
          {"json",
           [](task::Request& r) { r.OutputFormat = "json"; },
           {"claude", "--print", "p", "--output-format", "json", "--dangerously-skip-permissions"}},
          {"text",
           [](task::Request& r) { r.OutputFormat = "text"; },
           {"claude", "--print", "p", "--dangerously-skip-permissions"}},
          {"other format",
           [](task::Request& r) { r.OutputFormat = "yaml"; },
           {"claude", "--print", "p", "--output-format", "yaml", "--dangerously-skip-permissions"}},
          {"format not exactly text",
           [](task::Request& r) { r.OutputFormat = "Text"; },
           {"claude", "--print", "p", "--output-format", "Text", "--dangerously-skip-permissions"}},
          {"skip permissions true", [](task::Request& r) { r.SkipPermissions = true; }, plain({})},
          {"skip permissions false",
           [](task::Request& r) { r.SkipPermissions = false; },
           {"claude", "--print", "p", "--output-format", "stream-json", "--verbose"}},
          {"blank values count",
           [](task::Request& r) {
             // Single-valued options are left out only when empty. Whitespace counts as a value
             // and is passed unchanged, unlike blank entries in the directory list.
             r.Model = " ";
             r.ResumeSession = "\t";
             r.PermissionMode = "  ";
           },
           plain({"--model", " ", "--resume", "\t", "--permission-mode", "  "})},
          {"max turns 0", [](task::Request& r) { r.MaxTurns = 0; }, plain({})},
          {"max turns negative", [](task::Request& r) { r.MaxTurns = -3; }, plain({})},
          {"max turns 1", [](task::Request& r) { r.MaxTurns = 1; }, plain({"--max-turns", "1"})},
          {"blank add dirs skipped",
           [](task::Request& r) {
             // Blank entries are dropped, but a kept entry is not trimmed: " /a " goes through
             // with both spaces.
             r.AddDirs = {"", " /a ", " \n", "/b"};
           },
           plain({"--add-dir", " /a ", "--add-dir", "/b"})},
          {"tool lists unfiltered",
           [](task::Request& r) {
             // Tool names are joined with commas without any filtering, so the empty middle entry
             // leaves two commas in a row, "a,,b".
             r.AllowedTools = {"a", "", "b"};
             r.DisallowedTools = {" "};
           },
           plain({"--allowedTools", "a,,b", "--disallowedTools", " "})},
          {"tool lists of one empty entry",
           [](task::Request& r) {
             // The list's size decides, not the joined text: one empty entry joins to an empty
             // string, yet the option is still emitted with that empty value. An empty list would
             // leave it out.
             r.AllowedTools = {""};
             r.DisallowedTools = {""};
           },
           plain({"--allowedTools", "", "--disallowedTools", ""})},
          {"budget 1.5", budget(1.5), plain({"--max-budget-usd", "1.50"})},
          {"budget rounds to zero", budget(0.004), plain({"--max-budget-usd", "0.00"})},
          {"budget 2.675", budget(2.675), plain({"--max-budget-usd", "2.67"})},
          {"budget 0.005", budget(0.005), plain({"--max-budget-usd", "0.01"})},
          {"budget 1.005", budget(1.005), plain({"--max-budget-usd", "1.00"})},
          {"budget 0", budget(0), plain({})},
          {"budget negative", budget(-1), plain({})},
          {"args unchanged and last",
           [](task::Request& r) {
             // Extra arguments are copied as they are, including an empty one and a repeat of
             // --print. With permissions not skipped, they follow --verbose directly.
             r.Args = {"", " -v ", "--print"};
             r.SkipPermissions = false;
           },
           {"claude", "--print", "p", "--output-format", "stream-json", "--verbose", "", " -v ",
            "--print"}},
      });
}

// Codex accepts an empty prompt, and an empty subcommand counts as exec. Subcommand names must
// match exactly, with no trimming or case folding.
TEST_F(ProviderCommandTest, CodexValidate) {
  // The lambda keeps only the pointer, which stays valid because the callers pass string literals.
  const auto sub = [](const char* s) { return [s](task::Request& r) { r.Subcommand = s; }; };
  expectValidation("codex",
                   {
                       {"default exec, empty prompt", [](task::Request&) {}, nullptr},
                       {"exec", sub("exec"), nullptr},
                       {"apply", sub("apply"), nullptr},
                       {"resume", sub("resume"), nullptr},
                       {"sandbox", sub("sandbox"), nullptr},
                       {"every field", [](task::Request& r) { r = everyField(); }, nullptr},
                       {"case matters", sub("Exec"), R"(unsupported codex subcommand "Exec")"},
                       {"not trimmed", sub(" exec"), R"(unsupported codex subcommand " exec")"},
                       {"other", sub("login"), R"(unsupported codex subcommand "login")"},
                       {"escaped", sub("a\"b\\\n"), R"(unsupported codex subcommand "a\"b\\\n")"},
                   });
}

// The working directory comes before "exec", and the other options follow "exec resume". After the
// extra arguments come the positionals, session first and prompt second, then the repository check
// flag. Model, OutputFormat and the claude and gemini settings are absent.
TEST_F(ProviderCommandTest, CodexEveryOption) {
  EXPECT_EQ(command("codex", everyField()), (Args{"codex",
                                                  "-C",
                                                  "/w",
                                                  "exec",
                                                  "resume",
                                                  "--sandbox",
                                                  "read-only",
                                                  "--ask-for-approval",
                                                  "auto",
                                                  "--search",
                                                  "--full-auto",
                                                  "--ephemeral",
                                                  "--last",
                                                  "--all",
                                                  "--add-dir",
                                                  "/a",
                                                  "--add-dir",
                                                  "/b",
                                                  "--image=a.png,b.png",
                                                  "--profile",
                                                  "fast",
                                                  "--config",
                                                  "k=v",
                                                  "--config",
                                                  "x=1",
                                                  "--output-last-message",
                                                  "/tmp/last",
                                                  "--output-schema",
                                                  "/tmp/schema.json",
                                                  "--x",
                                                  "y",
                                                  "s1",
                                                  " fix the bug ",
                                                  "--skip-git-repo-check"}));
}

// The repository check flag is added unless Args already holds exactly that string; a copy with a
// leading space does not count. A prompt equal to the flag does not count either: the flag is
// still added, and the prompt follows it after "--".
TEST_F(ProviderCommandTest, CodexConditions) {
  // Being constexpr, it can be named in the lambdas below without a capture, because they use only
  // its value.
  constexpr const char* skip = "--skip-git-repo-check";
  expectCommands(
      "codex",
      {
          {"only a prompt", [](task::Request&) {}, {"codex", "exec", "p", skip}},
          {"working dir",
           [](task::Request& r) { r.WorkingDir = "/w"; },
           {"codex", "-C", "/w", "exec", "p", skip}},
          {"empty prompt left out", [](task::Request& r) { r.Task = ""; }, {"codex", "exec", skip}},
          {"prompt untrimmed",
           [](task::Request& r) { r.Task = " p\n"; },
           {"codex", "exec", " p\n", skip}},
          {"apply",
           [](task::Request& r) { r.Subcommand = "apply"; },
           {"codex", "apply", "p", skip}},
          {"sandbox subcommand",
           [](task::Request& r) { r.Subcommand = "sandbox"; },
           {"codex", "sandbox", "p", skip}},
          {"resume with session",
           [](task::Request& r) {
             // The session stands between "resume" and the prompt, as both are positional and
             // their order tells them apart. Under other subcommands the session is ignored, and
             // without a session the prompt follows "resume" directly.
             r.Subcommand = "resume";
             r.ResumeSession = "s1";
           },
           {"codex", "exec", "resume", "s1", "p", skip}},
          {"resume without session",
           [](task::Request& r) { r.Subcommand = "resume"; },
           {"codex", "exec", "resume", "p", skip}},
          {"session ignored outside resume",
           [](task::Request& r) { r.ResumeSession = "s1"; },
           {"codex", "exec", "p", skip}},
          {"last and all whatever the subcommand",
           [](task::Request& r) {
             // Neither flag is tied to resume: they are emitted for apply as well.
             r.Subcommand = "apply";
             r.ResumeLast = true;
             r.ResumeAll = true;
           },
           {"codex", "apply", "--last", "--all", "p", skip}},
          {"images as one argument",
           [](task::Request& r) {
             // Images share one element after "--image=", joined by commas, and the blank entry is
             // kept. This differs from the directory and config lists, which repeat their flag and
             // skip blanks.
             r.Images = {"a.png", " ", "b.png"};
           },
           {"codex", "exec", "--image=a.png, ,b.png", "p", skip}},
          {"one image",
           [](task::Request& r) { r.Images = {"a.png"}; },
           {"codex", "exec", "--image=a.png", "p", skip}},
          {"blank list entries skipped",
           [](task::Request& r) {
             // Skipping applies to blank entries only; " /a " keeps its spaces.
             r.AddDirs = {" ", " /a "};
             r.ConfigOverrides = {"", "k=v", "\t"};
           },
           {"codex", "exec", "--add-dir", " /a ", "--config", "k=v", "p", skip}},
          {"blank values count",
           [](task::Request& r) {
             // As with claude, a single value made of spaces is still a value and brings its
             // option along.
             r.SandboxMode = " ";
             r.Profile = "  ";
           },
           {"codex", "exec", "--sandbox", " ", "--profile", "  ", "p", skip}},
          {"other adapters' fields ignored",
           [](task::Request& r) {
             // Includes Model and the boolean Sandbox, which have obvious counterparts elsewhere
             // but no effect on a codex command.
             r.Model = "m";
             r.OutputFormat = "json";
             r.Sandbox = true;
             r.SkipPermissions = true;
             r.MaxTurns = 3;
             r.ListSessions = true;
           },
           {"codex", "exec", "p", skip}},
          {"args unchanged before the prompt",
           [](task::Request& r) {
             // An empty extra argument is preserved, and all of them precede the prompt, whereas
             // claude gets its extra arguments after an ordinary prompt.
             r.Args = {"--json", ""};
           },
           {"codex", "exec", "--json", "", "p", skip}},
          {"skip flag among args not repeated",
           [](task::Request& r) { r.Args = {skip}; },
           {"codex", "exec", skip, "p"}},
          {"prompt that is the skip flag, after the options",
           [](task::Request& r) { r.Task = skip; },
           {"codex", "exec", skip, "--", skip}},
          {"only an exact match counts",
           [](task::Request& r) { r.Args = {" --skip-git-repo-check"}; },
           {"codex", "exec", " --skip-git-repo-check", "p", skip}},
      });
}

// Listing sessions or naming one to delete stands in for a task. A DeleteSession of spaces does
// not, so it passes only when a real task is there as well.
TEST_F(ProviderCommandTest, GeminiValidate) {
  constexpr const char* required = "gemini task is required";
  expectValidation(
      "gemini",
      {
          {"empty", [](task::Request&) {}, required},
          {"blank task", [](task::Request& r) { r.Task = "  \n"; }, required},
          {"task", [](task::Request& r) { r.Task = "p"; }, nullptr},
          {"list sessions", [](task::Request& r) { r.ListSessions = true; }, nullptr},
          {"delete session", [](task::Request& r) { r.DeleteSession = "s1"; }, nullptr},
          {"blank delete session", [](task::Request& r) { r.DeleteSession = "  "; }, required},
          {"blank delete session with a task",
           [](task::Request& r) {
             r.DeleteSession = "  ";
             r.Task = "p";
           },
           nullptr},
          {"every field", [](task::Request& r) { r = everyField(); }, nullptr},
      });
}

// The extra arguments come before --prompt, which is last. Directories, server names and
// extensions each repeat their flag for every entry. SandboxMode leaves no trace: --sandbox stands
// here without a value.
TEST_F(ProviderCommandTest, GeminiEveryOption) {
  EXPECT_EQ(command("gemini", everyField()), (Args{"gemini",
                                                   "--output-format",
                                                   "stream-json",
                                                   "--model",
                                                   "m1",
                                                   "--debug",
                                                   "--experimental-acp",
                                                   "--screen-reader",
                                                   "--list-sessions",
                                                   "--delete-session",
                                                   "old",
                                                   "--approval-mode",
                                                   "auto",
                                                   "--sandbox",
                                                   "--resume",
                                                   "s1",
                                                   "--include-directories",
                                                   "/i1",
                                                   "--include-directories",
                                                   "/i2",
                                                   "--allowed-mcp-server-names",
                                                   "srv1",
                                                   "--allowed-mcp-server-names",
                                                   "srv2",
                                                   "--extensions",
                                                   "e1",
                                                   "--extensions",
                                                   "e2",
                                                   "--x",
                                                   "y",
                                                   "--prompt",
                                                   " fix the bug "}));
}

// Gemini has no default output format: the option is absent when the field is empty, and "text" is
// passed like other values, whereas claude drops it.
TEST_F(ProviderCommandTest, GeminiConditions) {
  expectCommands("gemini",
                 {
                     {"only a prompt", [](task::Request&) {}, {"gemini", "--prompt", "p"}},
                     {"prompt untrimmed",
                      [](task::Request& r) { r.Task = " p\n"; },
                      {"gemini", "--prompt", " p\n"}},
                     {"list sessions without a prompt",
                      [](task::Request& r) {
                        // An empty task removes --prompt along with its value, so no empty prompt
                        // is sent when the request only lists sessions.
                        r.Task = "";
                        r.ListSessions = true;
                      },
                      {"gemini", "--list-sessions"}},
                     {"blank delete session passed",
                      [](task::Request& r) { r.DeleteSession = "  "; },
                      {"gemini", "--delete-session", "  ", "--prompt", "p"}},
                     {"text format passed",
                      [](task::Request& r) { r.OutputFormat = "text"; },
                      {"gemini", "--output-format", "text", "--prompt", "p"}},
                     {"sandbox mode ignored",
                      [](task::Request& r) { r.SandboxMode = "docker"; },
                      {"gemini", "--prompt", "p"}},
                     {"sandbox flag",
                      [](task::Request& r) { r.Sandbox = true; },
                      {"gemini", "--sandbox", "--prompt", "p"}},
                     {"blank list entries skipped",
                      [](task::Request& r) {
                        // The three lists follow one rule: blank entries vanish, the others are
                        // passed untrimmed, each behind its own flag.
                        r.IncludeDirectories = {" ", " /i "};
                        r.AllowedMCPServerNames = {"", "srv"};
                        r.Extensions = {"\n", "e"};
                      },
                      {"gemini", "--include-directories", " /i ", "--allowed-mcp-server-names",
                       "srv", "--extensions", "e", "--prompt", "p"}},
                     {"other adapters' fields ignored",
                      [](task::Request& r) {
                        // A working directory gives gemini no argument, so it has to take effect
                        // by some other means than this command.
                        r.WorkingDir = "/w";
                        r.Subcommand = "exec";
                        r.SkipPermissions = true;
                        r.AddDirs = {"/a"};
                        r.Images = {"a.png"};
                        r.MaxTurns = 3;
                      },
                      {"gemini", "--prompt", "p"}},
                     {"args before the prompt",
                      [](task::Request& r) {
                        // The empty argument stays in place, so the caller's list arrives element
                        // for element.
                        r.Args = {"", "--yolo"};
                      },
                      {"gemini", "", "--yolo", "--prompt", "p"}},
                 });
}

}  // namespace
}  // namespace morvane::providers

namespace morvane::providers {
namespace {

// A prompt that begins with "-" would be read as options: it comes after
// "--" (claude, codex) or glued to its option (gemini); other prompts keep
// their place.
TEST_F(ProviderCommandTest, PromptThatLooksLikeAnOption) {
  // The extra argument in these rows shows where caller options land relative to the prompt: they
  // must come before "--", since what follows it is no longer parsed as an option.
  const auto prompt = [](const char* text) {
    return [text](task::Request& r) {
      r.Task = text;
      r.Args = {"--extra"};
    };
  };
  // Claude's prompt normally follows --print. A leading dash moves it to the very end, behind the
  // extra arguments and the separator, and a lone "-" is treated the same way. Only the first
  // character matters, so "fix -v" keeps its usual place.
  expectCommands("claude", {
                               {"option-like prompt last",
                                prompt("-v fix it"),
                                {"claude", "--print", "--output-format", "stream-json", "--verbose",
                                 "--dangerously-skip-permissions", "--extra", "--", "-v fix it"}},
                               {"a lone dash",
                                prompt("-"),
                                {"claude", "--print", "--output-format", "stream-json", "--verbose",
                                 "--dangerously-skip-permissions", "--extra", "--", "-"}},
                               {"a dash inside stays first",
                                prompt("fix -v"),
                                {"claude", "--print", "fix -v", "--output-format", "stream-json",
                                 "--verbose", "--dangerously-skip-permissions", "--extra"}},
                           });
  // An ordinary prompt is followed by the repository check flag. With a leading dash the two swap,
  // because a flag placed after "--" would be read as another positional.
  expectCommands("codex",
                 {
                     {"option-like prompt last",
                      prompt("-v fix it"),
                      {"codex", "exec", "--extra", "--skip-git-repo-check", "--", "-v fix it"}},
                     {"the session stays before the separator",
                      [](task::Request& r) {
                        // The session precedes both the flag and the separator, so "--help" is
                        // left as the only argument after "--".
                        r.Task = "--help";
                        r.Subcommand = "resume";
                        r.ResumeSession = "s1";
                      },
                      {"codex", "exec", "resume", "s1", "--skip-git-repo-check", "--", "--help"}},
                     {"other prompts unchanged",
                      prompt("fix -v"),
                      {"codex", "exec", "--extra", "fix -v", "--skip-git-repo-check"}},
                 });
  // Gemini's prompt is an option value rather than a positional, so it is attached with an equals
  // sign and the two form one element. As a separate element, "-v fix it" could be taken for the
  // next option.
  expectCommands(
      "gemini",
      {
          {"one argument", prompt("-v fix it"), {"gemini", "--extra", "--prompt=-v fix it"}},
          {"other prompts unchanged",
           prompt("fix -v"),
           {"gemini", "--extra", "--prompt", "fix -v"}},
      });
}

// Prompts of the given size, of "x"s after an optional leading text.
std::string sized(size_t n, std::string_view lead = "") {
  // The size counts the leading text: sized(102401, "-v") is "-v" followed by 102399 x's. A lead
  // longer than n would be cut to n, as resize also shrinks.
  std::string s(lead);
  s.resize(n, 'x');
  return s;
}

TEST_F(ProviderCommandTest, LongPromptsGoToStandardInput) {
  // The limit is inclusive. With the 102400 bytes named in the refusal messages further down, a
  // prompt of that size is still an argument and one byte more is not. The dashed prompt is over
  // the limit as well, to show which rule wins.
  const std::string at = sized(maxPromptArgBytes), below = sized(maxPromptArgBytes - 1),
                    above = sized(maxPromptArgBytes + 1),
                    dashed = sized(maxPromptArgBytes + 1, "-v");
  // Text and the extra edit are captured by copy, because the returned lambda outlives this call.
  // The second parameter defaults to an empty function, which must be tested before use since
  // calling it would throw.
  const auto prompt = [](const std::string& text, std::function<void(task::Request&)> more = {}) {
    return [text, more](task::Request& r) {
      r.Task = text;
      r.Args = {"--extra"};
      if (more) more(r);
    };
  };
  const auto resume = [](task::Request& r) {
    r.Subcommand = "resume";
    r.ResumeSession = "s1";
  };
  const Args claudeFlags = {"--output-format", "stream-json", "--verbose",
                            "--dangerously-skip-permissions", "--extra"};
  // Takes the prompt as a list of zero or one element. An empty list describes the command whose
  // prompt has left the arguments: --print is then followed directly by the flags. Capturing by
  // reference is fine, as the helper is called only while the test's locals exist.
  const auto claude = [&](const Args& argPrompt) {
    Args a{"claude", "--print"};
    a.insert(a.end(), argPrompt.begin(), argPrompt.end());
    a.insert(a.end(), claudeFlags.begin(), claudeFlags.end());
    return a;
  };
  // Size is decided before the dash rule: an oversized prompt starting with "-v" adds neither
  // itself nor a "--" separator.
  expectCommands("claude", {
                               {"below", prompt(below), claude({below})},
                               {"at the limit", prompt(at), claude({at})},
                               {"above", prompt(above), claude({})},
                               {"above, option-like", prompt(dashed), claude({})},
                           });
  // Codex gets a "-" in the prompt's usual position, its sign for reading the prompt from standard
  // input. It is not treated as an option-like prompt, so no "--" appears, and on resume it still
  // comes after the session.
  expectCommands(
      "codex",
      {
          {"below", prompt(below), {"codex", "exec", "--extra", below, "--skip-git-repo-check"}},
          {"at the limit", prompt(at), {"codex", "exec", "--extra", at, "--skip-git-repo-check"}},
          {"above", prompt(above), {"codex", "exec", "--extra", "-", "--skip-git-repo-check"}},
          {"above, option-like",
           prompt(dashed),
           {"codex", "exec", "--extra", "-", "--skip-git-repo-check"}},
          {"above, resumed",
           prompt(above, resume),
           {"codex", "exec", "resume", "--extra", "s1", "-", "--skip-git-repo-check"}},
      });
  // Gemini loses --prompt together with the text, leaving no placeholder behind.
  expectCommands("gemini", {
                               {"below", prompt(below), {"gemini", "--extra", "--prompt", below}},
                               {"at the limit", prompt(at), {"gemini", "--extra", "--prompt", at}},
                               {"above", prompt(above), {"gemini", "--extra"}},
                               {"above, option-like", prompt(dashed), {"gemini", "--extra"}},
                           });
}

TEST_F(ProviderCommandTest, PromptsLongerThanAToolTakesAreRefused) {
  // The lambda stores just the size and builds the text when the row runs, so a table of prompts
  // of many megabytes does not hold them all at once. The default empty subcommand means exec for
  // codex.
  const auto task = [](size_t n, const char* subcommand = "") {
    return [n, subcommand](task::Request& r) {
      r.Task = sized(n);
      r.Subcommand = subcommand;
    };
  };
  // Shifting left by 20 multiplies by 1048576, giving 10485760 and 8388608 bytes. The operands are
  // size_t from the start, so the arithmetic is done in the type of a string's length.
  constexpr size_t claudeLimit = size_t{10} << 20, geminiLimit = size_t{8} << 20;
  // The limit itself is allowed and one more byte is refused. The message states both the actual
  // size and the limit, so a change to either limit has to be reflected in these texts.
  expectValidation("claude", {
                                 {"at its limit", task(claudeLimit), nullptr},
                                 {"over it", task(claudeLimit + 1),
                                  "claude prompt too large: 10485761 bytes, the limit is 10485760"},
                             });
  expectValidation("gemini", {
                                 {"at its limit", task(geminiLimit), nullptr},
                                 {"over it", task(geminiLimit + 1),
                                  "gemini prompt too large: 8388609 bytes, the limit is 8388608"},
                             });
  // Exec and resume accept a prompt past claude's limit, since long ones leave the argument list.
  // Apply and sandbox are held to the size of one argument, 102400 bytes, and their messages name
  // the subcommand.
  expectValidation(
      "codex", {
                   {"exec reads any size", task(claudeLimit + 1), nullptr},
                   {"resume too", task(claudeLimit + 1, "resume"), nullptr},
                   {"sandbox at one argument's limit", task(maxPromptArgBytes, "sandbox"), nullptr},
                   {"sandbox over it", task(maxPromptArgBytes + 1, "sandbox"),
                    "codex sandbox prompt too large: 102401 bytes, the limit is 102400"},
                   {"apply over it", task(maxPromptArgBytes + 1, "apply"),
                    "codex apply prompt too large: 102401 bytes, the limit is 102400"},
               });
  // The tables above compare message text only. This checks the error's kind, which lets a caller
  // recognise an oversized prompt without parsing the message.
  task::Request tooLong;
  tooLong.Task = sized(claudeLimit + 1);
  const auto refused = adapter("claude").Validate(tooLong);
  // Fatal, because the next line reads error(), which needs a failed result.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::too_large));
}

}  // namespace
}  // namespace morvane::providers

namespace morvane::providers {
namespace {

// One row of a follow-up table. The session is not part of it, as the helper passes the same one
// each time.
struct FollowUpCase {
  const char* name;
  std::function<void(task::Request&)> edit;  // applied to a request with Task "p"
  Args want;
};

// Passes "S" as the session separately from the request, so rows that fill in ResumeSession show
// which of the two wins.
void expectFollowUps(std::string_view provider, const std::vector<FollowUpCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::Request req;
    req.Task = "p";
    c.edit(req);
    const auto got = adapter(provider).FollowUpCommand(req, "S");
    // Has to come before the dereference below, which needs a built command.
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// The resume option sits among the ordinary options, after --model and before the permission flag.
// The other settings follow the same rules as in a first command.
TEST_F(ProviderCommandTest, ClaudeFollowUp) {
  expectFollowUps("claude", {
                                {"a prompt",
                                 [](task::Request&) {},
                                 {"claude", "--print", "p", "--output-format", "stream-json",
                                  "--verbose", "--resume", "S", "--dangerously-skip-permissions"}},
                                {"the session named replaces the request's own",
                                 [](task::Request& r) {
                                   // Both ways of choosing a session are set, and both must give
                                   // way: neither --continue nor "old" may appear beside "--resume
                                   // S".
                                   r.ContinueSession = true;
                                   r.ResumeSession = "old";
                                   r.OutputFormat = "json";
                                   r.Model = "m1";
                                 },
                                 {"claude", "--print", "p", "--output-format", "json", "--model",
                                  "m1", "--resume", "S", "--dangerously-skip-permissions"}},
                            });
}

// The result is "exec resume S" whatever subcommand the request names, even apply. The prompt
// rules carry over, including the "--" before a prompt that starts with a dash.
TEST_F(ProviderCommandTest, CodexFollowUp) {
  expectFollowUps("codex",
                  {
                      {"a prompt",
                       [](task::Request&) {},
                       {"codex", "exec", "resume", "S", "p", "--skip-git-repo-check"}},
                      // "exec resume" refuses these; before "exec" they hold for it.
                      {"options of the whole program first",
                       [](task::Request& r) {
                         // The first six settings must come out before "exec", unlike in a first
                         // command, where only -C does. Ephemeral, Images, ConfigOverrides and
                         // Args stay after "resume", followed by the session and the prompt.
                         r.WorkingDir = "/w";
                         r.SandboxMode = "read-only";
                         r.ApprovalMode = "never";
                         r.Search = true;
                         r.AddDirs = {"/a"};
                         r.Profile = "fast";
                         r.Ephemeral = true;
                         r.Images = {"a.png"};
                         r.ConfigOverrides = {"k=v"};
                         r.Args = {"--json"};
                       },
                       {"codex",       "-C",
                        "/w",          "--sandbox",
                        "read-only",   "--ask-for-approval",
                        "never",       "--search",
                        "--add-dir",   "/a",
                        "--profile",   "fast",
                        "exec",        "resume",
                        "--ephemeral", "--image=a.png",
                        "--config",    "k=v",
                        "--json",      "S",
                        "p",           "--skip-git-repo-check"}},
                      {"the session named, not the last nor another",
                       [](task::Request& r) {
                         // Choosing the last session or all of them would conflict with the one
                         // named, so --last and --all are dropped together with "old".
                         r.Subcommand = "resume";
                         r.ResumeSession = "old";
                         r.ResumeLast = true;
                         r.ResumeAll = true;
                       },
                       {"codex", "exec", "resume", "S", "p", "--skip-git-repo-check"}},
                      {"any subcommand resumes",
                       [](task::Request& r) { r.Subcommand = "apply"; },
                       {"codex", "exec", "resume", "S", "p", "--skip-git-repo-check"}},
                      {"a prompt that looks like an option",
                       [](task::Request& r) { r.Task = "-x"; },
                       {"codex", "exec", "resume", "S", "--skip-git-repo-check", "--", "-x"}},
                  });
}

// The session option takes its usual place before the prompt, and an unset output format again
// adds nothing.
TEST_F(ProviderCommandTest, GeminiFollowUp) {
  expectFollowUps(
      "gemini",
      {
          {"a prompt", [](task::Request&) {}, {"gemini", "--resume", "S", "--prompt", "p"}},
          {"a run, not a session list",
           [](task::Request& r) {
             // Listing and deleting are left out, although a first command would pass them on, so
             // the follow-up runs the prompt. The request's "latest" gives way to the named
             // session.
             r.OutputFormat = "json";
             r.ListSessions = true;
             r.DeleteSession = "3";
             r.ResumeSession = "latest";
           },
           {"gemini", "--output-format", "json", "--resume", "S", "--prompt", "p"}},
      });
}

// The session becomes a bare argument for codex, where a leading dash would make it an option, so
// the check applies before a command is built. The message quotes the refused id with escapes,
// which keeps a newline or zero byte readable.
TEST_F(ProviderCommandTest, FollowUpRefusesWhatIsNoSessionID) {
  // The zero-byte row needs the explicit length 3. Built from the literal alone, the string would
  // end at the zero byte and become "a", which breaks none of the rules tested here.
  const struct {
    std::string session;
    const char* error;  // after the provider's name
  } cases[] = {
      {"", " follow-up needs a session id"},
      {"-r", R"( follow-up session "-r" looks like an option)"},
      {"--dangerously-skip-permissions",
       R"( follow-up session "--dangerously-skip-permissions" looks like an option)"},
      {"a\nb", R"( follow-up session "a\nb" holds a control character)"},
      {std::string("a\0b", 3), R"( follow-up session "a\x00b" holds a control character)"},
  };
  // A valid task is supplied so that a missing prompt cannot be the cause of the refusals.
  task::Request req;
  req.Task = "p";
  // All three adapters must refuse the same ids in the same words, with only the provider's name
  // in front differing.
  for (const char* provider : {"claude", "codex", "gemini"})
    for (const auto& c : cases)
      EXPECT_ERROR(adapter(provider).FollowUpCommand(req, c.session),
                   provider + std::string(c.error));
}

}  // namespace
}  // namespace morvane::providers
