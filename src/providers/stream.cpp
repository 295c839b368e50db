#include "providers/stream.hpp"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"

namespace morvane::providers {
namespace {

constexpr std::array<std::string_view, 9> keyNames = {
    "type", "text", "content", "result", "message", "error", "name", "tool_name", "tool"};

// The reader of whole documents (base::json::parse) refuses deeper nesting;
// an event line is held to the same rule.
constexpr size_t maxDepth = 10000;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

inline bool isJSONSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The code unit of four hex digits at p, or -1.
int hex4(const char* p, const char* end) noexcept {
  return base::hexUnit(std::string_view(p, static_cast<size_t>(end - p)));
}

inline bool isHighSurrogate(int unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// Whether an escaped low surrogate ("\\udc00" to "\\udfff") starts at p.
bool lowSurrogateAt(const char* p, const char* end) noexcept {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  const int unit = hex4(p + 2, end);
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

inline bool endsPlainRun(unsigned char c) noexcept {
  return c == '"' || c == '\\' || c < 0x20;
}

// The first quote, backslash or control byte in [p, end), or end. Eight
// bytes at a time: long tool outputs inside events make this the hot loop.
const char* findStringStop(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // Flags the bytes below n; any flag above the lowest may be spurious.
    const auto below = [](uint64_t x, uint64_t n) { return (x - ones * n) & ~x & highs; };
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t hits =
          below(x ^ (ones * '"'), 1) | below(x ^ (ones * '\\'), 1) | below(x, 0x20);
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p != end && !endsPlainRun(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Checks a string whose opening quote is before p; returns the position
// after its closing quote, or null. Raw bytes of 0x80 and up are never
// refused: invalid UTF-8 is replaced, not rejected.
const char* scanString(const char* p, const char* end) noexcept {
  for (;;) {
    p = findStringStop(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || ++p == end) return nullptr;  // a control byte, or a lone backslash
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u': {
        const int unit = hex4(p + 1, end);
        if (unit < 0) return nullptr;
        p += 5;
        // A surrogate outside a high-low pair is no error: it decodes to U+FFFD.
        if (isHighSurrogate(unit) && lowSurrogateAt(p, end)) p += 6;
        break;
      }
      default:
        return nullptr;
    }
  }
}

// Whether the number strtod reads from [begin, end) is finite: a number that
// overflows a double fails the line. Only reached for magnitudes near or
// above 1e308, so it may be slow; the token is spelled with the locale's
// decimal point, as base::json::parse spells it.
bool isFiniteNumber(const char* begin, const char* end) {
  std::string token(begin, end);
  const lconv* locale = std::localeconv();
  const char point = locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
  for (char& c : token)
    if (c == '.') c = point;
  return std::isfinite(std::strtod(token.c_str(), nullptr));
}

// Checks a number starting at p; returns the position after it, or null.
const char* scanNumber(const char* p, const char* end) {
  const char* const begin = p;
  if (*p == '-' && ++p == end) return nullptr;
  int64_t magnitude = 0;  // the value is below 10^magnitude
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    const char* const digits = p;
    while (p != end && isDigit(*p)) ++p;
    magnitude = p - digits;
  } else {
    return nullptr;
  }
  if (p != end && *p == '.') {
    if (++p == end || !isDigit(*p)) return nullptr;
    while (p != end && isDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    bool negative = false;
    if (++p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end || !isDigit(*p)) return nullptr;
    // Capped: past the cap, only strtod can tell.
    int64_t exponent = 0;
    for (; p != end && isDigit(*p); ++p)
      if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
    magnitude += negative ? -exponent : exponent;
  }
  if (magnitude > 308 && !isFiniteNumber(begin, p)) return nullptr;
  return p;
}

// Appends s with each byte outside a valid UTF-8 sequence replaced by
// U+FFFD, byte for byte as base::json::toValidUTF8 does.
void appendValidUTF8(std::string& out, std::string_view s) {
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::DecodedRune r = base::decodeRune(s.substr(i));
    if (r.rune != base::runeError || r.size == 3) {  // a literal U+FFFD is valid
      i += static_cast<size_t>(r.size);
      continue;
    }
    out.append(s, copied, i - copied).append(replacement);
    copied = ++i;
  }
  out.append(s, copied);
}

// The text of a string already checked by scanString, without its quotes.
std::string decodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  for (;;) {
    const size_t slash = raw.find('\\', i);
    appendValidUTF8(out, raw.substr(i, slash == raw.npos ? raw.npos : slash - i));
    if (slash == raw.npos) return out;
    const char c = raw[slash + 1];
    i = slash + 2;
    switch (c) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const char* const end = raw.data() + raw.size();
        const int unit = hex4(raw.data() + i, end);
        i += 4;
        auto rune = static_cast<char32_t>(unit);
        if (isHighSurrogate(unit) && lowSurrogateAt(raw.data() + i, end)) {
          const auto low = static_cast<char32_t>(hex4(raw.data() + i + 2, end));
          rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else if (rune >= 0xD800 && rune <= 0xDFFF) {
          rune = 0xFFFD;
        }
        base::appendRune(out, rune);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(c);
    }
  }
}

// The index in keyNames of a member name (raw, without quotes), or -1.
int keyIndex(std::string_view raw) {
  std::string decoded;
  if (raw.find('\\') != raw.npos) raw = decoded = decodeString(raw);
  // Bytes from 0x80 up never match: the names are ASCII, and U+FFFD is not.
  for (size_t i = 0; i < keyNames.size(); ++i)
    if (raw == keyNames[i]) return static_cast<int>(i);
  return -1;
}

// Checks one JSON line in a single pass, with the acceptance rules of
// base::json::parse, keeping only where the top-level string members are.
class EventScanner {
 public:
  explicit EventScanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {
    kinds_[0] = 0;
  }

