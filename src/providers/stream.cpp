/*
 * Turns what a provider printed into a normalized result. For streams, collectStreamTexts splits
 * stdout into lines, decodeEvent reads each one, an EventLog gathers the normalized events, and
 * the texts found are joined into FinalText. Nothing is kept between calls: each log is local and
 * is emptied into its result at the end. The whole-output JSON and plain-text readers work apart
 * from the event path.
 */
#include "providers/stream.hpp"

#include "base/json.hpp"

namespace morvane::providers {
namespace {

// The member names of EventKey, in its order.
constexpr std::array<std::string_view, 9> keyNames = {
    "type", "text", "content", "result", "message", "error", "name", "tool_name", "tool"};

}  // namespace

std::optional<Event> decodeEvent(std::string_view line) {
  std::optional<Event> e(std::in_place);
  // Strings are stored by their position in keyNames, the same index get() derives from EventKey,
  // so both lists must change together.
  if (base::json::scanObject(line, keyNames, e->strings_) == base::json::Scanned::other) e.reset();
  return e;
}

bool contains(const std::vector<std::string>& items, std::string_view expected) {
  for (const auto& item : items)
    if (item == expected) return true;
  return false;
}

bool hasStringKey(const Event& payload, EventKey key) {
  const auto& v = payload.get(key);
  // An empty string counts as missing, which lets firstString go on to the next key.
  return v && !v->empty();
}

std::string firstString(const Event& payload, std::initializer_list<EventKey> keys) {
  for (const EventKey key : keys)
    if (hasStringKey(payload, key)) return *payload.get(key);
  return {};
}

task::NormalizedEvent normalizeEvent(const Event& payload) {
  using enum EventKey;
  task::NormalizedEvent e;
  e.RawType = payload.get(type).value_or("");
  // Without a type, the members decide: {"result":"ok"} becomes a "result" event and so terminal,
  // while RawType stays empty.
  if (!e.RawType.empty())
    e.EventType = e.RawType;
  else if (hasStringKey(payload, result))
    e.EventType = "result";
  else if (hasStringKey(payload, text) || hasStringKey(payload, content) ||
           hasStringKey(payload, message))
    e.EventType = "message";
  else
    e.EventType = "other";
  // Order matters: an event with both "message" and "error" strings takes its text from "message".
  e.Text = firstString(payload, {text, content, result, message, error});
  e.ToolName = firstString(payload, {name, tool_name, tool});
  e.IsError = e.EventType == "error";
  e.IsTerminal = e.IsError || e.EventType == "result";
  // Renamed only now, so that an "init" event is never terminal by type.
  if (e.EventType == "init") e.EventType = "meta";
  return e;
}

void EventLog::add(const Event& payload) {
  ++count;
  // Inferred types are not listed here, though their events still count.
  if (hasStringKey(payload, EventKey::type) && !contains(types, *payload.get(EventKey::type)))
    types.push_back(*payload.get(EventKey::type));
  events.push_back(normalizeEvent(payload));
}

// Moves the lists out, so the log is spent afterwards.
task::NormalizedResult EventLog::result(std::string finalText) && {
  task::NormalizedResult r;
  r.OutputMode = "stream-json";
  r.FinalText = std::move(finalText);
  r.StreamEventCount = count;
  r.StreamEventTypes = std::move(types);
  r.Events = std::move(events);
  return r;
}

std::optional<task::NormalizedResult> collectStreamTexts(std::string_view stdout_,
                                                         std::initializer_list<EventKey> textKeys) {
  EventLog log;
  std::string collected;
  bool any = false;
  const auto collect = [&](std::string_view text) {
    // The separator goes before every text but the first: "a" and "b" give "a\nb".
    if (any) collected.push_back('\n');
    collected.append(text);
    any = true;
  };
  forEachLine(stdout_, [&](std::string_view line) {
    const auto event = decodeEvent(line);
    if (!event) {
      // A line that is no event is kept as text but adds nothing to the log.
      collect(line);
      return true;
    }
    log.add(*event);
    if (const std::string text = firstString(*event, textKeys); !text.empty()) collect(text);
    return true;
  });
  // Events that carried no text are dropped with the log here, so the caller can fall back.
  if (!any) return std::nullopt;
  return std::move(log).result(std::move(collected));
}

task::NormalizedResult normalizeStreamJSON(std::string_view stdout_, std::string_view stderr_,
                                           std::string_view fallback) {
  using enum EventKey;
  // "error" is not among these keys, so a stream whose only text is there ends up in the fallback
  // below.
  if (auto r = collectStreamTexts(stdout_, {text, content, result, message})) return *std::move(r);
  task::NormalizedResult r;
  r.OutputMode = "text";
  const std::string_view err = base::trimSpace(stderr_);
  r.FinalText = err.empty() ? fallback : err;
  return r;
}

std::optional<task::NormalizedResult> wholeOutputJSON(std::string_view stdout_) {
  auto value = base::json::parse(base::trimSpace(stdout_));
  if (!value) return std::nullopt;
  base::json::Writer w(true);
  w.value(*value);
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;  // decoded numbers are always finite
  task::NormalizedResult r;
  r.OutputMode = "json";
  r.FinalText = std::move(*text);
  // Moved only after the writer has read it, so FinalText and StructuredOutput hold the same
  // document.
  r.StructuredOutput = std::move(*value);
  return r;
}

task::NormalizedResult plainText(std::string_view stdout_, std::string_view stderr_,
                                 std::string_view message) {
  task::NormalizedResult r;
  r.OutputMode = "text";
  if (const auto out = base::trimSpace(stdout_); !out.empty())
    r.FinalText = out;
  else if (const auto err = base::trimSpace(stderr_); !err.empty())
    r.FinalText = err;
  else
    r.FinalText = message;
  return r;
}

}  // namespace morvane::providers
