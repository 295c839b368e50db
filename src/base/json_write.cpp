/*
 * Writes JSON into a string: appendString and appendNumber format single tokens, and Writer joins
 * them with commas, colons and optional indentation. Its value methods go through beforeValue,
 * which works out the separator from counts_, with one entry per open container, and from
 * afterKey_. A number or time that cannot be written leaves its error in error_ while writing goes
 * on, so the caller learns of it from finish. Opens and closes must pair up, and inside an object
 * a key must come before each value.
 */
#include <charconv>
#include <cmath>

#include "base/json.hpp"

namespace morvane::base::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// 0: byte passes unchanged; 1: needs an escape; 2: starts a multi-byte sequence.
// '<', '>' and '&' are marked 3: escaped only in HTML-safe mode.
constexpr auto asciiClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  t['<'] = t['>'] = t['&'] = 3;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
size_t validSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  // The bound is tested before b reads the byte, so a sequence cut off by the end of the text
  // yields 0 instead of a read past it.
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  const uint8_t htmlClass = escapeHTML ? 1 : 0;
  // Bytes from start to i need no change and are copied in one append when an escape or the end is
  // reached.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint8_t cls = asciiClass[c];
    if (cls == 3) cls = htmlClass;
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const size_t n = validSequence(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (separator) {
        out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append("\\ufffd");
        i += 1;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

Result<void> appendNumber(std::string& out, double v) {
  if (!std::isfinite(v))
    return fail(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                            : v > 0       ? "+Inf"
                                                                          : "-Inf"));
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return {};
  }
  // The shortest digits that read back as v, as d.ddde±x.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // Drops the point: 1.25e+02 gives the digits "125" and, below, the exponent 2. With a single
  // digit there is no point and epos is 1.
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    // The exponent is written from the int, which drops the zero padding: 1e-07 comes out as 1e-7.
    out.append(exp < 0 ? "e-" : "e+").append(std::to_string(exp < 0 ? -exp : exp));
    return {};
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    // 0.00125 has digits "125" and exponent -3, so two zeros go between the point and the digits.
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (exp >= n - 1) {
    // 1200 has digits "12" and exponent 3, so 3 - 2 + 1 = 2 zeros are added.
    out.append(digits).append(static_cast<size_t>(exp - n + 1), '0');
  } else {
    // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
    out.append(digits, 0, static_cast<size_t>(exp + 1))
        .append(".")
        .append(digits, static_cast<size_t>(exp + 1));
  }
  return {};
}

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// In an object the key brings the comma and the line break, and the value after it only clears
// afterKey_; counts_ thus counts members, not keys and values. With no container open nothing is
// written.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline(counts_.size());
}

void Writer::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  // The entry is popped first, so the bracket lines up with the line that opened it. An empty
  // container stays on one line, as [] or {}.
  if (indent_ && !empty) newline(counts_.size());
  out_.push_back(bracket);
}

void Writer::key(std::string_view name) {
  beforeValue();
  appendString(out_, name);
  out_.append(indent_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::string(std::string_view v) {
  beforeValue();
  // A large text gets its room at once, with some to spare for escapes and
  // what follows, rather than by doubling: doubling would briefly hold the
  // old and the new buffer, up to three times the text.
  constexpr size_t large = size_t{1} << 20;
  // The 2 is for the quotes. An 8 MiB text reserves 10 MiB beyond the current size: its own
  // length, an eighth of it and 1 MiB.
  if (v.size() >= large && out_.capacity() - out_.size() < v.size() + 2)
    out_.reserve(out_.size() + v.size() + v.size() / 8 + large);
  appendString(out_, v);
}

// Keeps all the digits of an int64_t, where number would round large ones to a double.
void Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::number(double v) {
  beforeValue();
  // The first error is kept; the gap left in the text does no harm, as finish then returns the
  // error instead of the text.
  if (auto r = appendNumber(out_, v); !r && !error_) error_ = std::move(r).error();
}

void Writer::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

// The text goes in unchecked and without new indentation, so it must be one complete JSON value.
void Writer::encoded(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::time(const Timestamp& t) {
  beforeValue();
  out_.push_back('"');
  if (auto r = appendRFC3339(out_, t); !r && !error_)
    error_ = Error::wrap("json: error calling MarshalJSON for type time", std::move(r).error());
  out_.push_back('"');
}

void Writer::strings(const std::vector<std::string>& v) {
  beginArray();
  for (const auto& s : v) string(s);
  endArray();
}

void Writer::value(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      break;
    case T::boolean:
      boolean(v.get<bool>());
      break;
    case T::number_integer:
      // Goes out as a double, so integers beyond 2^53 may be rounded: 9007199254740993 is written
      // as 9007199254740992.
      number(static_cast<double>(v.get<int64_t>()));
      break;
    case T::number_unsigned:
      number(static_cast<double>(v.get<uint64_t>()));
      break;
    case T::number_float:
      number(v.get<double>());
      break;
    case T::string:
      string(v.get_ref<const std::string&>());
      break;
    case T::binary:
      null();
      break;
    case T::array:
      beginArray();
      for (const auto& e : v) value(e);
      endArray();
      break;
    case T::object:
      // std::map keeps the names in ascending byte order already.
      beginObject();
      for (const auto& [name, e] : v.items()) {
        key(name);
        value(e);
      }
      endObject();
      break;
  }
}

Result<std::string> Writer::finish() && {
  if (error_) return fail(std::move(*error_));
  return std::move(out_);
}

}  // namespace morvane::base::json
