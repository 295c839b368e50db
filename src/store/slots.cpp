#include "store/slots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "store/slots_notify.hpp"

namespace morvane::store {

using base::Error;
using base::fail;
using base::Fd;

namespace {

constexpr mode_t dirMode = 0700;
constexpr mode_t fileMode = 0600;

constexpr std::string_view limitsName = "limits";
constexpr std::string_view lockName = "lock";
constexpr std::string_view totalKey = "total";
// Bounds the limits file, which holds a few small numbers.
constexpr uint64_t maxLimitsBytes = 4096;

struct ByTaskID {
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    return taskIDBefore(a, b);
  }
};
using EntrySet = std::set<std::string, ByTaskID>;
// Waiting entries and their providers.
using EntryMap = std::map<std::string, std::string, ByTaskID>;

std::string slotsRoot(const Store& taskStore) {
  return taskStore.PinnedRoot() + "/" + std::string(slotsDirName);
}

// Entries of the queue; names with a leading dot are no tasks.
bool isEntryName(std::string_view name) noexcept {
  return !name.empty() && name[0] != '.';
}

// A non-blocking exclusive flock: true when it was taken.
Result<bool> tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(Error::fromErrno(errno, "flock"));
  }
}

// Whether `path` still names the file open as `fd`.
bool sameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

Result<EntrySet> entriesBefore(const std::string& queueDir, std::string_view taskID) {
  DIR* d = ::opendir(queueDir.c_str());
  if (d == nullptr) return fail(Error::fromErrno(errno, "open queue", queueDir));
  EntrySet out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (isEntryName(name) && taskIDBefore(name, taskID)) out.emplace(name);
  }
  ::closedir(d);
  return out;
}

bool isSlotName(std::string_view name) noexcept {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The providers with a folder below the slots root, `first` first.
Result<std::vector<std::string>> providerDirs(const std::string& root, const std::string& first) {
  std::vector<std::string> out{first};
  for (const auto& e : TRY_WRAP("read slots", base::readDir(root)))
    if (e.name != first && e.name != limitsName && e.name != lockName && isEntryName(e.name))
      out.push_back(e.name);
  return out;
}

// How many of the slots in `dir` are held: the running tasks of its provider.
Result<int64_t> heldSlots(const std::string& dir) {
  auto entries = base::readDir(dir);
  if (!entries && entries.error().is(base::ErrorKind::not_found)) return 0;
  if (!entries) return fail(Error::wrap("read slots", std::move(entries).error()));
  int64_t held = 0;
  for (const auto& e : *entries) {
    if (!isSlotName(e.name)) continue;
    auto fd = base::openFile(dir + "/" + e.name, O_RDONLY);
    if (!fd) continue;
    if (TRY_WRAP("lock slot", tryLock(fd->get())))
      ::flock(fd->get(), LOCK_UN);
    else
      ++held;
  }
  return held;
}

// The store-wide lock under which slots are counted and taken.
Result<Fd> admissionLock(const std::string& root) {
  const std::string path = root + "/" + std::string(lockName);
  Fd fd = TRY_WRAP("admission lock", base::openFile(path, O_RDONLY | O_CREAT, fileMode));
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(Error::fromErrno(errno, "admission lock", path));
  return fd;
}

Result<Limits> parseLimits(std::string_view text) {
  const base::json::Value v = TRY(base::json::parse(text));
  if (!v.is_object()) return fail("not an object");
  Limits out;
  for (const auto& [key, n] : v.items()) {
    // Generic values hold numbers as doubles.
    const double d = n.is_number() ? n.get<double>() : 0;
    if (!(d >= 1 && d < 0x1p53 && d == static_cast<double>(static_cast<int64_t>(d))))
      return fail("invalid limit for " + base::quote(key));
    if (key == totalKey)
      out.Total = static_cast<int64_t>(d);
    else
      out.Providers.emplace(key, static_cast<int64_t>(d));
  }
  return out;
}

}  // namespace

std::optional<int64_t> Limits::of(std::string_view provider) const {
  const auto it = Providers.find(provider);
  if (it == Providers.end()) return std::nullopt;
  return it->second;
}

Result<Limits> ReadLimits(const Store& taskStore) {
  const std::string path = slotsRoot(taskStore) + "/" + std::string(limitsName);
  auto text = base::readFile(path, maxLimitsBytes);
  if (!text && text.error().is(base::ErrorKind::not_found)) return Limits{};
  if (!text) return fail(Error::wrap("read limits", std::move(text).error()));
  return TRY_WRAP("read limits", parseLimits(*text));
}

