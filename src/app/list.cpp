// The commands over the whole store: list, prune, usage and queue.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "app/app.hpp"
#include "base/clock.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"

namespace morvane::app {
namespace {

using base::nanosPerSecond;
// The prompt column shows about this many characters, cut between words.
constexpr size_t promptColumnChars = 50;
// These words only describe the flag; handleList and handleUsage compare the format themselves, so
// a new form has to be added there too.
constexpr std::string_view listFormats[] = {"json", "table"};
constexpr std::string_view usageGroups[] = {"provider", "model", "day"};

/// What prune prints.
struct PruneReport {
  // A reference, so the report must not outlive the list it names; handlePrune builds it inside
  // the call that writes it.
  const std::vector<std::string>& removed;
};

void writeJSON(base::json::Writer& w, const PruneReport& v) {
  w.beginObject();
  w.key("removed");
  w.strings(v.removed);
  w.endObject();
}

constexpr base::FlagDoc labelDoc{"word",
                                 "Only tasks that carry this label; repeated, every one of them."};

// Called right after parseFlags by the handlers here, none of which takes operands. Only the first
// surplus word is named.
Result<void> noArguments(const std::vector<std::string>& rest) {
  if (!rest.empty()) return base::fail("unexpected argument " + base::quote(rest[0]));
  return {};
}

/// A cell's text on one line: white space runs become one blank and
/// characters a terminal would act on become "?", so a prompt cannot move
/// the cursor or change colours.
std::string cell(std::string_view s) {
  std::string out;
  bool blank = false;
  while (!s.empty()) {
    const base::DecodedRune r = base::decodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.size));
    if (base::isSpace(r.rune)) {
      // White space is only remembered here and written once a visible character follows. So
      // leading blanks vanish because out is still empty, trailing ones are never written, and a
      // run in the middle yields one: "  a \n b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    // Line breaks were handled as white space above, so what turns into "?" here are characters
    // such as escape: a colour sequence is left as "?[31m".
    base::appendRune(out, base::isPrint(r.rune) ? r.rune : U'?');
  }
  return out;
}

// Counts characters, not bytes, since column widths and the prompt limit are meant for the eye: a
// two-byte "é" counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(static_cast<size_t>(base::decodeRune(s).size));
  return n;
}

// The first words of the prompt, "..." when there are more.
std::string firstWords(std::string_view prompt) {
  const std::string line = cell(prompt);
  if (runeCount(line) <= promptColumnChars) return line;
  // Both are byte offsets, whereas the loop counts characters. A lastBlank of 0 can stand for
  // "none found" because cell never returns text that starts with a blank.
  size_t end = 0, lastBlank = 0;
  // The line is known to have more than promptColumnChars characters here, so end stays inside it
  // throughout the loop.
  for (size_t n = 0; n < promptColumnChars; ++n) {
    if (line[end] == ' ') lastBlank = end;
    end += static_cast<size_t>(base::decodeRune(std::string_view(line).substr(end)).size);
  }
  // Cuts at the last blank among the first 50 characters. With words of nine letters the blanks
  // are at 9, 19, 29, 39 and 49, so 49 characters and the dots remain; one word of 60 letters has
  // no blank and is cut after 50.
  return line.substr(0, lastBlank > 0 ? lastBlank : end) + "...";
}

