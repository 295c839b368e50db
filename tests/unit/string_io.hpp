// Streams over strings, for tests and fuzzers that feed the program's
// readers and collect what its writers write.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/io.hpp"

namespace morvane::testing {

/// Reads from a string, at most `chunk` bytes a call.
class StringInput final : public base::Input {
 public:
  explicit StringInput(std::string text, size_t chunk = 4096)
      : text_(std::move(text)), chunk_(chunk) {}
  base::Result<size_t> read(char* buf, size_t size) override {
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

/// Collects what is written.
class StringOutput final : public base::Output {
 public:
  base::Result<void> write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

}  // namespace morvane::testing