Result<Limits> SetLimit(const Store& taskStore, std::string_view provider, int64_t n) {
  if (n < 0) return fail("limit must not be negative");
  if (!provider.empty() && (!validTaskID(provider) || !isEntryName(provider) ||
                            provider == limitsName || provider == lockName))
    return fail("invalid provider name for the limits " + base::quote(provider));
  const std::string root = slotsRoot(taskStore);
  // Removing a limit from a store that has none creates nothing.
  if (n == 0 && !HasSlots(taskStore)) return Limits{};
  TRY_WRAP("create slots dir", base::makeDirs(root, dirMode));
  const Fd lock = TRY(admissionLock(root));
  Limits limits = TRY(ReadLimits(taskStore));
  if (provider.empty())
    limits.Total = n > 0 ? std::optional(n) : std::nullopt;
  else if (n > 0)
    limits.Providers.insert_or_assign(std::string(provider), n);
  else
    limits.Providers.erase(std::string(provider));
  const std::string path = root + "/" + std::string(limitsName);
  if (!limits.Total && limits.Providers.empty()) {
    // No file, no limits: what a submit without a cap looks for is one stat.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(Error::wrap("save limits", Error::fromErrno(errno, "remove", path)));
    return limits;
  }
  base::json::Value v = base::json::Value::object();
  if (limits.Total) v[std::string(totalKey)] = *limits.Total;
  for (const auto& [name, limit] : limits.Providers) v[name] = limit;
  base::json::Writer w(false);
  w.value(v);
  const std::string text = TRY(std::move(w).finish()) + "\n";
  auto [fd, tmp] = TRY_WRAP("save limits", base::createTemp(root, ".limits.", ".tmp", fileMode));
  auto written = base::writeAll(fd.get(), text);
  if (written) written = fd.close();
  if (written) written = base::renamePath(tmp, path);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(Error::wrap("save limits", std::move(written).error()));
  }
  return limits;
}

