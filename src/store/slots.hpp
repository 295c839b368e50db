// Caps how many tasks of one provider run at once, without a daemon. A
// running task holds an flock on one of the files "<root>/.slots/<provider>/<n>"
// (n from 1 to the cap), so a worker that dies frees its slot. Tasks waiting
// for a slot keep an entry "<root>/.slots/<provider>/queue/<task id>"; they
// start in the order of their identifiers, which are submission times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "store/store.hpp"

namespace morvane::store {

/// The folder below the root that holds the slots; it is not a task.
inline constexpr std::string_view slotsDirName = ".slots";
/// How long a queue entry may wait for its worker to take it over before
/// others pass it by.
inline constexpr std::chrono::seconds queueEntryGrace{5};
/// The wait between two looks at the queue when no change woke the waiter.
inline constexpr std::chrono::milliseconds slotRecheckInterval{1000};
/// The same without a file-change notifier.
inline constexpr std::chrono::milliseconds slotPollInterval{100};

/// True for the entries of the root that may be tasks: not the slots folder.
bool isTaskEntry(std::string_view name) noexcept;

/// A slot taken by this process. Destruction frees it and wakes the waiters.
class Slot {
 public:
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) noexcept = default;
  ~Slot();

  /// Which of the files 1..cap this is.
  int64_t number() const noexcept { return number_; }
  /// Lets the next task of the queue go on. Until then it waits, so that
  /// tasks start in their order even when several slots are free.
  void LeaveQueue() noexcept;

 private:
  friend class SlotQueue;
  Slot(int64_t number, base::Fd lock, base::Fd bell, base::Fd notifier, base::Fd entry,
       std::string entryPath)
      : number_(number),
        lock_(std::move(lock)),
        bell_(std::move(bell)),
        notifier_(std::move(notifier)),
        entry_(std::move(entry)),
        entryPath_(std::move(entryPath)) {}

  int64_t number_;
  base::Fd lock_;      // holds the flock
  base::Fd bell_;      // open for writing: its close is the waiters' wake-up, even at death
  base::Fd notifier_;  // closed last: closing a notifier that has watched is slow
  base::Fd entry_;     // holds the task's queue entry until LeaveQueue
  std::string entryPath_;
};

/// The queue of one provider's tasks in one store.
class SlotQueue {
 public:
  /// The queue of `provider` (a name without "/") below the store's root.
  static Result<SlotQueue> create(const Store& taskStore, std::string_view provider);

  /// Puts the task in the queue before its worker exists, so that it keeps
  /// its place; the worker's Acquire takes the entry over.
  Result<void> Enqueue(std::string_view taskID) const;
  /// Takes the task out of the queue; a missing entry is no error.
  Result<void> Dequeue(std::string_view taskID) const;

  /// Waits until the task is first in the queue and one of the slots
  /// 1..maxRunning is free, then takes it (see Slot::LeaveQueue). Fails with a
  /// `cancelled` error, out of the queue, once `stopFd` (>= 0) is readable.
  Result<Slot> Acquire(std::string_view taskID, int64_t maxRunning, int stopFd) const;

  /// The task's place in the queue (1: the next to start), counting every
  /// entry before it; absent when the task is not waiting.
  Result<std::optional<int64_t>> Position(std::string_view taskID) const;

 private:
  SlotQueue(const Store& taskStore, std::string dir)
      : store_(taskStore), dir_(std::move(dir)), queueDir_(dir_ + "/queue") {}

  Result<void> makeDirs() const;
  std::string entryPath(std::string_view taskID) const {
    return queueDir_ + "/" + std::string(taskID);
  }

  Store store_;
  std::string dir_;       // <root>/.slots/<provider>
  std::string queueDir_;  // dir_/queue
};

/// Orders task identifiers by the times they stand for.
bool taskIDBefore(std::string_view a, std::string_view b) noexcept;

}  // namespace morvane::store
