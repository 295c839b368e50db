/*
 * Supplies the pieces from which the adapters assemble and check a command. The prompt's size
 * decides whether it travels as an argument or on standard input, and a session id is checked
 * before it enters a list. Binary names come from the environment, where relative paths can be
 * made absolute beforehand. ArgList appends strictly in call order, so the order of an adapter's
 * calls is the order the tool sees.
 */
#include "providers/command.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "providers/providers.hpp"

namespace morvane::providers {

// Exactly 102,400 bytes still go as an argument; one more byte moves the prompt to standard input.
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
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative where char is
  // signed, so they are accepted.
  for (const char c : session)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::fail(what + " holds a control character");
  return {};
}

std::string binaryOrDefault(const char* envVar, std::string_view fallback) {
  const std::string value = base::getEnv(envVar);
  // Points into `value`, which must live until the return copies it.
  const std::string_view trimmed = base::trimSpace(value);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::vector<std::string> ResolveBinaries(std::vector<std::string> env) {
  for (auto& entry : env) {
    const size_t eq = entry.find('=');
    // Without "=", this is the whole entry, and the npos test below skips it.
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (eq == std::string::npos || !name.starts_with("MORVANE_") || !name.ends_with("_BIN"))
      continue;
    const std::string_view value = base::trimSpace(std::string_view(entry).substr(eq + 1));
    // A bare name is looked up on PATH, and an absolute path needs nothing.
    if (value.find('/') == std::string_view::npos || value[0] == '/') continue;
    // In /work, "MORVANE_CODEX_BIN=bin/codex" becomes "MORVANE_CODEX_BIN=/work/bin/codex". `name`
    // points into `entry`, so the new string is built in full before it replaces the old one.
    if (auto resolved = base::absolutePath(value)) entry = std::string(name) + "=" + *resolved;
  }
  return env;
}

// Only an empty value is dropped; one made of spaces is still passed, unlike in each().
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
    // The entry goes in untrimmed; trimming only decides whether it is blank.
    args.push_back(entry);
  }
}

void ArgList::append(const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

}  // namespace morvane::providers
