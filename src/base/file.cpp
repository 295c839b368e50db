/*
 * Wraps POSIX file calls so that failures come back as Error values that keep their errno, and
 * descriptors are held by an owning Fd. Path functions mostly forward to their directory-relative
 * forms with AT_FDCWD; there, name is what gets resolved and shown is mainly for messages.
 * Whole-file reads open first, check with fstat that the descriptor is a regular file, then
 * collect the bytes under a limit. cleanPath and joinPath work on text alone and never ask the
 * file system.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace morvane::base {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::close() {
  // Emptied before the system call, so the destructor cannot close the number a second time, when
  // it may already belong to another file. Calling close() again succeeds and does nothing.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so never retry it.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::fromErrno(errno, "close"));
  return {};
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  return openFileAt(AT_FDCWD, path, flags, mode, path);
}

Result<Fd> openFileAt(int dir, const std::string& name, int flags, mode_t mode,
                      const std::string& shown) {
  for (;;) {
    // O_CLOEXEC is added whatever the caller passes, so a child started by exec does not inherit
    // the descriptor. The mode matters only when the flags can create a file.
    const int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail(Error::fromErrno(errno, "open", shown));
  }
}

Result<void> syncFd(int fd, const std::string& shown) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(Error::fromErrno(errno, "fsync", shown));
  return {};
}

bool exchangeAt(int dir, const std::string& a, const std::string& b) noexcept {
#ifdef RENAME_EXCHANGE
  return ::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)dir, (void)a, (void)b;
  return false;
#endif
}

bool renameNewAt(int dir, const std::string& from, const std::string& to) noexcept {
#ifdef RENAME_NOREPLACE
  return ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0;
#else
  (void)dir, (void)from, (void)to;
  // The same errno renameat2 gives when a file system does not support the flag, so a caller can
  // handle both cases alike.
  errno = EINVAL;
  return false;
#endif
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write"));
    }
    // A write may take only part of the data: if 4 of 10 bytes were taken, the loop goes on with
    // the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

std::string_view fileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error notRegular(const std::string& path, mode_t mode) {
  return Error(fmt::format("{} is not a regular file ({})", path, fileTypeName(mode)));
}

Error tooLarge(const std::string& path, uint64_t size, uint64_t limit) {
  return Error(fmt::format("{} is too large: {} bytes, the limit is {}", path, size, limit),
               ErrorKind::too_large);
}

// openRegularFile below `dir`, also giving what fstat said of the file;
// errors name `shown`.
Result<Fd> openRegular(int dir, const std::string& name, const std::string& shown, int flags,
                       mode_t mode, struct stat& st) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end. O_NOFOLLOW covers only the
  // last component of the name; links in the directories before it are still followed.
  auto fd = openFileAt(dir, name, flags | O_NOFOLLOW | O_NONBLOCK, mode, shown);
  if (!fd) {
    // ELOOP may also come from too many links among the parent directories, so the name itself is
    // looked at before it is called a link. Otherwise the original error is returned.
    if (fd.error().errnum() == ELOOP &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(Error(shown + " is a symbolic link"));
    // A FIFO without a reader refuses a non-blocking writer.
    if (fd.error().errnum() == ENXIO && ::fstatat(dir, name.c_str(), &st, 0) == 0 &&
        !S_ISREG(st.st_mode))
      return fail(notRegular(shown, st.st_mode));
    return fd;
  }
  // The type is taken from the open descriptor, not the name, so it describes the very file that
  // will be read or written.
  if (::fstat(fd->get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", shown));
  if (!S_ISREG(st.st_mode)) return fail(notRegular(shown, st.st_mode));
  // Regular files never block; the flag goes so that a child given a
  // descriptor to write to sees ordinary blocking output.
  if ((flags & O_ACCMODE) != O_RDONLY &&
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return fail(Error::fromErrno(errno, "fcntl", shown));
  return fd;
}

// Reads the open regular file `fd` from `offset` to the end, at most
// `limit` bytes; the size `st` gives is only a hint, since the file may
// grow meanwhile.
Result<std::string> readOpened(const Fd& fd, const struct stat& st, const std::string& path,
                               uint64_t offset, uint64_t limit) {
  // Files of the kernel (/proc) say they are empty; only the end of the read tells.
  const auto size = static_cast<uint64_t>(st.st_size);
  // The first comparison keeps the unsigned subtraction from wrapping when offset lies past the
  // end. With size 500, offset 100 and limit 300, the remaining 400 bytes are refused before
  // anything is read.
  if (size > offset && size - offset > limit) return fail(tooLarge(path, size - offset, limit));
  const auto what = [&] { return "read " + path; };
  return catchOutOfMemory(what, [&]() -> Result<std::string> {
    std::string out;
    if (size > offset) out.reserve(static_cast<size_t>(size - offset));
    char buf[65536];
    for (auto pos = static_cast<off_t>(offset);;) {
      // pread takes its own position, so the descriptor's file offset stays where it was.
      const ssize_t n = ::pread(fd.get(), buf, sizeof buf, pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno, "read", path));
      }
      // An offset at or past the end of the file arrives here at once and yields an empty string,
      // not an error.
      if (n == 0) break;
      // Checked again on what was really read, since the size may have been 0 or out of date. The
      // error gives the bytes seen so far, not the file's full size: with a limit of 100000, two
      // full buffers report 131072.
      if (out.size() + static_cast<size_t>(n) > limit)
        return fail(
            tooLarge(path, static_cast<uint64_t>(pos) + static_cast<uint64_t>(n) - offset, limit));
      out.append(buf, static_cast<size_t>(n));
      pos += n;
      // All the size promised: spare the read that would only say so.
      if (size > offset && out.size() >= size - offset) break;
    }
    return out;
  });
}

Result<std::string> readRegular(int dir, const std::string& name, const std::string& path,
                                uint64_t offset, uint64_t limit) {
  struct stat st {};
  const Fd fd = TRY(openRegular(dir, name, path, O_RDONLY, 0, st));
  return readOpened(fd, st, path, offset, limit);
}

}  // namespace

Result<Fd> openRegularFile(const std::string& path, int flags, mode_t mode) {
  return openRegularFileAt(AT_FDCWD, path, path, flags, mode);
}

Result<Fd> openRegularFileAt(int dir, const std::string& name, const std::string& shown, int flags,
                             mode_t mode) {
  struct stat st {};
  return openRegular(dir, name, shown, flags, mode, st);
}

Result<std::string> readFile(const std::string& path, uint64_t limit) {
  return readRegular(AT_FDCWD, path, path, 0, limit);
}

Result<std::string> readFileFrom(const std::string& path, uint64_t offset, uint64_t limit) {
  return readRegular(AT_FDCWD, path, path, offset, limit);
}

Result<std::string> readFileAt(int dir, const std::string& name, const std::string& shown,
                               uint64_t offset, uint64_t limit) {
  return readRegular(dir, name, shown, offset, limit);
}

Result<std::string> readFileBeneath(int dir, const std::string& path, uint64_t limit) {
#ifdef __linux__
  // Zeroed because openat2 rejects a nonzero mode when the flags create nothing.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  // RESOLVE_BENEATH refuses absolute paths and a ".." that would climb above dir;
  // RESOLVE_NO_SYMLINKS refuses links in every component, where O_NOFOLLOW would look only at the
  // last.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  const Fd file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return fail(notRegular(path, st.st_mode));
  return readOpened(file, st, path, 0, limit);
#else
  (void)dir, (void)limit;
  // ENOSYS is also what a Linux kernel without openat2 answers, so callers can test for one errno.
  return fail(Error::fromErrno(ENOSYS, "open", path));
#endif
}

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // An existing file is emptied and keeps its permissions; mode, less the umask, applies only to a
  // file created here.
  Fd fd = TRY(openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // writeAll knows only the descriptor, so the error is rebuilt from its errno to name the path.
  if (auto r = writeAll(fd.get(), data); !r)
    return fail(Error::fromErrno(r.error().errnum(), "write", path));
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  return fd.close();
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as the directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir", path));
  }
  // Create the missing parents first, from the top down.
  const size_t slash = path.find_last_of('/');
  // The recursion ends at an existing directory, at a name without a slash, or at the root. For a
  // new "a/b/c" it goes down to "a", then creates "a", "a/b" and "a/b/c" on the way back. For "a/"
  // the inner call creates "a", and the mkdir below then meets EEXIST, which is accepted.
  if (slash != std::string::npos && slash > 0) TRY(makeDirs(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno before it is reported.
    const int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(err, "mkdir", path));
  }
  return {};
}

Result<void> makeDir(const std::string& path, mode_t mode) {
  // Unlike makeDirs, this fails with EEXIST when the directory is already there, and with ENOENT
  // when its parent is missing.
  if (::mkdir(path.c_str(), mode) != 0) return fail(Error::fromErrno(errno, "mkdir", path));
  return {};
}

Result<std::pair<Fd, std::string>> createTemp(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix, mode_t mode) {
  // createTempAt returns the bare file name, so the directory is put in front of it here.
  auto [fd, name] = TRY(createTempAt(AT_FDCWD, dir, prefix, suffix, mode));
  return std::pair{std::move(fd), joinPath(dir, name)};
}

Result<std::pair<Fd, std::string>> createTempAt(int dir, const std::string& shown,
                                                std::string_view prefix, std::string_view suffix,
                                                mode_t mode) {
  // Only a name already taken leads to another attempt; other errors end the loop at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    // If the kernel gives no random bytes, the attempt number still makes each try use a different
    // name.
    if (::getrandom(&random, sizeof random, 0) != sizeof random)
      random = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
    std::string name = std::string(prefix) + std::to_string(random) + std::string(suffix);
    // With AT_FDCWD, shown is the real directory and becomes part of the path to open. With a
    // descriptor, the name is resolved below dir and shown serves only for messages.
    const std::string at = dir == AT_FDCWD ? joinPath(shown, name) : name;
    auto fd =
        openFileAt(dir, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, joinPath(shown, name));
    if (fd) return std::pair{std::move(*fd), std::move(name)};
    if (fd.error().errnum() != EEXIST) return fail(std::move(fd).error());
  }
  return fail(Error::fromErrno(EEXIST, "createtemp", shown));
}

Result<std::optional<Timestamp>> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is a successful, empty answer, so callers can tell it from a stat that failed
    // for another reason.
    if (errno == ENOENT) return std::optional<Timestamp>{};
    return fail(Error::fromErrno(errno, ""));
  }
  return std::optional<Timestamp>{localTime(st.st_mtim)};
}

// Resolves "." and ".." and repeated slashes by text: "/a/./b//../c" becomes "/a/c". If a
// component is a link, the kernel could resolve ".." after it to another place.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // These are views into path, so they must not outlive the caller's string.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the component before it. With nothing to remove it is dropped in a rooted
      // path, so "/../a" gives "/a", and kept in a relative one, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels itself out, such as "a/..", becomes "." and never an empty
  // string.
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not ".". A leading slash in b has no special meaning:
  // "/a" and "/b" join to "/a/b".
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(Error::fromErrno(errno, "getwd"));
  // Cuts off the unused zero bytes, which would otherwise count as part of the string.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  const std::string cwd = TRY(currentDir());
  // An empty path gives the current directory itself.
  return joinPath(cwd, path);
}

Result<DirLock> DirLock::create(const std::string& dir) {
  return create(TRY(openFile(dir, O_RDONLY | O_DIRECTORY)), dir);
}

Result<DirLock> DirLock::create(Fd dir, const std::string& shown) {
  // Waits without a time limit until the lock is free. flock ties the lock to the open file
  // description, so a second create for the same directory blocks even within one process, and
  // closing the last descriptor of that description releases the lock.
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "flock", shown));
  }
  return DirLock(std::move(dir));
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is unset and one set to nothing look the same to the caller.
  return v ? v : "";
}

}  // namespace morvane::base
