/*
 * Checks that the manual page, the shell completion and the help text agree with the command table
 * and with the flags the parser takes. The commands and flags that App::Describe reports are the
 * common source: the page and the script are built from them and searched for each entry, and each
 * listed flag is also given to a real run. A command or flag that is described but missing from
 * one of these places therefore fails here.
 */
#include "app/manual.hpp"

#include <algorithm>

#include "testing.hpp"

namespace morvane::app {
namespace {

using morvane::testing::StringOutput;

// A failed description is recorded as a test failure and gives an empty list. The loops of the
// callers would then check nothing, so that recorded failure is what keeps their tests from
// passing.
std::vector<CommandDoc> described() {
  auto docs = App::Describe();
  EXPECT_TRUE(docs.has_value()) << (docs ? "" : docs.error().text());
  return docs ? std::move(*docs) : std::vector<CommandDoc>{};
}

// The error of running `args`, which must fail.
std::string errorOf(const std::vector<std::string>& args) {
  StringOutput logs, out;
  const base::Logger logger(&logs, base::Level::error);
  App a(logger);
  const auto r = a.Run(args, out);
  // A run that succeeds gives "ran", which no caller expects, so it fails the comparison.
  return r ? "ran" : r.error().text();
}

// The part of the page about `command`: from its heading to the next one.
std::string_view sectionOf(std::string_view page, std::string_view command) {
  // The quote is left open in the search because the heading may go on after the command's name.
  const size_t start = page.find(".SS \"" + std::string(command));
  if (start == std::string_view::npos) return {};
  // The pattern matches both .SS and .SH. For the last section nothing is found, and the huge
  // length that results makes substr take the rest of the page.
  const size_t end = page.find("\n.S", start + 1);
  return page.substr(start, end - start);
}

// The dashes are escaped together with the name, as on the page: limit becomes \-\-limit.
std::string roffFlag(const base::FlagInfo& f) {
  return roffText((f.name.size() == 1 ? "-" : "--") + f.name);
}

TEST(Manual, DescribesEveryCommandButTheWorker) {
  const auto docs = described();
  std::vector<std::string_view> names;
  for (const CommandDoc& d : docs) names.push_back(d.command->name);
  std::vector<std::string_view> want;
  // The expected names keep the table's order, so the description must follow that order too.
  for (const Command& c : App::Commands())
    if (!c.internal) want.push_back(c.name);
  EXPECT_EQ(names, want);
  // Guards the internal mark itself: were it dropped from the worker, both lists would hold the
  // name and the comparison above would still pass.
  EXPECT_EQ(std::ranges::find(names, "worker"), names.end());
}

// A command the help text shows is one of the table's, so it is in the manual.
TEST(Manual, HelpShowsOnlyTheTablesCommands) {
  StringOutput out;
  printHelp(out);
  const std::string_view help = out.text;
  size_t shown = 0;
  // Commands are recognised by their indent of two spaces. The 3 skips the newline and that
  // indent, and the word ends at a space or, for a command without arguments, at the end of its
  // line.
  for (size_t at = help.find("\n  "); at != std::string_view::npos;
       at = help.find("\n  ", at + 1)) {
    const std::string_view line = help.substr(at + 3);
    const std::string_view word = line.substr(0, line.find_first_of(" \n"));
    ++shown;
    EXPECT_TRUE(std::ranges::any_of(App::Commands(), [&](const Command& c) {
      return c.name == word && !c.internal;
    })) << word;
  }
  // Without this, a change of the indent would leave the loop with nothing to check and the test
  // would pass.
  EXPECT_GT(shown, 0u);
}

// What the manual lists is what the parser takes: a listed flag given with
// a value is read, and parsing goes on to the next flag, which is refused.
TEST(Manual, ListedFlagsAreTheParsersFlags) {
  for (const CommandDoc& d : described()) {
    for (const base::FlagInfo& f : d.flags) {
      // "1" is valid for numbers and booleans alike. The value is joined with "=" below because a
      // boolean would leave a separate one behind as a plain word and stop the parsing.
      const bool number = f.kind == base::FlagKind::integer || f.kind == base::FlagKind::floating;
      const std::string value = number || f.kind == base::FlagKind::boolean ? "1" : "x";
      EXPECT_EQ(errorOf({std::string(d.command->name), "--" + f.name + "=" + value, "--no-such"}),
                "flag provided but not defined: -no-such")
          << d.command->name << " --" << f.name;
    }
  }
}

TEST(Manual, PageNamesEveryCommandAndFlag) {
  const auto docs = described();
  const std::string page = ManualPage(docs);
  for (const CommandDoc& d : docs) {
    const std::string_view section = sectionOf(page, d.command->name);
    ASSERT_FALSE(section.empty()) << d.command->name;
    EXPECT_NE(section.find(roffText(d.command->meaning)), std::string_view::npos);
    for (const base::FlagInfo& f : d.flags) {
      const std::string flag = roffFlag(f);
      // Described here, or named as one of an earlier command's flags.
      bool found = section.find("\\fB" + flag + "\\fR") != std::string_view::npos;
      // A section may refer to an earlier command for its flags. The 14 is the length of the
      // searched phrase, and the command's name runs from there to the next full stop.
      const size_t every = section.find("every flag of ");
      if (!found && every != std::string_view::npos) {
        const std::string_view rest = section.substr(every + 14);
        const std::string_view earlier = rest.substr(0, rest.find('.'));
        found = sectionOf(page, earlier).find("\\fB" + flag + "\\fR") != std::string_view::npos;
      }
      // The last place to look is a plain list of names. The space before and the comma or full
      // stop after keep a flag from being found inside a longer one.
      if (!found)
        found = section.find(" " + flag + ",") != std::string_view::npos ||
                section.find(" " + flag + ".") != std::string_view::npos;
      EXPECT_TRUE(found) << d.command->name << " " << flag;
    }
  }
}

TEST(Manual, CompletionKnowsEveryCommandAndFlag) {
  const auto docs = described();
  const std::string script = BashCompletion(docs);
  constexpr std::string_view head = "_morvane_backend_commands='";
  const size_t start = script.find(head);
  ASSERT_NE(start, std::string::npos);
  const size_t first = start + head.size();
  // The list is cut out between its single quotes and padded with a space at both ends, so the
  // first and last commands can be searched as whole words too.
  const std::string words = " " + script.substr(first, script.find('\'', first) - first) + " ";
  for (const CommandDoc& d : docs) {
    EXPECT_NE(words.find(" " + std::string(d.command->name) + " "), std::string::npos)
        << d.command->name;
    // The script has one branch for each command and flag, labelled command:flag with the flag's
    // name written without dashes.
    for (const base::FlagInfo& f : d.flags)
      EXPECT_NE(script.find("  " + std::string(d.command->name) + ":" + f.name + ") REPLY="),
                std::string::npos)
          << d.command->name << " " << f.name;
  }
  EXPECT_NE(script.find("complete -F _morvane_backend morvane-backend\n"), std::string::npos);
}

TEST(Manual, RoffText) {
  // A dot or single quote that begins a line would make roff read it as a request, so \& is put in
  // front; in mid-line both stay as they are. A backslash becomes \e and a dash \-.
  static const struct {
    std::string_view in, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"--store-root", "\\-\\-store\\-root"},
      {"a\\b", "a\\eb"},
      {".SH not a request", "\\&.SH not a request"},
      {"'quoted", "\\&'quoted"},
      {"mid . and ' stay", "mid . and ' stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(roffText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morvane::app
