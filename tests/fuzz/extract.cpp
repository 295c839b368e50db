// The adapters' reading of provider output. The first byte picks an adapter
// and request; the rest is standard output, then standard error after the
// first NUL byte. A result is always there and always writes as JSON.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "providers/providers.hpp"
#include "task/task.hpp"

namespace {

using namespace morvane;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "extract: %s\n", what);
  __builtin_trap();
}

struct Variant {
  const char* provider;
  const char* outputFormat;
  std::vector<std::string> args;
};

const Variant variants[] = {
    {"claude", "", {}},
    {"claude", "json", {}},
    {"claude", "stream-json", {}},
    {"claude", "text", {}},
    {"codex", "", {}},
    {"codex", "", {"--json"}},
    {"codex", "", {"-m", "o3", "--experimental-json"}},
    {"gemini", "", {}},
    {"gemini", "json", {}},
    {"gemini", "stream-json", {}},
    {"gemini", "text", {}},
};
constexpr size_t variantCount = sizeof variants / sizeof variants[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Variant& variant = variants[data[0] % variantCount];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string_view out = rest.substr(0, nul);
  const std::string_view err = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  task::Request req;
  req.Provider = variant.provider;
  req.Task = "fuzz";
  req.OutputFormat = variant.outputFormat;
  req.Args = variant.args;
  auto provider = providers::Registry(req.Provider);
  check(provider.has_value(), "adapter missing");

  const task::NormalizedResult r = (*provider)->ExtractResult(out, err, req);
  check(r.OutputMode == "text" || r.OutputMode == "json" || r.OutputMode == "stream-json",
        "unknown output mode");
  check(r.StreamEventCount == static_cast<int64_t>(r.Events.size()),
        "event count differs from the events");
  check(r.StreamEventTypes.size() <= r.Events.size(), "more event types than events");
  // The worker stores every result as normalized_result.json.
  auto encoded = task::encode(r, true);
  check(encoded.has_value(), "a result does not encode");
  // Output nested to the reader's limit comes back one level deeper, inside
  // the result's object, and is then refused like any deeper document.
  auto back = task::decodeJSON<task::NormalizedResult>(*encoded);
  check(back.has_value() || back.error().text() == "json: exceeded max depth",
        "an encoded result does not decode");
  return 0;
}
