// The file-change notifier of the slot queue (internal to the store).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/notify.hpp"

namespace morvane::store::detail {

struct QueueEvent {
  enum class Kind {
    entered,    // a queue entry appeared
    left,       // a queue entry went away
    slotFreed,  // a slot's holder let it go or died
    lost,       // events were lost: look at everything again
  };
  Kind kind;
  std::string name;  // the queue entry, for entered and left
};

class QueueNotifier {
 public:
  /// Watches the slots of `slotsDir` and the entries of `queueDir`; fails
  /// where no notifier exists, and the caller polls instead.
  static base::Result<QueueNotifier> create(const std::string& slotsDir,
                                            const std::string& queueDir);

  /// Readable when events are pending; for poll(2).
  int fd() const noexcept { return watch_.fd(); }
  /// The pending events, without waiting.
  std::vector<QueueEvent> read();
  /// Ends both watches and gives up the descriptor, for a slot to close
  /// when it is freed.
  base::Fd release() noexcept;

 private:
  QueueNotifier(base::FileWatch watch, int slotsWatch, int queueWatch)
      : watch_(std::move(watch)), slotsWatch_(slotsWatch), queueWatch_(queueWatch) {}

  base::FileWatch watch_;
  int slotsWatch_;
  int queueWatch_;
};

}  // namespace morvane::store::detail
