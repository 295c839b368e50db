#include "store/slots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/context.hpp"
#include "base/text.hpp"
#include "store/slots_notify.hpp"

namespace morvane::store {

using base::Error;
using base::fail;
using base::Fd;

namespace {

constexpr mode_t dirMode = 0700;
constexpr mode_t fileMode = 0600;

struct ByTaskID {
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    return taskIDBefore(a, b);
  }
};
using EntrySet = std::set<std::string, ByTaskID>;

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

}  // namespace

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
  if (!validTaskID(provider) || provider.front() == '.')
    return fail("invalid provider name for the slots " + base::quote(provider));
  std::string dir =
      taskStore.PinnedRoot() + "/" + std::string(slotsDirName) + "/" + std::string(provider);
  return SlotQueue(taskStore, std::move(dir));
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
  const EntrySet before = TRY_WRAP("read queue", entriesBefore(queueDir_, taskID));
  return std::optional<int64_t>(static_cast<int64_t>(before.size()) + 1);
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

// The first free slot of 1..maxRunning, taken; none when all are held.
Result<std::optional<std::pair<int64_t, Fd>>> takeFreeSlot(const std::string& dir,
                                                           int64_t maxRunning) {
  for (int64_t n = 1; n <= maxRunning; ++n) {
    const std::string path = dir + "/" + std::to_string(n);
    // Read-only, so that a look that finds the slot held rings no bell.
    Fd fd = TRY_WRAP("open slot", base::openFile(path, O_RDONLY | O_CREAT, fileMode));
    if (TRY_WRAP("lock slot", tryLock(fd.get()))) return std::optional(std::pair(n, std::move(fd)));
  }
  return std::optional<std::pair<int64_t, Fd>>{};
}

}  // namespace

Result<Slot> SlotQueue::Acquire(std::string_view taskID, int64_t maxRunning, int stopFd) const {
  if (maxRunning <= 0) return fail("wait for slot: the cap must be positive");
  if (!validTaskID(taskID) || !isEntryName(taskID))
    return fail("wait for slot: invalid task id " + base::quote(taskID));
  TRY(makeDirs());
  const std::string id(taskID);
  // Watching starts before the first look, so that no change is missed.
  std::optional<detail::QueueNotifier> notifier;
  if (auto opened = detail::QueueNotifier::create(dir_, queueDir_)) notifier = std::move(*opened);
  const std::string path = entryPath(id);
  Fd entry = TRY(holdEntry(path));
  // Out of the queue on every way out but a slot taken: a stop, an error.
  struct LeaveQueue {
    const std::string& path;
    const Fd& entry;
    ~LeaveQueue() {
      if (entry && sameFile(entry.get(), path)) ::unlink(path.c_str());
    }
  } leave{path, entry};

  EntrySet ahead = TRY_WRAP("read queue", entriesBefore(queueDir_, id));
  const auto interval = notifier ? slotRecheckInterval : slotPollInterval;
  // Looks on a timer of its own: events (new submissions behind) must not
  // put off the look that passes an entry whose worker is gone.
  int64_t nextLook = base::monotonicAfter(interval);
  for (;;) {
    if (ahead.empty()) {
      if (auto free = TRY(takeFreeSlot(dir_, maxRunning))) {
        // Open for writing only now: its close tells the waiters the slot is free.
        Fd bell = TRY_WRAP("open slot", base::openFile(dir_ + "/" + std::to_string(free->first),
                                                       O_WRONLY, fileMode));
        return Slot(free->first, std::move(free->second), std::move(bell),
                    notifier ? notifier->release() : Fd(), std::move(entry), path);
      }
    }
    pollfd fds[2] = {{.fd = notifier ? notifier->fd() : -1, .events = POLLIN, .revents = 0},
                     {.fd = stopFd, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, base::Context::background().pollTimeout(nextLook));
    if (ready < 0 && errno != EINTR)
      return fail(Error::wrap("wait for slot", Error::fromErrno(errno, "poll")));
    if (fds[1].revents & POLLIN) return fail("task cancelled", base::ErrorKind::cancelled);
    if (base::monotonicNanos() >= nextLook) {
      // Look again, and pass by the entries ahead whose tasks will never start.
      nextLook = base::monotonicAfter(interval);
      ahead = TRY_WRAP("read queue", entriesBefore(queueDir_, id));
      while (!ahead.empty() && passStale(store_, queueDir_, *ahead.begin()))
        ahead.erase(ahead.begin());
      continue;
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    for (const auto& ev : notifier->read()) {
      using Kind = detail::QueueEvent::Kind;
      if (ev.kind == Kind::entered && isEntryName(ev.name) && taskIDBefore(ev.name, id))
        ahead.insert(ev.name);
      else if (ev.kind == Kind::left)
        ahead.erase(ev.name);
      else if (ev.kind == Kind::lost)
        ahead = TRY_WRAP("read queue", entriesBefore(queueDir_, id));
    }
  }
}

}  // namespace morvane::store
