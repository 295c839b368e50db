// The JSON reader on arbitrary text, and write-read round trips: what the
// writer made of a decoded value must read back to the same document. The
// one-pass scanner must agree with the reader.
#include "base/json.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "task/task.hpp"

namespace {

using namespace morvane;

// Traps instead of returning when ok is false, so the code after a check may rely on what it
// tested, such as dereferencing a result.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json: %s\n", what);
  __builtin_trap();
}

std::string write(const base::json::Value& v, bool indent) {
  base::json::Writer w(indent);
  w.value(v);
  auto text = std::move(w).finish();
  // Parsed numbers are finite: the reader refuses overflowing literals.
  check(text.has_value(), "a parsed value does not write");
  return *std::move(text);
}

void genericRoundTrip(std::string_view text) {
  auto value = base::json::parse(text);
  auto node = base::json::parseNode(text);
  // Text that both parsers refuse is no failure; they only have to agree on refusing it.
  check(value.has_value() == node.has_value(), "parse and parseNode disagree");
  if (!value) return;
  auto converted = base::json::toValue(*node);
  check(converted && *converted == *value, "toValue differs from parse");
  for (const bool indent : {false, true}) {
    const std::string first = write(*value, indent);
    auto back = base::json::parse(first);
    check(back.has_value(), "written JSON does not parse");
    check(*back == *value, "written JSON parses to another value");
    // Compares text as well as values, which catches a difference in spelling that equal values
    // would hide.
    check(write(*back, indent) == first, "writing is not stable");
  }
}

// Compares the first encoding with the second, not with the input, whose layout or key order may
// differ from what encode writes. A member that encode left out would go unnoticed here.
template <class T>
void recordRoundTrip(std::string_view text) {
  auto v = task::decodeJSON<T>(text);
  if (!v) return;
  for (const bool indent : {false, true}) {
    auto first = task::encode(*v, indent);
    check(first.has_value(), "a decoded record does not encode");
    auto back = task::decodeJSON<T>(*first);
    check(back.has_value(), "an encoded record does not decode");
    auto second = task::encode(*back, indent);
    check(second && *second == *first, "a record changes in a write-read round trip");
  }
}

// The store's quick reading of a record agrees with the general one.
void storedRecordAgrees(std::string_view text) {
  const auto quick = task::decodeStoredRecord(text);
  // Agreement is one-way: the quick reading may decline a text that the general one takes, but
  // whatever it accepts must decode there too.
  if (!quick) return;
  const auto full = task::decodeJSON<task::Record>(text);
  check(full.has_value(), "a quickly read record does not decode");
  const auto quickText = task::encode(*quick, false), fullText = task::encode(*full, false);
  check(quickText && fullText && *quickText == *fullText,
        "the quick reading of a record differs from the general one");
}

// scanObject accepts an object or null exactly when parse does, and finds
// the strings parse finds at the top level.
void scannerAgrees(std::string_view text) {
  static constexpr std::string_view names[] = {"type",   "text",    "result", "error",
                                               "status", "task_id", "events", "tool_name"};
  std::array<std::optional<std::string>, std::size(names)> strings;
  const base::json::Scanned scanned = base::json::scanObject(text, names, strings);
  const auto value = base::json::parse(text);
  const bool objectOrNull = value && (value->is_object() || value->is_null());
  // For [1], parse succeeds but objectOrNull is false, so the scanner has to answer other, just as
  // for malformed text.
  check((scanned != base::json::Scanned::other) == objectOrNull,
        "scanObject and parse disagree on a document");
  check(!objectOrNull || (scanned == base::json::Scanned::null) == value->is_null(),
        "scanObject and parse disagree on null");
  for (size_t i = 0; i < std::size(names); ++i) {
    // Stays empty for a refused document, null, a missing key or a value that is not a string, and
    // strings[i] must then be empty too. So {"type":"a"} expects "a" in strings[0] and nothing
    // elsewhere, while the same text without its closing brace expects nothing at all, even if the
    // scanner had already read the string. A repeated key must resolve to the same value as in
    // parse.
    std::optional<std::string> want;
    if (objectOrNull && value->is_object())
      if (const auto it = value->find(names[i]); it != value->end() && it->is_string())
        want = it->get<std::string>();
    check(strings[i] == want, "scanObject finds another string than parse");
  }
}

}  // namespace

// Each check gets the same whole text, NUL bytes included, and decides for itself whether it
// applies; a refused input just ends that check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  genericRoundTrip(text);
  scannerAgrees(text);
  recordRoundTrip<task::Request>(text);
  recordRoundTrip<task::Record>(text);
  storedRecordAgrees(text);
  recordRoundTrip<task::NormalizedEvent>(text);
  recordRoundTrip<task::NormalizedResult>(text);
  recordRoundTrip<task::ResultPayload>(text);
  recordRoundTrip<task::LogsPayload>(text);
  return 0;
}
