/*
 * Builds each log entry as one line of JSON and passes it to the output in a single write. Time,
 * level and message come first, then the attributes in the order given; an entry whose level is
 * not enabled returns before any formatting.
 */
#include "base/log.hpp"

#include <string>

#include "base/json.hpp"
#include "base/time.hpp"

namespace morvane::base {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "ERROR";
}

}  // namespace

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level)) return;
  std::string line = "{\"time\":\"";
  if (!appendRFC3339(line, now())) line.append("0000-01-01T00:00:00Z");
  line.append("\",\"level\":\"").append(levelName(level)).append("\",\"msg\":");
  // Log lines keep "<", ">" and "&" as they are, unlike command output.
  json::appendString(line, msg, false);
  for (const Attr& a : attrs) {
    line.push_back(',');
    json::appendString(line, a.key, false);
    line.push_back(':');
    if (const auto* s = std::get_if<std::string_view>(&a.value))
      json::appendString(line, *s, false);
    else
      line.append(std::to_string(std::get<int64_t>(a.value)));
  }
  line.append("}\n");
  (void)out_->write(line);
}

}  // namespace morvane::base
