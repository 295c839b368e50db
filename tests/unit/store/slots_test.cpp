/*
 * Exercises the per-provider queue that hands out numbered slots, and the limits kept in the
 * store. A task's place is a file under the store, locked by the worker that waits on it, so the
 * tests watch both the results of Acquire and the files themselves. Waiters run on threads, or in
 * a forked process where one has to die. A slot is freed by destroying its Slot object, which lets
 * the next waiter in.
 */
#include "store/slots.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using morvane::testing::eventually;
using morvane::testing::patience;

// Supplies a "claude" queue on a temporary store and a pipe whose read end is passed to Acquire to
// end a wait. Waiter threads use the queue and the pipe, so a test joins them before it finishes.
class Slots : public morvane::testing::TempStoreTest {
 protected:
  Slots() : TempStoreTest("morvane-slots") {}

  void SetUp() override {
    auto q = SlotQueue::create(*store_, "claude");
    ASSERT_OK(q);
    queue_.emplace(std::move(*q));
    ASSERT_EQ(::pipe(stop_), 0);
  }
  void TearDown() override {
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string entry(const std::string& id) const { return root_ + "/.slots/claude/queue/" + id; }

  // Acquire on a thread; `done` is set once it returns, holding its slot in `slot`.
  std::thread acquireLater(const std::string& id, int64_t cap, std::optional<Result<Slot>>& slot,
                           std::atomic<bool>& done) {
    // The id and cap are copied, but slot and done are references and must outlive the thread.
    // Since done is set after slot is filled, a reader that sees true may read slot.
    return std::thread([&, id, cap] {
      slot.emplace(queue_->Acquire(id, cap, stop_[0]));
      done = true;
    });
  }

  std::optional<SlotQueue> queue_;
  // Read end first, write end second; a byte written to the second stops the waiters.
  int stop_[2] = {-1, -1};
};

TEST_F(Slots, FreedSlotGoesToTheFirstWaiterThenTheNext) {
  auto held = queue_->Acquire("100", 1, stop_[0]);
  ASSERT_OK(held);
  EXPECT_EQ(held->number(), 1);
  // Gives up the place in the queue but keeps the slot, so 100 no longer counts in the positions
  // below.
  held->LeaveQueue();
  // Entries made before their workers take them over keep their places.
  ASSERT_OK(queue_->Enqueue("300"));
  // Added after 300 yet placed ahead of it: order follows the id, not arrival, which makes 300
  // second.
  ASSERT_OK(queue_->Enqueue("200"));
  auto pos = queue_->Position("300");
  ASSERT_OK(pos);
  EXPECT_EQ(*pos, std::optional<int64_t>(2));

  std::optional<Result<Slot>> late, early;
  std::atomic<bool> lateDone = false, earlyDone = false;
  std::thread lateThread = acquireLater("300", 1, late, lateDone);
  std::thread earlyThread = acquireLater("200", 1, early, earlyDone);
  // Leaves time for a waiter to get in wrongly; a slow machine cannot make this check fail.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(lateDone || earlyDone);

  // Overwriting the result with an error destroys the Slot it held, and that frees slot 1.
  held = std::unexpected(base::Error("released"));
  EXPECT_TRUE(eventually([&] { return earlyDone.load(); }, patience, 5ms));
  earlyThread.join();
  ASSERT_OK(*early);
  EXPECT_EQ((*early)->number(), 1);
  EXPECT_FALSE(lateDone);

  // This slot is dropped without LeaveQueue, and 300 must still move up to first place.
  early.reset();
  EXPECT_TRUE(eventually([&] { return lateDone.load(); }, patience, 5ms));
  lateThread.join();
  ASSERT_OK(*late);
  pos = queue_->Position("300");
  ASSERT_OK(pos);
  EXPECT_EQ(*pos, std::optional<int64_t>(1)) << "first until it has started";
  (*late)->LeaveQueue();
  pos = queue_->Position("300");
  ASSERT_OK(pos);
  EXPECT_EQ(*pos, std::nullopt);
}

TEST_F(Slots, CapAboveOneHandsOutDistinctSlots) {
  auto a = queue_->Acquire("1", 2, stop_[0]);
  ASSERT_OK(a);
  a->LeaveQueue();
  // Runs on the test's own thread, so it would block here if the second slot were not free.
  auto b = queue_->Acquire("2", 2, stop_[0]);
  ASSERT_OK(b);
  EXPECT_NE(a->number(), b->number());
}

TEST_F(Slots, StopEndsTheWaitAndLeavesTheQueue) {
  auto held = queue_->Acquire("100", 1, stop_[0]);
  ASSERT_OK(held);
  std::optional<Result<Slot>> waiter;
  std::atomic<bool> done = false;
  std::thread t = acquireLater("200", 1, waiter, done);
  // Held by the waiter once it locks the entry: a second lock fails.
  ASSERT_TRUE(eventually(
      [&] {
        // Until the file exists the open fails and counts as not locked. If the probe gets the
        // lock itself, closing the descriptor gives it back. The lock belongs to the open file, so
        // this works even between threads of one process.
        const int fd = ::open(entry("200").c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return locked;
      },
      patience, 5ms));
  // Sent after the waiter is known to be queued; otherwise the removal of its entry would not be
  // tested.
  ASSERT_EQ(::write(stop_[1], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return done.load(); }, patience, 5ms));
  t.join();
  ASSERT_FALSE(waiter->has_value());
  EXPECT_TRUE(waiter->error().is(base::ErrorKind::cancelled));
  EXPECT_FALSE(fs::exists(entry("200")));
}

TEST_F(Slots, EntryWhoseTaskWillNeverStartIsPassedBy) {
  // Nobody holds it and no task of that name exists.
  ASSERT_OK(queue_->Enqueue("100"));
  std::optional<Result<Slot>> waiter;
  std::atomic<bool> done = false;
  std::thread t = acquireLater("200", 1, waiter, done);
  // 100 sorts ahead of 200, so the waiter gets the slot just by discarding that entry.
  EXPECT_TRUE(eventually([&] { return done.load(); }, patience, 5ms));
  t.join();
  ASSERT_OK(*waiter);
  EXPECT_FALSE(fs::exists(entry("100")));
}

TEST_F(Slots, EntryWhoseWorkerDiedIsPassedWhileAJustMadeOneKeepsItsPlace) {
  auto held = queue_->Acquire("100", 1, stop_[0]);
  ASSERT_OK(held);
  held->LeaveQueue();
  // Tasks that still wait: neither finished nor missing.
  for (const char* id : {"200", "300"}) {
    // With a stored record the entry belongs to a task that may still start, unlike in the test
    // above.
    task::Record rec;
    rec.TaskID = id;
    rec.Request.Provider = "claude";
    rec.Request.Task = "waits";
    rec.Status = task::StatusQueued;
    ASSERT_OK(store_->Create(rec));
  }
  // 200's worker takes its entry over and dies waiting.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  // The parent holds the single slot and -1 gives no stop signal, so the child waits until it is
  // killed. A process is needed because its death is what drops the lock.
  if (worker == 0) {
    (void)queue_->Acquire("200", 1, -1);
    ::_exit(0);
  }
  const auto locked = [&](const std::string& id) {
    const int fd = ::open(entry(id).c_str(), O_RDONLY | O_CLOEXEC);
    const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return taken;
  };
  // Kept and asserted after the child is killed and reaped, so that a failure leaves no process
  // behind.
  const bool taken = eventually([&] { return locked("200"); }, patience, 5ms);
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  ASSERT_TRUE(taken);

  // 300's entry is made, its worker not started yet: a waiter behind it
  // does not pass it at its looks.
  ASSERT_OK(queue_->Enqueue("300"));
  std::optional<Result<Slot>> waiter;
  std::atomic<bool> done = false;
  std::thread t = acquireLater("400", 1, waiter, done);
  held = std::unexpected(base::Error("released"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry("200")); }, patience, 5ms));
  // Longer than the recheck interval, so the waiter has looked at 300's entry and still kept
  // behind it.
  std::this_thread::sleep_for(slotRecheckInterval + 500ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(entry("300")));
  // Once the entry is withdrawn nothing stands ahead of 400, and it takes the slot.
  ASSERT_OK(queue_->Dequeue("300"));
  EXPECT_TRUE(eventually([&] { return done.load(); }, patience, 5ms));
  t.join();
  ASSERT_OK(*waiter);
}

