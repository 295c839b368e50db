// The streams the program reads and writes, behind an interface that the
// tests fill with strings of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::base {

/// Writable streams: standard output and error.
class Output {
 public:
  virtual ~Output() = default;
  /// Writes all of `data`, as one write where the target allows it.
  virtual Result<void> write(std::string_view data) = 0;
};

/// Readable streams: standard input.
class Input {
 public:
  virtual ~Input() = default;
  /// Reads up to `size` bytes into `buf`; 0 at the end of the input.
  virtual Result<size_t> read(char* buf, size_t size) = 0;
};

/// A file descriptor it does not own.
class FdInput final : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t size) override;

 private:
  int fd_;
};

/// A file descriptor it does not own.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<void> write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace morvane::base
