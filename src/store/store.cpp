#include "store/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

Result<void> ensureEmptyFile(const std::string& path) {
  if (auto r = base::writeFile(path, {}, fileMode); !r)
    return fail(Error::wrap(fmt::format("create file {}", path), std::move(r).error()));
  return {};
}

// The steps of replacing a file, as its errors name them.
struct ReplaceSteps {
  const char *create, *write, *close, *rename;
};

// Writes `data` to a new temporary file in `dir` and renames it over
// `name`: a reader finds the old file or the new one, whole. A durable
// replacement also syncs the file before the rename and the directory
// after it, so that a power loss leaves one of the two, never an empty or
// partial file. The temporary file is removed on every way out.
Result<void> replaceFile(int dir, const std::string& shownDir, std::string_view name,
                         std::string_view data, Durable durable, const ReplaceSteps& steps) {
  // Created with the mode every file has, so the umask is honoured.
  auto [fd, tmp] = TRY_WRAP(
      steps.create, base::createTempAt(dir, shownDir, std::string(name) + ".", ".tmp", fileMode));
  // After the rename this finds nothing.
  struct RemoveTemp {
    int dir;
    const std::string& name;
    ~RemoveTemp() { ::unlinkat(dir, name.c_str(), 0); }
  } removeTemp{dir, tmp};
  const std::string tmpPath = base::joinPath(shownDir, tmp);
  TRY_WRAP(steps.write, base::writeAll(fd.get(), data));
  if (durable == Durable::yes) TRY_WRAP(steps.write, base::syncFd(fd.get(), tmpPath));
  TRY_WRAP(steps.close, fd.close());
  const std::string target(name);
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0)
    return fail(Error::wrap(
        steps.rename,
        Error::fromErrno(errno, "rename", tmpPath + " " + base::joinPath(shownDir, name))));
  // The rename is only on disk once the directory is.
  if (durable == Durable::yes) TRY_WRAP(steps.rename, base::syncFd(dir, shownDir));
  return {};
}

}  // namespace

bool validTaskID(std::string_view taskID) noexcept {
  return !taskID.empty() && taskID != "." && taskID != ".." &&
         taskID.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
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

Result<Store> Store::New(std::string_view root) {
  std::string resolved = TRY(resolveRoot(root));
  TRY_WRAP("create task root", base::makeDirs(resolved, rootMode));
  TRY(detail::checkRoot(resolved));
  return Store(std::move(resolved));
}

std::string Store::taskDir(std::string_view taskID) const {
  return base::joinPath(root_, taskID);
}

std::string Store::taskFile(std::string_view taskID, std::string_view name) const {
  return base::joinPath(taskDir(taskID), name);
}

Result<std::string> Store::trustedTaskDir(std::string_view taskID) const {
  if (!validTaskID(taskID)) return fail(notFound(taskID));
  std::string dir = taskDir(taskID);
  if (auto checked = detail::checkTaskDir(dir); !checked) {
    if (checked.error().errnum() == ENOENT) return fail(notFound(taskID));
    return fail(std::move(checked).error());
  }
  return dir;
}

Result<task::Record> Store::Create(task::Record rec) const {
  if (!validTaskID(rec.TaskID))
    return fail(
        Error::wrap("create task dir", Error("invalid task id " + base::quote(rec.TaskID))));
  const std::string dir = taskDir(rec.TaskID);
  TRY_WRAP("create task dir", base::makeDirs(root_, rootMode));
  TRY_WRAP("create task dir", base::makeDir(dir, dirMode));
  rec.StdoutPath = base::joinPath(dir, stdoutFile);
  rec.StderrPath = base::joinPath(dir, stderrFile);
  rec.ResultPath = base::joinPath(dir, resultFile);
  rec.NormalizedResultPath = base::joinPath(dir, normalizedResultFile);
  for (const std::string* path :
       {&rec.StdoutPath, &rec.StderrPath, &rec.ResultPath, &rec.NormalizedResultPath})
    TRY(ensureEmptyFile(*path));
  // The submitter waits for this: the worker's first save makes it durable.
  TRY(Save(rec, Durable::no));
  return rec;
}

Result<void> Store::Save(const task::Record& rec, Durable durable) const {
  if (!validTaskID(rec.TaskID))
    return fail(Error::wrap("create metadata dir", notFound(rec.TaskID)));
  const std::string dir = taskDir(rec.TaskID);
  if (auto checked = detail::checkTaskDir(dir); !checked) {
    if (checked.error().errnum() != ENOENT) return fail(std::move(checked).error());
    TRY_WRAP("create metadata dir", base::makeDirs(dir, dirMode));
  }
  const std::string data = TRY_WRAP("marshal metadata", task::encode(rec, true));
  const base::Fd dirFd =
      TRY_WRAP("create tmp metadata",
               base::openFileAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, dir));
  return replaceFile(
      dirFd.get(), dir, metaFile, data, durable,
      {"create tmp metadata", "write tmp metadata", "close tmp metadata", "replace metadata"});
}

