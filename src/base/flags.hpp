// The command-line flag parser every command uses. A flag is written with one
// or two dashes; a value follows an equals sign or comes from the next
// argument; parsing stops at the first non-flag, at a lone "-" and after "--".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::base {

/// What the manual page and the shell completion say of a flag. The texts
/// must live as long as the program (literals, or tables of them).
struct FlagDoc {
  std::string_view value;  // the value's name ("dir", "n"); empty for a boolean
  std::string_view text;   // one line of meaning; empty leaves the flag undescribed
  std::span<const std::string_view> choices = {};  // the values it takes; empty: any
};

/// What a flag's value is read as; `strings` is a repeatable text.
enum class FlagKind { string, boolean, integer, floating, strings };

/// A bound flag as the manual and the completion see it.
struct FlagInfo {
  std::string name;
  FlagKind kind;
  FlagDoc doc;
};

class FlagSet {
 public:
  /// Each binding writes into `*target`; the value held there beforehand is
  /// the flag's default. The pointers must outlive parse.
  void string(std::string name, std::string* target, FlagDoc doc = {});
  void boolean(std::string name, bool* target, FlagDoc doc = {});
  void integer(std::string name, int64_t* target, FlagDoc doc = {});
  void number(std::string name, double* target, FlagDoc doc = {});
  /// A repeatable flag: every occurrence appends its value, in order.
  void strings(std::string name, std::vector<std::string>* target, FlagDoc doc = {});

  /// The flags bound so far, in the order they were bound.
  std::vector<FlagInfo> bound() const;

  /// Parses `args` (the arguments after the command word). Returns the
  /// positional arguments, or the first bad argument's error, for example
  /// "flag provided but not defined: -bogus".
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  /// Whether the last Parse met the flag `name`, whatever its value: a
  /// value equal to the default is still given.
  bool given(std::string_view name) const;

 private:
  using Kind = FlagKind;
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    FlagDoc doc;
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
