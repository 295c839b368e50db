/*
 * Adds to the error of a failed run a short excerpt of what the provider printed. The raw text is
 * split into trimmed, non-empty lines; those that match an error pattern are preferred, repeats
 * are dropped, and the joined result is cut to a byte limit. Standard error is tried first, the
 * normalized final text only when that yields nothing.
 */
#include <re2/re2.h>

#include "base/text.hpp"
#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"

namespace morvane::runner {
namespace {

const RE2& diagnosticLinePattern() {
  // Static, so that the pattern is compiled once, on the first call, and not for each line tested.
  static const RE2 pattern(
      "(?i)(error|failed|exception|timed out|timeout|quota|capacity|429|rate.?limit|"
      "resource.?exhausted|denied|forbidden|unauthorized|invalid|unavailable|fatal)");
  return pattern;
}

constexpr size_t maxMatchingLines = 4;
constexpr size_t maxPlainLines = 3;

}  // namespace

std::vector<std::string> nonEmptyTrimmedLines(std::string_view raw) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    // Trimming removes a carriage return before the line feed as well.
    const std::string_view line = base::trimSpace(raw.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

void appendUnique(std::vector<std::string>& lines, std::string_view candidate) {
  for (const auto& line : lines)
    if (line == candidate) return;
  lines.emplace_back(candidate);
}

std::string diagnosticExcerpt(std::string_view raw) {
  const std::vector<std::string> lines = nonEmptyTrimmedLines(raw);
  if (lines.empty()) return {};
  std::vector<std::string> selected;
  for (const auto& line : lines) {
    if (selected.size() >= maxMatchingLines) break;
    if (RE2::PartialMatch(line, diagnosticLinePattern())) appendUnique(selected, line);
  }
  // No line looks like an error, so the first distinct lines stand in for them.
  if (selected.empty())
    for (const auto& line : lines) {
      if (selected.size() >= maxPlainLines) break;
      appendUnique(selected, line);
    }
  const std::string joined = base::join(selected, "\n");
  if (joined.size() <= errorExcerptLimit) return joined;
  // A byte cut: it may split a character, whose bytes are then written as U+FFFD.
  std::string cut(base::trimSpace(std::string_view(joined).substr(0, errorExcerptLimit)));
  // The dots come on top of the limit: a cut excerpt may be up to three bytes longer than
  // errorExcerptLimit.
  return cut + "...";
}

// With `base` "exit status 1" and a standard error of "quota exceeded" the result is "exit status
// 1: quota exceeded". When `base` already contains the excerpt it is returned unchanged, so
// nothing is said twice.
std::string enrichProviderError(std::string_view base, std::string_view stderr_,
                                const task::NormalizedResult& normalized) {
  std::string diagnostic = diagnosticExcerpt(stderr_);
  if (diagnostic.empty()) diagnostic = diagnosticExcerpt(normalized.FinalText);
  // "No output from ..." is the adapters' placeholder, not something the provider said.
  if (diagnostic.empty() || diagnostic.starts_with("No output from ") ||
      base.find(diagnostic) != std::string_view::npos)
    return std::string(base);
  if (base.empty()) return diagnostic;
  return std::string(base) + ": " + diagnostic;
}

}  // namespace morvane::runner
