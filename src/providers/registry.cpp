/*
 * Maps a provider name, in any letter case, to one of three shared constant adapters that callers
 * must not delete, or to an error quoting the name as given.
 */
#include "base/text.hpp"
#include "providers/adapters.hpp"

namespace morvane::providers {

Result<const Provider*> Registry(std::string_view name) {
  static const claudeProvider claude;
  static const codexProvider codex;
  static const geminiProvider gemini;
  const std::string lower = base::toLower(name);
  if (lower == "claude") return &claude;
  if (lower == "codex") return &codex;
  if (lower == "gemini") return &gemini;
  return base::fail("unsupported provider " + base::quote(name));
}

}  // namespace morvane::providers
