// List and prune over a store of hand-made records.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using morvane::testing::must;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// The non-fatal form is what `make` and `finished` need: they return a value, and gtest's fatal
// assertions compile only in functions that return void.
#define EXPECT_OK(expr) EXPECT_TRUE((expr).has_value())

constexpr int64_t second = 1'000'000'000;
constexpr int64_t hour = 3600 * second;

// Splits nanoseconds since the epoch into whole seconds and the rest, so 1'500'000'000 becomes 1
// second and 500'000'000 nanoseconds. `nowNanos` is the reverse step, which lets the tests do
// their time arithmetic on plain integers.
base::Timestamp at(int64_t nanos) {
  return base::localTime(nanos / second, static_cast<int32_t>(nanos % second));
}

int64_t nowNanos() {
  const base::Timestamp t = base::now();
  return t.seconds * second + t.nanos;
}

// A process identifier that names no process any more.
int64_t deadPid() {
  const pid_t pid = ::fork();
  // The child leaves through `_exit`, so it runs none of the exit handlers and flushes none of the
  // buffered test output it inherited. The wait after it matters as well: until the child is
  // reaped it stays a zombie, and its identifier would still name a process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Fixture that puts a runner over the temporary store. Tests write records straight through
// `store_`, or as raw files under `root_`, and then look at them through `runner_`, so any state
// can be set up without running a task.
class ListTest : public morvane::testing::TempStoreTest {
 protected:
  ListTest() : TempStoreTest("morvane-list") {}

  void SetUp() override {
    runner_.emplace(morvane::testing::must(Runner::create(&*store_, "/bin/false", nullptr)));
  }

  /// A task made `ageNanos` ago, stored as the store stores it.
  task::Record make(int64_t ageNanos, std::string_view status, std::string_view provider = "claude",
                    std::string_view prompt = "do it") {
    task::Record rec;
    // The identifier is the creation time in nanoseconds, written in decimal. The age therefore
    // sets both the `created_at` a summary shows and the task's place in a list: an age of one
    // hour sorts ahead of two hours.
    rec.TaskID = std::to_string(nowNanos() - ageNanos);
    rec.Request.Provider = provider;
    rec.Request.Task = prompt;
    rec.Request.WorkingDir = "/work";
    rec.Status = status;
    auto created = store_->Create(rec);
    EXPECT_OK(created);
    // Falls back to the local record if the store refused it, so the failed expectation above is
    // reported and the test goes on instead of reading an absent value.
    return created.value_or(rec);
  }
  // Adds an end to a record from `make`. Mind the units: `ageNanos` counts back from now, whereas
  // `completedNanos` is an absolute time. Nothing ties the two together, which lets the prune
  // tests choose a completion time to the nanosecond.
  task::Record finished(int64_t ageNanos, std::string_view status, int64_t completedNanos,
                        std::string_view provider = "claude") {
    task::Record rec = make(ageNanos, status, provider);
    rec.StartedAt = at(nowNanos() - ageNanos);
    rec.CompletedAt = at(completedNanos);
    // A cancelled task gets 1 here too, since anything but success counts as a non-zero exit.
    rec.ExitCode = status == task::StatusSucceeded ? 0 : 1;
    EXPECT_OK(store_->Save(rec));
    // The text contains the task's own identifier, so a reader can tell that a result belongs to
    // the task it asked for. The race test below relies on this.
    EXPECT_OK(store_->WriteResult(rec.TaskID, "answer " + rec.TaskID));
    return rec;
  }
  void writeFile(const std::string& rel, std::string_view data) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // data is in the file before the caller goes on.
    std::ofstream(root_ + "/" + rel) << data;
  }
  std::vector<std::string> ids(const TaskList& list) {
    std::vector<std::string> out;
    for (const auto& t : list.Tasks) out.push_back(t.TaskID);
    return out;
  }
  // Takes any path relative to the store's root, not just a task identifier; the prune test also
  // passes it a slot's file.
  bool present(const std::string& id) { return std::filesystem::exists(root_ + "/" + id); }

  // Empty until `SetUp`, because a runner is made from the store and its creation can fail.
  std::optional<Runner> runner_;
};