TEST_F(Slots, LimitsAreKeptInTheStore) {
  // Holds although SetUp has already created a queue: creating one does not count as having slots.
  EXPECT_FALSE(HasSlots(*store_));
  // Removing a limit of a store without any makes nothing.
  ASSERT_OK(SetLimit(*store_, "", 0));
  EXPECT_FALSE(HasSlots(*store_));
  // The steps build on one another, and each row lists the whole state expected after it. An empty
  // provider sets the total and 0 removes a limit: from 3, 4, 1 the row {"", 0} leaves no total, 4
  // and 1.
  static const struct {
    const char* provider;
    int64_t n;
    std::optional<int64_t> total, claude, codex;
  } steps[] = {
      {"", 3, 3, std::nullopt, std::nullopt},
      {"claude", 2, 3, 2, std::nullopt},
      {"codex", 1, 3, 2, 1},
      {"claude", 4, 3, 4, 1},
      {"", 0, std::nullopt, 4, 1},
      {"claude", 0, std::nullopt, std::nullopt, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.provider << " " << s.n);
    ASSERT_OK(SetLimit(*store_, s.provider, s.n));
    const auto limits = ReadLimits(*store_);
    ASSERT_OK(limits);
    EXPECT_EQ(limits->Total, s.total);
    EXPECT_EQ(limits->of("claude"), s.claude);
    EXPECT_EQ(limits->of("codex"), s.codex);
    // "gemini" has no limit of its own, so the total alone decides whether one applies.
    EXPECT_EQ(limits->apply("gemini"), s.total.has_value());
  }
  ASSERT_OK(SetLimit(*store_, "codex", 0));
  // Dropping the last limit removes the file, yet the store still reports having slots.
  EXPECT_FALSE(fs::exists(root_ + "/.slots/limits")) << "no limits, no file";
  EXPECT_TRUE(HasSlots(*store_));
  EXPECT_FALSE(SetLimit(*store_, "", -1).has_value());
  EXPECT_FALSE(SetLimit(*store_, "../x", 1).has_value());
  // A damaged file is an error, never a limit read wrong.
  ASSERT_OK(base::writeFile(root_ + "/.slots/limits", R"({"total":1.5})", 0600));
  // The file is written directly, as SetLimit takes whole numbers and could not produce 1.5.
  EXPECT_ERROR(ReadLimits(*store_), R"(read limits: invalid limit for "total")");
}

