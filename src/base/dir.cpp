// Directory listing and removal, for the store's list and prune.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Which mounted file system a file is on: its device, and the mount's
// identifier where the kernel tells it (a bind mount of a folder of the
// same file system has the same device).
struct Mount {
  dev_t dev = 0;
  uint64_t id = 0;
  bool root = false;  // the file is the root of a mount
  bool operator==(const Mount& o) const { return dev == o.dev && id == o.id; }
};

Result<Mount> mountOf(int dir, const char* name, const std::string& path) {
#ifdef __linux__
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0)
    return fail(Error::fromErrno(errno, "stat", path));
  Mount m{.dev = ::makedev(stx.stx_dev_major, stx.stx_dev_minor)};
  if ((stx.stx_mask & STATX_MNT_ID) != 0) m.id = stx.stx_mnt_id;
  m.root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return m;
#else
  struct stat st {};
  if ((*name == '\0' ? ::fstat(dir, &st) : ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW)) != 0)
    return fail(Error::fromErrno(errno, "stat", path));
  return Mount{.dev = st.st_dev};
#endif
}

Error mountPoint(const std::string& path) {
  return Error(fmt::format("{} is a mount point: nothing below it is removed", path));
}

// What a walk of a tree needs to stay on the mount it began on.
struct Walk {
  Mount top;
  bool remove;  // false: only check
};

Result<void> walkDirBelow(int parent, const char* name, const std::string& path, int depth,
                          const Walk& walk);

// Removes `name` below `parent`; a directory is emptied first.
Result<void> removeBelow(int parent, const char* name, const std::string& path, int depth,
                         const Walk& walk) {
  if (!walk.remove) {
    const Mount m = TRY(mountOf(parent, name, path));
    if (!(m == walk.top) || m.root) return fail(mountPoint(path));
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::fromErrno(errno, "stat", path));
    return S_ISDIR(st.st_mode) ? walkDirBelow(parent, name, path, depth, walk) : Result<void>{};
  }
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
  if (errno == EBUSY) return fail(mountPoint(path));
  if (errno != EISDIR && errno != EPERM) return fail(Error::fromErrno(errno, "remove", path));
  return walkDirBelow(parent, name, path, depth, walk);
}

Result<void> walkDirBelow(int parent, const char* name, const std::string& path, int depth,
                          const Walk& walk) {
  if (depth >= maxTreeDepth) return fail(Error::fromErrno(ELOOP, "remove", path));
  {
    auto opened = openDirAt(parent, name, path, O_NOFOLLOW);
    if (!opened && opened.error().errnum() == ENOENT) return {};
    // Not a directory after all (a link, a file): removed as it is.
    if (!opened && (opened.error().errnum() == ENOTDIR || opened.error().errnum() == ELOOP)) {
      if (walk.remove && ::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return fail(Error::fromErrno(errno, "remove", path));
      return {};
    }
    const DirHandle dir = TRY(std::move(opened));
    const int fd = ::dirfd(dir.get());
    // Checked on the open directory itself, so a swap after a check cannot lead elsewhere.
    const Mount m = TRY(mountOf(fd, "", path));
    if (!(m == walk.top) || (depth > 0 && m.root)) return fail(mountPoint(path));
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return fail(Error::fromErrno(errno, "readdir", path));
        break;
      }
      const std::string_view child = e->d_name;
      if (child == "." || child == "..") continue;
      TRY(removeBelow(fd, e->d_name, path + "/" + e->d_name, depth + 1, walk));
    }
  }
  if (walk.remove && ::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(Error::fromErrno(errno, "remove", path));
  return {};
}

// Walks the tree at `name` below `parent`, staying on the mount of `name` itself.
Result<void> walkTree(int parent, const std::string& name, const std::string& shown, bool remove) {
  auto top = mountOf(parent, name.c_str(), shown);
  if (!top) return top.error().errnum() == ENOENT ? Result<void>{} : fail(std::move(top).error());
  if (top->root) return fail(mountPoint(shown));
  return walkDirBelow(parent, name.c_str(), shown, 0, Walk{.top = *top, .remove = remove});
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
  return walkTree(parent, name, shown, true);
}

Result<void> checkTreeRemovable(int parent, const std::string& name, const std::string& shown) {
  return walkTree(parent, name, shown, false);
}

Result<void> renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::fromErrno(errno, "rename", from + " " + to));
  return {};
}

}  // namespace morvane::base
