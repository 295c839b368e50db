// The excerpt of what a provider said that is added to the error of a failed run.
#include <string>
#include <vector>

#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using Lines = std::vector<std::string>;

// Only a line feed separates lines. A carriage return is removed as white space at the end of a
// line, but one in the middle stays and does not split it.
TEST(NonEmptyTrimmedLines, SplitsTrimsAndDropsBlankLines) {
  const struct {
    std::string raw;
    Lines want;
  } cases[] = {
      {"", {}},
      {"\n\n \t\n", {}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n\r\n", {"one", "two"}},
      {"  one  \n\t two\t\n", {"one", "two"}},
      // No-break, em and ideographic spaces are white space too.
      {"\u00a0one\u2003\n\u3000\n", {"one"}},
      {"in\r side", {"in\r side"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nonEmptyTrimmedLines(c.raw), c.want) << c.raw;
}

// The comparison is exact, so "a" and "A" count as different lines.
TEST(AppendUnique, AddsOnlyNewLinesInOrder) {
  const struct {
    Lines lines;
    std::string candidate;
    Lines want;
  } cases[] = {
      {{}, "a", {"a"}},
      {{"a", "b"}, "c", {"a", "b", "c"}},
      {{"a", "b"}, "a", {"a", "b"}},
      {{"a"}, "A", {"a", "A"}},
  };
  // Each case is copied because `appendUnique` changes the list in place and the table is const.
  for (auto c : cases) {
    appendUnique(c.lines, c.candidate);
    EXPECT_EQ(c.lines, c.want) << c.candidate;
  }
}

// There are two modes. If some line looks like a diagnostic, only such lines are kept, up to four;
// otherwise the first three distinct lines are. So "one, two, two, three, four" gives one, two,
// three, and with "fatal: a" given twice, "fatal: e" is the fifth distinct line and is dropped.
TEST(DiagnosticExcerpt, PrefersDiagnosticLines) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \n\t\n", ""},
      {"Loading model\nError: quota exceeded\nDone", "Error: quota exceeded"},
      {"error 1\nerror 2\nerror 3\nerror 4\nerror 5\nerror 6",
       "error 1\nerror 2\nerror 3\nerror 4"},
      // A repeated line is selected once and does not count towards the four.
      {"fatal: a\nfatal: a\nfatal: b\nfatal: c\nfatal: d\nfatal: e",
       "fatal: a\nfatal: b\nfatal: c\nfatal: d"},
      {"one\ntwo\ntwo\nthree\nfour", "one\ntwo\nthree"},
      {"  Error: one  \r\n\r\n\t fatal: two\r\n", "Error: one\nfatal: two"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticExcerpt(c.raw), c.want) << c.raw;
}

// Matching ignores case, and "rate limit" is found with a space, with a hyphen or as one word.
TEST(DiagnosticExcerpt, RecognisesDiagnosticWords) {
  const struct {
    const char* line;
    bool diagnostic;
  } cases[] = {
      {"Rate limit reached", true}, {"status 429", true},        {"RESOURCE_EXHAUSTED", true},
      {"ratelimit", true},          {"Rate-Limit", true},        {"request timed out", true},
      {"Permission denied", true},  {"model unavailable", true}, {"Retrying", false},
      {"all good", false},
  };
  for (const auto& c : cases) {
    // Behind a plain line, which only the no-match fallback keeps.
    const std::string raw = std::string("starting\n") + c.line;
    // A recognised line comes back alone, while an unrecognised one comes back together with
    // "starting". On its own, the line would be returned either way and the case would show
    // nothing.
    EXPECT_EQ(diagnosticExcerpt(raw), c.diagnostic ? c.line : raw) << c.line;
  }
}

TEST(DiagnosticExcerpt, CutsLongExcerpts) {
  // One line of 6 + 994 = 1000 characters with no white space near the cut, so the excerpt is
  // exactly the limit plus the ellipsis.
  const std::string plain = "error " + std::string(994, 'x');
  EXPECT_EQ(diagnosticExcerpt(plain), plain.substr(0, errorExcerptLimit) + "...");

  // White space at the cut goes before the ellipsis.
  const std::string spaced =
      "error " + std::string(589, 'x') + std::string(10, ' ') + std::string(395, 'y');
  // The text ends at 595 and the spaces run to 605, so this case holds only while
  // `errorExcerptLimit` lies between those two. Changing the limit means moving the spaces as
  // well.
  ASSERT_EQ(spaced.size(), 1000u);
  EXPECT_EQ(diagnosticExcerpt(spaced), "error " + std::string(589, 'x') + "...");

  // The limit applies to the joined lines.
  const std::string line = "error " + std::string(240, 'z');
  const std::string joined = line + " 1\n" + line + " 2\n" + line + " 3";
  const std::string excerpt = diagnosticExcerpt(joined);
  EXPECT_EQ(excerpt, joined.substr(0, errorExcerptLimit) + "...");
  // The ellipsis comes on top of the limit and is not counted in it.
  EXPECT_LE(excerpt.size(), errorExcerptLimit + 3);
}

// The excerpt follows the base error after a colon and a space. With an empty base it stands
// alone, and a base that already contains it is left unchanged, so "fatal: boom" is not said
// twice. The answer text "No output from Codex" adds nothing, although other plain text would be
// kept by the fallback.
TEST(EnrichProviderError, AddsWhatTheProviderSaid) {
  const struct {
    std::string base;
    std::string stderr_;
    std::string finalText;
    std::string want;
  } cases[] = {
      {"exit status 1", "Working on the task...\nError: quota exceeded\n", "",
       "exit status 1: Error: quota exceeded"},
      {"exit status 1", "one\ntwo\ntwo\nthree\nfour", "", "exit status 1: one\ntwo\nthree"},
      // Standard error says nothing, so the answer text is used.
      {"exit status 1", " \n\t\n", "Error: denied by policy",
       "exit status 1: Error: denied by policy"},
      {"exit status 1", "", "No output from Codex", "exit status 1"},
      {"exit status 1: fatal: boom", "fatal: boom\n", "", "exit status 1: fatal: boom"},
      {"", "fatal: boom\n", "", "fatal: boom"},
      {"", "", "", ""},
      {"task timed out", "  Error: one  \r\n\r\n\t fatal: two\r\n", "",
       "task timed out: Error: one\nfatal: two"},
      // Standard error wins over the answer text.
      {"exit status 3", "fatal: from stderr", "error: from the answer",
       "exit status 3: fatal: from stderr"},
  };
  for (const auto& c : cases) {
    task::NormalizedResult normalized;
    normalized.FinalText = c.finalText;
    EXPECT_EQ(enrichProviderError(c.base, c.stderr_, normalized), c.want)
        << c.base << " | " << c.stderr_ << " | " << c.finalText;
  }
}

// The limit covers the excerpt only, so the full base error and its separator come in addition to
// it.
TEST(EnrichProviderError, KeepsLongDiagnosticsShort) {
  const std::string line = "error " + std::string(994, 'x');
  const std::string got = enrichProviderError("exit status 1", line, {});
  EXPECT_EQ(got, "exit status 1: " + line.substr(0, errorExcerptLimit) + "...");
}

}  // namespace
}  // namespace morvane::runner
