// Shared reading of provider output: event lines, their normalization, and
// the whole-output JSON and plain-text rules.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "task/task.hpp"

namespace morvane::providers {

/// The members of an event line the adapters look at.
enum class EventKey { type, text, content, result, message, error, name, tool_name, tool };

/// A decoded event line: the top-level members above that hold JSON strings.
class Event {
 public:
  /// The member's text when it is a JSON string (possibly empty).
  const std::optional<std::string>& get(EventKey key) const {
    return strings_[static_cast<size_t>(key)];
  }
  void set(EventKey key, std::string value) {
    strings_[static_cast<size_t>(key)] = std::move(value);
  }

 private:
  // Fills strings_ in place: no copy of the event per line.
  friend std::optional<Event> decodeEvent(std::string_view line);

  std::array<std::optional<std::string>, 9> strings_;
};

/// Decodes a trimmed line as a JSON object (null gives an empty one);
/// absent for anything else.
std::optional<Event> decodeEvent(std::string_view line);

/// True when some item equals `expected` exactly.
bool contains(const std::vector<std::string>& items, std::string_view expected);
/// True when the member is a non-empty JSON string.
bool hasStringKey(const Event& payload, EventKey key);
/// The first member of `keys` that is a non-empty string, or "".
std::string firstString(const Event& payload, std::initializer_list<EventKey> keys);

task::NormalizedEvent normalizeEvent(const Event& payload);

/// The event count, the distinct raw types in order of first appearance and
/// the normalized events of a stream.
struct EventLog {
  int64_t count = 0;
  std::vector<std::string> types;
  std::vector<task::NormalizedEvent> events;

  void add(const Event& payload);
  /// A "stream-json" result carrying these events.
  task::NormalizedResult result(std::string finalText) &&;
};

/// Calls `f(line)` for every line of `text` split at line feeds (an
/// unterminated last line included), each line trimmed; blank lines skipped.
/// Stops early when `f` returns false.
template <class F>
void forEachLine(std::string_view text, F&& f);

/// Reads stdout as an event stream, collecting the first of "text",
/// "content", "result", "message" of each event and every undecodable line;
/// without any text, stderr or `fallback` as plain text.
task::NormalizedResult normalizeStreamJSON(std::string_view stdout_, std::string_view stderr_,
                                           std::string_view fallback);

/// Collects texts like normalizeStreamJSON, from the members `textKeys`.
/// Returns absent when nothing was collected.
std::optional<task::NormalizedResult> collectStreamTexts(std::string_view stdout_,
                                                         std::initializer_list<EventKey> textKeys);

/// The whole trimmed output as one JSON value, re-encoded indented; absent
/// when it does not decode.
std::optional<task::NormalizedResult> wholeOutputJSON(std::string_view stdout_);

/// The trimmed stdout, else the trimmed stderr, else `message`.
task::NormalizedResult plainText(std::string_view stdout_, std::string_view stderr_,
                                 std::string_view message);

template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trimSpace(text.substr(start, end - start));
    if (!line.empty() && !f(line)) return;
    start = end + 1;
  }
}

}  // namespace morvane::providers
