#include "base/flags.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace morvane::base {

namespace {

constexpr const char* parseError = "parse error";
constexpr const char* rangeError = "value out of range";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// The value of an alphanumeric digit in bases up to 36; 36 for anything else.
unsigned digitValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  char l = asciiLower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 36;
}

// True when every '_' in the literal `s` stands between two digits, a base
// prefix counting as a digit. Checked after the digits so that the other
// errors keep their precedence.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  enum class Saw { start, digit, underscore, other } saw = Saw::start;
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = asciiLower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = Saw::digit;
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = Saw::digit;
    } else if (c == '_') {
      if (saw != Saw::digit) return false;
      saw = Saw::underscore;
    } else {
      if (saw == Saw::underscore) return false;
      saw = Saw::other;
    }
  }
  return saw != Saw::underscore;
}

// The magnitude of an unsigned literal with its base prefix. The full uint64
// range is accepted here; parseInt narrows it to int64 afterwards.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return fail(parseError);
  unsigned base = 10;
  std::string_view digits = s;
  if (s[0] == '0') {
    // "0x" and the like need a digit after the prefix; otherwise the letter
    // is read as an octal digit and rejected.
    char p = s.size() >= 3 ? asciiLower(s[1]) : '\0';
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    digits.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= base) return fail(parseError);
    if (n > (max - d) / base) return fail(rangeError);
    n = n * base + d;
  }
  if (underscores && !underscoresOK(s)) return fail(parseError);
  return n;
}

// True when `s` is a whole decimal or hexadecimal floating-point literal.
bool floatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && asciiLower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDigits = false, sawDot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
    } else if (isDigit(c) || (hex && isHexDigit(c))) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < s.size() && asciiLower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i)
      if (s[i] == '_') underscores = true;
  } else if (hex) {
    return false;  // without a binary exponent "0x1e5" would be ambiguous
  }
  if (i != s.size()) return false;
  return !underscores || underscoresOK(s);
}

}  // namespace

Result<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t n = TRY(parseMagnitude(s));
  constexpr uint64_t limit = uint64_t{1} << 63;  // |INT64_MIN|
  if (neg ? n > limit : n >= limit) return fail(rangeError);
  // Negating in uint64 keeps INT64_MIN representable.
  return neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n);
}

Result<double> parseFloat(std::string_view s) {
  std::string_view word = s;
  bool neg = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    neg = word[0] == '-';
    word.remove_prefix(1);
  }
  if (equalsIgnoreCase(word, "inf") || equalsIgnoreCase(word, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equalsIgnoreCase(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  if (!floatSyntaxOK(s)) return fail(parseError);
  std::string text;
  text.reserve(s.size());
  for (char c : s)
    if (c != '_') text.push_back(c);
  // strtod rounds correctly, hexadecimal included; the program keeps the C
  // locale, so '.' is the decimal point.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return fail(parseError);
  // ERANGE also reports underflow, which yields 0 or a subnormal and is fine.
  if (errno == ERANGE && std::isinf(v)) return fail(rangeError);
  return v;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return fail(parseError);
}

void FlagSet::string(std::string name, std::string* target, FlagDoc doc) {
  flags_.push_back({std::move(name), Kind::string, target, doc});
}
void FlagSet::boolean(std::string name, bool* target, FlagDoc doc) {
  flags_.push_back({std::move(name), Kind::boolean, target, doc});
}
void FlagSet::integer(std::string name, int64_t* target, FlagDoc doc) {
  flags_.push_back({std::move(name), Kind::integer, target, doc});
}
void FlagSet::number(std::string name, double* target, FlagDoc doc) {
  flags_.push_back({std::move(name), Kind::floating, target, doc});
}
void FlagSet::strings(std::string name, std::vector<std::string>* target, FlagDoc doc) {
  flags_.push_back({std::move(name), Kind::strings, target, doc});
}

std::vector<FlagInfo> FlagSet::bound() const {
  std::vector<FlagInfo> out;
  out.reserve(flags_.size());
  for (const Flag& f : flags_) out.push_back({f.name, f.kind, f.doc});
  return out;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Result<void> FlagSet::set(const Flag& flag, std::string_view value) const {
  switch (flag.kind) {
    case Kind::string:
      *static_cast<std::string*>(flag.target) = value;
      break;
    case Kind::boolean:
      *static_cast<bool*>(flag.target) = TRY(parseBool(value));
      break;
    case Kind::integer:
      *static_cast<int64_t*>(flag.target) = TRY(parseInt(value));
      break;
    case Kind::floating:
      *static_cast<double*>(flag.target) = TRY(parseFloat(value));
      break;
    case Kind::strings:
      static_cast<std::vector<std::string>*>(flag.target)->emplace_back(value);
      break;
  }
  return {};
}

bool FlagSet::given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  given_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::string_view name(s);
    name.remove_prefix(1);
    if (name[0] == '-') {
      if (name.size() == 1) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
      name.remove_prefix(1);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Flag* flag = find(name);
    if (!flag) {
      if (name == "help" || name == "h") return fail("flag: help requested");
      return fail("flag provided but not defined: -" + std::string(name));
    }
    given_.push_back(flag->name);

    if (flag->kind == Kind::boolean) {
      // A boolean never takes the next argument, so "--follow false" leaves
      // "false" as the first positional argument.
      if (!hasValue) value = "1";
      if (auto r = set(*flag, value); !r)
        return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                    r.error().text());
      continue;
    }

    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    if (auto r = set(*flag, value); !r)
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  r.error().text());
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace morvane::base
