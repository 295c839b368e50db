// The task watcher: which changes wake a waiter, the fallback timer, the
// context's deadline, and the notifier descriptors it holds.
#include "store/watch.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Well short of the fallbacks that the waking cases use: a wake-up that
// takes longer came from the timer, not from the change.
constexpr auto wokenWithin = 5s;
constexpr auto longFallback = 10s;

using morvane::testing::appendBytes;

// The inotify instances this process holds.
int inotifyDescriptors() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // The error_code overload keeps an entry that vanishes between the listing and the readlink
    // from throwing; such an entry is skipped. The iterator's own descriptor is listed too, but
    // its link does not match.
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target == "anon_inode:inotify") ++count;
  }
  return count;
}

struct Waited {
  base::Result<void> result;
  Clock::duration elapsed;
};

// The time covers the Wait call and nothing else, on a monotonic clock. Success does not say what
// ended the wait, so callers tell a change from the fallback by `elapsed`.
Waited waitOn(TaskWatcher& watcher, const base::Context& ctx, std::chrono::nanoseconds fallback) {
  const auto start = Clock::now();
  auto result = watcher.Wait(ctx, fallback);
  return {std::move(result), Clock::now() - start};
}

// Public, so that the tables' changes can reach it.
class WatchTest : public morvane::testing::TempStoreTest {
 public:
  WatchTest() : TempStoreTest("morvane-watch") {}

  void SetUp() override { resetTask(); }

  // Task t1 as it is after Create, whatever was done to it before.
  void resetTask() {
    // Logs and results left by an earlier table case must go before Create, or the next case would
    // not start from a fresh task.
    fs::remove_all(dir());
    task::Record rec;
    rec.TaskID = "t1";
    rec.Request.Provider = "claude";
    rec.Request.Task = "say hi";
    rec.Status = task::StatusRunning;
    auto created = store_->Create(rec);
    ASSERT_OK(created);
    // Keep the record that Create returned, not `rec`: the log paths are not set here, and the
    // tests write through rec_.StdoutPath and rec_.StderrPath.
    rec_ = *created;
  }

  using TempStoreTest::store;
  std::string dir() const { return root_ + "/t1"; }

  TaskWatcher watch() {
    auto w = store().WatchTask("t1");
    EXPECT_TRUE(w.has_value()) << w.error().text();
    // ASSERT macros need a void function, so a throw is what stops the test before the empty
    // result is dereferenced.
    if (!w) throw std::runtime_error("no watcher");
    return std::move(*w);
  }

  // A temporary record file as Store::Save writes it, left in place.
  std::string writeMetaTemp(task::Record rec) const {
    // `rec` is a copy, so rec_ stays running. The differing status lets a test see from a reload
    // that this file became the record.
    rec.Status = task::StatusSucceeded;
    auto data = task::encode(rec, true);
    auto temp = base::createTemp(dir(), std::string(metaFile) + ".", ".tmp", 0600);
    EXPECT_TRUE(data && temp);
    if (!data || !temp) return {};
    auto& [fd, path] = *temp;
    EXPECT_TRUE(base::writeAll(fd.get(), *data).has_value());
    // Done through the descriptor, so it has to come before the close below.
    EXPECT_EQ(::fchmod(fd.get(), 0644), 0);
    EXPECT_TRUE(fd.close().has_value());
    return path;
  }

  task::Record rec_;
};

