// scanObject: one pass over a line with the reader's acceptance rules, for
// the many short documents (event lines) where building a tree would cost
// more than reading them.
#include <array>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/json_escape.hpp"

namespace morvane::base::json {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

inline bool isJSONSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

inline std::string_view view(const char* p, const char* end) noexcept {
  return std::string_view(p, static_cast<size_t>(end - p));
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
// refused: invalid UTF-8 is replaced, not rejected. A NUL byte is a control
// byte here, refused as the parser refuses it.
const char* scanString(const char* p, const char* end) noexcept {
  for (;;) {
    p = findStringStop(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || end - p < 2) return nullptr;  // a control byte, or a lone backslash
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u': {
        const size_t size = detail::unicodeEscape(view(p, end)).size;
        if (size == 0) return nullptr;
        p += size;
        break;
      }
      default:
        return nullptr;
    }
  }
}

// Whether the number strtod reads from [begin, end) is finite: the reader
// refuses a number that overflows a double. Only reached for magnitudes near
// or above 1e308, so it may be slow; the token is spelled with the locale's
// decimal point, as the parser spells it.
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
        const detail::UnicodeEscape e = detail::unicodeEscape(raw.substr(slash));
        appendRune(out, e.rune);
        i = slash + e.size;
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(c);
    }
  }
}

// Checks one document, keeping the top-level string members asked for.
class Scanner {
 public:
  Scanner(std::string_view text, std::span<const std::string_view> names,
          std::span<std::optional<std::string>> strings)
      : p_(text.data()), end_(text.data() + text.size()), names_(names), strings_(strings) {
    kinds_[0] = 0;
  }

  Scanned scan() {
    for (size_t i = 0; i < names_.size(); ++i) strings_[i].reset();
    if (view(p_, end_).starts_with(byteOrderMark)) p_ += 3;
    skipSpace();
    if (p_ == end_) return Scanned::other;
    if (*p_ == 'n') return literal("null") && atEnd() ? Scanned::null : Scanned::other;
    // Other values are not looked at, whether they are valid or not.
    if (*p_ == '{' && scanTopObject() && atEnd()) return Scanned::object;
    for (size_t i = 0; i < names_.size(); ++i) strings_[i].reset();
    return Scanned::other;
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

  // The index in names_ of a member name (raw, without quotes), or -1.
  int nameIndex(std::string_view raw) const {
    std::string decoded;
    if (raw.find('\\') != raw.npos) raw = decoded = decodeString(raw);
    // The first byte before memcmp: most names differ there.
    for (size_t i = 0; i < names_.size(); ++i)
      if (const std::string_view name = names_[i];
          raw.size() == name.size() && (raw.empty() || raw[0] == name[0]) && raw == name)
        return static_cast<int>(i);
    return -1;
  }

  // A member name and its colon; the raw name is returned through `raw`.
  bool memberName(std::string_view* raw = nullptr) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    const char* const begin = ++p_;
    p_ = scanString(p_, end_);
    if (p_ == nullptr) return false;
    if (raw != nullptr) *raw = view(begin, p_ - 1);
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
      const int key = nameIndex(name);
      skipSpace();
      if (p_ != end_ && *p_ == '"') {
        const char* const begin = ++p_;
        p_ = scanString(p_, end_);
        if (p_ == nullptr) return false;
        // Decoded at once: a name is rarely repeated, and lines seldom fail
        // after their members.
        if (key >= 0) strings_[key] = decodeString(view(begin, p_ - 1));
      } else {
        // The last of duplicate members wins, even when it is no string.
        if (key >= 0) strings_[key].reset();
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
        case '[': {
          const bool object = *p_ == '{';
          if (!open(object)) return false;
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            --depth_;
            break;
          }
          if (object && !memberName()) return false;
          skipSpace();
          continue;
        }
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
  std::span<const std::string_view> names_;
  std::span<std::optional<std::string>> strings_;
  size_t depth_ = 0;
  // Bit d: the container open at depth d is an object. Words are set as
  // they are entered, so that short lines do not pay for clearing them all.
  std::array<uint64_t, maxDepth / 64 + 1> kinds_;
};

}  // namespace

Scanned scanObject(std::string_view text, std::span<const std::string_view> names,
                   std::span<std::optional<std::string>> strings) {
  return Scanner(text, names, strings).scan();
}

}  // namespace morvane::base::json
