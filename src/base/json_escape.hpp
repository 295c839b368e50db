// The "\u" escape rule that the JSON reader and the scanner share, inline
// because both meet it inside their string loops. Internal to base.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/text.hpp"

namespace morvane::base::json::detail {

inline bool isSurrogate(int unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

/// A "\u" escape of a JSON string. A high surrogate followed by an escaped
/// low one is one character; a surrogate outside such a pair stands for
/// U+FFFD (the parser underneath would refuse it).
struct UnicodeEscape {
  int unit = -1;      // the first code unit; -1 when four hex digits do not follow
  char32_t rune = 0;  // the character the escape stands for
  size_t size = 0;    // 6, 12 for a pair, 0 when `unit` is -1

  /// A surrogate outside a pair.
  bool lone() const noexcept { return size == 6 && isSurrogate(unit); }
};

/// The escape at the start of `s`, which begins with "\u".
inline UnicodeEscape unicodeEscape(std::string_view s) noexcept {
  // Views built by hand: substr's bounds check costs in the scanner's loop.
  const auto from = [s](size_t i) { return std::string_view(s.data() + i, s.size() - i); };
  UnicodeEscape e;
  e.unit = base::hexUnit(from(2));
  if (e.unit < 0) return e;
  e.size = 6;
  e.rune = static_cast<char32_t>(e.unit);
  if (!isSurrogate(e.unit)) return e;
  e.rune = runeError;
  if (e.unit <= 0xDBFF && s.size() >= 12 && s[6] == '\\' && s[7] == 'u') {
    const int low = base::hexUnit(from(8));
    if (low >= 0xDC00 && low <= 0xDFFF) {
      e.rune = 0x10000 + (static_cast<char32_t>(e.unit - 0xD800) << 10) +
               static_cast<char32_t>(low - 0xDC00);
      e.size = 12;
    }
  }
  return e;
}

}  // namespace morvane::base::json::detail
