// What the adapters build a provider's command from: its binary, which the
// environment may name, its argument list, and the bound on its prompt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "task/task.hpp"

namespace morvane::providers {

/// A too_large error naming the prompt's size and `limit` when the prompt
/// is longer than `tool` takes; `tool` begins the error text.
base::Result<void> promptWithin(std::string_view tool, const task::Request& req, size_t limit);

/// An error beginning with `tool` unless `session` can be passed as the
/// session of a follow-up: not empty, no control byte, not beginning with
/// "-" (which the tool would take for an option).
base::Result<void> checkSessionID(std::string_view tool, std::string_view session);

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
