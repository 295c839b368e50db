/*
 * Decodes, encodes, trims, lower-cases and quotes UTF-8 text that may contain invalid bytes.
 * Decoding reports how many bytes it consumed, and the loops that trim, lower-case and quote
 * advance by that count; it is at least one for non-empty input, so they end. ASCII bytes take a
 * short path that needs no decoding. Beyond ASCII, printability and lower case come from a binary
 * search in sorted tables, which therefore must stay sorted and disjoint.
 */
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/unicode_tables.hpp"

namespace morvane::base {
namespace {

constexpr char32_t maxRune = 0x10FFFF;

inline unsigned char byteAt(std::string_view s, std::size_t i) noexcept {
  return static_cast<unsigned char>(s[i]);
}

inline bool isContinuation(unsigned char b) noexcept {
  return (b & 0xC0) == 0x80;
}

inline bool isAsciiSpace(unsigned char b) noexcept {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// The rune that ends `s`. UTF-8 resynchronises on lead bytes, so decoding
// forward from the last lead byte gives the same rune a forward scan would.
DecodedRune decodeLastRune(std::string_view s) noexcept {
  if (s.empty()) return {runeError, 0};
  std::size_t end = s.size();
  if (byteAt(s, end - 1) < 0x80) return {byteAt(s, end - 1), 1};
  std::size_t start = end - 1;
  // A sequence has at most four bytes, so the walk back goes no further than the fourth byte from
  // the end.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(byteAt(s, start))) --start;
  DecodedRune d = decodeRune(s.substr(start));
  // The sequence must reach exactly to the end. In E2 82 AC 80 the walk stops at E2, which decodes
  // to three bytes of the four, so the final 80 counts as one invalid byte.
  if (static_cast<std::size_t>(d.size) != end - start) return {runeError, 1};
  return d;
}

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, and keeps leading zeros: 0x7 with two digits
// gives 07.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(v >> shift) & 0xF]);
}

// The letter after the backslash for ASCII bytes with a short escape.
constexpr auto escapeLetters = [] {
  // Entries left at zero mark bytes without a short escape; quote tests for that and writes them
  // in hex.
  std::array<char, 0x80> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\a'] = 'a';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\v'] = 'v';
  return t;
}();

// Bytes that quote copies unchanged.
inline bool isPlainAscii(unsigned char b) noexcept {
  return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
}

}  // namespace

DecodedRune decodeRune(std::string_view s) noexcept {
  if (s.empty()) return {runeError, 0};
  const unsigned char b0 = byteAt(s, 0);
  if (b0 < 0x80) return {b0, 1};

  // The lead byte fixes the length and the valid range of the second byte,
  // which rules out overlong forms, surrogates and values above U+10FFFF.
  int size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only begin overlong forms of ASCII, so the two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    // E0 9F BF would spell U+07FF, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would spell U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would spell U+110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {runeError, 1};
  }
  // A truncated sequence is invalid byte by byte, like any other bad lead.
  if (s.size() < static_cast<std::size_t>(size)) return {runeError, 1};
  const unsigned char b1 = byteAt(s, 1);
  if (b1 < lo || b1 > hi) return {runeError, 1};
  // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 and then to
  // 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (int i = 2; i < size; ++i) {
    const unsigned char b = byteAt(s, static_cast<std::size_t>(i));
    if (!isContinuation(b)) return {runeError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

// Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value. Surrogate halves are
// returned as they are, and combining a pair is left to the caller.
int hexUnit(std::string_view s) noexcept {
  if (s.size() < 4) return -1;
  int v = 0;
  for (const char c : s.substr(0, 4)) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v << 4 | d;
  }
  return v;
}

void appendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid value is written as the three bytes of
  // U+FFFD.
  if (r > maxRune || (r >= 0xD800 && r <= 0xDFFF)) r = runeError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and then A9 (0x80 | 0x29).
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) noexcept {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrint(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto& ranges = detail::printRanges;
  // Finds the first range that starts after r, so only the range before it can contain r. When
  // there is none before it, r lies below the whole table.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t v, const detail::RuneRange& g) { return v < g.lo; });
  return it != ranges.begin() && r <= std::prev(it)->hi;
}

std::string_view trimSpace(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const unsigned char b = byteAt(s, begin);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      ++begin;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(begin));
    // An invalid byte decodes to runeError, which is not a space, so trimming stops there and
    // keeps the byte.
    if (!isSpace(d.rune)) break;
    begin += static_cast<std::size_t>(d.size);
  }
  std::size_t end = s.size();
  // Stops at `begin`, so the two passes never cross; text made only of spaces is used up by the
  // first pass and gives an empty view.
  while (end > begin) {
    const unsigned char b = byteAt(s, end - 1);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      --end;
      continue;
    }
    DecodedRune d = decodeLastRune(s.substr(begin, end - begin));
    if (!isSpace(d.rune)) break;
    end -= static_cast<std::size_t>(d.size);
  }
  // The result points into the caller's text and is valid only as long as that text is.
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only a first estimate: an invalid byte, for one, grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  const auto& runs = detail::lowerRuns;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byteAt(s, i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    i += static_cast<std::size_t>(d.size);
    char32_t r = d.rune;
    auto it = std::upper_bound(runs.begin(), runs.end(), r,
                               [](char32_t v, const detail::LowerRun& g) { return v < g.lo; });
    if (it != runs.begin()) {
      const detail::LowerRun& run = *std::prev(it);
      // The search ensures r >= run.lo, so the unsigned subtraction cannot wrap. With lo 0x100,
      // stride 2 and delta 1, 0x102 becomes 0x103 while 0x101 stays as it is. The sum is signed
      // because delta may be negative.
      if (r <= run.hi && (r - run.lo) % run.stride == 0)
        r = static_cast<char32_t>(static_cast<std::int32_t>(r) + run.delta);
    }
    appendRune(out, r);
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain ASCII in one go.
    std::size_t j = i;
    while (j < s.size() && isPlainAscii(byteAt(s, j))) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i == s.size()) break;

    const unsigned char b = byteAt(s, i);
    if (b < 0x80) {
      out.push_back('\\');
      // Newline becomes \n, while 0x1B has no letter and becomes \x1b.
      if (char letter = escapeLetters[b]) {
        out.push_back(letter);
      } else {
        out.push_back('x');
        appendHex(out, b, 2);
      }
      ++i;
      continue;
    }

    DecodedRune d = decodeRune(s.substr(i));
    // The size is tested and not the rune, because a real U+FFFD in the input also decodes to
    // runeError but is three bytes long and valid.
    if (d.size == 1) {  // a non-ASCII lead byte that decodes alone is invalid
      out.append("\\x");
      appendHex(out, b, 2);
    } else if (isPrint(d.rune)) {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    } else if (d.rune < 0x10000) {
      out.append("\\u");
      appendHex(out, d.rune, 4);
    } else {
      out.append("\\U");
      appendHex(out, d.rune, 8);
    }
    i += static_cast<std::size_t>(d.size);
  }
  out.push_back('"');
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace morvane::base
