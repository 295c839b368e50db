// The end of a log: its last lines or bytes, read back from the end of the
// file, so that what it costs is what the end holds, whatever the file's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "store/store.hpp"

namespace morvane::store {
namespace {

using base::Error;
using base::fail;

constexpr size_t tailBlock = 64 << 10;

// Reads [from, to) of `fd` whole.
Result<std::string> readRange(int fd, const std::string& shown, uint64_t from, uint64_t to) {
  return base::catchOutOfMemory("read " + shown, [&]() -> Result<std::string> {
    std::string out(static_cast<size_t>(to - from), '\0');
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::fromErrno(errno, "read", shown));
      // Cut short meanwhile: what is there is the end.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
  });
}

// Where the last `lines` lines of [lowest, size) begin: after the line feed
// that ends the line before them (a final line feed ends the last line and
// starts none), or at `lowest` when there are not that many.
Result<uint64_t> lastLinesStart(int fd, const std::string& shown, uint64_t lowest, uint64_t size,
                                uint64_t lines) {
  if (lines == 0) return size;
  uint64_t end = size, seen = 0;
  bool last = true;  // the block that holds the file's last byte
  char buf[tailBlock];
  while (end > lowest) {
    const uint64_t from = end - std::min<uint64_t>(end - lowest, sizeof buf);
    const std::string_view block(buf, static_cast<size_t>(end - from));
    for (size_t done = 0; done < block.size();) {
      const ssize_t n =
          ::pread(fd, buf + done, block.size() - done, static_cast<off_t>(from + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::fromErrno(errno, "read", shown));
      if (n == 0) return lowest;
      done += static_cast<size_t>(n);
    }
    for (size_t i = block.size(); i-- > 0;) {
      if (block[i] != '\n' || (last && from + i == size - 1)) continue;
      if (++seen == lines) return from + i + 1;
    }
    last = false;
    end = from;
  }
  return lowest;
}

// How many of the (at most three) bytes from `at` continue a character
// that began before it.
Result<uint64_t> continuationBytesAt(int fd, const std::string& shown, uint64_t at, uint64_t size) {
  const std::string head = TRY(readRange(fd, shown, at, std::min(at + 3, size)));
  uint64_t n = 0;
  while (n < head.size() && (static_cast<unsigned char>(head[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

Result<FileTail> readFileTail(int fd, const std::string& shown, const task::LogBounds& bounds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(errno, "stat", shown));
  const auto size = static_cast<uint64_t>(st.st_size);
  // Never more than a whole read may hold; the cut is marked, so nothing is lost unseen.
  const uint64_t most = std::min(bounds.MaxBytes.value_or(maxOutputBytes), maxOutputBytes);
  const uint64_t lowest = size > most ? size - most : 0;
  uint64_t start = lowest;
  if (bounds.Lines) start = TRY(lastLinesStart(fd, shown, lowest, size, *bounds.Lines));
  // A cut by bytes may fall inside a character: its continuation bytes go.
  if (start == lowest && start > 0) start += TRY(continuationBytesAt(fd, shown, start, size));
  std::string bytes = TRY(readRange(fd, shown, start, size));
  return FileTail{std::move(bytes), size, start > 0};
}

Result<task::LogsPayload> Store::ReadLogTails(std::string_view taskID,
                                              const task::LogBounds& bounds) const {
  const task::Record rec = TRY(Load(taskID));
  const base::Fd dir = TRY(openTaskDir(taskID));
  // As ReadLogsFrom: the task's own logs through its directory.
  const auto read = [&](const std::string& path, std::string_view own) -> Result<FileTail> {
    const base::Fd fd =
        TRY(path == taskFile(taskID, own)
                ? base::openRegularFileAt(dir.get(), std::string(own), path, O_RDONLY)
                : base::openRegularFile(path, O_RDONLY));
    return readFileTail(fd.get(), path, bounds);
  };
  const FileTail out = TRY_WRAP("read stdout", read(rec.StdoutPath, stdoutFile));
  const FileTail err = TRY_WRAP("read stderr", read(rec.StderrPath, stderrFile));
  task::LogsPayload logs;
  logs.TaskID = taskID;
  logs.Stdout = std::move(out.Bytes);
  logs.Stderr = std::move(err.Bytes);
  if (out.Cut) {
    logs.StdoutTruncated = true;
    logs.StdoutBytes = static_cast<int64_t>(out.Size);
  }
  if (err.Cut) {
    logs.StderrTruncated = true;
    logs.StderrBytes = static_cast<int64_t>(err.Size);
  }
  return logs;
}

}  // namespace morvane::store