// Each change is made after the watcher opens and before Wait: the
// notifier queues its events, so no thread or timing is involved.
TEST_F(WatchTest, OnlyChangesToTheTaskFilesWake) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and get the fixture as an argument. An ASSERT that fails inside
    // one leaves that lambda, not the test.
    std::function<void(WatchTest&)> change;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"the record's temporary file is written and removed",
       [](WatchTest& t) { ASSERT_EQ(::unlink(t.writeMetaTemp(t.rec_).c_str()), 0); }, false},
      {"an unrelated file is written",
       [](WatchTest& t) { appendBytes(t.dir() + "/notes.txt", "x"); }, false},
      {"the logs are read", [](WatchTest& t) { ASSERT_OK(t.store().ReadLogs("t1")); }, false},
      {"the directory lock is taken", [](WatchTest& t) { ASSERT_OK(t.store().Lock("t1")); }, false},
      {"the record is saved", [](WatchTest& t) { ASSERT_OK(t.store().Save(t.rec_)); }, true},
      {"stdout.log is written", [](WatchTest& t) { appendBytes(t.rec_.StdoutPath, "out\n"); },
       true},
      {"stderr.log is written", [](WatchTest& t) { appendBytes(t.rec_.StderrPath, "err\n"); },
       true},
      {"the result is written",
       [](WatchTest& t) { ASSERT_OK(t.store().WriteResult("t1", "done")); }, true},
      {"the normalized result is written",
       [](WatchTest& t) {
         task::NormalizedResult r;
         r.OutputMode = "text";
         ASSERT_OK(t.store().WriteNormalizedResult("t1", r));
       },
       true},
      {"the task directory is removed", [](WatchTest& t) { fs::remove_all(t.dir()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset must come before the watcher opens. It deletes and recreates the directory, and a
    // watcher opened earlier would be attached to the deleted one.
    resetTask();
    TaskWatcher watcher = watch();
    c.change(*this);
    // A case that must not wake has to sit out its whole fallback, so it gets a short one: the
    // four such cases cost about 4s together. A waking case gets 10s, which the 5s bound below
    // cannot confuse with a wake-up.
    const auto fallback = c.wakes ? std::chrono::nanoseconds(longFallback) : 1s;
    const Waited w = waitOn(watcher, base::Context::background(), fallback);
    ASSERT_OK(w.result);
    if (c.wakes)
      EXPECT_LT(w.elapsed, wokenWithin);
    else
      EXPECT_GE(w.elapsed, 1s);
  }
}

TEST_F(WatchTest, RenameOntoTheRecordWakesButWritingItsTemporaryDoesNot) {
  // Written before the watcher opens, so the rename is the one change it can see.
  const std::string temp = writeMetaTemp(rec_);
  TaskWatcher watcher = watch();
  ASSERT_EQ(::rename(temp.c_str(), (dir() + "/meta.json").c_str()), 0);
  const Waited w = waitOn(watcher, base::Context::background(), longFallback);
  ASSERT_OK(w.result);
  EXPECT_LT(w.elapsed, wokenWithin);
  // The status goes from running to succeeded only if the renamed file is what Load now reads.
  const auto reloaded = store().Load("t1");
  ASSERT_OK(reloaded);
  EXPECT_EQ(reloaded->Status, task::StatusSucceeded);
}

TEST_F(WatchTest, ChangeWhileWaitingWakesTheWaiter) {
  TaskWatcher watcher = watch();
  std::thread writer([&] {
    // Gives the main thread time to enter Wait. If the save still came first, its event would be
    // queued and the test would pass all the same.
    std::this_thread::sleep_for(300ms);
    task::Record done = rec_;
    done.Status = task::StatusSucceeded;
    ASSERT_OK(store().Save(done));
  });
  const Waited w = waitOn(watcher, base::Context::background(), longFallback);
  // Join before any ASSERT: returning early with a joinable thread would terminate the process.
  writer.join();
  ASSERT_OK(w.result);
  EXPECT_LT(w.elapsed, wokenWithin);
}

// The fallback is one timer for the whole call: ignored events keep coming
// and must not push it back.
TEST_F(WatchTest, IgnoredEventsDoNotRestartTheFallback) {
  TaskWatcher watcher = watch();
  std::atomic<bool> stop = false;
  std::thread noise([&] {
    // 200 rounds of 25ms make at least 5s of noise. If each event restarted the 1s timer, the wait
    // would last about 6s and break the 4s bound below. The cap also ends the thread should `stop`
    // come late.
    for (int i = 0; !stop && i < 200; ++i) {
      appendBytes(dir() + "/notes.txt", "x");
      std::this_thread::sleep_for(25ms);
    }
  });
  const Waited w = waitOn(watcher, base::Context::background(), 1s);
  stop = true;
  noise.join();
  ASSERT_OK(w.result);
  EXPECT_GE(w.elapsed, 1s);
  EXPECT_LT(w.elapsed, 4s);
}

TEST_F(WatchTest, QuietWaitReturnsAfterTheFallback) {
  // A closed watcher has no changes to report, yet Wait must still succeed and take the full
  // fallback, so that a polling caller does not spin.
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed watcher" : "open watcher");
    TaskWatcher watcher = watch();
    if (closed) {
      ASSERT_OK(watcher.Close());
      ASSERT_OK(watcher.Close());  // a second Close does nothing
    }
    const Waited w = waitOn(watcher, base::Context::background(), 500ms);
    ASSERT_OK(w.result);
    EXPECT_GE(w.elapsed, 500ms);
    EXPECT_LT(w.elapsed, wokenWithin);
  }
}