std::string age(const base::Timestamp& created, const base::Timestamp& now) {
  // A creation time ahead of this clock counts as 0 seconds, so no negative age is shown.
  const int64_t seconds = std::max<int64_t>(0, now.seconds - created.seconds);
  // Only the largest unit is shown, rounded down: 59 gives "59s", 3599 gives "59m", 7200 gives
  // "2h" and 90000 gives "1d".
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string dollars(const std::optional<double>& v) {
  // Blank means the cost is unknown; a known cost of zero prints as "$0.0000".
  if (!v) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.4f", *v);
  return buf;
}

std::string cost(const std::optional<task::Usage>& u) {
  // A task without usage and a usage without a cost both come out blank.
  return dollars(u ? u->CostUSD : std::nullopt);
}

std::string count(const std::optional<int64_t>& v) {
  // A known zero prints as "0", which keeps it apart from an unknown count.
  return v ? std::to_string(*v) : "";
}

// The run's tokens and cost; blank when unknown.
std::string tokens(const std::optional<task::Usage>& u) {
  return count(u ? u->TotalTokens() : std::nullopt);
}

std::vector<std::string> usageRow(std::string key, const runner::UsageTotals& t) {
  // The nine cells follow the order of the header in usageTable, so a column must be added in both
  // places.
  return {cell(key),
          std::to_string(t.Tasks),
          count(t.Tokens.InputTokens),
          count(t.Tokens.CachedInputTokens),
          count(t.Tokens.OutputTokens),
          count(t.Tokens.ReasoningTokens),
          count(t.TotalTokens),
          dollars(t.CostUSD),
          std::to_string(t.TasksWithoutCost)};
}

// Rows of cells aligned in columns two blanks apart.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
  // The first row sets the number of columns: rows must not be empty, and no row may be longer
  // than the first. Both callers begin with their header, which meets this even for an empty
  // store.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], runeCount(row[i]));
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Padding is reckoned in characters: in a column 8 wide, a cell of 5 gets 3 blanks to fill
      // it and 2 to separate it.
      if (i + 1 < row.size()) line.append(widths[i] - runeCount(row[i]) + 2, ' ');
    }
    // The last column may be empty: no blanks at the end of a line.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string taskTable(const runner::TaskList& list, const base::Timestamp& now) {
  // Where tasks run is shown once some task runs elsewhere than here.
  const bool launchers = std::any_of(list.Tasks.begin(), list.Tasks.end(),
                                     [](const auto& t) { return !t.Launcher.empty(); });
  std::vector<std::vector<std::string>> rows{
      {"ID", "STATE", "PROVIDER", "AGE", "TOKENS", "COST", "TASK"}};
  // Index 3 is the place before AGE. The task rows below insert their two cells at the same index,
  // which keeps header and cells in step.
  if (launchers) rows[0].insert(rows[0].begin() + 3, {"LAUNCHER", "HOST"});
  for (const auto& t : list.Tasks) {
    // A task with a queue position shows it after its state, so a queued task at position 2 reads
    // "queued #2".
    rows.push_back(
        {cell(t.TaskID),
         cell(t.Status) + (t.QueuePosition ? " #" + std::to_string(*t.QueuePosition) : ""),
         cell(t.Provider), age(t.CreatedAt, now), tokens(t.Usage), cost(t.Usage),
         firstWords(t.Task)});
    if (launchers)
      rows.back().insert(rows.back().begin() + 3, {t.Launcher.empty() ? "local" : cell(t.Launcher),
                                                   t.Host.empty() ? "-" : cell(t.Host)});
  }
  std::string out = aligned(rows);
  // Added after aligning, so this sentence does not widen the ID column.
  if (list.Skipped > 0) out += std::to_string(list.Skipped) + " unreadable entries skipped\n";
  return out;
}

Result<void> App::handleList(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, format = "json";
  std::vector<std::string> statuses;
  runner::ListFilter filter;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.strings("status", &statuses,
                {"states", "Only tasks in these states, separated by commas.", task::allStatuses});
  flags.string("provider", &filter.Provider,
               {"name", "Only the tasks of this provider.", task::providerNames});
  flags.integer("limit", &filter.Limit,
                {"n", "Only the newest n matching tasks; 0 lists them all."});
  flags.strings("label", &filter.Labels, labelDoc);
  flags.string(
      "format", &format,
      {"form", "With table, print a plain table for people instead of JSON.", listFormats});
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  TRY(noArguments(rest));
  filter.Statuses = TRY(runner::ParseStatuses(statuses));
  // 0 is allowed and means no limit.
  if (filter.Limit < 0) return base::fail("limit must not be negative");
  if (format != "json" && format != "table")
    return base::fail("unknown format " + base::quote(format) + ": use json or table");
  const runner::Runner r = TRY(newRunner(storeRoot));
  // One reading of the clock serves the whole table, so all ages are measured from the same
  // moment.
  if (format == "table") return out.write(taskTable(TRY(r.List(filter)), base::now()));
  base::json::Writer w(true);
  TRY(r.WriteList(filter, w));
  // Output is written only once WriteList has succeeded and the writer is finished, so a failure
  // on the way leaves no partial JSON behind.
  return writeJSONText(out, TRY(std::move(w).finish()));
}

std::string usageTable(const runner::UsageReport& report) {
  std::vector<std::vector<std::string>> rows{
      {"KEY", "TASKS", "INPUT", "CACHED", "OUTPUT", "REASONING", "TOTAL", "COST", "WITHOUT COST"}};
  // A group without a key is shown as "-".
  for (const auto& g : report.Groups) rows.push_back(usageRow(g.Key.value_or("-"), g));
  // The total is taken from the report, not added up from the rows above.
  rows.push_back(usageRow("total", report.Total));
  std::string out = aligned(rows);
  if (report.Skipped > 0) out += std::to_string(report.Skipped) + " unreadable entries skipped\n";
  return out;
}