TEST_F(ListTest, FiltersOverEveryKindOfEntry) {
  const int64_t now = nowNanos();
  // The records are made from newest to oldest, one hour apart, so the expected lists below follow
  // the order of these declarations.
  const task::Record queued = make(1 * hour, task::StatusQueued, "codex");
  task::Record gone = make(2 * hour, task::StatusRunning);
  // Stored as running, but with a dead worker and no recent activity. List turns it into a failed
  // task before filtering, which is why it is expected under "failed" and missing under "running".
  gone.WorkerPID = deadPid();
  gone.StartedAt = at(now - 2 * hour);
  ASSERT_OK(store_->Save(gone));
  // Its worker is gone too, but the record was just written: within the grace period.
  task::Record fresh = make(3 * hour, task::StatusRunning, "gemini");
  fresh.WorkerPID = deadPid();
  fresh.LastActivityAt = base::now();
  ASSERT_OK(store_->Save(fresh));
  // The capital letter is deliberate: with "CLAUDE" in the filter and "claude" on other records,
  // the case differs on both sides of the comparison.
  const task::Record ok = finished(4 * hour, task::StatusSucceeded, now - 3 * hour, "Claude");
  const task::Record bad = finished(5 * hour, task::StatusFailed, now - 4 * hour, "codex");
  const task::Record stopped = finished(6 * hour, task::StatusCancelled, now - 5 * hour);
  // Entries that are no tasks, and records that cannot be read.
  writeFile(".slots/1/meta.json", "{}");
  writeFile(".removing-7/meta.json", "{}");
  writeFile("foreign/notes.txt", "x");
  writeFile("12345", "a file");
  // A directory named like a task but without a record. It must not appear in any of the lists.
  std::filesystem::create_directory(root_ + "/" + std::to_string(now - 7 * hour));
  writeFile(std::to_string(now - 8 * hour) + "/meta.json", "{not json");
  // Valid JSON, but its `task_id` of "1" is not the name of its directory. Its status would pass
  // the "failed" filter, so that case also shows that the entry is left out.
  writeFile(std::to_string(now - 9 * hour) + "/meta.json", R"({"task_id":"1","status":"failed"})");

  const struct {
    const char* name;
    ListFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"all, newest first",
       {},
       {queued.TaskID, gone.TaskID, fresh.TaskID, ok.TaskID, bad.TaskID, stopped.TaskID}},
      {"one status", {.Statuses = {"failed"}}, {gone.TaskID, bad.TaskID}},
      {"two statuses", {.Statuses = {"running", "queued"}}, {queued.TaskID, fresh.TaskID}},
      {"provider in any letter case",
       {.Provider = "CLAUDE"},
       {gone.TaskID, ok.TaskID, stopped.TaskID}},
      {"status and provider", {.Statuses = {"failed"}, .Provider = "codex"}, {bad.TaskID}},
      {"limit", {.Limit = 2}, {queued.TaskID, gone.TaskID}},
      {"limit after the filters",
       {.Statuses = {"cancelled", "succeeded"}, .Limit = 1},
       {ok.TaskID}},
      {"nothing matches", {.Statuses = {"succeeded"}, .Provider = "gemini"}, {}},
  };
  for (const auto& c : cases) {
    const auto list = runner_->List(c.filter);
    ASSERT_OK(list);
    EXPECT_THAT(ids(*list), ElementsAreArray(c.want)) << c.name;
    // A limit of 0, the default, means no limit. The count of skipped entries does not depend on
    // the filter: it is 2 even where nothing matches.
    if (c.filter.Limit == 0) {
      EXPECT_EQ(list->Skipped, 2) << c.name;
    }
  }

  // The dead worker's task reads as status reports it, and stays so.
  const auto all = runner_->List({});
  ASSERT_OK(all);
  // Index 1 is `gone`, the second newest, and index 2 further down is `fresh`; the first case
  // above fixed that order.
  const TaskSummary& repaired = all->Tasks[1];
  EXPECT_EQ(repaired.Status, "failed");
  EXPECT_EQ(repaired.Error, "worker exited unexpectedly before marking the task as completed");
  EXPECT_TRUE(repaired.CompletedAt.has_value());
  const auto status = runner_->Status(gone.TaskID);
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, "failed");
  // Equal times show that the later status call did not stamp a new completion time on the
  // repaired task.
  EXPECT_EQ(status->CompletedAt, repaired.CompletedAt);
  EXPECT_EQ(all->Tasks[2].Status, "running");
}

