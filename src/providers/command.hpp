// What the adapters build a provider's command from: its binary, which the
// environment may name, and its argument list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::providers {

/// The trimmed value of `envVar` when not blank, else `fallback`.
std::string binaryOrDefault(const char* envVar, std::string_view fallback);

/// A provider's argument list as the adapters build it, row by row.
struct ArgList {
  std::vector<std::string> args;

  /// `name` and `value` unless `value` is empty.
  void option(std::string_view name, const std::string& value);
  /// `name` when `on`.
  void flag(std::string_view name, bool on);
  /// `name`, entry for each entry whose trimmed value is not empty.
  void each(std::string_view name, const std::vector<std::string>& entries);
  void append(const std::vector<std::string>& more);
};

}  // namespace morvane::providers
