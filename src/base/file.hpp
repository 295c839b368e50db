// Thin wrappers over the file-system calls the program uses. Every
// descriptor is opened with O_CLOEXEC so that nothing leaks into a child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace morvane::base {

/// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Closes now and reports the error, which the destructor would drop.
  Result<void> close();

 private:
  int fd_ = -1;
};

/// open(2) with O_CLOEXEC added; the error names the path.
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);
/// openat(2) with O_CLOEXEC added: `name` below the directory `dir` (a
/// descriptor, or AT_FDCWD); the error names `shown`.
Result<Fd> openFileAt(int dir, const std::string& name, int flags, mode_t mode,
                      const std::string& shown);
/// fsync(2): what was written to `fd` survives a power loss once this returns.
Result<void> syncFd(int fd, const std::string& shown);
/// Swaps the names `a` and `b` below the directory `dir` in one step: a
/// reader of either finds one file or the other, whole, as after a rename.
/// False where either is missing or the platform or file system cannot.
bool exchangeAt(int dir, const std::string& a, const std::string& b) noexcept;

/// Renames `from` to `to` below the directory `dir` only where `to` does
/// not exist: false with errno EEXIST where it does, and with EINVAL where
/// the platform or file system cannot tell.
bool renameNewAt(int dir, const std::string& from, const std::string& to) noexcept;

/// What a whole read takes unless told otherwise: 256 MiB.
inline constexpr uint64_t defaultReadLimit = uint64_t{256} << 20;

/// Opens a regular file that is not a symbolic link, like openFile: a
/// FIFO or a device is refused at once instead of blocking or being read
/// (it is opened without blocking and checked with fstat); a symbolic link
/// as the last element fails with "<path> is a symbolic link".
Result<Fd> openRegularFile(const std::string& path, int flags, mode_t mode = 0);
/// openRegularFile for `name` below the directory `dir`; errors name `shown`.
Result<Fd> openRegularFileAt(int dir, const std::string& name, const std::string& shown, int flags,
                             mode_t mode = 0);

/// The whole content of a regular file (see openRegularFile). A file of
/// more than `limit` bytes fails at once with a too_large error naming the
/// file and its size; so does one that grows beyond it while being read.
Result<std::string> readFile(const std::string& path, uint64_t limit = defaultReadLimit);
/// The bytes of a regular file beyond `offset` (empty when it is not
/// longer), held to `limit` like readFile.
Result<std::string> readFileFrom(const std::string& path, uint64_t offset,
                                 uint64_t limit = defaultReadLimit);
/// readFileFrom for `name` below the directory `dir`; errors name `shown`.
Result<std::string> readFileAt(int dir, const std::string& name, const std::string& shown,
                               uint64_t offset, uint64_t limit);
/// readFileAt for a relative `path` below `dir` that may cross directories
/// in one open: no part of it may be a symbolic link or lead out of `dir`
/// (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS). Fails with
/// ENOSYS where the kernel cannot; errors name `path`.
Result<std::string> readFileBeneath(int dir, const std::string& path, uint64_t limit);
/// Replaces the content of a regular file, creating it with `mode` (less
/// the umask); a symbolic link, FIFO or device in its place is refused.
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode);
/// Writes all of `data` to `fd`.
Result<void> writeAll(int fd, std::string_view data);

/// Creates a directory and its missing parents; an existing one is fine.
Result<void> makeDirs(const std::string& path, mode_t mode);
/// Creates a new directory (its parent must exist); fails with EEXIST when
/// the path exists already.
Result<void> makeDir(const std::string& path, mode_t mode);

/// Creates a new file "<dir>/<prefix><random><suffix>" exclusively with
/// `mode`. Returns its descriptor and path.
Result<std::pair<Fd, std::string>> createTemp(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix, mode_t mode);
/// createTemp below the directory `dir` (shown as `shown`); returns the
/// descriptor and the new file's name.
Result<std::pair<Fd, std::string>> createTempAt(int dir, const std::string& shown,
                                                std::string_view prefix, std::string_view suffix,
                                                mode_t mode);

/// The modification time at the local offset; absent when the path does not exist.
Result<std::optional<Timestamp>> modTime(const std::string& path);

/// Lexical cleaning: no doubled separators, no "." elements, ".." resolved
/// against the element before it; "" becomes ".".
std::string cleanPath(std::string_view path);
/// The parts joined with "/" and cleaned; empty parts are skipped.
std::string joinPath(std::string_view a, std::string_view b);
/// The process's current working directory.
Result<std::string> currentDir();
/// An absolute, cleaned form of `path`.
Result<std::string> absolutePath(std::string_view path);

/// An exclusive advisory lock (flock) held on a directory until destruction.
class DirLock {
 public:
  static Result<DirLock> create(const std::string& dir);
  /// Locks the open directory `dir`, which the lock then holds.
  static Result<DirLock> create(Fd dir, const std::string& shown);
  /// The locked directory, open while the lock is held.
  int dir() const noexcept { return fd_.get(); }

 private:
  explicit DirLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

/// One entry of a directory; `maybeDir` is false only when the entry is
/// known not to be a directory.
struct DirEntry {
  std::string name;
  bool maybeDir = true;
};
/// The entries of a directory, without "." and "..", in no particular order.
Result<std::vector<DirEntry>> readDir(const std::string& path);
/// The entries of the open directory `dir` (or of `shown` when `dir` is
/// AT_FDCWD); errors name `shown`.
Result<std::vector<DirEntry>> readDirAt(int dir, const std::string& shown);
/// Removes `path` and everything below it, never leaving the mount `path`
/// is on: symbolic links are removed, never followed, and a mount point
/// below it (another file system, a bind mount) ends the removal with
/// "<path> is a mount point: nothing below it is removed". A missing path
/// is no error.
Result<void> removeTree(const std::string& path);
/// removeTree for `name` below the directory `parent`; errors name `shown`.
Result<void> removeTreeAt(int parent, const std::string& name, const std::string& shown);
/// The checks of removeTreeAt without removing anything: fails as it would
/// at a mount point, so that a caller can refuse a tree before touching it.
Result<void> checkTreeRemovable(int parent, const std::string& name, const std::string& shown);
/// rename(2): replaces `to` in one step.
Result<void> renamePath(const std::string& from, const std::string& to);

/// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

}  // namespace morvane::base
