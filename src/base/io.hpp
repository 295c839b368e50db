// Writable streams: standard output and error, or a string in tests.
#pragma once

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
