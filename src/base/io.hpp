// Writable streams: standard output and error, or a string in tests.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::base {

class Output {
 public:
  virtual ~Output() = default;
  /// Writes all of `data`, as one write where the target allows it.
  virtual Result<void> write(std::string_view data) = 0;
};

/// Readable streams: standard input, or a string in tests.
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

/// Reads from a string, at most `chunk` bytes a call, for tests.
class StringInput final : public Input {
 public:
  explicit StringInput(std::string text, size_t chunk = 4096)
      : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> read(char* buf, size_t size) override {
    const size_t n = std::min({size, chunk_, text_.size() - pos_});
    text_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

/// A file descriptor it does not own.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<void> write(std::string_view data) override;

 private:
  int fd_;
};

/// Collects what is written, for tests.
class StringOutput final : public Output {
 public:
  Result<void> write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

}  // namespace morvane::base
