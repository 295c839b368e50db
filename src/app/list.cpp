// The commands over the whole store: list and prune.
#include <algorithm>

#include "app/app.hpp"
#include "base/clock.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"

namespace morvane::app {
namespace {

using base::nanosPerSecond;
// The prompt column shows about this many characters, cut between words.
constexpr size_t promptColumnChars = 50;

/// What prune prints.
struct PruneReport {
  const std::vector<std::string>& removed;
};

void writeJSON(base::json::Writer& w, const PruneReport& v) {
  w.beginObject();
  w.key("removed");
  w.strings(v.removed);
  w.endObject();
}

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
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    base::appendRune(out, base::isPrint(r.rune) ? r.rune : U'?');
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(static_cast<size_t>(base::decodeRune(s).size));
  return n;
}

// The first words of the prompt, "..." when there are more.
std::string firstWords(std::string_view prompt) {
  const std::string line = cell(prompt);
  if (runeCount(line) <= promptColumnChars) return line;
  size_t end = 0, lastBlank = 0;
  for (size_t n = 0; n < promptColumnChars; ++n) {
    if (line[end] == ' ') lastBlank = end;
    end += static_cast<size_t>(base::decodeRune(std::string_view(line).substr(end)).size);
  }
  return line.substr(0, lastBlank > 0 ? lastBlank : end) + "...";
}

std::string age(const base::Timestamp& created, const base::Timestamp& now) {
  const int64_t seconds = std::max<int64_t>(0, now.seconds - created.seconds);
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

}  // namespace

std::string taskTable(const runner::TaskList& list, const base::Timestamp& now) {
  std::vector<std::vector<std::string>> rows{{"ID", "STATE", "PROVIDER", "AGE", "TASK"}};
  for (const auto& t : list.Tasks)
    rows.push_back(
        {cell(t.TaskID),
         cell(t.Status) + (t.QueuePosition ? " #" + std::to_string(*t.QueuePosition) : ""),
         cell(t.Provider), age(t.CreatedAt, now), firstWords(t.Task)});
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], runeCount(row[i]));
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - runeCount(row[i]) + 2, ' ');
    }
    // The last column may be empty: no blanks at the end of a line.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  if (list.Skipped > 0) out += std::to_string(list.Skipped) + " unreadable entries skipped\n";
  return out;
}

Result<void> App::handleList(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, format = "json";
  std::vector<std::string> statuses;
  runner::ListFilter filter;
  base::FlagSet flags;
  flags.String("store-root", &storeRoot);
  flags.Strings("status", &statuses);
  flags.String("provider", &filter.Provider);
  flags.Int("limit", &filter.Limit);
  flags.Strings("label", &filter.Labels);
  flags.String("format", &format);
  const std::vector<std::string> rest = TRY(flags.Parse(args));
  TRY(noArguments(rest));
  filter.Statuses = TRY(runner::parseStatuses(statuses));
  if (filter.Limit < 0) return base::fail("limit must not be negative");
  if (format != "json" && format != "table")
    return base::fail("unknown format " + base::quote(format) + ": use json or table");
  const runner::Runner r = TRY(newRunner(storeRoot));
  const runner::TaskList list = TRY(r.List(filter));
  if (format == "table") return out.write(taskTable(list, base::now()));
  return writeJSON(out, list);
}

Result<void> App::handlePrune(const std::vector<std::string>& args, base::Output& out) const {
  std::string storeRoot, olderThan;
  std::vector<std::string> statuses;
  runner::PruneFilter filter;
  base::FlagSet flags;
  flags.String("store-root", &storeRoot);
  flags.String("older-than", &olderThan);
  flags.Strings("status", &statuses);
  flags.Bool("dry-run", &filter.DryRun);
  flags.Strings("label", &filter.Labels);
  const std::vector<std::string> rest = TRY(flags.Parse(args));
  TRY(noArguments(rest));
  if (olderThan.empty()) return base::fail("prune requires --older-than");
  const auto duration = TRY(runner::parseDuration(olderThan));
  filter.Statuses = TRY(runner::parseStatuses(statuses));
  for (const auto& s : filter.Statuses)
    if (s == task::StatusQueued || s == task::StatusRunning)
      return base::fail("cannot prune " + base::quote(s) + " tasks");
  const base::Timestamp now = base::now();
  // Nothing completed before 1970: a longer duration prunes nothing.
  const int64_t before =
      std::max<int64_t>(0, now.seconds * nanosPerSecond + now.nanos - duration.count());
  filter.CompletedBefore =
      base::localTime(before / nanosPerSecond, static_cast<int32_t>(before % nanosPerSecond));
  const runner::Runner r = TRY(newRunner(storeRoot));
  runner::Runner::PruneResult result = TRY(r.Prune(filter));
  TRY(writeJSON(out, PruneReport{result.Removed}));
  if (result.Failure) return base::fail(std::move(*result.Failure));
  return {};
}

}  // namespace morvane::app