TEST_F(ListTest, SummaryMembers) {
  const int64_t now = nowNanos();
  // 199 characters, then a two-byte one that is the 200th and one more.
  const std::string prompt = std::string(199, 'a') + "\xc3\xa9" + "z";
  task::Record rec = make(0, task::StatusFailed, "claude", prompt);
  rec.StartedAt = at(now - second);
  rec.CompletedAt = at(now);
  rec.ExitCode = 2;
  rec.Error = "exit status 2";
  ASSERT_OK(store_->Save(rec));
  const task::Record bare = make(hour, task::StatusQueued, "codex", "");

  const auto list = runner_->List({});
  ASSERT_OK(list);
  // The expected creation time is computed from the identifier, as no creation time is set on the
  // record.
  const std::string created = base::formatRFC3339(at(std::stoll(rec.TaskID))).value();
  const std::string bareCreated = base::formatRFC3339(at(std::stoll(bare.TaskID))).value();
  // The second task shows which members vanish when unset: it has no start, completion, exit code
  // or error, and its empty prompt leaves out `task` altogether.
  EXPECT_EQ(task::encode(*list, false).value(),
            R"({"tasks":[{"task_id":")" + rec.TaskID +
                R"(","provider":"claude","status":"failed","created_at":")" + created +
                R"(","started_at":")" + base::formatRFC3339(*rec.StartedAt).value() +
                R"(","completed_at":")" + base::formatRFC3339(*rec.CompletedAt).value() +
                R"(","exit_code":2,"error":"exit status 2","working_dir":"/work","task":")" +
                std::string(199, 'a') + "\xc3\xa9" + R"("},{"task_id":")" + bare.TaskID +
                R"(","provider":"codex","status":"queued","created_at":")" + bareCreated +
                R"(","working_dir":"/work"}]})");
}

TEST(TaskSummary, PinnedBytes) {
  // Zero is a value here, not an absence: the queue position and exit code are set to 0 and must
  // be written. The third timestamp field is the zone offset in seconds, so 3600 prints as +01:00
  // and moves the clock reading from 00:00:02 to 01:00:02.
  const TaskSummary full{.TaskID = "1",
                         .Provider = "claude",
                         .Status = "queued",
                         .QueuePosition = 0,
                         .CreatedAt = base::Timestamp{1767225600, 0, 0},
                         .StartedAt = base::Timestamp{1767225601, 0, 0},
                         .CompletedAt = base::Timestamp{1767225602, 0, 3600},
                         .ExitCode = 0,
                         .Error = "e",
                         .WorkingDir = "/w",
                         .Task = "t"};
  EXPECT_EQ(task::encode(full, false).value(),
            R"({"task_id":"1","provider":"claude","status":"queued","queue_position":0,)"
            R"("created_at":"2026-01-01T00:00:00Z","started_at":"2026-01-01T00:00:01Z",)"
            R"("completed_at":"2026-01-01T01:00:02+01:00","exit_code":0,"error":"e",)"
            R"("working_dir":"/w","task":"t"})");
  // These four members are written even when empty or zero; the others are dropped when they hold
  // nothing.
  EXPECT_EQ(task::encode(TaskSummary{}, false).value(),
            R"({"task_id":"","provider":"","status":"","created_at":"1970-01-01T00:00:00Z"})");
}

// A task's figures come with its entry, after today's members.
TEST_F(ListTest, EntryCarriesWhatTheTaskUsed) {
  task::Record rec = make(0, task::StatusSucceeded);
  // Only two token counts and the cost are given. The total of 7 is worked out as 3 + 4, and
  // figures that are not known are written as null rather than left out or shown as 0.
  rec.Usage = task::Usage{.Tokens = {.InputTokens = 3, .OutputTokens = 4}, .CostUSD = 0.5};
  ASSERT_OK(store_->Save(rec));
  const auto list = runner_->List({});
  ASSERT_OK(list);
  ASSERT_EQ(list->Tasks.size(), 1u);
  EXPECT_THAT(
      task::encode(*list, false).value(),
      ::testing::EndsWith(R"("task":"do it","usage":{"input_tokens":3,"cached_input_tokens":null,)"
                          R"("cache_write_tokens":null,"output_tokens":4,"reasoning_tokens":null,)"
                          R"("total_tokens":7,"cost_usd":0.5,"duration_ms":null,"num_turns":null,)"
                          R"("model":null,"models":null}}]})"));
}