Result<task::Record> Store::Load(std::string_view taskID) const {
  const std::string dir = TRY(trustedTaskDir(taskID));
  auto data = base::readFile(base::joinPath(dir, metaFile), maxRecordBytes);
  if (!data) {
    if (data.error().errnum() == ENOENT) return fail(notFound(taskID));
    return fail(Error::wrap("read metadata", std::move(data).error()));
  }
  auto quick = task::decodeStoredRecord(*data);
  if (!quick) {
    // What a power loss can leave of a record that was never synced.
    if (data->empty())
      return fail(
          Error::wrap("decode metadata",
                      Error(fmt::format("task {} is unreadable: {} is empty", taskID, metaFile))));
    auto decoded = decodeBounded<task::Record>(*data);
    if (!decoded)
      return fail(Error::wrap(
          "decode metadata",
          Error::wrap(fmt::format("task {} is unreadable", taskID), std::move(decoded).error())));
    quick = std::move(*decoded);
  }
  task::Record rec = std::move(*quick);
  // A copy of another task's directory (a backup) is not that task: saving
  // it would write into the other's directory.
  if (rec.TaskID != taskID)
    return fail(Error(
        fmt::format("task {} not found: its record names task {}", taskID, base::quote(rec.TaskID)),
        base::ErrorKind::not_found));
  return rec;
}

Result<void> Store::RemoveRecord(std::string_view taskID) const {
  if (!validTaskID(taskID)) return fail(Error::wrap("remove metadata", notFound(taskID)));
  const std::string path = taskFile(taskID, metaFile);
  // Unlinking needs no free space, so this works on a full disk too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::wrap("remove metadata", Error::fromErrno(errno, "remove", path)));
  return {};
}

Result<void> Store::writeTaskFile(std::string_view taskID, std::string_view name,
                                  std::string_view data, const char* context) const {
  const std::string dir = TRY_WRAP(context, trustedTaskDir(taskID));
  const base::Fd dirFd = TRY_WRAP(
      context, base::openFileAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, dir));
  // Only a regular file is replaced, as only one is written in place.
  const std::string file(name);
  if (auto old = base::openRegularFileAt(dirFd.get(), file, base::joinPath(dir, name), O_RDONLY);
      !old && old.error().errnum() != ENOENT)
    return fail(Error::wrap(context, std::move(old).error()));
  return replaceFile(dirFd.get(), dir, name, data, Durable::yes,
                     {context, context, context, context});
}

Result<void> Store::WriteResult(std::string_view taskID, std::string_view result) const {
  return writeTaskFile(taskID, resultFile, result, "write result");
}

Result<std::string> Store::ReadResult(std::string_view taskID) const {
  const std::string dir = TRY_WRAP("read result", trustedTaskDir(taskID));
  return TRY_WRAP("read result", base::readFile(base::joinPath(dir, resultFile), maxOutputBytes));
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
  const std::string dir = TRY_WRAP("read normalized result", trustedTaskDir(taskID));
  const std::string data =
      TRY_WRAP("read normalized result",
               base::readFile(base::joinPath(dir, normalizedResultFile), maxOutputBytes));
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
  const task::Record rec = TRY(Load(taskID));
  task::LogsPayload logs;
  logs.TaskID = taskID;
  logs.Stdout = TRY_WRAP("read stdout", base::readFile(rec.StdoutPath, maxOutputBytes));
  logs.Stderr = TRY_WRAP("read stderr", base::readFile(rec.StderrPath, maxOutputBytes));
  return logs;
}