  std::optional<Event> scan() {
    if (std::string_view(p_, static_cast<size_t>(end_ - p_)).starts_with(byteOrderMark)) p_ += 3;
    skipSpace();
    if (p_ == end_) return std::nullopt;
    if (*p_ == 'n') {
      if (!literal("null") || !atEnd()) return std::nullopt;
      return Event();
    }
    // Other values are no events, whether they are valid or not.
    if (*p_ != '{' || !scanTopObject() || !atEnd()) return std::nullopt;
    Event e;
    for (size_t i = 0; i < keyNames.size(); ++i)
      if (strings_[i].data() != nullptr) e.set(static_cast<EventKey>(i), decodeString(strings_[i]));
    return e;
  }

 private:
  void skipSpace() noexcept {
    while (p_ != end_ && isJSONSpace(*p_)) ++p_;
  }

  bool atEnd() noexcept {
    skipSpace();
    return p_ == end_;
  }

  bool literal(std::string_view word) noexcept {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // A member name and its colon; the raw name is returned through `raw`.
  bool memberName(std::string_view* raw = nullptr) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    const char* const begin = ++p_;
    p_ = scanString(p_, end_);
    if (p_ == nullptr) return false;
    if (raw != nullptr) *raw = std::string_view(begin, static_cast<size_t>(p_ - 1 - begin));
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scanTopObject() {
    depth_ = 1;
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view name;
      if (!memberName(&name)) return false;
      const int key = keyIndex(name);
      skipSpace();
      if (p_ != end_ && *p_ == '"') {
        const char* const begin = ++p_;
        p_ = scanString(p_, end_);
        if (p_ == nullptr) return false;
        if (key >= 0) strings_[key] = std::string_view(begin, static_cast<size_t>(p_ - 1 - begin));
      } else {
        // The last of duplicate members wins, even when it is no string.
        if (key >= 0) strings_[key] = {};
        if (!skipValue()) return false;
      }
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool isObject(size_t depth) const noexcept { return (kinds_[depth / 64] >> (depth % 64)) & 1; }

  bool open(bool object) noexcept {
    if (++depth_ > maxDepth) return false;
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    uint64_t& word = kinds_[depth_ / 64];
    // Entering a word, no deeper level in it is open yet: it starts afresh.
    if (depth_ % 64 == 0) word = 0;
    word = object ? word | bit : word & ~bit;
    ++p_;
    skipSpace();
    return true;
  }

  // Checks one value of any type without building it, nested containers
  // included (tracked on kinds_ rather than by recursion).
  bool skipValue() {
    const size_t base = depth_;
    for (;;) {
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          if (!open(true)) return false;
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            break;
          }
          if (!memberName()) return false;
          skipSpace();
          continue;
        case '[':
          if (!open(false)) return false;
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            break;
          }
          continue;
        case '"':
          p_ = scanString(p_ + 1, end_);
          if (p_ == nullptr) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (*p_ != '-' && !isDigit(*p_)) return false;
          p_ = scanNumber(p_, end_);
          if (p_ == nullptr) return false;
      }
      // After a value: close containers until one goes on.
      for (;;) {
        if (depth_ == base) return true;
        skipSpace();
        if (p_ == end_) return false;
        const char c = *p_++;
        const bool object = isObject(depth_);
        if (c == ',') {
          if (object && !memberName()) return false;
          skipSpace();
          break;
        }
        if (c != (object ? '}' : ']')) return false;
        --depth_;
      }
    }
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  // Bit d: the container open at depth d is an object. Words are set as
  // they are entered, so that short lines do not pay for clearing them all.
  std::array<uint64_t, maxDepth / 64 + 1> kinds_;
  std::array<std::string_view, 9> strings_{};  // raw top-level string members
};

}  // namespace

std::optional<Event> decodeEvent(std::string_view line) {
  return EventScanner(line).scan();
}

bool contains(const std::vector<std::string>& items, std::string_view expected) {
  for (const auto& item : items)
    if (item == expected) return true;
  return false;
}

bool hasStringKey(const Event& payload, EventKey key) {
  const auto& v = payload.get(key);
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
  if (!e.RawType.empty())
    e.EventType = e.RawType;
  else if (hasStringKey(payload, result))
    e.EventType = "result";
  else if (hasStringKey(payload, text) || hasStringKey(payload, content) ||
           hasStringKey(payload, message))
    e.EventType = "message";
  else
    e.EventType = "other";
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
  if (hasStringKey(payload, EventKey::type) && !contains(types, *payload.get(EventKey::type)))
    types.push_back(*payload.get(EventKey::type));
  events.push_back(normalizeEvent(payload));
}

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
    if (any) collected.push_back('\n');
    collected.append(text);
    any = true;
  };
  forEachLine(stdout_, [&](std::string_view line) {
    const auto event = decodeEvent(line);
    if (!event) {
      collect(line);
      return true;
    }
    log.add(*event);
    if (const std::string text = firstString(*event, textKeys); !text.empty()) collect(text);
    return true;
  });
  if (!any) return std::nullopt;
  return std::move(log).result(std::move(collected));
}

task::NormalizedResult normalizeStreamJSON(std::string_view stdout_, std::string_view stderr_,
                                           std::string_view fallback) {
  using enum EventKey;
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