TEST_F(WatchTest, AReusedNotifierHearsOnlyItsOwnDirectory) {
  task::Record other;
  other.TaskID = "t2";
  other.Request.Provider = "claude";
  ASSERT_OK(store().Create(other));
  {
    auto first = store().WatchTask("t2");
    ASSERT_OK(first);
    // A change queued but never read, then the watcher is released.
    appendBytes(root_ + "/t2/stdout.log", "x");
  }
  TaskWatcher watcher = watch();
  // Two leftovers could end the wait early: the event for "x" still queued in the notifier, and a
  // watch on t2 that was not removed, which would report "y". Either would show as less than
  // 500ms.
  appendBytes(root_ + "/t2/stdout.log", "y");
  const Waited w = waitOn(watcher, base::Context::background(), 500ms);
  ASSERT_OK(w.result);
  EXPECT_GE(w.elapsed, 500ms);
}

TEST_F(WatchTest, DeadlineEndsTheWaitWithTheContextError) {
  struct Case {
    // With 0 the deadline has passed before Wait starts, so the error must come at once rather
    // than after the fallback.
    int64_t timeoutSeconds;
    std::chrono::nanoseconds fallback;
    bool closed;
  };
  // The largest fallback must not wrap around into a deadline in the past.
  for (const Case& c :
       {Case{0, longFallback, false}, Case{1, longFallback, false}, Case{1, longFallback, true},
        Case{1, std::chrono::nanoseconds::max(), false},
        Case{1, std::chrono::nanoseconds::max(), true}}) {
    SCOPED_TRACE(::testing::Message() << "timeout " << c.timeoutSeconds << "s, fallback "
                                      << c.fallback.count() << "ns, closed " << c.closed);
    TaskWatcher watcher = watch();
    if (c.closed) ASSERT_OK(watcher.Close());
    // nanoseconds::max() is about 292 years; added to the current time it overflows a 64-bit
    // count.
    const Waited w = waitOn(watcher, base::Context::withTimeout(c.timeoutSeconds), c.fallback);
    EXPECT_ERROR(w.result, "context deadline exceeded");
    EXPECT_TRUE(w.result.error().is(base::ErrorKind::deadline_exceeded));
    EXPECT_GE(w.elapsed, std::chrono::seconds(c.timeoutSeconds));
    EXPECT_LT(w.elapsed, wokenWithin);
  }
}

TEST_F(WatchTest, CancelEndsTheWaitWithTheContextError) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed watcher" : "open watcher");
    TaskWatcher watcher = watch();
    if (closed) ASSERT_OK(watcher.Close());
    const base::Context ctx = base::Context::cancellable();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    // With this fallback nothing but the cancel can end the wait in time, for the open and the
    // closed watcher alike.
    const Waited w = waitOn(watcher, ctx, std::chrono::nanoseconds::max());
    canceller.join();
    EXPECT_ERROR(w.result, "context cancelled");
    EXPECT_TRUE(w.result.error().is(base::ErrorKind::cancelled));
    EXPECT_LT(w.elapsed, wokenWithin);
  }
}

