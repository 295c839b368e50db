// Text helpers shared by every module: UTF-8 decoding, Unicode trimming,
// lower-casing and the double-quoted form used by messages with %q.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::base {

inline constexpr char32_t runeError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // runeError for an invalid sequence
  int size;       // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

/// Decodes the first UTF-8 sequence of `s`. Overlong forms, surrogates and
/// values above U+10FFFF are invalid and consume one byte.
DecodedRune decodeRune(std::string_view s) noexcept;

/// Appends the UTF-8 encoding of `r` (runeError for an invalid code point).
void appendRune(std::string& out, char32_t r);
/// The code unit of the four hex digits that begin `s` (as in a JSON
/// "\\u" escape), or -1 when there are not four.
int hexUnit(std::string_view s) noexcept;

/// True for the white space that trimming removes (U+0009-U+000D, U+0020,
/// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t r) noexcept;

/// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrint(char32_t r) noexcept;

/// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s) noexcept;

/// True when `s` is empty after trimSpace.
inline bool isBlank(std::string_view s) noexcept {
  return trimSpace(s).empty();
}

/// Unicode simple lower-casing of every code point; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);

/// `s` in double quotation marks with \" \\ \a \b \f \n \r \t \v, \xNN for
/// invalid bytes and other control bytes, \uNNNN or \UNNNNNNNN for other
/// characters that are not printable; printable UTF-8 passes unchanged.
std::string quote(std::string_view s);

/// The items with `sep` between each two.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace morvane::base
