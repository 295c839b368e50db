// The kernel's file watch, and the shared notifier on it: many directories
// and waiters, one kernel instance.
#include "base/notify.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing.hpp"

namespace morvane::base {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// Each test runs on a new fixture, so it starts with its own empty directories a and b.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b"}) std::filesystem::create_directory(root_ + "/" + name);
  }

  /// What one wait reports after `file` is written.
  std::vector<int> changesAfterWriting(DirNotifier& n, const std::string& file) {
    // The caller must have added the watch already: the write comes before the wait, and it is the
    // kernel's queue that holds the event in between. The ten seconds only bound a failing run.
    morvane::testing::appendBytes(root_ + "/" + file, "x");
    auto changed = n.wait(10'000);
    EXPECT_TRUE(changed.has_value());
    return changed.value_or(std::vector<int>{});
  }

  // Must stay above root_, which is initialised from it; members are initialised in the order of
  // their declaration.
  const morvane::testing::TempDir tmp_{"morvane-notify"};
  const std::string root_ = tmp_.path();
};

TEST_F(NotifyTest, ReportsWhichDirectoryChanged) {
  auto n = DirNotifier::create();
  ASSERT_OK(n);
  const auto a = n->add(root_ + "/a");
  const auto b = n->add(root_ + "/b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  const auto changed = changesAfterWriting(*n, "b/f");
  EXPECT_THAT(changed, Contains(*b));
  EXPECT_THAT(changed, Not(Contains(*a)));
  EXPECT_FALSE(n->add(root_ + "/missing").has_value());
}

TEST_F(NotifyTest, AWatchAddedTwiceEndsWithItsLastUse) {
  auto n = DirNotifier::create();
  ASSERT_OK(n);
  const auto first = n->add(root_ + "/a");
  const auto second = n->add(root_ + "/a");
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Both adds give the same number, so the notifier has to count uses: the first remove() leaves
  // the watch working, and the second ends it.
  EXPECT_EQ(*first, *second);
  n->remove(*first);
  EXPECT_THAT(changesAfterWriting(*n, "a/f"), Contains(*first));
  n->remove(*second);
  // The kernel says the watch has ended; nothing after that.
  (void)n->wait(0);
  morvane::testing::appendBytes(root_ + "/a/f", "x");
  // Running out of time is not an error: the wait succeeds with nothing about this directory.
  const auto quiet = n->wait(100);
  ASSERT_OK(quiet);
  EXPECT_THAT(*quiet, Not(Contains(*first)));
}

TEST_F(NotifyTest, WakeEndsAWaitInAnotherThread) {
  auto n = DirNotifier::create();
  ASSERT_OK(n);
  std::thread waker([&] {
    // Gives the main thread time to block in wait() first, so the wake normally has a wait to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto woken = n->wait(-1);
  // Joined before the first ASSERT, which may return from the test; destroying a thread that is
  // still joinable would end the whole process.
  waker.join();
  ASSERT_OK(woken);
  EXPECT_THAT(*woken, IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Each change is made once the watch is in place and read afterwards: the
// kernel queues the events, so no timing is involved.
TEST_F(NotifyTest, FileWatchTellsWhatHappened) {
  using Kind = FileEvent::Kind;
  struct Case {
    const char* name;
    uint32_t events;
    std::function<void(const std::string& dir)> change;
    std::vector<std::pair<Kind, std::string>> want;
  };
  // The event mask decides what one and the same change reports: writing a file gives three events
  // when additions and writes are asked for, and one when only the close is. A rename within the
  // directory arrives as a removal of the old name and then an addition of the new one. Events
  // about the directory itself carry an empty name.
  const std::vector<Case> cases = {
      {"an entry is created and written",
       watchFor::added | watchFor::written,
       [](const std::string& d) { morvane::testing::appendBytes(d + "/f", "x"); },
       // Written, then closed after writing.
       {{Kind::added, "f"}, {Kind::written, "f"}, {Kind::written, "f"}}},
      {"only the close after writing",
       watchFor::closedAfterWrite,
       [](const std::string& d) { morvane::testing::appendBytes(d + "/f", "x"); },
       {{Kind::written, "f"}}},
      {"an entry is renamed within",
       watchFor::added | watchFor::removed,
       [](const std::string& d) {
         morvane::testing::appendBytes(d + "/f", "x");
         std::filesystem::rename(d + "/f", d + "/g");
       },
       {{Kind::added, "f"}, {Kind::removed, "f"}, {Kind::added, "g"}}},
      {"the directory is removed",
       watchFor::everything,
       [](const std::string& d) { std::filesystem::remove(d); },
       {{Kind::itself, ""}, {Kind::ended, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/c";
    // Starts afresh for each case, and before the watch exists, so neither leftovers nor the
    // directory's own creation show up among the events.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    auto w = FileWatch::create();
    ASSERT_OK(w);
    const auto watch = w->add(dir, c.events);
    ASSERT_OK(watch);
    c.change(dir);
    // Both limits are there so that a lost event fails the test instead of hanging it.
    ASSERT_OK(w->ready(Context::withTimeout(30), monotonicAfter(std::chrono::seconds(30))));
    std::vector<std::pair<Kind, std::string>> got;
    w->read([&](const FileEvent& ev) {
      EXPECT_EQ(ev.watch, *watch);
      got.emplace_back(ev.kind, std::string(ev.name));
      return true;
    });
    EXPECT_EQ(got, c.want);
  }
}

// A listener's wait ends on its directory's change (read by another
// thread's wait()), and on its context's cancellation.
TEST_F(NotifyTest, AListenerWakesOnItsChangeAndOnCancel) {
  using morvane::testing::must;
  DirNotifier n = must(DirNotifier::create());
  DirNotifier::Listener onA = n.listen(must(n.add(root_ + "/a")));
  DirNotifier::Listener onB = n.listen(must(n.add(root_ + "/b")));
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) (void)n.wait(-1);
  });
  // Far longer than the test should take. Staying under half of it shows that the change and the
  // cancel ended the waits, not the timeout.
  const auto longWait = std::chrono::seconds(60);
  const Context ctx = Context::cancellable();
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    morvane::testing::appendBytes(root_ + "/a/f", "x");
  });
  const auto start = std::chrono::steady_clock::now();
  const auto woken = onA.wait(ctx, longWait);
  EXPECT_TRUE(woken.has_value()) << woken.error().text();
  changer.join();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  // b saw nothing: only the cancel ends its wait.
  EXPECT_ERROR(onB.wait(ctx, longWait), "context cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, longWait / 2);
  // Set before the wake: in the other order the reader could see false, go back into a wait
  // without limit, and leave join() hanging.
  stop = true;
  n.wake();
  reader.join();
}

}  // namespace
}  // namespace morvane::base