TEST_F(ListTest, EmptyStore) {
  const auto list = runner_->List({});
  ASSERT_OK(list);
  // A list without tasks must encode as an empty array, not as null or a missing member. Passing
  // true selects the indented form.
  EXPECT_EQ(task::encode(*list, true).value(), "{\n  \"tasks\": []\n}");
}

TEST_F(ListTest, PruneAtItsEdges) {
  // Read once and reused, so the records and the prune calls share exactly the same boundary.
  const int64_t limit = nowNanos() - hour;
  // Completed exactly at the limit, so it is kept: the comparison is strict. The next record ended
  // one nanosecond earlier and is removed.
  const task::Record atLimit = finished(3 * hour, task::StatusSucceeded, limit);
  const task::Record justBefore = finished(4 * hour, task::StatusFailed, limit - 1);
  const task::Record cancelled = finished(5 * hour, task::StatusCancelled, limit - hour);
  const task::Record recent = finished(2 * hour, task::StatusSucceeded, limit + hour);
  // Never removed, whatever their times say.
  task::Record running = make(6 * hour, task::StatusRunning);
  running.CompletedAt = at(limit - hour);
  ASSERT_OK(store_->Save(running));
  task::Record queued = make(7 * hour, task::StatusQueued);
  queued.CompletedAt = at(limit - hour);
  ASSERT_OK(store_->Save(queued));
  // The 0 is a placeholder that is cleared and saved again below. A finished task with no
  // completion time cannot be placed before the limit, so prune keeps it.
  task::Record undated = finished(8 * hour, task::StatusFailed, 0);
  undated.CompletedAt.reset();
  ASSERT_OK(store_->Save(undated));
  writeFile(".slots/1/meta.json", "{}");
  writeFile(std::to_string(limit - 9 * hour) + "/meta.json", "{not json");

  // Names are sorted because directory iteration has no defined order. Hidden entries are
  // included, so the final size check would notice a leftover from a removal.
  const auto ls = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = ls();

  // A dry run names what would be removed, newest first, and leaves the directory untouched.
  const auto dry = runner_->Prune({.CompletedBefore = at(limit), .DryRun = true});
  ASSERT_OK(dry);
  EXPECT_THAT(dry->Removed, ElementsAreArray({justBefore.TaskID, cancelled.TaskID}));
  EXPECT_EQ(ls(), before);

  // Limited to one status, this call must leave `justBefore` for the prune after it, which names
  // no status and so takes the remaining finished task.
  const auto onlyCancelled =
      runner_->Prune({.CompletedBefore = at(limit), .Statuses = {"cancelled"}});
  ASSERT_OK(onlyCancelled);
  EXPECT_THAT(onlyCancelled->Removed, ElementsAreArray({cancelled.TaskID}));
  EXPECT_FALSE(present(cancelled.TaskID));

  const auto pruned = runner_->Prune({.CompletedBefore = at(limit)});
  ASSERT_OK(pruned);
  EXPECT_THAT(pruned->Removed, ElementsAreArray({justBefore.TaskID}));
  EXPECT_FALSE(pruned->Failure.has_value());
  EXPECT_FALSE(present(justBefore.TaskID));
  for (const auto& kept : {atLimit, recent, running, queued, undated})
    EXPECT_TRUE(present(kept.TaskID)) << kept.Status;
  EXPECT_TRUE(present(".slots/1/meta.json"));
  EXPECT_EQ(ls().size(), before.size() - 2);  // and nothing hidden left behind
  EXPECT_ERROR(runner_->Status(justBefore.TaskID), "task " + justBefore.TaskID + " not found");
}

