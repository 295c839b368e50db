#include "providers/command.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/text.hpp"
#include "providers/providers.hpp"

namespace morvane::providers {

bool PromptOnStdin(const task::Request& req) {
  return req.Task.size() > maxPromptArgBytes;
}

base::Result<void> promptWithin(std::string_view tool, const task::Request& req, size_t limit) {
  if (req.Task.size() <= limit) return {};
  return base::fail(
      fmt::format("{} prompt too large: {} bytes, the limit is {}", tool, req.Task.size(), limit),
      base::ErrorKind::too_large);
}

base::Result<void> checkSessionID(std::string_view tool, std::string_view session) {
  const std::string what = std::string(tool) + " follow-up session " + base::quote(session);
  if (session.empty()) return base::fail(std::string(tool) + " follow-up needs a session id");
  if (session.starts_with('-')) return base::fail(what + " looks like an option");
  for (const char c : session)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::fail(what + " holds a control character");
  return {};
}

std::string binaryOrDefault(const char* envVar, std::string_view fallback) {
  const char* v = std::getenv(envVar);
  const std::string_view trimmed = base::trimSpace(v ? v : "");
  return std::string(trimmed.empty() ? fallback : trimmed);
}

void ArgList::option(std::string_view name, const std::string& value) {
  if (value.empty()) return;
  args.emplace_back(name);
  args.push_back(value);
}

void ArgList::flag(std::string_view name, bool on) {
  if (on) args.emplace_back(name);
}

void ArgList::each(std::string_view name, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (base::isBlank(entry)) continue;
    args.emplace_back(name);
    args.push_back(entry);
  }
}

void ArgList::append(const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

}  // namespace morvane::providers
