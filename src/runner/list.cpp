// Listing the store's tasks and pruning the finished ones.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"
#include "runner/internal.hpp"
#include "runner/launcher.hpp"
#include "runner/runner.hpp"
#include "task/table.hpp"

namespace morvane::runner {

using base::fail;

namespace {

using base::nanosPerSecond;

using task::allStatuses;

/// A directory of the store and the creation time its name records.
struct Candidate {
  std::string id;
  int64_t createdNanos = 0;
};

base::Timestamp fromNanos(int64_t nanos) {
  return base::localTime(nanos / nanosPerSecond, static_cast<int32_t>(nanos % nanosPerSecond));
}

// An empty filter lets every status through.
bool selected(const std::vector<std::string>& statuses, std::string_view status) {
  return statuses.empty() || std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Every label asked for must be on the task; an empty list is met by any task.
bool carriesAll(const task::Record& rec, const std::vector<std::string>& labels) {
  const auto& own = rec.Request.Labels;
  return std::ranges::all_of(
      labels, [&](const std::string& l) { return std::ranges::find(own, l) != own.end(); });
}

// The first `limit` characters; an invalid byte counts as one.
std::string firstChars(std::string_view s, size_t limit) {
  // `end` moves by whole decoded characters, so the cut never falls inside a valid one: a limit of
  // 1 on "é1" keeps both bytes of the "é".
  size_t end = 0;
  for (size_t n = 0; n < limit && end < s.size(); ++n)
    end += static_cast<size_t>(base::decodeRune(s.substr(end)).size);
  return std::string(s.substr(0, end));
}

std::string summaryTask(const task::Record& rec) {
  return firstChars(rec.Request.Task, taskSummaryChars);
}

// clang-format off
constexpr auto taskSummaryTable = [] {
  using enum task::Written;
  using S = TaskSummary;
  using R = task::Record;
  using Q = task::Request;
  // The rows for queue_position and created_at name no source in the record: listEach fills in the
  // first and summarize the second, after the other members have been copied.
  return task::table<S>("TaskSummary",
      task::row("task_id",        &S::TaskID,        always,     &R::TaskID),
      task::row("provider",       &S::Provider,      always,     task::nested(&R::Request, &Q::Provider)),
      task::row("status",         &S::Status,        always,     &R::Status),
      task::row("queue_position", &S::QueuePosition, ifPresent),
      task::row("created_at",     &S::CreatedAt),
      task::row("started_at",     &S::StartedAt,     ifPresent,  &R::StartedAt),
      task::row("completed_at",   &S::CompletedAt,   ifPresent,  &R::CompletedAt),
      task::row("exit_code",      &S::ExitCode,      ifPresent,  &R::ExitCode),
      task::row("error",          &S::Error,         ifNotEmpty, &R::Error),
      task::row("working_dir",    &S::WorkingDir,    ifNotEmpty, task::nested(&R::Request, &Q::WorkingDir)),
      task::row("task",           &S::Task,          ifNotEmpty, &summaryTask),
      task::row("usage",          &S::Usage,         ifPresent,  &R::Usage),
      task::row("labels",         &S::Labels,        ifNotEmpty, task::nested(&R::Request, &Q::Labels)),
      task::row("launcher",       &S::Launcher,      ifNotEmpty, &R::Launcher),
      task::row("host",           &S::Host,          ifNotEmpty, &R::Host),
      task::row("slurm_job_id",   &S::SlurmJobID,    ifNotEmpty, &R::SlurmJobID));
}();
// clang-format on
static_assert(task::rowsAreSound(taskSummaryTable), "each member of TaskSummary has one row");

// Consumes the record: whatever else is needed from it must be read before this call.
TaskSummary summarize(task::Record&& rec, int64_t created) {
  TaskSummary summary = task::copyRows(taskSummaryTable, std::move(rec));
  summary.CreatedAt = fromNanos(created);
  return summary;
}

// The store's task directories, newest first.
Result<std::vector<Candidate>> candidates(const store::Store& s) {
  std::vector<std::string> ids = TRY(s.TaskIDs());
  std::vector<Candidate> out;
  out.reserve(ids.size());
  // A directory whose name holds no creation time is not a task's and is left out.
  for (auto& id : ids)
    if (const auto created = taskCreatedNanos(id)) out.push_back({std::move(id), *created});
  // Tasks created at the same nanosecond are ordered by id, so that the order does not depend on
  // how the store lists them.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.createdNanos != b.createdNanos ? a.createdNanos > b.createdNanos : a.id > b.id;
  });
  return out;
}

// A TaskList's JSON form around its tasks.
void beginTaskList(base::json::Writer& w) {
  w.beginObject();
  w.key("tasks");
  w.beginArray();
}
// The count follows the tasks because WriteList knows it only after its walk has written them all.
void endTaskList(base::json::Writer& w, int64_t skipped) {
  w.endArray();
  w.memberIfNotEmpty("skipped", skipped);
  w.endObject();
}

// The record's latest own time: whatever wrote it last did so about then.
int64_t lastWrittenNanos(const task::Record& rec, int64_t created) {
  int64_t latest = created;
  for (const auto& t : {rec.StartedAt, rec.CompletedAt, rec.LastActivityAt})
    if (t) latest = std::max(latest, base::unixNanos(*t));
  return latest;
}

}  // namespace

