// The task store: one directory per task below a root, holding meta.json
// (the task's record, always replaced whole), the two log files and the
// two result files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/notify.hpp"
#include "base/time.hpp"
#include "store/files.hpp"
#include "store/watch.hpp"
#include "task/task.hpp"

namespace morvane::store {

using base::Result;

/// The most a record (meta.json) may hold: 16 MiB.
inline constexpr uint64_t maxRecordBytes = uint64_t{16} << 20;
/// The most a log or result file may hold to be read whole: 256 MiB.
inline constexpr uint64_t maxOutputBytes = uint64_t{256} << 20;

/// The end of a file as task::LogBounds cut it, its whole size, and whether
/// anything before it was left out.
struct FileTail {
  std::string Bytes;
  uint64_t Size = 0;
  bool Cut = false;
};

/// The end of the open regular file `fd` within `bounds`, and never more
/// than maxOutputBytes, read from the end: it costs what the end holds. A
/// cut by bytes never starts inside a UTF-8 character. Errors name `shown`.
Result<FileTail> readFileTail(int fd, const std::string& shown, const task::LogBounds& bounds);

/// Whether a write waits until it would survive a power loss. The worker's
/// writes, the repair's and cancel's do; the submitter's do not, since its
/// caller waits for it and a worker's first save makes the task durable.
enum class Durable : bool { no, yes };

/// The files an unsynced write replaced, left in the task's directory under
/// their temporary names for Store::SyncTask to remove.
using Leftovers = std::vector<std::string>;

/// What Store::SaveOutcome wrote, as a reader reads it back.
struct SavedOutcome {
  task::Record Record;
  std::string ResultText;  // result.txt's text
  /// Absent where ReadNormalizedResult finds none.
  std::optional<task::NormalizedResult> Normalized;
  store::Leftovers Leftovers;  // only when the outcome was not durable
};

class Store {
 public:
  /// Opens the store at `root` (see resolveRoot), creating the directory
  /// (mode 0700, its missing parents too). Fails with "create task root:
  /// ..." when it cannot be created, and with "refusing task root ..."
  /// when another user could change it or the path to it (see
  /// detail::pinRoot), before anything is created. The root is then held
  /// open, and every later use of it and of its task directories goes
  /// through that descriptor: a link re-pointed or a parent renamed
  /// afterwards changes nothing. Copies share the descriptor.
  static Result<Store> create(std::string_view root);

  /// The absolute, cleaned root directory, as given: the name paths in
  /// records and the worker's --store-root are made of.
  const std::string& Root() const noexcept { return root_; }
  /// A path that names the pinned root itself in this process
  /// (/proc/self/fd/<n>), for what is opened below it by path.
  std::string PinnedRoot() const;

