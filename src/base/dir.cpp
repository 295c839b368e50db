// Directory listing and removal, for the store's list and prune.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/file.hpp"

namespace morvane::base {
namespace {

// Task directories are flat; the bound keeps a hostile tree from using up
// the stack or the descriptors.
constexpr int maxTreeDepth = 64;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<DirHandle> openDirAt(int parent, const char* name, const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno(errno, "open", path));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err, "opendir", path));
  }
  return DirHandle(d);
}

Result<void> removeDirBelow(int parent, const char* name, const std::string& path, int depth);

// Removes `name` below `parent`; a directory is emptied first.
Result<void> removeBelow(int parent, const char* name, const std::string& path, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(Error::fromErrno(errno, "remove", path));
  return removeDirBelow(parent, name, path, depth);
}

Result<void> removeDirBelow(int parent, const char* name, const std::string& path, int depth) {
  if (depth >= maxTreeDepth) return fail(Error::fromErrno(ELOOP, "remove", path));
  {
    auto opened = openDirAt(parent, name, path, O_NOFOLLOW);
    if (!opened && opened.error().errnum() == ENOENT) return {};
    // Not a directory after all (a link, a file): removed as it is.
    if (!opened && (opened.error().errnum() == ENOTDIR || opened.error().errnum() == ELOOP)) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return fail(Error::fromErrno(errno, "remove", path));
      return {};
    }
    const DirHandle dir = TRY(std::move(opened));
    const int fd = ::dirfd(dir.get());
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return fail(Error::fromErrno(errno, "readdir", path));
        break;
      }
      const std::string_view child = e->d_name;
      if (child == "." || child == "..") continue;
      TRY(removeBelow(fd, e->d_name, path + "/" + e->d_name, depth + 1));
    }
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(Error::fromErrno(errno, "remove", path));
  return {};
}

}  // namespace

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  return readDirAt(AT_FDCWD, path);
}

Result<std::vector<DirEntry>> readDirAt(int dir, const std::string& shown) {
  const DirHandle handle = TRY(dir == AT_FDCWD ? openDirAt(AT_FDCWD, shown.c_str(), shown, 0)
                                               : openDirAt(dir, ".", shown, 0));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(handle.get());
    if (e == nullptr) {
      if (errno != 0) return fail(Error::fromErrno(errno, "readdir", shown));
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type == DT_DIR || e->d_type == DT_UNKNOWN});
  }
}

Result<void> removeTree(const std::string& path) {
  return removeTreeAt(AT_FDCWD, path, path);
}

Result<void> removeTreeAt(int parent, const std::string& name, const std::string& shown) {
  // Most often a directory: opened at once, without trying to unlink it first.
  return removeDirBelow(parent, name.c_str(), shown, 0);
}

Result<void> renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::fromErrno(errno, "rename", from + " " + to));
  return {};
}

}  // namespace morvane::base
