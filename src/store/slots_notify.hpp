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
    lost,  // events were lost, or the limits or the providers changed: look at everything again
  };
  Kind kind;
  std::string name;      // the queue entry, for entered and left
  std::string provider;  // whose queue or slot, for all but lost
};

class QueueNotifier {
 public:
  /// Watches `slotsRoot` (the limits, new providers) and the slots and queue
  /// entries of each of `providers` below it; fails where no notifier
  /// exists, and the caller polls instead.
  static base::Result<QueueNotifier> create(const std::string& slotsRoot,
                                            const std::vector<std::string>& providers);

  /// Readable when events are pending; for poll(2).
  int fd() const noexcept { return watch_.fd(); }
  /// The pending events, without waiting.
  std::vector<QueueEvent> read();
  /// Ends every watch and gives up the descriptor, for a slot to close
  /// when it is freed.
  base::Fd release() noexcept;

 private:
  struct Watch {
    int wd;
    std::string provider;  // empty for the root
    bool queue;            // a queue folder, else the provider's slots or the root
  };
  QueueNotifier(base::FileWatch watch, std::vector<Watch> watches)
      : watch_(std::move(watch)), watches_(std::move(watches)) {}

  base::FileWatch watch_;
  std::vector<Watch> watches_;
};

}  // namespace morvane::store::detail