// What a power loss can leave of a record that was never synced: every
// reader names the task as unreadable, list skips it and prune keeps it.
TEST_F(ListTest, ACutShortRecordIsUnreadableToEveryReader) {
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "cut short");
    const task::Record done = finished(2 * hour, task::StatusSucceeded, nowNanos() - hour);
    const task::Record torn = finished(3 * hour, task::StatusSucceeded, nowNanos() - hour);
    const std::string meta = root_ + "/" + torn.TaskID + "/meta.json";
    const std::string whole = morvane::testing::readBytes(meta);
    // Half of a JSON object lacks its closing brace, so it cannot decode. The whole text was read
    // beforehand because opening with `trunc` empties the file.
    std::ofstream(meta, std::ios::trunc) << (empty ? "" : whole.substr(0, whole.size() / 2));
    const std::string unreadable = "task " + torn.TaskID + " is unreadable";
    for (const auto& r : {runner_->Status(torn.TaskID), runner_->Wait(torn.TaskID, 5)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().text(), ::testing::StartsWith("decode metadata: " + unreadable));
    }
    const auto list = runner_->List({});
    ASSERT_OK(list);
    EXPECT_THAT(ids(*list), ElementsAreArray({done.TaskID}));
    EXPECT_EQ(list->Skipped, 1);
    // The torn task ended an hour ago by its original record, so age alone would have made it a
    // candidate; it stays because its record cannot be read.
    const auto pruned = runner_->Prune({.CompletedBefore = base::now()});
    ASSERT_OK(pruned);
    EXPECT_THAT(pruned->Removed, ElementsAreArray({done.TaskID}));
    EXPECT_FALSE(pruned->Failure.has_value());
    EXPECT_TRUE(present(torn.TaskID));
    // Prune has already taken `done`, so this leaves the store empty for the next turn. Otherwise
    // the second turn would count two skipped entries.
    std::filesystem::remove_all(root_ + "/" + torn.TaskID);
  }
}

// A reader racing a prune sees the whole task or none of it.
TEST_F(ListTest, StatusDuringPruneSeesTheTaskOrNotFound) {
  // This local hides the fixture's `ids` method for the rest of the test, including inside the
  // lambda.
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(finished(hour + i, task::StatusSucceeded, nowNanos() - hour).TaskID);
  std::atomic<bool> done = false;
  std::thread pruner([&] {
    const auto pruned = runner_->Prune({.CompletedBefore = base::now()});
    // This must stay a non-fatal check: a fatal one would return from the lambda before `done` is
    // set, and the reading loop would never end.
    EXPECT_TRUE(pruned && pruned->Removed.size() == ids.size());
    done = true;
  });
  // The number of whole reads is not asserted, since the prune may finish before the first read.
  int whole = 0, notFound = 0;
  // Testing `done` at the end guarantees at least one pass over the identifiers, however quickly
  // the prune finishes.
  do {
    for (const auto& id : ids) {
      const auto payload = runner_->Status(id);
      if (payload) {
        EXPECT_EQ(payload->Result, "answer " + id);
        EXPECT_EQ(payload->Status, "succeeded");
        ++whole;
      } else {
        EXPECT_EQ(payload.error().text(), "task " + id + " not found");
        ++notFound;
      }
    }
  } while (!done);
  pruner.join();
  EXPECT_GT(notFound, 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root_)) left.push_back(e.path());
  EXPECT_THAT(left, ::testing::IsEmpty());
  (void)whole;
}

