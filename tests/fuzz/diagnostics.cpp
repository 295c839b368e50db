// The excerpt of provider diagnostics added to a failed run's error. The
// input is the error, then standard error, then the final text, separated
// by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "runner/detail.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "task/task.hpp"

namespace {

using namespace morvane;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "diagnostics: %s\n", what);
  __builtin_trap();
}

// Takes the text before the next NUL byte off the front of `rest`.
std::string_view next(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view piece = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return piece;
}

void checkExcerpt(std::string_view raw) {
  const std::string excerpt = runner::diagnosticExcerpt(raw);
  check(excerpt.size() <= runner::errorExcerptLimit + 3, "excerpt over its limit");
  check(excerpt.empty() == runner::nonEmptyTrimmedLines(raw).empty(),
        "an excerpt is empty exactly when there are no lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view base = next(rest);
  const std::string_view stderrText = next(rest);
  task::NormalizedResult normalized;
  normalized.OutputMode = "text";
  normalized.FinalText = std::string(next(rest));

  checkExcerpt(std::string_view(reinterpret_cast<const char*>(data), size));
  checkExcerpt(stderrText);
  const std::string error = runner::enrichProviderError(base, stderrText, normalized);
  if (!base.empty())
    check(error == base || error.starts_with(std::string(base) + ": "),
          "the error does not start with its base");
  return 0;
}
