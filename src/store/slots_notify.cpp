// The slot queue's notifier. A slot's holder keeps the slot file open for
// writing, so its close, at release or at death, is a close-after-write
// event of the slots folder.
#include "store/slots_notify.hpp"

namespace morvane::store::detail {

using base::FileEvent;
using base::Result;

Result<QueueNotifier> QueueNotifier::create(const std::string& slotsDir,
                                            const std::string& queueDir) {
  base::FileWatch watch = TRY(base::FileWatch::create());
  const int slots = TRY(watch.add(slotsDir, base::watchFor::closedAfterWrite));
  const int queue = TRY(watch.add(queueDir, base::watchFor::added | base::watchFor::removed));
  return QueueNotifier(std::move(watch), slots, queue);
}

base::Fd QueueNotifier::release() noexcept {
  return watch_.release();
}

std::vector<QueueEvent> QueueNotifier::read() {
  std::vector<QueueEvent> events;
  watch_.read([&](const FileEvent& ev) {
    const bool ours = ev.watch == slotsWatch_ || ev.watch == queueWatch_;
    if (ev.kind == FileEvent::Kind::lost || (ours && ev.kind == FileEvent::Kind::ended))
      events.push_back({QueueEvent::Kind::lost, {}});
    else if (ev.watch == slotsWatch_)
      events.push_back({QueueEvent::Kind::slotFreed, {}});
    else if (ev.watch == queueWatch_ && !ev.name.empty())
      events.push_back(
          {ev.kind == FileEvent::Kind::added ? QueueEvent::Kind::entered : QueueEvent::Kind::left,
           std::string(ev.name)});
    return true;
  });
  return events;
}

}  // namespace morvane::store::detail