TEST_F(Slots, AStoreLimitCountsEveryHeldSlotWhateverTheCapAndProvider) {
  ASSERT_OK(SetLimit(*store_, "", 2));
  auto codexQueue = SlotQueue::create(*store_, "codex");
  ASSERT_OK(codexQueue);
  // No cap of their own; the limit of all together holds.
  auto a = queue_->Acquire("100", 0, stop_[0]);
  ASSERT_OK(a);
  a->LeaveQueue();
  auto b = codexQueue->Acquire("200", 0, stop_[0]);
  ASSERT_OK(b);
  b->LeaveQueue();
  std::optional<Result<Slot>> waiter;
  std::atomic<bool> done = false;
  // A cap of its own larger than the limit does not let it past.
  std::thread t = acquireLater("300", 5, waiter, done);
  // One claude and one codex slot are held, which meets the total of 2, so a cap of 5 does not
  // help 300.
  ASSERT_TRUE(eventually([&] { return fs::exists(entry("300")); }, patience, 5ms));
  auto position = queue_->Position("300");
  ASSERT_OK(position);
  // Positions count within one provider's queue, and 100 has left this one.
  EXPECT_EQ(*position, std::optional<int64_t>(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  // Freeing the codex slot must let in a waiter of the claude queue.
  b = std::unexpected(base::Error("released"));
  EXPECT_TRUE(eventually([&] { return done.load(); }, patience, 5ms));
  t.join();
  ASSERT_OK(*waiter);
}

TEST_F(Slots, TaskIDsOrderByTheTimeTheyStandFor) {
  // As plain text "1000" would sort before "999"; the ids compare by value. The order is strict,
  // so an id does not come before itself.
  EXPECT_TRUE(taskIDBefore("999", "1000"));
  EXPECT_TRUE(taskIDBefore("1000", "1001"));
  EXPECT_FALSE(taskIDBefore("1001", "1001"));
  EXPECT_FALSE(isTaskEntry(".slots"));
  EXPECT_TRUE(isTaskEntry("1798713697371685210"));
  // The provider's name becomes a directory below .slots, so one that climbs out of it is refused.
  EXPECT_FALSE(SlotQueue::create(*store_, "../x").has_value());
}

}  // namespace
}  // namespace morvane::store