// Each text may hold several statuses separated by commas: "failed, queued,failed" gives "failed"
// and "queued", in order of first mention. An empty word, as after a trailing comma, is looked up
// like any other.
Result<std::vector<std::string>> ParseStatuses(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    for (size_t start = 0; start <= text.size();) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      const std::string word(base::trimSpace(std::string_view(text).substr(start, comma - start)));
      start = comma + 1;
      if (std::find(std::begin(allStatuses), std::end(allStatuses), word) == std::end(allStatuses))
        return fail("unknown status " + base::quote(word));
      if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    }
  }
  return out;
}

// Adds up pairs of a whole number and a unit: "1h30m" is 3600 + 30 * 60 = 5400 seconds. Units may
// come in any order and repeat. Spaces and fractions are refused: "1.5h" fails at the point, which
// is no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return fail("invalid duration " + base::quote(text) + ": use a number and s, m, h or d" +
                " (90m, 36h, 7d)");
  };
  if (text.empty()) return invalid();
  int64_t total = 0;
  for (std::string_view rest = text; !rest.empty();) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A number at the very end has no unit. This must be ruled out before `*end` is read below,
    // which would lie past the text. from_chars accepts a minus sign, hence the test for a
    // negative number.
    if (ec != std::errc() || n < 0 || end == rest.data() + rest.size()) return invalid();
    int64_t unit = 0;
    switch (*end) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return invalid();
    }
    // Beyond about 292 years the nanoseconds would not fit.
    constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / nanosPerSecond;
    // Divides the room left instead of multiplying `n`, which could itself overflow. With
    // maxSeconds at 9223372036, "106751d" (9223286400 seconds) passes and "106752d" is refused.
    if (n > (maxSeconds - total) / unit) return invalid();
    total += n * unit;
    rest = rest.substr(static_cast<size_t>(end - rest.data()) + 1);
  }
  return std::chrono::seconds(total);
}

namespace {

// A store that cannot tell counts as having no record.
bool hasRecord(const store::Store& s, std::string_view taskID) {
  return s.HasRecord(taskID).value_or(false);
}

}  // namespace

Result<std::string> providerFilter(std::string_view name) {
  // An empty name means no filter and must not reach the registry, which is asked only whether the
  // provider exists.
  if (name.empty()) return std::string();
  TRY(providers::Registry(name));
  return base::toLower(name);
}

// Walks the tasks from newest to oldest, repairs those whose worker is gone, and hands each one
// that passes the filter to `take`. Returns how many could not be listed. An error can arise only
// before the walk starts; after that a task that fails is counted or passed over, and the walk
// goes on.
Result<int64_t> Runner::listEach(const ListFilter& filter,
                                 const std::function<void(TaskSummary&&)>& take) const {
  const std::string provider = TRY(providerFilter(filter.Provider));
  const int64_t now = base::unixNanos(base::now());
  // The time Status may spend re-reading a record before it repairs it: 10 tries of 250 ms, 2.5
  // seconds.
  const auto grace = std::chrono::nanoseconds(statusRepairDelay * statusRepairTries).count();
  // The limit is held against `taken`, so tasks filtered out do not use it up. `skipped` covers
  // only the part of the store walked before the limit was reached.
  int64_t skipped = 0, taken = 0;
  const std::vector<Candidate> all = TRY(candidates(store_));
  // One census a launcher, made at its first task.
  std::map<std::string, std::unique_ptr<Census>, std::less<>> censuses;
  const auto censusFor = [&](const task::Record& rec) -> Census* {
    auto found = censuses.find(rec.Launcher);
    if (found != censuses.end()) return found->second.get();
    const auto launcher = launcherFor(rec.Launcher);
    // A launcher name this program does not know has no census; the repair is then called without
    // one.
    if (!launcher) return nullptr;
    return censuses.emplace(rec.Launcher, (*launcher)->census(site())).first->second.get();
  };
  for (const Candidate& c : all) {
    if (filter.Limit > 0 && taken >= filter.Limit) break;
    auto loaded = store_.Load(c.id);
    if (!loaded) {
      // A directory without a record is no task (yet, or any more); one
      // whose record is there but names another task cannot be listed.
      if (!loaded.error().is(base::ErrorKind::not_found) || hasRecord(store_, c.id)) ++skipped;
      continue;
    }
    task::Record& rec = *loaded;
    // The record belongs to another task, so acting on it under this directory's id would be
    // wrong.
    if (rec.TaskID != c.id) {
      ++skipped;
      continue;
    }
    // Status would wait out the grace period first; a record written
    // within it is shown as stored.
    if (!rec.Terminal() && now - lastWrittenNanos(rec, c.createdNanos) > grace) {
      Census* census = censusFor(rec);
      // No grace tries: the record is already older than the whole grace period, and waiting here
      // would add up over many tasks.
      auto repaired = repairIfWorkerGone(site(), c.id, std::move(rec), 0, census);
      if (!repaired) {
        // A task removed since it was loaded is simply gone and is not counted.
        if (!repaired.error().is(base::ErrorKind::not_found)) ++skipped;
        continue;
      }
      rec = std::move(*repaired);
    }
    // The filters come after the repair because it may change the status: a task stored as running
    // whose worker is gone can turn up as failed and must then match "failed", not "running".
    if (!selected(filter.Statuses, rec.Status)) continue;
    if (!provider.empty() && base::toLower(rec.Request.Provider) != provider) continue;
    if (!carriesAll(rec, filter.Labels)) continue;
    // Read before summarize takes the record apart. If the place cannot be read, the task is
    // listed without one.
    std::optional<int64_t> position;
    // Only a task held back by a limit waits in a queue; others have no place.
    if (rec.Status == task::StatusQueued)
      if (auto p = QueuePosition(rec); p) position = *p;
    TaskSummary summary = summarize(std::move(rec), c.createdNanos);
    summary.QueuePosition = position;
    take(std::move(summary));
    ++taken;
  }
  return skipped;
}