TEST_F(WatchTest, ReleasesEveryNotifierDescriptor) {
  // One released notifier is kept for reuse; there is never more than it
  // and the one in use.
  { TaskWatcher warmUp = watch(); }
  // Counted after the warm-up, so the notifier kept for reuse is part of the baseline. The first
  // watcher then takes it and the count stays; a second one open beside it adds one.
  const int before = inotifyDescriptors();
  for (int i = 0; i < 100; ++i) {
    {
      TaskWatcher watcher = watch();
      ASSERT_EQ(inotifyDescriptors(), before);
      {
        TaskWatcher second = watch();
        ASSERT_EQ(inotifyDescriptors(), before + 1);
      }
      appendBytes(rec_.StdoutPath, "x");
      ASSERT_OK(watcher.Wait(base::Context::background(), 1ms));
      // Every other watcher is left to its destructor, once moved.
      if (i % 2 == 0) {
        ASSERT_OK(watcher.Close());
      } else {
        // Both objects are destroyed in this round, but the descriptor has one owner: the
        // moved-from watcher must not release it again.
        TaskWatcher moved = std::move(watcher);
        ASSERT_OK(moved.Wait(base::Context::background(), 1ms));
      }
    }
    // Failed opens must give back what they took. A leak here shows in the next round's count, or
    // after the last round in the final check.
    ASSERT_FALSE(TaskWatcher::create(root_ + "/missing").has_value());
    ASSERT_FALSE(store().WatchTask("missing").has_value());
  }
  EXPECT_EQ(inotifyDescriptors(), before);
}

TEST_F(WatchTest, MissingTaskDirectoryCannotBeWatched) {
  EXPECT_ERROR(store().WatchTask("missing"),
               "stat task dir: stat " + root_ + "/missing: no such file or directory");
  // Joined to the store's root, "" and ".." would name directories that exist, so a bare stat
  // would accept them. The id itself has to be refused, and as not_found.
  for (const char* id : {"", "..", "../t1", "a/b"}) {
    SCOPED_TRACE(id);
    const auto w = store().WatchTask(id);
    ASSERT_FALSE(w.has_value());
    EXPECT_THAT(w.error().text(), ::testing::StartsWith("stat task dir: "));
    EXPECT_TRUE(w.error().is(base::ErrorKind::not_found));
  }
  // Called directly, create skips the store's stat, so the error comes from adding the watch and
  // has a different text.
  EXPECT_ERROR(
      TaskWatcher::create(root_ + "/missing"),
      "watch task dir: inotify_add_watch " + root_ + "/missing: no such file or directory");
}

// A shared notifier watches the store's own directory of the task, not one
// that the record's log paths name, and refuses what WatchTask refuses.
TEST_F(WatchTest, SharedNotifierWatchesTheTaskDirectory) {
  auto n = base::DirNotifier::create();
  ASSERT_OK(n);
  task::Record rec = rec_;
  // The saved record now points its stdout elsewhere, while the append below goes to the task's
  // own directory. A watch that followed the record would miss it.
  rec.StdoutPath = tmp_ / "elsewhere/stdout.log";
  ASSERT_OK(store_->Save(rec));
  const auto watch = store().WatchTask(*n, "t1");
  ASSERT_OK(watch);
  appendBytes(dir() + "/" + std::string(stdoutFile), "more");
  bool changed = false;
  ASSERT_TRUE(morvane::testing::eventually([&] {
    // One wait may fail or return without this watch, so both count as "not yet" and are retried.
    const auto got = n->wait(100);
    changed = got && std::ranges::find(*got, *watch) != got->end();
    return changed;
  }));
  // With a shared notifier the caller holds the watch and removes it; no TaskWatcher does so here.
  n->remove(*watch);
  EXPECT_ERROR(store().WatchTask(*n, "missing"),
               "stat task dir: stat " + root_ + "/missing: no such file or directory");
  EXPECT_FALSE(store().WatchTask(*n, "../t1").has_value());
}

TEST_F(WatchTest, RelevantNamesAreTheDirectoryAndTheTaskFiles) {
  const TaskWatcher watcher = watch();
  const std::string d = dir();
  // Names are matched whole and by case. "stdout.log.old" and the temporary record both begin with
  // a relevant name and must still be refused, while a trailing slash on the directory is
  // accepted.
  for (const auto& [name, relevant] : std::vector<std::pair<std::string, bool>>{
           {d, true},
           {d + "/", true},
           {d + "/meta.json", true},
           {d + "/stdout.log", true},
           {d + "/stderr.log", true},
           {d + "/result.txt", true},
           {d + "/normalized_result.json", true},
           {d + "/meta.json.2654435761.tmp", false},
           {d + "/notes.txt", false},
           {d + "/stdout.log.old", false},
           {d + "/Meta.json", false},
           {root_, false},
       }) {
    EXPECT_EQ(watcher.isRelevant(name), relevant) << name;
  }
}

}  // namespace
}  // namespace morvane::store
