// Limits how many tasks run at once, without a daemon. Once the store has
// a "<root>/.slots" folder, every running task holds an flock on one of the
// files "<root>/.slots/<provider>/<n>", so a worker that dies frees its
// slot, and the held slots are the running tasks that limits count. Tasks
// waiting for room keep an entry "<root>/.slots/<provider>/queue/<task id>";
// they start in the order of their identifiers, which are submission times.
// The store's own limits (all providers together, each provider) are kept
// in "<root>/.slots/limits"; a task's own cap applies beside them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The store's limits on running tasks; absent or missing: none.
struct Limits {
  std::optional<int64_t> Total;                           // all providers together
  std::map<std::string, int64_t, std::less<>> Providers;  // by provider name

  /// The limit of `provider` alone, if any.
  std::optional<int64_t> of(std::string_view provider) const;
  /// Whether any limit applies to a task of `provider`.
  bool apply(std::string_view provider) const { return Total || of(provider); }
};

/// The limits the store keeps. A store without limits costs one stat.
Result<Limits> ReadLimits(const Store& taskStore);
/// Sets the limit of `provider` (a name without "/"; empty: all providers
/// together) to `n`; 0 removes it. Returns the limits now kept.
Result<Limits> SetLimit(const Store& taskStore, std::string_view provider, int64_t n);
/// Whether the store has its slots folder, so that running tasks hold slots.
bool HasSlots(const Store& taskStore);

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

  /// Takes a slot for the task once every limit that applies to it has
  /// room: its own cap `maxRunning` (0: none) on its provider's running
  /// tasks, and the store's limits. Under any limit it waits in the queue
  /// until no entry before it that competes for the same room is left (its
  /// provider's, and every provider's under a limit of all together); see
  /// Slot::LeaveQueue. Fails with a `cancelled` error, out of the queue,
  /// once `stopFd` (>= 0) is readable.
  Result<Slot> Acquire(std::string_view taskID, int64_t maxRunning, int stopFd) const;

  /// The task's place in the queue (1: the next to start), counting every
  /// entry before it that competes with it; absent when it is not waiting.
  Result<std::optional<int64_t>> Position(std::string_view taskID) const;

 private:
  SlotQueue(const Store& taskStore, std::string root, std::string provider)
      : store_(taskStore),
        root_(std::move(root)),
        provider_(std::move(provider)),
        dir_(root_ + "/" + provider_),
        queueDir_(dir_ + "/queue") {}

  Result<void> makeDirs() const;
  std::string entryPath(std::string_view taskID) const {
    return queueDir_ + "/" + std::string(taskID);
  }

  Store store_;
  std::string root_;  // <root>/.slots
  std::string provider_;
  std::string dir_;       // root_/<provider>
  std::string queueDir_;  // dir_/queue
};

/// Orders task identifiers by the times they stand for.
bool taskIDBefore(std::string_view a, std::string_view b) noexcept;

}  // namespace morvane::store
