#include "store/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "base/text.hpp"
#include "store/trust.hpp"

namespace morvane::store {
namespace {

using base::Error;
using base::fail;

constexpr mode_t rootMode = 0700;  // nobody else reads the prompts in it
constexpr mode_t dirMode = 0755;
constexpr mode_t fileMode = 0644;

Error notFound(std::string_view taskID) {
  return Error(fmt::format("task {} not found", taskID), base::ErrorKind::not_found);
}

template <class T>
Result<T> decodeBounded(std::string_view data) {
  return base::catchOutOfMemory("decode", [&] { return task::decodeJSON<T>(data); });
}

std::string userCacheDir() {
#ifdef __APPLE__
  const std::string home = base::getEnv("HOME");
  return home.empty() ? "" : home + "/Library/Caches";
#else
  const std::string xdg = base::getEnv("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  const std::string home = base::getEnv("HOME");
  return home.empty() ? "" : home + "/.cache";
#endif
}

// A path that names the open directory `fd` itself, for calls that take
// only a path (inotify): whatever happens to the names above it meanwhile.
std::string procFdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The steps of replacing a file, as its errors name them.
struct ReplaceSteps {
  const char *create, *write, *close, *rename;
};

// Swaps the new file `tmp` with the regular file `target`, as atomic for
// a reader as a rename over it. On ext4 a rename over an existing file
// writes the new file's data out before it returns (auto_da_alloc), 0.3 to
// 1 ms here against 0.1 ms for the exchange and the old file's unlink.
// False when there is nothing to swap with, or the file system cannot.
bool exchangeFiles(int dir, const std::string& tmp, const std::string& target) {
  struct stat st {};
  if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return base::exchangeAt(dir, tmp, target);
}

// One file of a batch that putFiles writes: its name in the task's
// directory, its bytes, the steps its errors name, and whether only a
// regular file may be replaced there (as writeTaskFile checks).
struct NewFile {
  std::string_view name;
  std::string_view data;
  ReplaceSteps steps;
  bool regularOnly;
};

// Writes each file under a temporary name (synced when durable), then puts
// them in place in the order given, each exchanged with the regular file it
// replaces or renamed, and syncs the directory once when durable, so that a
// power loss leaves the old file or the new one, never an empty or partial
// one. Each is whole to a reader, and a later one is only in place once the
// earlier ones are. The files replaced are then under the temporary names:
// kept for a syncer in `kept` when it is given, else removed. Every
// temporary file is removed on a failure.
Result<void> putFiles(int dir, const std::string& shownDir, std::span<const NewFile> files,
                      Durable durable, Leftovers* kept) {
  // The temporary names still in the directory; a rename empties its entry.
  std::vector<std::string> temps;
  temps.reserve(files.size());
  struct RemoveTemps {
    int dir;
    std::vector<std::string>& names;
    ~RemoveTemps() {
      for (const auto& name : names)
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
  } removeTemps{dir, temps};
  for (const NewFile& f : files) {
    const std::string target(f.name), shown = base::joinPath(shownDir, f.name);
    if (f.regularOnly)
      if (auto old = base::openRegularFileAt(dir, target, shown, O_RDONLY);
          !old && old.error().errnum() != ENOENT)
        return fail(Error::wrap(f.steps.create, std::move(old).error()));
    auto [fd, tmp] =
        TRY_WRAP(f.steps.create, base::createTempAt(dir, shownDir, target + ".", ".tmp", fileMode));
    temps.push_back(tmp);
    const std::string tmpPath = base::joinPath(shownDir, tmp);
    TRY_WRAP(f.steps.write, base::writeAll(fd.get(), f.data));
    if (durable == Durable::yes) TRY_WRAP(f.steps.write, base::syncFd(fd.get(), tmpPath));
    TRY_WRAP(f.steps.close, fd.close());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string target(files[i].name);
    // A first file costs one call and leaves no temporary name behind.
    if (base::renameNewAt(dir, temps[i], target)) {
      temps[i].clear();
    } else if (!exchangeFiles(dir, temps[i], target)) {
      if (::renameat(dir, temps[i].c_str(), dir, target.c_str()) != 0)
        return fail(Error::wrap(files[i].steps.rename,
                                Error::fromErrno(errno, "rename",
                                                 base::joinPath(shownDir, temps[i]) + " " +
                                                     base::joinPath(shownDir, target))));
      temps[i].clear();
    }
  }
  // The renames are only on disk once the directory is.
  if (durable == Durable::yes) TRY_WRAP(files.back().steps.rename, base::syncFd(dir, shownDir));
  if (kept == nullptr) return {};
  for (std::string& name : temps)
    if (!name.empty()) kept->push_back(std::move(name));
  temps.clear();
  return {};
}

constexpr ReplaceSteps metaSteps{"create tmp metadata", "write tmp metadata", "close tmp metadata",
                                 "replace metadata"};

// Whether `name` is one that a write leaves for a syncer: a file of the
// task's own, a dot, digits, ".tmp".
bool isLeftover(std::string_view name) {
  for (const std::string_view file : {metaFile, resultFile, normalizedResultFile}) {
    if (!name.starts_with(file) || name.size() <= file.size() + 5 || name[file.size()] != '.' ||
        !name.ends_with(".tmp"))
      continue;
    const std::string_view digits = name.substr(file.size() + 1, name.size() - file.size() - 5);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

}  // namespace

bool validTaskID(std::string_view taskID) noexcept {
  // Two searches for one byte each: find_first_of compares each byte with the set.
  return !taskID.empty() && taskID != "." && taskID != ".." &&
         taskID.find('/') == std::string_view::npos && taskID.find('\0') == std::string_view::npos;
}

Result<std::string> resolveRoot(std::string_view root) {
  std::string chosen(root);
  if (chosen.empty()) chosen = base::getEnv("MORVANE_TASK_DIR");
  if (chosen.empty()) {
    std::string base = userCacheDir();
    if (base.empty()) {
      base = base::getEnv("TMPDIR");
      if (base.empty()) base = "/tmp";
    }
    chosen = base::joinPath(base, "morvane-backend/tasks");
  }
  return base::absolutePath(chosen);
}

Result<Store> Store::create(std::string_view root) {
  std::string resolved = TRY(resolveRoot(root));
  base::Fd pinned = TRY(detail::pinRoot(resolved, rootMode));
  return Store(std::move(resolved), std::move(pinned));
}

std::string Store::PinnedRoot() const {
  return procFdPath(rootFd());
}

std::string Store::taskDir(std::string_view taskID) const {
  return base::joinPath(root_, taskID);
}

std::string Store::taskFile(std::string_view taskID, std::string_view name) const {
  return base::joinPath(taskDir(taskID), name);
}

Result<base::Fd> Store::openTaskDir(std::string_view taskID) const {
  if (!validTaskID(taskID)) return fail(notFound(taskID));
  auto dir = detail::openTaskDir(rootFd(), std::string(taskID), taskDir(taskID));
  if (!dir && dir.error().errnum() == ENOENT) return fail(notFound(taskID));
  return dir;
}

Result<base::Fd> Store::makeTaskDir(task::Record& rec) const {
  if (!validTaskID(rec.TaskID))
    return fail(
        Error::wrap("create task dir", Error("invalid task id " + base::quote(rec.TaskID))));
  const std::string dir = taskDir(rec.TaskID);
  if (::mkdirat(rootFd(), rec.TaskID.c_str(), dirMode) != 0)
    return fail(Error::wrap("create task dir", Error::fromErrno(errno, "mkdir", dir)));
  base::Fd dirFd = TRY_WRAP("create task dir", openTaskDir(rec.TaskID));
  rec.StdoutPath = base::joinPath(dir, stdoutFile);
  rec.StderrPath = base::joinPath(dir, stderrFile);
  rec.ResultPath = base::joinPath(dir, resultFile);
  rec.NormalizedResultPath = base::joinPath(dir, normalizedResultFile);
  for (const std::string_view name : {stdoutFile, stderrFile, resultFile, normalizedResultFile}) {
    const std::string path = base::joinPath(dir, name);
    // The directory is new: an exclusive create is a regular file of ours.
    auto made = [&]() -> Result<void> {
      base::Fd fd = TRY(base::openFileAt(dirFd.get(), std::string(name),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, fileMode, path));
      return fd.close();
    }();
    if (!made)
      return fail(Error::wrap(fmt::format("create file {}", path), std::move(made).error()));
  }
  return dirFd;
}

Result<task::Record> Store::Create(task::Record rec) const {
  const base::Fd dir = TRY(makeTaskDir(rec));
  // The submitter waits for this: the worker's first save makes it durable.
  TRY(saveAt(dir.get(), rec, Durable::no));
  return rec;
}

Result<std::pair<task::Record, base::DirLock>> Store::CreateLocked(task::Record rec) const {
  base::Fd dir = TRY(makeTaskDir(rec));
  base::DirLock lock =
      TRY_WRAP("lock task dir", base::DirLock::create(std::move(dir), taskDir(rec.TaskID)));
  return std::pair(std::move(rec), std::move(lock));
}

Result<base::Fd> Store::recordDir(const task::Record& rec) const {
  if (!validTaskID(rec.TaskID))
    return fail(Error::wrap("create metadata dir", notFound(rec.TaskID)));
  auto dirFd = openTaskDir(rec.TaskID);
  if (dirFd || !dirFd.error().is(base::ErrorKind::not_found)) return dirFd;
  if (::mkdirat(rootFd(), rec.TaskID.c_str(), dirMode) != 0 && errno != EEXIST)
    return fail(
        Error::wrap("create metadata dir", Error::fromErrno(errno, "mkdir", taskDir(rec.TaskID))));
  return TRY_WRAP("create metadata dir", openTaskDir(rec.TaskID));
}

Result<std::string> Store::encodeRecord(const task::Record& rec) {
  std::string data = TRY_WRAP("marshal metadata", task::encode(rec, true));
  // A record too large to read back would leave a task that no reader can load.
  if (data.size() > maxRecordBytes)
    return fail(fmt::format("marshal metadata: the record of task {} takes {} bytes, more than "
                            "the {} a record may hold",
                            rec.TaskID, data.size(), maxRecordBytes),
                base::ErrorKind::too_large);
  return data;
}

Result<void> Store::Save(const task::Record& rec, Durable durable) const {
  const base::Fd dir = TRY(recordDir(rec));
  return saveAt(dir.get(), rec, durable);
}

Result<void> Store::saveAt(int dir, const task::Record& rec, Durable durable) const {
  const std::string data = TRY(encodeRecord(rec));
  const NewFile meta{metaFile, data, metaSteps, false};
  TRY(putFiles(dir, taskDir(rec.TaskID), {&meta, 1}, durable, nullptr));
  // The task directory's own name lives in the root.
  if (durable == Durable::yes) TRY_WRAP("replace metadata", SyncRoot());
  return {};
}

Result<int> Store::heldDir(const base::DirLock& held, const task::Record& rec,
                           base::Fd& reopened) const {
  struct stat st {};
  if (::fstat(held.dir(), &st) == 0 && st.st_nlink > 0) return held.dir();
  reopened = TRY(recordDir(rec));
  return reopened.get();
}

Result<void> Store::Save(const base::DirLock& held, const task::Record& rec,
                         Durable durable) const {
  base::Fd reopened;
  return saveAt(TRY(heldDir(held, rec, reopened)), rec, durable);
}

Result<Leftovers> Store::SaveForSync(const base::DirLock& held, const task::Record& rec) const {
  base::Fd reopened;
  const int dir = TRY(heldDir(held, rec, reopened));
  const std::string data = TRY(encodeRecord(rec));
  Leftovers kept;
  const NewFile meta{metaFile, data, metaSteps, false};
  TRY(putFiles(dir, taskDir(rec.TaskID), {&meta, 1}, Durable::no, &kept));
  return kept;
}

Result<SavedOutcome> Store::SaveOutcome(const base::DirLock& held, const task::Record& rec,
                                        const task::NormalizedResult& normalized,
                                        Durable durable) const {
  base::Fd reopened;
  const int dir = TRY(heldDir(held, rec, reopened));
  const std::string normalizedData =
      TRY_WRAP("marshal normalized result",
               base::catchOutOfMemory("encode", [&] { return task::encode(normalized, true); }));
  const std::string data = TRY(encodeRecord(rec));
  constexpr auto same = [](const char* context) {
    return ReplaceSteps{context, context, context, context};
  };
  // The record last: it is only in place once the results it tells of are.
  const NewFile files[] = {
      {resultFile, normalized.FinalText, same("write result"), true},
      {normalizedResultFile, normalizedData, same("write normalized result"), true},
      {metaFile, data, metaSteps, false},
  };
  SavedOutcome saved;
  TRY(putFiles(dir, taskDir(rec.TaskID), files, durable,
               durable == Durable::yes ? nullptr : &saved.Leftovers));
  // What a reader reads back from these bytes, which is what it reports.
  saved.Record = TRY(decodeRecord(rec.TaskID, data));
  saved.ResultText = normalized.FinalText;
  saved.Normalized = decodeNormalizedResult(normalizedData).value_or(std::nullopt);
  return saved;
}

Result<void> Store::SyncTask(std::string_view taskID, const Leftovers& leftovers) const {
  const base::Fd dir = TRY(openTaskDir(taskID));
  // The root first: its sync makes creating tasks wait, and the next one
  // may soon be made. Its entry for the task dates from the task's creation.
  TRY_WRAP("sync task", SyncRoot());
  const std::string shownDir = taskDir(taskID);
  for (const std::string_view name : {resultFile, normalizedResultFile, metaFile}) {
    const std::string path = base::joinPath(shownDir, name);
    auto file = base::openRegularFileAt(dir.get(), std::string(name), path, O_RDONLY);
    if (!file && file.error().errnum() == ENOENT) continue;
    if (!file) return fail(Error::wrap("sync task", std::move(file).error()));
    TRY_WRAP("sync task", base::syncFd(file->get(), path));
  }
  TRY_WRAP("sync task", base::syncFd(dir.get(), shownDir));
  // Removed once the new files are durable; freeing blocks can be slow.
  for (const std::string& name : leftovers)
    if (isLeftover(name)) ::unlinkat(dir.get(), name.c_str(), 0);
  return {};
}

Result<void> Store::SyncRoot() const {
  return base::syncFd(rootFd(), root_);
}

Result<std::string> Store::readRecord(std::string_view taskID) const {
  // A directory that passes is read in one open of "<id>/meta.json" that
  // follows no link: list reads thousands. Any doubt takes the way through
  // the opened directory, which names the fault.
  if (validTaskID(taskID)) {
    const std::string name(taskID);
    if (detail::taskDirPasses(rootFd(), name))
      if (auto data =
              base::readFileBeneath(rootFd(), name + '/' + std::string(metaFile), maxRecordBytes))
        return data;
  }
  const base::Fd dir = TRY(openTaskDir(taskID));
  auto data = base::readFileAt(dir.get(), std::string(metaFile), taskFile(taskID, metaFile), 0,
                               maxRecordBytes);
  if (!data) {
    if (data.error().errnum() == ENOENT) return fail(notFound(taskID));
    return fail(Error::wrap("read metadata", std::move(data).error()));
  }
  return data;
}

Result<task::Record> Store::Load(std::string_view taskID) const {
  const std::string data = TRY(readRecord(taskID));
  return decodeRecord(taskID, data);
}

Result<task::Record> Store::decodeRecord(std::string_view taskID, std::string_view data) {
  // Decoded where it is returned from: list loads thousands.
  Result<task::Record> rec{std::in_place};
  if (!task::decodeStoredRecord(data, *rec)) {
    // What a power loss can leave of a record that was never synced.
    if (data.empty())
      return fail(
          Error::wrap("decode metadata",
                      Error(fmt::format("task {} is unreadable: {} is empty", taskID, metaFile))));
    auto decoded = decodeBounded<task::Record>(data);
    if (!decoded)
      return fail(Error::wrap(
          "decode metadata",
          Error::wrap(fmt::format("task {} is unreadable", taskID), std::move(decoded).error())));
    rec = std::move(decoded);
  }
  // A copy of another task's directory (a backup) is not that task: saving
  // it would write into the other's directory.
  if (rec->TaskID != taskID)
    return fail(Error(fmt::format("task {} not found: its record names task {}", taskID,
                                  base::quote(rec->TaskID)),
                      base::ErrorKind::not_found));
  return rec;
}

Result<void> Store::RemoveRecord(std::string_view taskID) const {
  if (!validTaskID(taskID)) return fail(Error::wrap("remove metadata", notFound(taskID)));
  auto dir = openTaskDir(taskID);
  if (!dir) {
    if (dir.error().is(base::ErrorKind::not_found)) return {};
    return fail(Error::wrap("remove metadata", std::move(dir).error()));
  }
  // Unlinking needs no free space, so this works on a full disk too.
  if (::unlinkat(dir->get(), std::string(metaFile).c_str(), 0) != 0 && errno != ENOENT)
    return fail(Error::wrap("remove metadata",
                            Error::fromErrno(errno, "remove", taskFile(taskID, metaFile))));
  return {};
}

Result<bool> Store::HasRecord(std::string_view taskID) const {
  const base::Fd dir = TRY(openTaskDir(taskID));
  struct stat st {};
  return ::fstatat(dir.get(), std::string(metaFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<void> Store::writeTaskFile(std::string_view taskID, std::string_view name,
                                  std::string_view data, const char* context) const {
  const base::Fd dir = TRY_WRAP(context, openTaskDir(taskID));
  // Only a regular file is replaced, as only one is written in place.
  const NewFile file{name, data, {context, context, context, context}, true};
  return putFiles(dir.get(), taskDir(taskID), {&file, 1}, Durable::yes, nullptr);
}

Result<std::string> Store::readTaskFile(std::string_view taskID, std::string_view name,
                                        const char* context) const {
  const base::Fd dir = TRY_WRAP(context, openTaskDir(taskID));
  return TRY_WRAP(context, base::readFileAt(dir.get(), std::string(name), taskFile(taskID, name), 0,
                                            maxOutputBytes));
}

Result<void> Store::WriteResult(std::string_view taskID, std::string_view result) const {
  return writeTaskFile(taskID, resultFile, result, "write result");
}

Result<std::string> Store::ReadResult(std::string_view taskID) const {
  return readTaskFile(taskID, resultFile, "read result");
}

Result<void> Store::WriteNormalizedResult(std::string_view taskID,
                                          const task::NormalizedResult& result) const {
  const std::string data =
      TRY_WRAP("marshal normalized result",
               base::catchOutOfMemory("encode", [&] { return task::encode(result, true); }));
  return writeTaskFile(taskID, normalizedResultFile, data, "write normalized result");
}

Result<std::optional<task::NormalizedResult>> Store::ReadNormalizedResult(
    std::string_view taskID) const {
  return decodeNormalizedResult(
      TRY(readTaskFile(taskID, normalizedResultFile, "read normalized result")));
}

Result<std::optional<task::NormalizedResult>> Store::decodeNormalizedResult(std::string_view data) {
  // The worker writes it once at the end; until then it is empty.
  if (data.empty()) return std::optional<task::NormalizedResult>{};
  task::NormalizedResult result =
      TRY_WRAP("decode normalized result", decodeBounded<task::NormalizedResult>(data));
  if (result.OutputMode.empty() && result.FinalText.empty() && !result.StructuredOutput &&
      result.StreamEventCount == 0)
    return std::optional<task::NormalizedResult>{};
  return std::optional{std::move(result)};
}

Result<task::LogsPayload> Store::ReadLogs(std::string_view taskID) const {
  return ReadLogsFrom(taskID, 0, 0);
}

Result<task::LogsPayload> Store::ReadLogsFrom(std::string_view taskID, uint64_t stdoutFrom,
                                              uint64_t stderrFrom) const {
  const task::Record rec = TRY(Load(taskID));
  const base::Fd dir = TRY(openTaskDir(taskID));
  // The task's own logs are read through its directory; a path the record
  // holds elsewhere is read as it stands.
  const auto read = [&](const std::string& path, std::string_view own,
                        uint64_t from) -> Result<std::string> {
    if (path == taskFile(taskID, own))
      return base::readFileAt(dir.get(), std::string(own), path, from, maxOutputBytes);
    return base::readFileFrom(path, from, maxOutputBytes);
  };
  task::LogsPayload logs;
  logs.TaskID = taskID;
  logs.Stdout = TRY_WRAP("read stdout", read(rec.StdoutPath, stdoutFile, stdoutFrom));
  logs.Stderr = TRY_WRAP("read stderr", read(rec.StderrPath, stderrFile, stderrFrom));
  return logs;
}

Result<task::Record> Store::TouchActivity(const task::Record& rec) const {
  const auto latest = TRY(LatestModTime({rec.StdoutPath, rec.StderrPath}));
  if (!latest) return rec;
  const auto lock = TRY(Lock(rec.TaskID));
  task::Record fresh = TRY(Load(rec.TaskID));
  if (!fresh.LastActivityAt || latest->after(*fresh.LastActivityAt)) {
    fresh.LastActivityAt = latest;
    // Only a hint of when output last came: not worth a reader's wait.
    TRY(Save(fresh, Durable::no));
  }
  return fresh;
}

Result<base::Fd> Store::watchedTaskDir(std::string_view taskID) const {
  if (!validTaskID(taskID))
    return fail(Error::wrap("stat task dir", Error::fromErrno(ENOENT, "stat", taskID)));
  return TRY_WRAP("stat task dir",
                  detail::openTaskDir(rootFd(), std::string(taskID), taskDir(taskID)));
}

Result<TaskWatcher> Store::WatchTask(std::string_view taskID) const {
  // Through the descriptor, the watch lands on the directory that was checked.
  const base::Fd dir = TRY(watchedTaskDir(taskID));
  return TaskWatcher::create(taskDir(taskID), procFdPath(dir.get()));
}

Result<int> Store::WatchTask(base::DirNotifier& notifier, std::string_view taskID) const {
  const base::Fd dir = TRY(watchedTaskDir(taskID));
  return notifier.add(procFdPath(dir.get()));
}

Result<void> Store::CheckOwnFile(std::string_view taskID, const std::string& path) const {
  const base::Fd dir = TRY(openTaskDir(taskID));
  return checkOwnFile(dir.get(), taskID, path);
}

Result<void> Store::checkOwnFile(int dir, std::string_view taskID, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  struct stat own {
  }, parent{};
  if (slash != std::string::npos && ::fstat(dir, &own) == 0 &&
      ::stat(path.substr(0, std::max<size_t>(slash, 1)).c_str(), &parent) == 0 &&
      own.st_dev == parent.st_dev && own.st_ino == parent.st_ino)
    return {};
  return fail(fmt::format("{} is not in the directory of task {}", path, taskID));
}

Result<std::pair<base::Fd, base::Fd>> Store::OpenLogs(const task::Record& rec) const {
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC;
  const base::Fd dir = TRY_WRAP("open stdout file", openTaskDir(rec.TaskID));
  const auto open = [&](const std::string& path, std::string_view own) -> Result<base::Fd> {
    // The task's own file through the directory checked; any other path
    // only once it is shown to lie in that directory.
    if (path == taskFile(rec.TaskID, own))
      return base::openRegularFileAt(dir.get(), std::string(own), path, flags, fileMode);
    TRY(checkOwnFile(dir.get(), rec.TaskID, path));
    return base::openRegularFile(path, flags, fileMode);
  };
  base::Fd out = TRY_WRAP("open stdout file", open(rec.StdoutPath, stdoutFile));
  base::Fd err = TRY_WRAP("open stderr file", open(rec.StderrPath, stderrFile));
  return std::pair(std::move(out), std::move(err));
}

Result<base::DirLock> Store::Lock(std::string_view taskID) const {
  base::Fd dir = TRY(openTaskDir(taskID));
  return TRY_WRAP("lock task dir", base::DirLock::create(std::move(dir), taskDir(taskID)));
}

Result<std::vector<std::string>> Store::TaskIDs() const {
  auto entries = TRY_WRAP("read task root", base::readDirAt(rootFd(), root_));
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& e : entries)
    if (e.maybeDir && e.name[0] != '.' && validTaskID(e.name)) ids.push_back(std::move(e.name));
  return ids;
}

Result<void> Store::Exists(std::string_view taskID) const {
  if (!validTaskID(taskID)) return fail(notFound(taskID));
  struct stat st {};
  if (::fstatat(rootFd(), std::string(taskID).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return fail(notFound(taskID));
    return fail(Error::wrap("stat task dir", Error::fromErrno(errno, "stat", taskDir(taskID))));
  }
  return {};
}

Result<bool> Store::RemoveIf(std::string_view taskID,
                             const std::function<bool(const task::Record&)>& remove) const {
  const auto lock = TRY(Lock(taskID));
  const auto rec = Load(taskID);
  if (!rec && rec.error().is(base::ErrorKind::not_found)) return fail(rec.error());
  // A record that cannot be read gives nothing to judge by: it stays.
  if (!rec || !remove(*rec)) return false;
  const std::string name(taskID);
  // Hidden, so that neither readers nor list take it for a task.
  const std::string doomed = ".removing-" + name;
  const std::string doomedPath = base::joinPath(root_, doomed);
  const auto moveAway = [&]() -> Result<void> {
    if (::renameat(rootFd(), name.c_str(), rootFd(), doomed.c_str()) != 0)
      return fail(Error::fromErrno(errno, "rename", taskDir(taskID) + " " + doomedPath));
    return {};
  };
  // Refused whole, before anything of it goes.
  TRY_WRAP("remove task dir", base::checkTreeRemovable(rootFd(), name, taskDir(taskID)));
  if (auto moved = moveAway(); !moved) {
    // Only a removal cut short leaves one behind; the identifier is never reused.
    if (moved.error().errnum() != ENOTEMPTY && moved.error().errnum() != EEXIST)
      return fail(Error::wrap("remove task dir", std::move(moved).error()));
    TRY_WRAP("remove task dir", base::removeTreeAt(rootFd(), doomed, doomedPath));
    TRY_WRAP("remove task dir", moveAway());
  }
  TRY_WRAP("remove task dir", base::removeTreeAt(rootFd(), doomed, doomedPath));
  return true;
}

Result<std::optional<base::Timestamp>> LatestModTime(const std::vector<std::string>& paths) {
  std::optional<base::Timestamp> latest;
  for (const auto& path : paths) {
    const auto t = TRY_WRAP(fmt::format("stat {}", path), base::modTime(path));
    if (t && (!latest || t->after(*latest))) latest = t;
  }
  return latest;
}

}  // namespace morvane::store
