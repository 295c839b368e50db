// The structured logger: one JSON object per line with "time", "level",
// "msg" and then the attributes in the order given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "base/io.hpp"

namespace morvane::base {

enum class Level { debug = -4, info = 0, warn = 4, error = 8 };

struct Attr {
  std::string_view key;
  std::variant<std::string_view, int64_t> value;
};

class Logger {
 public:
  /// Writes records of level `minimum` and above to `out`, which must
  /// outlive the logger; a null `out` drops everything.
  Logger(Output* out, Level minimum) : out_(out), minimum_(minimum) {}

  bool enabled(Level level) const noexcept { return out_ != nullptr && level >= minimum_; }

  /// Writes one line in one write; a failed write is ignored.
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::error, msg, attrs);
  }

 private:
  Output* out_;
  Level minimum_;
};

}  // namespace morvane::base
