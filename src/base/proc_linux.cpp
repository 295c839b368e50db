// What the kernel says of a process, on Linux: the facts of /proc, and the
// running program's path.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/proc.hpp"

namespace morvane::base {

namespace {
// The largest pid_max Linux allows, for a kernel whose setting cannot be read.
constexpr int64_t pidMaxLimit = 4'194'304;
constexpr size_t procFileLimit = 64 * 1024;

// Up to `limit` bytes of a /proc file; its size says nothing (it reads as 0).
Result<std::string> readProcFile(const std::string& path, size_t limit) {
  const Fd fd = TRY(openFile(path, O_RDONLY));
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

int64_t pidMax() {
  const auto text = readProcFile("/proc/sys/kernel/pid_max", 64);
  if (!text) return pidMaxLimit;
  int64_t v = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || v <= 1) return pidMaxLimit;
  return v;
}

// The wall-clock time of the boot: what CLOCK_BOOTTIME counts from. The
// kernel's own figure (btime in /proc/stat) is cut to whole seconds.
int64_t bootNanos() {
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * nanosPerSecond +
         (real.tv_nsec - boot.tv_nsec);
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ... starttime ...".
// The name may hold blanks and parentheses, so fields count from its last ")".
std::optional<ProcessInfo> parseStat(pid_t pid, std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is the state, field 3 of stat(5)
  for (size_t i = paren + 1; i < stat.size() && fields.size() < 20;) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    const size_t end = std::min(stat.find(' ', i), stat.size());
    if (end > i) fields.push_back(stat.substr(i, end - i));
    i = end;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto number = [](std::string_view f, auto& out) {
    const auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && ptr == f.data() + f.size();
  };
  ProcessInfo p;
  p.pid = pid;
  if (const size_t open = stat.find('('); open != std::string_view::npos && open < paren)
    p.name = stat.substr(open + 1, paren - open - 1);
  p.state = fields[0][0];
  if (!number(fields[1], p.parent) || !number(fields[2], p.group) ||
      !number(fields[3], p.session) || !number(fields[19], p.startTicks))
    return std::nullopt;
  const int64_t ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  const uint64_t whole = p.startTicks / static_cast<uint64_t>(ticks);
  const uint64_t part = p.startTicks % static_cast<uint64_t>(ticks);
  p.startedAtNanos = bootNanos() + static_cast<int64_t>(whole) * nanosPerSecond +
                     static_cast<int64_t>(part) * nanosPerSecond / ticks;
  return p;
}

std::vector<std::string> splitNuls(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    const size_t nul = std::min(raw.find('\0'), raw.size());
    out.emplace_back(raw.substr(0, nul));
    raw.remove_prefix(std::min(nul + 1, raw.size()));
  }
  return out;
}

// The stat of `pid`: none when there is no such process.
Result<std::optional<ProcessInfo>> readStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = readProcFile(path, 4096);
  if (!stat) {
    // ESRCH: the process ended while it was read.
    if (stat.error().is(ErrorKind::not_found) || stat.error().errnum() == ESRCH) {
      // Without /proc every process would look gone.
      if (::access("/proc/self/stat", R_OK) != 0)
        return fail(Error::fromErrno(errno, "read process table", "/proc"));
      return std::optional<ProcessInfo>();
    }
    return fail(std::move(stat).error());
  }
  auto info = parseStat(pid, *stat);
  if (!info) return fail("read process table: unexpected " + path);
  return info;
}

}  // namespace

Result<bool> processExists(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  if (errno == ESRCH) return false;
  return fail(Error::fromErrno(errno, "kill"));
}

std::optional<pid_t> recordablePID(int64_t pid) {
  if (pid <= 1 || pid > pidMax() || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

Result<std::optional<ProcessInfo>> processInfo(pid_t pid) {
  if (pid <= 0) return std::optional<ProcessInfo>();
  // The command line is read between two reads of the start: a pid taken
  // over meanwhile by another process is not described as one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto first = TRY(readStat(pid));
    if (!first) return first;
    auto cmdline = readProcFile("/proc/" + std::to_string(pid) + "/cmdline", procFileLimit);
    const auto second = TRY(readStat(pid));
    if (!second) return second;
    if (second->startTicks != first->startTicks) continue;
    // A zombie has no command line left.
    if (cmdline) first->argv = splitNuls(*cmdline);
    first->state = second->state;
    return first;
  }
  return std::optional<ProcessInfo>();
}

std::optional<uint64_t> ownStartTicks(pid_t pid) {
  const auto info = readStat(pid);
  if (!info || !*info) return std::nullopt;
  return (*info)->startTicks;
}

Result<std::vector<ProcessInfo>> groupMembers(pid_t group) {
  std::vector<ProcessInfo> members;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(Error::fromErrno(errno, "read process table", "/proc"));
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name = e->d_name;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    // A process that ends meanwhile is simply not a member.
    if (const auto info = readStat(pid);
        info && *info && (*info)->group == group && !(*info)->gone())
      members.push_back(**info);
  }
  ::closedir(dir);
  return members;
}

bool stillRunning(const ProcessInfo& p) {
  const auto now = readStat(p.pid);
  return now && *now && (*now)->startTicks == p.startTicks && !(*now)->gone();
}

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(Error::fromErrno(errno, "readlink", "/proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace morvane::base
