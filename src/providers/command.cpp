#include "providers/command.hpp"

#include "base/file.hpp"
#include "base/text.hpp"

namespace morvane::providers {

std::string binaryOrDefault(const char* envVar, std::string_view fallback) {
  const std::string value = base::getEnv(envVar);
  const std::string_view trimmed = base::trimSpace(value);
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