bool HasSlots(const Store& taskStore) {
  struct stat st {};
  return ::stat(slotsRoot(taskStore).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool taskIDBefore(std::string_view a, std::string_view b) noexcept {
  // Identifiers are decimal times: a shorter one is an earlier one.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool isTaskEntry(std::string_view name) noexcept {
  return name != slotsDirName;
}

void Slot::LeaveQueue() noexcept {
  if (!entry_) return;
  if (sameFile(entry_.get(), entryPath_)) ::unlink(entryPath_.c_str());
  (void)entry_.close();
}

Slot::~Slot() {
  LeaveQueue();
  // Unlocked before the bell rings, so that a woken waiter finds the slot free.
  if (lock_) ::flock(lock_.get(), LOCK_UN);
  (void)lock_.close();
  (void)bell_.close();
  (void)notifier_.close();
}

Result<SlotQueue> SlotQueue::create(const Store& taskStore, std::string_view provider) {
  if (!validTaskID(provider) || provider.front() == '.' || provider == limitsName ||
      provider == lockName)
    return fail("invalid provider name for the slots " + base::quote(provider));
  return SlotQueue(taskStore, slotsRoot(taskStore), std::string(provider));
}

Result<void> SlotQueue::makeDirs() const {
  TRY_WRAP("create slots dir", base::makeDirs(queueDir_, dirMode));
  return {};
}

Result<void> SlotQueue::Enqueue(std::string_view taskID) const {
  if (!validTaskID(taskID) || !isEntryName(taskID))
    return fail("enqueue task: invalid task id " + base::quote(taskID));
  TRY(makeDirs());
  TRY_WRAP("enqueue task", base::openFile(entryPath(taskID), O_RDONLY | O_CREAT, fileMode));
  return {};
}

Result<void> SlotQueue::Dequeue(std::string_view taskID) const {
  if (!validTaskID(taskID)) return {};
  const std::string path = entryPath(taskID);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::wrap("dequeue task", Error::fromErrno(errno, "remove", path)));
  return {};
}

Result<std::optional<int64_t>> SlotQueue::Position(std::string_view taskID) const {
  if (!validTaskID(taskID)) return std::optional<int64_t>{};
  struct stat st {};
  if (::stat(entryPath(taskID).c_str(), &st) != 0) return std::optional<int64_t>{};
  const Limits limits = TRY(ReadLimits(store_));
  int64_t before = 0;
  for (const auto& p : TRY(providerDirs(root_, provider_))) {
    if (p != provider_ && !limits.Total) break;
    const auto entries = entriesBefore(root_ + "/" + p + "/queue", taskID);
    if (entries)
      before += static_cast<int64_t>(entries->size());
    else if (p == provider_)
      return fail(Error::wrap("read queue", entries.error()));
  }
  return std::optional<int64_t>(before + 1);
}

namespace {

// Holds the task's queue entry, made anew when a waiter passed it by as
// stale before this process could lock it. A held entry's time is set to
// the epoch: the grace is for a worker that has not started yet, so once
// unlocked again the entry has lost its worker and is passed by at once.
Result<Fd> holdEntry(const std::string& path) {
  for (;;) {
    Fd fd = TRY_WRAP("enter queue", base::openFile(path, O_RDONLY | O_CREAT, fileMode));
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR)
        return fail(Error::wrap("enter queue", Error::fromErrno(errno, "flock", path)));
    if (!sameFile(fd.get(), path)) continue;
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    if (::futimens(fd.get(), epoch) != 0)
      return fail(Error::wrap("enter queue", Error::fromErrno(errno, "set time", path)));
    return fd;
  }
}

// Whether the entry `name` no longer stands for a task that will start: gone,
// or unlocked with a finished or missing task, or unlocked once taken over
// or past the grace its worker has to take it over. A stale entry is removed.
bool passStale(const Store& taskStore, const std::string& queueDir, const std::string& name) {
  const std::string path = queueDir + "/" + name;
  auto fd = base::openFile(path, O_RDONLY);
  if (!fd) return fd.error().errnum() == ENOENT;
  const auto locked = tryLock(fd->get());
  if (!locked || !*locked) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  bool stale = now.tv_sec - st.st_mtim.tv_sec > queueEntryGrace.count();
  if (!stale) {
    const auto rec = taskStore.Load(name);
    stale = rec ? rec->Terminal() : rec.error().is(base::ErrorKind::not_found);
  }
  if (stale && sameFile(fd->get(), path)) ::unlink(path.c_str());
  return stale;
}

// The lowest free slot of `dir`, taken, with its bell open: its close tells
// the waiters that the slot is free again. Only under the admission lock.
Result<std::tuple<int64_t, Fd, Fd>> takeSlot(const std::string& dir) {
  for (int64_t n = 1;; ++n) {
    const std::string path = dir + "/" + std::to_string(n);
    // Read-only, so that a look that finds the slot held rings no bell.
    Fd fd = TRY_WRAP("open slot", base::openFile(path, O_RDONLY | O_CREAT, fileMode));
    if (!TRY_WRAP("lock slot", tryLock(fd.get()))) continue;
    Fd bell = TRY_WRAP("open slot", base::openFile(path, O_WRONLY, fileMode));
    return std::tuple(n, std::move(fd), std::move(bell));
  }
}

// Whether a limit holds a task of `provider` back under `limits` and its own cap.
bool bounded(const Limits& limits, std::string_view provider, int64_t maxRunning) {
  return maxRunning > 0 || limits.apply(provider);
}

using Taken = std::optional<std::tuple<int64_t, Fd, Fd>>;

// A slot of `provider` (its folder `dir`), taken when every limit has room:
// counted and taken under the admission lock, so that no two takers count
// the same room.
Result<Taken> takeIfRoom(const std::string& root, const std::string& provider,
                         const std::string& dir, const Limits& limits, int64_t maxRunning) {
  const Fd lock = TRY(admissionLock(root));
  const int64_t own = TRY(heldSlots(dir));
  if (maxRunning > 0 && own >= maxRunning) return Taken{};
  if (const auto limit = limits.of(provider); limit && own >= *limit) return Taken{};
  if (limits.Total) {
    int64_t all = own;
    for (const auto& p : TRY(providerDirs(root, provider)))
      if (p != provider) all += TRY(heldSlots(root + "/" + p));
    if (all >= *limits.Total) return Taken{};
  }
  return Taken(TRY(takeSlot(dir)));
}

// The waiting entries before `taskID` that compete with a task of
// `provider` under `limits`: its provider's, and every provider's under a
// limit of all together.
Result<EntryMap> entriesAhead(const std::string& root, const std::string& provider,
                              std::string_view taskID, const Limits& limits) {
  EntryMap out;
  for (const auto& p : TRY(providerDirs(root, provider))) {
    if (p != provider && !limits.Total) break;
    auto entries = entriesBefore(root + "/" + p + "/queue", taskID);
    if (!entries && p != provider && entries.error().errnum() == ENOENT) continue;
    if (!entries) return fail(Error::wrap("read queue", std::move(entries).error()));
    for (const auto& name : *entries) out.emplace(name, p);
  }
  return out;
}

}  // namespace