Result<void> App::handleUsage(const std::vector<std::string>& args, base::Output& out) const {
  // The values set here hold when their flags are not given.
  std::string storeRoot, since, by = "provider", format = "json";
  runner::UsageFilter filter;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.string("since", &since,
               {"duration",
                "Only tasks created this long ago or since, such as 90m, 36h or 7d; all tasks "
                "without it."});
  flags.string("provider", &filter.Provider,
               {"name", "Only the tasks of this provider.", task::providerNames});
  flags.string("by", &by,
               {"group", "Group by provider (the default), model, or the UTC day of creation.",
                usageGroups});
  flags.string(
      "format", &format,
      {"form", "With table, print a plain table for people instead of JSON.", listFormats});
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  TRY(noArguments(rest));
  // Without the flag, Since keeps its initial value; an empty --since still goes to ParseDuration.
  if (flags.given("since")) filter.Since = TRY(runner::ParseDuration(since));
  filter.By = TRY(runner::ParseUsageGroup(by));
  if (format != "json" && format != "table")
    return base::fail("unknown format " + base::quote(format) + ": use json or table");
  const runner::Runner r = TRY(newRunner(storeRoot));
  // Both formats are made from this one report, so they show the same sums.
  const runner::UsageReport report = TRY(r.SumUsage(filter));
  if (format == "table") return out.write(usageTable(report));
  return writeJSON(out, report);
}

Result<void> App::handlePrune(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, olderThan;
  std::vector<std::string> statuses;
  runner::PruneFilter filter;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.string("older-than", &olderThan,
               {"duration",
                "Required: remove tasks that ended more than this long ago, such as "
                "90m, 36h, 7d or 1h30m."});
  flags.strings("status", &statuses,
                {"states", "Only tasks that ended in these states, separated by commas.",
                 task::terminalStatuses});
  flags.boolean("dry-run", &filter.DryRun,
                {.text = "Print what would be removed and remove nothing."});
  flags.strings("label", &filter.Labels, labelDoc);
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  TRY(noArguments(rest));
  // Covers a missing flag and an empty value alike, so nothing is removed without a stated age.
  if (olderThan.empty()) return base::fail("prune requires --older-than");
  const auto duration = TRY(runner::ParseDuration(olderThan));
  filter.Statuses = TRY(runner::ParseStatuses(statuses));
  // ParseStatuses also serves list, where these two states are valid, so prune has to turn them
  // away itself, before it opens the store.
  for (const auto& s : filter.Statuses)
    if (s == task::StatusQueued || s == task::StatusRunning)
      return base::fail("cannot prune " + base::quote(s) + " tasks");
  const base::Timestamp now = base::now();
  // Nothing completed before 1970: a longer duration prunes nothing.
  const int64_t before =
      std::max<int64_t>(0, now.seconds * nanosPerSecond + now.nanos - duration.count());
  // Splits the nanoseconds back into seconds and remainder. At second 10000, a duration of 90m
  // (5400 seconds) gives second 4600. Since the value was clamped to zero or more, the remainder
  // is not negative, and being below one second it fits 32 bits.
  filter.CompletedBefore =
      base::localTime(before / nanosPerSecond, static_cast<int32_t>(before % nanosPerSecond));
  const runner::Runner r = TRY(newRunner(storeRoot));
  runner::Runner::PruneResult result = TRY(r.Prune(filter));
  // Written before the failure is looked at, so directories removed ahead of an error are still
  // reported.
  TRY(writeJSON(out, PruneReport{result.Removed}));
  if (result.Failure) return base::fail(std::move(*result.Failure));
  return {};
}

Result<void> App::handleQueue(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, provider;
  // No value can be told from "not given" otherwise.
  constexpr int64_t unset = std::numeric_limits<int64_t>::min();
  // 0 is a real request, to remove the limit, so the starting value has to be one nobody would
  // set.
  int64_t maxRunning = unset;
  base::FlagSet flags;
  flags.string("store-root", &storeRoot, storeRootDoc);
  flags.integer("max-running", &maxRunning,
                {"n",
                 "Set the store's limit on running tasks (of all providers together, or of "
                 "--provider's); 0 removes it."});
  flags.string("provider", &provider,
               {"name", "The provider whose limit --max-running sets.", task::providerNames});
  const std::vector<std::string> rest = TRY(parseFlags(flags, args));
  TRY(noArguments(rest));
  // A provider alone neither filters the queue nor sets a limit, so it is refused instead of being
  // ignored.
  if (maxRunning == unset && !provider.empty())
    return base::fail("queue --provider needs --max-running");
  const runner::Runner r = TRY(newRunner(storeRoot));
  // Without --max-running the command only reads and prints.
  if (maxRunning == unset) return writeJSON(out, TRY(r.Queue()));
  // An empty provider sets the limit for all providers together; otherwise it applies to the named
  // one. What SetLimit returns is printed.
  return writeJSON(out, TRY(r.SetLimit(provider, maxRunning)));
}

}  // namespace morvane::app
