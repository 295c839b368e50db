#include "store/trust.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace morvane::store::detail {
namespace {

using base::Error;
using base::fail;

std::string ownerName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return fmt::format("user {} (uid {})", pw.pw_name, uid);
  return fmt::format("uid {}", uid);
}

// Why a directory cannot be trusted, or "" when it can. Above the root,
// root's own directories and sticky ones (where nobody can move away what
// another user made) are fine too.
std::string distrust(const struct stat& st, bool above) {
  // Asked once: list checks thousands of directories.
  static const uid_t self = ::geteuid();
  if (st.st_uid != self && !(above && st.st_uid == 0))
    return fmt::format("owned by {}", ownerName(st.st_uid));
  const bool group = (st.st_mode & S_IWGRP) != 0, others = (st.st_mode & S_IWOTH) != 0;
  if ((group || others) && !(above && (st.st_mode & S_ISVTX) != 0))
    return fmt::format("writable by {} (mode {:04o}, owner {})",
                       group && others ? "group and others"
                       : group         ? "group"
                                       : "others",
                       st.st_mode & 07777, ownerName(st.st_uid));
  return {};
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

Result<void> checkRoot(const std::string& root) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr),
                                                         &std::free);
  if (!real) return fail(Error::fromErrno(errno, "resolve task root", root));
  const std::string resolved = real.get();
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0)
    return fail(Error::fromErrno(errno, "stat task root", resolved));
  const std::string named = resolved == root ? root : root + " (" + resolved + ")";
  if (!S_ISDIR(st.st_mode))
    return fail(fmt::format("refusing task root {}: not a directory", named));
  if (const std::string why = distrust(st, false); !why.empty())
    return fail(fmt::format("refusing task root {}: {}", named, why));
  for (std::string dir = resolved; dir != "/";) {
    dir = parentOf(dir);
    if (::stat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat", dir));
    if (const std::string why = distrust(st, true); !why.empty())
      return fail(fmt::format("refusing task root {}: {} is {}", named, dir, why));
  }
  return {};
}

Result<void> checkTaskDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat", dir));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("refusing task dir {}: a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("refusing task dir {}: not a directory", dir));
  if (const std::string why = distrust(st, false); !why.empty())
    return fail(fmt::format("refusing task dir {}: {}", dir, why));
  return {};
}

}  // namespace morvane::store::detail