  /// Creates the task directory with four empty data files and saves the
  /// record; returns it with its four absolute paths filled in. The
  /// directory is created exclusively: an identifier already in use fails
  /// with EEXIST (see Error::errnum), so two tasks never share files.
  Result<task::Record> Create(task::Record rec) const;
  /// Create without the save, the task directory's lock taken at once and
  /// held by the caller, who saves the record under it: a process that
  /// locks the task before it loads the record (the worker) finds it saved.
  Result<std::pair<task::Record, base::DirLock>> CreateLocked(task::Record rec) const;
  /// Replaces meta.json atomically: a reader sees the old or the new record.
  /// A durable save syncs the new file before the rename and the task's
  /// directory after it, so that after a power loss the record is the new
  /// one, whole. Create's save is not durable.
  Result<void> Save(const task::Record& rec, Durable durable = Durable::yes) const;
  /// Save under the task's lock `held` (from Lock or CreateLocked), through
  /// the directory it holds open.
  Result<void> Save(const base::DirLock& held, const task::Record& rec,
                    Durable durable = Durable::yes) const;
  /// Save without a sync, under the task's lock `held`, that leaves the
  /// record it replaced in place under a temporary name, returned for
  /// SyncTask: the caller waits neither for the disk nor for the old
  /// record's blocks to be freed.
  Result<Leftovers> SaveForSync(const base::DirLock& held, const task::Record& rec) const;
  /// The end of a task's run: result.txt (`normalized`'s final text),
  /// normalized_result.json and the record, put in place in that order, so
  /// that the record tells of results already there. Durably, the three are
  /// synced before any is put in place and the directory once after, and
  /// what they replaced is removed; otherwise nothing waits for the disk,
  /// and what they replaced is left for SyncTask.
  /// Under the task's lock `held`.
  Result<SavedOutcome> SaveOutcome(const base::DirLock& held, const task::Record& rec,
                                   const task::NormalizedResult& normalized, Durable durable) const;
  /// Makes the task's unsynced writes durable: syncs result.txt,
  /// normalized_result.json, meta.json, the task's directory and the root,
  /// then removes the `leftovers` (only names an unsynced write leaves, each
  /// "<file>.<digits>.tmp"). "task <id> not found" when the task is gone.
  Result<void> SyncTask(std::string_view taskID, const Leftovers& leftovers) const;
  /// Syncs the root, which holds the names of the tasks' directories.
  Result<void> SyncRoot() const;
  /// The stored record; "task <id> not found" when there is none, or when
  /// the record names another task (a copy of that task's directory).
  /// A task directory another user could change is refused.
  Result<task::Record> Load(std::string_view taskID) const;
  /// Removes the record, so that the identifier names no task; the
  /// directory and its data files stay. No record to remove is no error.
  Result<void> RemoveRecord(std::string_view taskID) const;
  /// Whether the task's directory holds a meta.json of any kind.
  Result<bool> HasRecord(std::string_view taskID) const;

  /// Replaces result.txt whole and durably, as a durable Save replaces meta.json.
  Result<void> WriteResult(std::string_view taskID, std::string_view result) const;
  Result<std::string> ReadResult(std::string_view taskID) const;
  /// Replaces normalized_result.json whole and durably.
  Result<void> WriteNormalizedResult(std::string_view taskID,
                                     const task::NormalizedResult& result) const;
  /// Absent when the file is empty or holds no mode, text, output or events.
  Result<std::optional<task::NormalizedResult>> ReadNormalizedResult(std::string_view taskID) const;
  /// Both log files of the stored record, whole.
  Result<task::LogsPayload> ReadLogs(std::string_view taskID) const;
  /// Like ReadLogs, but only the bytes beyond the given lengths of each log
  /// (nothing for a log that is not longer), for readers that follow them.
  Result<task::LogsPayload> ReadLogsFrom(std::string_view taskID, uint64_t stdoutFrom,
                                         uint64_t stderrFrom) const;
  /// The ends of both log files of the stored record within `bounds`
  /// (see readFileTail); a log cut short is marked with its whole size.
  Result<task::LogsPayload> ReadLogTails(std::string_view taskID,
                                         const task::LogBounds& bounds) const;
  /// Moves the stored record's activity time forward to the latest change
  /// of its log files; returns the record to use from now on.
  Result<task::Record> TouchActivity(const task::Record& rec) const;

  /// A watcher on the task's directory; "stat task dir: ..." when it is
  /// missing or the identifier names no task.
  Result<TaskWatcher> WatchTask(std::string_view taskID) const;
  /// The same directory added to `notifier`, shared by many waiters; its
  /// watch, to remove once done.
  Result<int> WatchTask(base::DirNotifier& notifier, std::string_view taskID) const;

  /// Checks that `path` names a file directly in the task's own directory
  /// (the same directory, however the root is spelled), so that what is
  /// written there never lands in another task's directory; fails with
  /// "<path> is not in the directory of task <id>".
  Result<void> CheckOwnFile(std::string_view taskID, const std::string& path) const;
  /// The record's two log files opened for writing, emptied (created when
  /// missing), each only where CheckOwnFile allows it; errors begin with
  /// "open stdout file" or "open stderr file".
  Result<std::pair<base::Fd, base::Fd>> OpenLogs(const task::Record& rec) const;