Result<Slot> SlotQueue::Acquire(std::string_view taskID, int64_t maxRunning, int stopFd) const {
  if (maxRunning < 0) return fail("wait for slot: the cap must not be negative");
  if (!validTaskID(taskID) || !isEntryName(taskID))
    return fail("wait for slot: invalid task id " + base::quote(taskID));
  TRY(makeDirs());
  const std::string id(taskID);
  const std::string path = entryPath(id);
  Limits limits = TRY(ReadLimits(store_));
  if (!bounded(limits, provider_, maxRunning)) {
    // Nothing holds it back; its slot still counts it under the limits of others.
    TRY(Dequeue(id));
    const Fd lock = TRY(admissionLock(root_));
    auto [n, held, bell] = TRY(takeSlot(dir_));
    return Slot(n, std::move(held), std::move(bell), Fd(), Fd(), "");
  }
  // Watching starts before the first look, so that no change is missed.
  std::optional<detail::QueueNotifier> notifier;
  if (auto opened = detail::QueueNotifier::create(root_, TRY(providerDirs(root_, provider_))))
    notifier = std::move(*opened);
  Fd entry = TRY(holdEntry(path));
  // Out of the queue on every way out but a slot taken: a stop, an error.
  struct LeaveQueue {
    const std::string& path;
    const Fd& entry;
    ~LeaveQueue() {
      if (entry && sameFile(entry.get(), path)) ::unlink(path.c_str());
    }
  } leave{path, entry};

  EntryMap ahead = TRY(entriesAhead(root_, provider_, id, limits));
  const auto interval = notifier ? slotRecheckInterval : slotPollInterval;
  // Looks on a timer of its own: events (new submissions behind) must not
  // put off the look that passes an entry whose worker is gone, nor the
  // one that reads raised limits.
  int64_t nextLook = base::monotonicAfter(interval);
  for (;;) {
    // A limit removed meanwhile lets the task go at once.
    const bool free = !bounded(limits, provider_, maxRunning);
    if (free || ahead.empty()) {
      if (auto taken = TRY(takeIfRoom(root_, provider_, dir_, free ? Limits{} : limits,
                                      free ? 0 : maxRunning))) {
        auto& [n, held, bell] = *taken;
        return Slot(n, std::move(held), std::move(bell), notifier ? notifier->release() : Fd(),
                    std::move(entry), path);
      }
    }
    pollfd fds[2] = {{.fd = notifier ? notifier->fd() : -1, .events = POLLIN, .revents = 0},
                     {.fd = stopFd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, base::Context::background().pollTimeout(nextLook));
    if (ready < 0 && errno != EINTR)
      return fail(Error::wrap("wait for slot", Error::fromErrno(errno, "poll")));
    if (fds[1].revents & POLLIN) return fail("task cancelled", base::ErrorKind::cancelled);
    bool again = base::monotonicNanos() >= nextLook;
    if (again) {
      nextLook = base::monotonicAfter(interval);
    } else if (ready > 0 && (fds[0].revents & POLLIN)) {
      for (const auto& ev : notifier->read()) {
        using Kind = detail::QueueEvent::Kind;
        const bool competes = ev.provider == provider_ || limits.Total;
        if (ev.kind == Kind::entered && competes && isEntryName(ev.name) &&
            taskIDBefore(ev.name, id))
          ahead.emplace(ev.name, ev.provider);
        else if (ev.kind == Kind::left)
          ahead.erase(ev.name);
        else if (ev.kind == Kind::lost)
          again = true;
      }
    }
    if (!again) continue;
    // Look again, and pass by the entries ahead whose tasks will never start.
    limits = TRY(ReadLimits(store_));
    ahead = TRY(entriesAhead(root_, provider_, id, limits));
    while (!ahead.empty() &&
           passStale(store_, root_ + "/" + ahead.begin()->second + "/queue", ahead.begin()->first))
      ahead.erase(ahead.begin());
  }
}

}  // namespace morvane::store
