// The slot queue's notifier. A slot's holder keeps the slot file open for
// writing, so its close, at release or at death, is a close-after-write
// event of its provider's folder; the limits are replaced by a rename.
#include "store/slots_notify.hpp"

namespace morvane::store::detail {

using base::FileEvent;
using base::Result;

Result<QueueNotifier> QueueNotifier::create(const std::string& slotsRoot,
                                            const std::vector<std::string>& providers) {
  base::FileWatch watch = TRY(base::FileWatch::create());
  std::vector<Watch> watches;
  namespace on = base::watchFor;
  watches.push_back({TRY(watch.add(slotsRoot, on::added | on::removed)), "", false});
  for (const auto& p : providers) {
    watches.push_back({TRY(watch.add(slotsRoot + "/" + p, on::closedAfterWrite)), p, false});
    watches.push_back(
        {TRY(watch.add(slotsRoot + "/" + p + "/queue", on::added | on::removed)), p, true});
  }
  return QueueNotifier(std::move(watch), std::move(watches));
}

base::Fd QueueNotifier::release() noexcept {
  return watch_.release();
}

std::vector<QueueEvent> QueueNotifier::read() {
  std::vector<QueueEvent> events;
  watch_.read([&](const FileEvent& ev) {
    const Watch* w = nullptr;
    for (const auto& candidate : watches_)
      if (candidate.wd == ev.watch) w = &candidate;
    // The limits or a new provider's folder change what a waiter looks at.
    if (ev.kind == FileEvent::Kind::lost ||
        (w && (ev.kind == FileEvent::Kind::ended || w->provider.empty())))
      events.push_back({QueueEvent::Kind::lost, {}, {}});
    else if (w && !w->queue)
      events.push_back({QueueEvent::Kind::slotFreed, {}, w->provider});
    else if (w && !ev.name.empty())
      events.push_back(
          {ev.kind == FileEvent::Kind::added ? QueueEvent::Kind::entered : QueueEvent::Kind::left,
           std::string(ev.name), w->provider});
    return true;
  });
  return events;
}

}  // namespace morvane::store::detail
