#include "store/trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file.hpp"

namespace morvane::store::detail {
namespace {

using base::Error;
using base::fail;

// As the kernel's bound on the links of one lookup.
constexpr int maxLinks = 40;

uid_t self() {
  // Asked once: list checks thousands of directories.
  static const uid_t uid = ::geteuid();
  return uid;
}

// The name /etc/passwd gives `uid` ("name:password:uid:..."), read
// directly: a static program has no NSS modules to ask.
std::optional<std::string> passwdName(uid_t uid) {
  const auto text = base::readFile("/etc/passwd", 16 << 20);
  if (!text) return std::nullopt;
  const std::string id = std::to_string(uid);
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    const size_t c = b == std::string_view::npos ? b : line.find(':', b + 1);
    if (c != std::string_view::npos && a > 0 && line.substr(b + 1, c - b - 1) == id)
      return std::string(line.substr(0, a));
  }
  return std::nullopt;
}

std::string ownerName(uid_t uid) {
  if (const auto name = passwdName(uid)) return fmt::format("user {} (uid {})", *name, uid);
#ifndef MORVANE_STATIC
  // Users of a directory service are known to NSS only.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return fmt::format("user {} (uid {})", pw.pw_name, uid);
#endif
  return fmt::format("uid {}", uid);
}

bool writableByOthers(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Why a directory cannot be trusted, or "" when it can. Above the root,
// root's own directories and sticky ones (where nobody can move away what
// another user made) are fine too.
std::string distrust(const struct stat& st, bool above) {
  if (st.st_uid != self() && !(above && st.st_uid == 0))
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

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The parts of `path` onto `todo`, the first one last (taken first).
void pushParts(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

Result<base::Fd> openDir(int dir, const std::string& name, const std::string& shown, int flags) {
  return base::openFileAt(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | flags, 0, shown);
}

}  // namespace

Result<base::Fd> pinRoot(const std::string& root, mode_t mode) {
  // How the refusal names the root: as given, and where it leads when that differs.
  const auto named = [&root] {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr),
                                                           &std::free);
    return !real || root == real.get() ? root : root + " (" + real.get() + ")";
  };
  std::vector<std::string> todo;
  pushParts(todo, root);
  base::Fd cur = TRY(openDir(AT_FDCWD, "/", "/", 0));
  std::string at = "/";  // where cur is
  int links = 0;
  struct stat st {};
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    // Every directory a name is looked up in decides what the name means.
    if (::fstat(cur.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", at));
    if (const std::string why = distrust(st, true); !why.empty())
      return fail(fmt::format("refusing task root {}: {} is {}", named(), at, why));
    const bool shared = writableByOthers(st);
    if (name == "..") {
      cur = TRY(openDir(cur.get(), "..", at, 0));
      at = parentOf(at);
      continue;
    }
    const std::string path = joined(at, name);
    // The common case, a directory, in one call; a link, a file or a
    // missing name fails it and is looked at below.
    if (const int next =
            ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        next >= 0) {
      cur = base::Fd(next);
      at = path;
      continue;
    }
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(Error::fromErrno(errno, "stat", path));
      // Made private; another process making it meanwhile is fine.
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        return fail(Error::wrap("create task root", Error::fromErrno(errno, "mkdir", path)));
      todo.push_back(name);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // In a sticky directory its owner can put another link in its place.
      if (shared && st.st_uid != self() && st.st_uid != 0)
        return fail(fmt::format("refusing task root {}: {} is a symbolic link owned by {}", named(),
                                path, ownerName(st.st_uid)));
      if (++links > maxLinks) return fail(Error::fromErrno(ELOOP, "resolve task root", root));
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return fail(Error::fromErrno(errno, "readlink", path));
      // A link changed meanwhile: look at it again.
      if (static_cast<size_t>(n) == target.size()) {
        todo.push_back(name);
        --links;
        continue;
      }
      target.resize(static_cast<size_t>(n));
      pushParts(todo, target);
      if (!target.empty() && target[0] == '/') {
        cur = TRY(openDir(AT_FDCWD, "/", "/", 0));
        at = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return fail(Error::wrap("create task root", Error::fromErrno(ENOTDIR, "mkdir", path)));
    cur = TRY(openDir(cur.get(), name, path, 0));
    at = path;
  }
  base::Fd pinned = TRY(base::openFileAt(cur.get(), ".", O_RDONLY | O_DIRECTORY, 0, at));
  if (::fstat(pinned.get(), &st) != 0) return fail(Error::fromErrno(errno, "stat task root", at));
  if (const std::string why = distrust(st, false); !why.empty())
    return fail(fmt::format("refusing task root {}: {}", named(), why));
  return pinned;
}

Result<base::Fd> openTaskDir(int root, const std::string& name, const std::string& shown) {
  auto dir = base::openFileAt(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
  struct stat st {};
  if (!dir) {
    const int err = dir.error().errnum();
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(fmt::format("refusing task dir {}: {}", shown,
                              S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory"));
    return fail(Error::fromErrno(err, "stat", shown));
  }
  if (::fstat(dir->get(), &st) != 0) return fail(Error::fromErrno(errno, "stat", shown));
  if (const std::string why = distrust(st, false); !why.empty())
    return fail(fmt::format("refusing task dir {}: {}", shown, why));
  return dir;
}

bool taskDirPasses(int root, const std::string& name) {
  struct stat st {};
  // Reading and searching it are what openTaskDir's open needs of its owner.
  constexpr mode_t ownerReads = S_IRUSR | S_IXUSR;
  return ::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_mode & ownerReads) == ownerReads && distrust(st, false).empty();
}

}  // namespace morvane::store::detail
