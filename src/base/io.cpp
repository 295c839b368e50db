#include "base/io.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"

namespace morvane::base {

Result<size_t> FdInput::read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::fromErrno(errno, "read"));
  }
}

Result<void> FdOutput::write(std::string_view data) {
  return writeAll(fd_, data);
}

}  // namespace morvane::base
