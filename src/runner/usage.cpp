// What the store's tasks used, summed by provider, model or day.
#include <time.h>

#include <limits>
#include <map>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {
namespace {

using Count = std::optional<int64_t>;
using base::nanosPerSecond;

// A known figure added to a sum; the sum stays absent until one is known.
void add(Count& sum, const Count& v) {
  // An absent figure leaves the sum as it was: absent plus absent stays absent, while absent then
  // 5 gives 5, so a known 0 stays distinct from nothing known.
  if (!v) return;
  int64_t s = 0;
  // A sum beyond 64 bits keeps its largest value rather than wrapping.
  sum = __builtin_add_overflow(sum.value_or(0), *v, &s) ? std::numeric_limits<int64_t>::max() : s;
}

void add(std::optional<double>& sum, const std::optional<double>& v) {
  if (v) sum = sum.value_or(0) + *v;
}

// One task's share of a group.
struct Share {
  task::TokenCounts tokens;
  Count total;
  std::optional<double> cost;
};

void add(UsageTotals& t, const Share& s) {
  ++t.Tasks;
  add(t.Tokens.InputTokens, s.tokens.InputTokens);
  add(t.Tokens.CachedInputTokens, s.tokens.CachedInputTokens);
  add(t.Tokens.CacheWriteTokens, s.tokens.CacheWriteTokens);
  add(t.Tokens.OutputTokens, s.tokens.OutputTokens);
  add(t.Tokens.ReasoningTokens, s.tokens.ReasoningTokens);
  add(t.TotalTokens, s.total);
  add(t.CostUSD, s.cost);
  if (!s.cost) ++t.TasksWithoutCost;
}

// A task without usage gives an empty share, which still counts as a task, and as one without
// cost, once added.
Share wholeTask(const task::Record& rec) {
  if (!rec.Usage) return {};
  return {rec.Usage->Tokens, rec.Usage->TotalTokens(), rec.Usage->CostUSD};
}

// The day is in UTC whatever the local time zone, and year-first with padded fields, so that
// sorting the text also sorts by date.
std::string utcDay(int64_t nanos) {
  const time_t seconds = static_cast<time_t>(nanos / nanosPerSecond);
  tm t{};
  gmtime_r(&seconds, &t);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// The groups a task counts in, each with its share: one for its provider
// or day; by model, one per model it used (its whole figures under its
// main model when it names no models).
std::vector<std::pair<std::optional<std::string>, Share>> sharesOf(const task::Record& rec,
                                                                   int64_t created, UsageGroup by) {
  switch (by) {
    case UsageGroup::provider:
      return {{base::toLower(rec.Request.Provider), wholeTask(rec)}};
    case UsageGroup::day:
      return {{utcDay(created), wholeTask(rec)}};
    case UsageGroup::model:
      break;
  }
  // Only input, output and cost are kept, the same three figures the per-model entries below
  // supply, so a group never mixes in figures its other tasks lack. Without usage the key is
  // absent too, and the task lands in the unknown group.
  if (!rec.Usage || !rec.Usage->Models || rec.Usage->Models->empty()) {
    const Share whole = wholeTask(rec);
    Share s;
    s.tokens.InputTokens = whole.tokens.InputTokens;
    s.tokens.OutputTokens = whole.tokens.OutputTokens;
    s.cost = whole.cost;
    return {{rec.Usage ? rec.Usage->Model : std::nullopt, s}};
  }
  std::vector<std::pair<std::optional<std::string>, Share>> out;
  for (const auto& [name, m] : *rec.Usage->Models) {
    Share s;
    s.tokens.InputTokens = m.InputTokens;
    s.tokens.OutputTokens = m.OutputTokens;
    s.cost = m.CostUSD;
    out.emplace_back(name, s);
  }
  return out;
}

void put(base::json::Writer& w, int64_t v) {
  w.integer(v);
}
void put(base::json::Writer& w, double v) {
  w.number(v);
}
void put(base::json::Writer& w, const std::string& v) {
  w.string(v);
}

// An unknown figure is null, never 0.
template <class T>
void orNull(base::json::Writer& w, std::string_view name, const std::optional<T>& v) {
  // The key is written even when the value is absent, so a reader finds the same members in each
  // object of a kind.
  w.key(name);
  if (v)
    put(w, *v);
  else
    w.null();
}

// By model, the cached, cache-write, reasoning and total figures are left out, because sharesOf
// never fills them for that grouping.
void writeTotals(base::json::Writer& w, const UsageTotals& t, bool keyed, bool byModel) {
  w.beginObject();
  if (keyed) orNull(w, "key", t.Key);
  w.member("tasks", t.Tasks);
  orNull(w, "input_tokens", t.Tokens.InputTokens);
  if (!byModel) {
    orNull(w, "cached_input_tokens", t.Tokens.CachedInputTokens);
    orNull(w, "cache_write_tokens", t.Tokens.CacheWriteTokens);
  }
  orNull(w, "output_tokens", t.Tokens.OutputTokens);
  if (!byModel) {
    orNull(w, "reasoning_tokens", t.Tokens.ReasoningTokens);
    orNull(w, "total_tokens", t.TotalTokens);
  }
  orNull(w, "cost_usd", t.CostUSD);
  w.member("tasks_without_cost", t.TasksWithoutCost);
  w.endObject();
}

}  // namespace

// The match is exact and case-sensitive: "Day" is an error, not a day.
Result<UsageGroup> ParseUsageGroup(std::string_view text) {
  if (text == "provider") return UsageGroup::provider;
  if (text == "model") return UsageGroup::model;
  if (text == "day") return UsageGroup::day;
  return base::fail("unknown grouping " + base::quote(text) + ": use provider, model or day");
}

Result<UsageReport> Runner::SumUsage(const UsageFilter& filter) const {
  const std::string provider = TRY(providerFilter(filter.Provider));
  // Read once, so that every task is measured against the same moment.
  const int64_t now = base::unixNanos(base::now());
  UsageReport report;
  report.By = filter.By;
  // An unknown model sorts after every name.
  std::map<std::pair<bool, std::string>, UsageTotals> groups;
  for (const std::string& id : TRY(store_.TaskIDs())) {
    // The creation time comes from the ID, so tasks outside the period are passed over without
    // loading their records. An ID that yields no time is ignored and not counted as skipped.
    const std::optional<int64_t> created = taskCreatedNanos(id);
    if (!created) continue;
    if (filter.Since && now - *created > filter.Since->count()) continue;
    auto rec = store_.Load(id);
    if (!rec) {
      // A task that vanished between the listing and the load is no loss; a record that is there
      // but cannot be loaded is counted. This precedes the provider filter, so the count can
      // include other providers' tasks.
      if (!rec.error().is(base::ErrorKind::not_found) || store_.HasRecord(id).value_or(false))
        ++report.Skipped;
      continue;
    }
    if (!provider.empty() && base::toLower(rec->Request.Provider) != provider) continue;
    // Taken from the whole task rather than summed from the groups, which by model may hold one
    // task several times.
    add(report.Total, wholeTask(*rec));
    for (auto& [key, share] : sharesOf(*rec, *created, filter.By)) {
      // False sorts before true: "a" becomes {false, "a"} and an unknown model {true, ""}, which
      // also keeps it apart from a model with an empty name. The name is copied here, before the
      // next line moves the key away.
      UsageTotals& g = groups[{!key, key.value_or("")}];
      g.Key = std::move(key);
      add(g, share);
    }
  }
  report.Groups.reserve(groups.size());
  // Map order carries over, so groups come out sorted by name, or oldest day first.
  for (auto& [key, totals] : groups) report.Groups.push_back(std::move(totals));
  return report;
}

void writeJSON(base::json::Writer& w, const UsageReport& v) {
  const bool byModel = v.By == UsageGroup::model;
  w.beginObject();
  w.key("groups");
  w.beginArray();
  for (const auto& g : v.Groups) writeTotals(w, g, true, byModel);
  w.endArray();
  w.key("total");
  // The total has no key and keeps its full figures even when the groups are by model.
  writeTotals(w, v.Total, false, false);
  w.memberIfNotEmpty("skipped", v.Skipped);
  w.endObject();
}

}  // namespace morvane::runner