TEST_F(ListTest, LabelsSelectWhatListAndPruneTake) {
  const int64_t now = nowNanos();
  const auto labelled = [&](int64_t age, std::vector<std::string> labels) {
    // Completed one second after it was made, so each of these tasks is old enough for the prune
    // at the end.
    task::Record rec = finished(age, task::StatusSucceeded, now - age + second);
    rec.Request.Labels = std::move(labels);
    EXPECT_OK(store_->Save(rec));
    return rec.TaskID;
  };
  const std::string both = labelled(3 * hour, {"x", "y"});
  const std::string onlyX = labelled(4 * hour, {"x"});
  const std::string none = labelled(5 * hour, {});
  const struct {
    // A task must carry all the labels asked for, in any order: {"y", "x"} matches the task stored
    // with {"x", "y"} and not the one with just "x". An empty list selects everything.
    std::vector<std::string> labels;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {both, onlyX, none}},
      {{"x"}, {both, onlyX}},
      {{"y", "x"}, {both}},
      {{"z"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    const auto list = runner_->List({.Labels = c.labels});
    ASSERT_OK(list);
    EXPECT_THAT(ids(*list), ElementsAreArray(c.want));
  }
  const auto list = runner_->List({.Labels = {"y"}});
  ASSERT_OK(list);
  ASSERT_EQ(list->Tasks.size(), 1u);
  EXPECT_THAT(list->Tasks[0].Labels, ::testing::ElementsAre("x", "y"));
  // The unlabelled task also completed before now, so the label alone is what keeps it.
  const auto pruned = runner_->Prune({.CompletedBefore = base::now(), .Labels = {"x"}});
  ASSERT_OK(pruned);
  EXPECT_THAT(pruned->Removed, ElementsAreArray({both, onlyX}));
  EXPECT_TRUE(present(none));
}

// "last" is the newest task that has a record, whatever else the store holds.
TEST_F(ListTest, LastIsTheNewestTask) {
  EXPECT_ERROR(runner_->ResolveTaskID("last"), "no task in the store for \"last\"");
  const task::Record older = make(2 * hour, task::StatusSucceeded);
  const task::Record newest = make(1 * hour, task::StatusRunning);
  // This name is newer than both tasks, and "zzz" sorts after any digits, so taking the greatest
  // directory name would give the wrong answer.
  std::filesystem::create_directory(root_ + "/" + std::to_string(nowNanos()));
  writeFile("zzz/meta.json", "{}");
  writeFile(".slots/9/meta.json", "{}");
  EXPECT_EQ(must(runner_->ResolveTaskID("last")), newest.TaskID);
  EXPECT_EQ(must(runner_->ResolveTaskID(older.TaskID)), older.TaskID);
  // The word is matched in exact case. Other text comes back unchanged, with no check that such a
  // task exists.
  EXPECT_EQ(must(runner_->ResolveTaskID("Last")), "Last");
}

TEST(ParseStatuses, WordsAndErrors) {
  // Each argument may hold several words separated by commas. Spaces around a word are trimmed and
  // repeats are dropped, keeping the order of first appearance.
  EXPECT_THAT(ParseStatuses({"failed,cancelled", "failed", " queued "}).value(),
              ElementsAreArray({"failed", "cancelled", "queued"}));
  EXPECT_THAT(ParseStatuses({}).value(), ::testing::IsEmpty());
  EXPECT_ERROR(ParseStatuses({"Failed"}), R"(unknown status "Failed")");
  // A trailing comma produces an empty last word, which is refused rather than ignored.
  EXPECT_ERROR(ParseStatuses({"failed,"}), R"(unknown status "")");
  EXPECT_ERROR(ParseStatuses({""}), R"(unknown status "")");
}

TEST(ParseDuration, UnitsAndErrors) {
  // Units can be combined, as in "1h30m", which is 3600 + 1800 = 5400 seconds. Zero is a valid
  // duration, so errors are marked with -1. The last entry is one day more than fits in a signed
  // 64-bit count of seconds, so it must be reported as an error instead of wrapping round.
  const struct {
    const char* text;
    int64_t seconds;  // -1: an error
  } cases[] = {
      {"90m", 5400},   {"36h", 129600},
      {"7d", 604800},  {"45s", 45},
      {"1h30m", 5400}, {"0d", 0},
      {"", -1},        {"7", -1},
      {"d", -1},       {"7w", -1},
      {"-1d", -1},     {"1.5h", -1},
      {"7d ", -1},     {"106751991167301d", -1},
  };
  for (const auto& c : cases) {
    const auto d = ParseDuration(c.text);
    if (c.seconds < 0) {
      ASSERT_FALSE(d.has_value()) << c.text;
      EXPECT_EQ(d.error().text(), "invalid duration " + std::string("\"") + c.text +
                                      "\": use a number and s, m, h or d (90m, 36h, 7d)");
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(*d, std::chrono::seconds(c.seconds)) << c.text;
    }
  }
}

}  // namespace
}  // namespace morvane::runner