Result<task::LogsPayload> Store::ReadLogsFrom(std::string_view taskID, uint64_t stdoutFrom,
                                              uint64_t stderrFrom) const {
  const task::Record rec = TRY(Load(taskID));
  task::LogsPayload logs;
  logs.TaskID = taskID;
  logs.Stdout =
      TRY_WRAP("read stdout", base::readFileFrom(rec.StdoutPath, stdoutFrom, maxOutputBytes));
  logs.Stderr =
      TRY_WRAP("read stderr", base::readFileFrom(rec.StderrPath, stderrFrom, maxOutputBytes));
  return logs;
}

Result<task::Record> Store::TouchActivity(const task::Record& rec) const {
  const auto latest = TRY(latestModTime({rec.StdoutPath, rec.StderrPath}));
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

Result<std::string> Store::watchedTaskDir(std::string_view taskID) const {
  if (!validTaskID(taskID))
    return fail(Error::wrap("stat task dir", Error::fromErrno(ENOENT, "stat", taskID)));
  std::string dir = taskDir(taskID);
  TRY_WRAP("stat task dir", detail::checkTaskDir(dir));
  return dir;
}

Result<TaskWatcher> Store::WatchTask(std::string_view taskID) const {
  return TaskWatcher::open(TRY(watchedTaskDir(taskID)));
}

Result<int> Store::WatchTask(base::DirNotifier& notifier, std::string_view taskID) const {
  return notifier.add(TRY(watchedTaskDir(taskID)));
}

Result<void> Store::CheckOwnFile(std::string_view taskID, const std::string& path) const {
  const std::string dir = TRY(trustedTaskDir(taskID));
  const size_t slash = path.find_last_of('/');
  struct stat own {
  }, parent{};
  if (slash != std::string::npos && ::stat(dir.c_str(), &own) == 0 &&
      ::stat(path.substr(0, std::max<size_t>(slash, 1)).c_str(), &parent) == 0 &&
      own.st_dev == parent.st_dev && own.st_ino == parent.st_ino)
    return {};
  return fail(fmt::format("{} is not in the directory of task {}", path, taskID));
}

Result<base::DirLock> Store::Lock(std::string_view taskID) const {
  const std::string dir = TRY(trustedTaskDir(taskID));
  auto lock = base::DirLock::acquire(dir);
  if (!lock && lock.error().errnum() == ENOENT) return fail(notFound(taskID));
  return TRY_WRAP("lock task dir", std::move(lock));
}

Result<std::vector<std::string>> Store::TaskIDs() const {
  auto entries = TRY_WRAP("read task root", base::readDir(root_));
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& e : entries)
    if (e.maybeDir && e.name[0] != '.' && validTaskID(e.name)) ids.push_back(std::move(e.name));
  return ids;
}

Result<void> Store::Exists(std::string_view taskID) const {
  if (!validTaskID(taskID)) return fail(notFound(taskID));
  struct stat st {};
  if (::stat(taskDir(taskID).c_str(), &st) != 0) {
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
  const std::string dir = taskDir(taskID);
  // Hidden, so that neither readers nor list take it for a task.
  const std::string doomed = base::joinPath(root_, ".removing-" + std::string(taskID));
  if (auto moved = base::renamePath(dir, doomed); !moved) {
    // Only a removal cut short leaves one behind; the identifier is never reused.
    if (moved.error().errnum() != ENOTEMPTY && moved.error().errnum() != EEXIST)
      return fail(Error::wrap("remove task dir", std::move(moved).error()));
    TRY_WRAP("remove task dir", base::removeTree(doomed));
    TRY_WRAP("remove task dir", base::renamePath(dir, doomed));
  }
  TRY_WRAP("remove task dir", base::removeTree(doomed));
  return true;
}

Result<std::optional<base::Timestamp>> latestModTime(const std::vector<std::string>& paths) {
  std::optional<base::Timestamp> latest;
  for (const auto& path : paths) {
    const auto t = TRY_WRAP(fmt::format("stat {}", path), base::modTime(path));
    if (t && (!latest || t->after(*latest))) latest = t;
  }
  return latest;
}

}  // namespace morvane::store