  /// The names of the root's entries that may be task directories: hidden
  /// names (the store's own bookkeeping) and files are left out.
  Result<std::vector<std::string>> TaskIDs() const;
  /// "task <id> not found" once the task's directory is gone. A reader that
  /// finds it still there after reading saw the task whole.
  Result<void> Exists(std::string_view taskID) const;
  /// Under the task's lock, when `remove` says so of the stored record:
  /// moves the directory to a hidden name in one step, so that readers find
  /// the whole task or none, and deletes it. Returns whether it was removed;
  /// a record that cannot be read is not. The removal never leaves the
  /// task's directory: links are removed, not followed, and a task holding
  /// a mount point (of another file system or a bind mount) is refused
  /// whole, with an error naming the mount, before anything is removed.
  Result<bool> RemoveIf(std::string_view taskID,
                        const std::function<bool(const task::Record&)>& remove) const;

  /// Holds the task directory's exclusive lock, so that a load-change-save
  /// of the record does not interleave with another process's.
  Result<base::DirLock> Lock(std::string_view taskID) const;

 private:
  Store(std::string root, base::Fd pinned)
      : root_(std::move(root)), root_fd_(std::make_shared<const base::Fd>(std::move(pinned))) {}

  int rootFd() const noexcept { return root_fd_->get(); }
  /// CheckOwnFile with the task's directory open as `dir`.
  static Result<void> checkOwnFile(int dir, std::string_view taskID, const std::string& path);
  /// The task's directory for a save, created again when it is missing.
  Result<base::Fd> recordDir(const task::Record& rec) const;
  /// The directory `held` holds open while it is still the task's (not
  /// removed meanwhile); else recordDir's, in `reopened`.
  Result<int> heldDir(const base::DirLock& held, const task::Record& rec, base::Fd& reopened) const;
  /// Save through the open task directory `dir`.
  Result<void> saveAt(int dir, const task::Record& rec, Durable durable) const;
  /// The record's stored form, within maxRecordBytes.
  static Result<std::string> encodeRecord(const task::Record& rec);
  /// The record of task `taskID` from meta.json's bytes, as Load reads it.
  static Result<task::Record> decodeRecord(std::string_view taskID, std::string_view data);
  /// normalized_result.json's bytes, as ReadNormalizedResult reads them.
  static Result<std::optional<task::NormalizedResult>> decodeNormalizedResult(
      std::string_view data);
  /// The directory and data files of Create; the directory stays open.
  Result<base::Fd> makeTaskDir(task::Record& rec) const;
  std::string taskDir(std::string_view taskID) const;
  std::string taskFile(std::string_view taskID, std::string_view name) const;
  /// The task's directory, opened below the pinned root once it is known to
  /// be safe to use (see detail::openTaskDir); "task <id> not found" when
  /// it is missing.
  Result<base::Fd> openTaskDir(std::string_view taskID) const;
  /// meta.json's bytes; "task <id> not found" when there are none.
  Result<std::string> readRecord(std::string_view taskID) const;
  /// The directory a watch is put on; "stat task dir: ..." when it cannot be.
  Result<base::Fd> watchedTaskDir(std::string_view taskID) const;
  /// Replaces a file of the task whole and durably; errors begin with `context`.
  Result<void> writeTaskFile(std::string_view taskID, std::string_view name, std::string_view data,
                             const char* context) const;
  /// A file of the task, whole; errors begin with `context`.
  Result<std::string> readTaskFile(std::string_view taskID, std::string_view name,
                                   const char* context) const;

  std::string root_;
  std::shared_ptr<const base::Fd> root_fd_;  // the pinned root
};

/// The root to use: `root`, else $MORVANE_TASK_DIR, else the user cache
/// directory, else $TMPDIR or /tmp, the last two joined with
/// "morvane-backend/tasks"; made absolute and cleaned.
Result<std::string> resolveRoot(std::string_view root);

/// False for identifiers that name no task: empty, ".", "..", or holding
/// a "/" or a NUL byte.
bool validTaskID(std::string_view taskID) noexcept;

/// The latest modification time of the existing paths; absent when none exists.
Result<std::optional<base::Timestamp>> LatestModTime(const std::vector<std::string>& paths);

}  // namespace morvane::store
