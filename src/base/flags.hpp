// The command-line flag parser every command uses. A flag is written with one
// or two dashes; a value follows an equals sign or comes from the next
// argument; parsing stops at the first non-flag, at a lone "-" and after "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::base {

class FlagSet {
 public:
  /// Each binding writes into `*target`; the value held there beforehand is
  /// the flag's default. The pointers must outlive Parse.
  void String(std::string name, std::string* target);
  void Bool(std::string name, bool* target);
  void Int(std::string name, int64_t* target);
  void Float(std::string name, double* target);
  /// A repeatable flag: every occurrence appends its value, in order.
  void Strings(std::string name, std::vector<std::string>* target);

  /// Parses `args` (the arguments after the command word). Returns the
  /// positional arguments, or the first bad argument's error, for example
  /// "flag provided but not defined: -bogus".
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  /// Whether the last Parse met the flag `name`, whatever its value: a
  /// value equal to the default is still given.
  bool Given(std::string_view name) const;

 private:
  enum class Kind { string, boolean, integer, floating, strings };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
  };
  const Flag* find(std::string_view name) const;
  Result<void> set(const Flag& flag, std::string_view value) const;

  std::vector<Flag> flags_;
  std::vector<std::string> given_;
};

/// The number parsers behind the flags: integer literals with an optional
/// sign and 0x/0o/0b/0 prefixes (underscores between digits allowed), and
/// floating-point literals including hexadecimal ones, inf, infinity and nan.
/// The error text is "parse error" or "value out of range".
Result<int64_t> parseInt(std::string_view s);
Result<double> parseFloat(std::string_view s);
/// "1", "t", "T", "TRUE", "true", "True" and the false counterparts.
Result<bool> parseBool(std::string_view s);

}  // namespace morvane::base