Result<TaskList> Runner::List(const ListFilter& filter) const {
  TaskList list;
  list.Skipped =
      TRY(listEach(filter, [&](TaskSummary&& t) { list.Tasks.push_back(std::move(t)); }));
  return list;
}

// Writes each task as the walk finds it, where List keeps them all in memory first; both give the
// same JSON form.
Result<void> Runner::WriteList(const ListFilter& filter, base::json::Writer& w) const {
  beginTaskList(w);
  const int64_t skipped = TRY(listEach(filter, [&](TaskSummary&& t) { writeJSON(w, t); }));
  endTaskList(w, skipped);
  return {};
}

Result<Runner::PruneResult> Runner::Prune(const PruneFilter& filter) const {
  // The one rule for a dry run and a real one. A task without a completion time is never pruned,
  // nor is one whose record names another id.
  const auto prunable = [&](const task::Record& rec, std::string_view id) {
    return rec.TaskID == id && rec.Terminal() && selected(filter.Statuses, rec.Status) &&
           carriesAll(rec, filter.Labels) && rec.CompletedAt &&
           filter.CompletedBefore.after(*rec.CompletedAt);
  };
  PruneResult result;
  for (const Candidate& c : TRY(candidates(store_))) {
    if (filter.DryRun) {
      // A record that cannot be loaded is left out silently; a dry run reports no failures.
      if (const auto rec = store_.Load(c.id); rec && prunable(*rec, c.id))
        result.Removed.push_back(c.id);
      continue;
    }
    // The rule is passed into the store so that it judges the record as the store has it at
    // removal, not a copy loaded here earlier.
    auto removed =
        store_.RemoveIf(c.id, [&](const task::Record& rec) { return prunable(rec, c.id); });
    // Three outcomes: removed, kept because the rule said no (nothing to report), or failed. A
    // task that vanished in the meantime is not a failure.
    if (removed && *removed) {
      result.Removed.push_back(c.id);
    } else if (!removed && !removed.error().is(base::ErrorKind::not_found)) {
      // The rest is still pruned; the first failure is the command's error,
      // each later one a warning, so that every task left is named.
      if (!result.Failure)
        result.Failure = base::Error::wrap("prune task " + c.id, std::move(removed).error());
      else
        logger_->warn("failed to prune task",
                      {{"task_id", c.id}, {"error", removed.error().text()}});
    }
  }
  return result;
}

// Looks only until the first directory that has a record; a newer one still without a record is
// passed over.
Result<std::string> Runner::NewestTaskID() const {
  for (Candidate& c : TRY(candidates(store_)))
    if (hasRecord(store_, c.id)) return std::move(c.id);
  return fail("no task in the store for " + base::quote(lastTaskWord));
}

// Only lastTaskWord is looked up. Any other id is returned as given, without a check that the task
// exists, so the caller's own load has to find that out.
Result<std::string> Runner::ResolveTaskID(std::string_view taskID) const {
  if (taskID == lastTaskWord) return NewestTaskID();
  return std::string(taskID);
}

void writeJSON(base::json::Writer& w, const TaskSummary& v) {
  task::writeRows(w, taskSummaryTable, v);
}

void writeJSON(base::json::Writer& w, const TaskList& v) {
  beginTaskList(w);
  for (const auto& t : v.Tasks) writeJSON(w, t);
  endTaskList(w, v.Skipped);
}

}  // namespace morvane::runner
