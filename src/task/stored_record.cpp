// A quick reading of meta.json in the plain form the store writes, so that
// listing thousands of tasks does not build a document for each. Anything
// outside that form is left to the general decoding, which then decides.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "base/text.hpp"
#include "task/record_fields.hpp"
#include "task/request_fields.hpp"
#include "task/task.hpp"

namespace morvane::task {
namespace {

// The bytes that stand for themselves inside a string: printable ASCII
// but the quotation mark and the backslash.
constexpr auto plain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether none of the eight bytes at `p` ends a run of plain ones: no
// quotation mark, backslash, control byte or byte of a longer character.
// Strings of a record are mostly paths and commands, read eight at a time.
bool eightPlain(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  constexpr uint64_t ones = 0x0101010101010101, high = ones * 0x80;
  // The high bit of some byte is set when any byte of x is 0 (or below n).
  const auto below = [](uint64_t x, uint64_t n) { return (x - ones * n) & ~x; };
  return ((v | below(v ^ (ones * '"'), 1) | below(v ^ (ones * '\\'), 1) | below(v, 0x20)) & high) ==
         0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  bool take(char c) {
    blank();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    blank();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool atEnd() {
    blank();
    return i_ == s_.size();
  }

  // A string of valid UTF-8 whose escapes name no lone surrogate.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    return rest(out);
  }

  // A string as string() reads it: a view of the text when it is all
  // plain bytes (as keys and times are), else decoded into `scratch`.
  bool string(std::string_view& out, std::string& scratch) {
    if (!take('"')) return false;
    const size_t start = i_;
    plainRun();
    if (i_ < s_.size() && s_[i_] == '"') {
      out = s_.substr(start, i_ - start);
      ++i_;
      return true;
    }
    scratch.assign(s_.substr(start, i_ - start));
    if (!rest(scratch)) return false;
    out = scratch;
    return true;
  }

  bool integer(int64_t& out) {
    blank();
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // No leading zeros, no fraction or exponent: those are for the general path.
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return ec == std::errc() && end == s_.data() + i_;
  }

  // A number in JSON's grammar, read as the general path reads it.
  bool number(double& out) {
    blank();
    const size_t start = i_;
    const auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t whole = i_;
    if (!digits() || (s_[whole] == '0' && i_ - whole > 1)) return false;
    if (i_ < s_.size() && s_[i_] == '.' && (++i_, !digits())) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return ec == std::errc() && end == s_.data() + i_;
  }

  /// Takes a JSON null, which leaves an optional member absent.
  bool null() {
    blank();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  bool boolean(bool& out) {
    blank();
    for (const auto& [word, value] : {std::pair{std::string_view("true"), true}, {"false", false}})
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        out = value;
        return true;
      }
    return false;
  }

  bool strings(std::vector<std::string>& out) {
    if (!take('[')) return false;
    out.clear();
    if (take(']')) return true;
    do {
      if (!string(out.emplace_back())) return false;
    } while (take(','));
    return take(']');
  }

  bool time(std::optional<base::Timestamp>& out) {
    std::string_view text;
    if (!string(text, scratch_)) return false;
    auto t = base::parseRFC3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }

  /// Calls `member` with each member name; it reads the value.
  template <class F>
  bool object(F&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string_view key;
    std::string scratch;  // holds a key with escapes while its value is read
    do {
      if (!string(key, scratch) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

 private:
  void plainRun() {
    size_t i = i_;
    while (i + 8 <= s_.size() && eightPlain(s_.data() + i)) i += 8;
    while (i < s_.size() && plain[static_cast<unsigned char>(s_[i])]) ++i;
    i_ = i;
  }

  // The rest of a string after its opening quotation mark, onto `out`.
  bool rest(std::string& out) {
    for (;;) {
      const size_t start = i_;
      plainRun();
      out.append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const base::DecodedRune r = base::decodeRune(s_.substr(i_));
        if (r.rune == base::runeError && r.size == 1) return false;
        out.append(s_.substr(i_, static_cast<size_t>(r.size)));
        i_ += static_cast<size_t>(r.size);
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool hex4(uint32_t& v) {
    if (s_.size() - i_ < 4) return false;
    const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    if (ec != std::errc() || end != s_.data() + i_ + 4) return false;
    i_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    if (++i_ >= s_.size()) return false;
    const char e = s_[i_++];
    switch (e) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t v = 0;
    if (!hex4(v)) return false;
    if (v >= 0xDC00 && v <= 0xDFFF) return false;
    if (v >= 0xD800 && v <= 0xDBFF) {
      uint32_t low = 0;
      if (s_.substr(i_, 2) != "\\u") return false;
      i_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
    }
    base::appendRune(out, static_cast<char32_t>(v));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string scratch_;  // a time with escapes
};

// The request members that tasks commonly carry; any other sends the
// record to the general path.
constexpr RequestMember quickRequestMembers[] = {
    &Request::Provider,       &Request::ResultMode,      &Request::Task,       &Request::WorkingDir,
    &Request::Model,          &Request::OutputFormat,    &Request::Subcommand, &Request::Args,
    &Request::TimeoutSeconds, &Request::SkipPermissions,
};

// The rows of quickRequestMembers in requestFields.
constexpr auto quickRequestRows = [] {
  std::array<size_t, std::size(quickRequestMembers)> rows{};
  for (size_t i = 0; i < rows.size(); ++i)
    while (rows[i] < std::size(requestFields) &&
           requestFields[rows[i]].member != quickRequestMembers[i])
      ++rows[i];
  return rows;
}();
static_assert(std::ranges::max(quickRequestRows) < std::size(requestFields),
              "every member the quick path reads is a request field");

bool readValue(Scanner& in, std::string& v) {
  return in.string(v);
}
bool readValue(Scanner& in, std::vector<std::string>& v) {
  return in.strings(v);
}
bool readValue(Scanner& in, int64_t& v) {
  return in.integer(v);
}
bool readValue(Scanner&, double&) {
  return false;  // number forms are the general path's
}
bool readValue(Scanner& in, bool& v) {
  return in.boolean(v);
}
bool readValue(Scanner& in, std::optional<bool>& v) {
  bool b = false;
  if (!in.boolean(b)) return false;
  v = b;
  return true;
}

bool requestMember(Scanner& in, std::string_view key, Request& r) {
  for (const size_t row : quickRequestRows)
    if (const RequestField& f = requestFields[row]; f.key == key)
      return std::visit([&](auto member) { return readValue(in, r.*member); }, f.member);
  return false;
}

bool readValue(Scanner& in, std::optional<int64_t>& v) {
  int64_t n = 0;
  if (!in.integer(n)) return false;
  v = n;
  return true;
}
bool readValue(Scanner& in, std::optional<base::Timestamp>& v) {
  return in.time(v);
}
bool readValue(Scanner& in, Request& r) {
  return in.object([&](std::string_view k) { return requestMember(in, k, r); });
}

// An optional member: null leaves it absent, as in the general path.
template <class T>
bool readOptional(Scanner& in, std::optional<T>& v) {
  if (in.null()) return true;
  T value{};
  if (!readValue(in, value)) return false;
  v = std::move(value);
  return true;
}

bool readValue(Scanner& in, std::optional<std::string>& v) {
  return readOptional(in, v);
}

bool readCount(Scanner& in, std::optional<int64_t>& v) {
  return in.null() || readValue(in, v);
}

bool readCost(Scanner& in, std::optional<double>& v) {
  if (in.null()) return true;
  double d = 0;
  if (!in.number(d)) return false;
  v = d;
  return true;
}

bool countMember(Scanner& in, std::string_view key, TokenCounts& c) {
  if (key == "input_tokens") return readCount(in, c.InputTokens);
  if (key == "cached_input_tokens") return readCount(in, c.CachedInputTokens);
  if (key == "cache_write_tokens") return readCount(in, c.CacheWriteTokens);
  if (key == "output_tokens") return readCount(in, c.OutputTokens);
  if (key == "reasoning_tokens") return readCount(in, c.ReasoningTokens);
  return false;
}

bool readValue(Scanner& in, TokenCounts& c) {
  return in.object([&](std::string_view k) { return countMember(in, k, c); });
}

bool readValue(Scanner& in, ModelUsage& m) {
  return in.object([&](std::string_view k) {
    if (k == "input_tokens") return readCount(in, m.InputTokens);
    if (k == "output_tokens") return readCount(in, m.OutputTokens);
    if (k == "cost_usd") return readCost(in, m.CostUSD);
    return false;
  });
}

bool readValue(Scanner& in, std::map<std::string, ModelUsage>& models) {
  return in.object([&](std::string_view k) {
    // A name given twice keeps the last, as the general path does.
    ModelUsage& m = models[std::string(k)];
    m = {};
    return readValue(in, m);
  });
}

bool readValue(Scanner& in, Usage& u) {
  return in.object([&](std::string_view k) {
    if (countMember(in, k, u.Tokens)) return true;
    if (k == "total_tokens") {
      std::optional<int64_t> ignored;  // always the sum of its two parts
      return readCount(in, ignored);
    }
    if (k == "cost_usd") return readCost(in, u.CostUSD);
    if (k == "duration_ms") return readCount(in, u.DurationMS);
    if (k == "num_turns") return readCount(in, u.NumTurns);
    if (k == "model") return readOptional(in, u.Model);
    if (k == "models") return readOptional(in, u.Models);
    return false;
  });
}

bool readValue(Scanner& in, std::optional<Usage>& v) {
  return readOptional(in, v);
}
bool readValue(Scanner& in, std::optional<TokenCounts>& v) {
  return readOptional(in, v);
}

constexpr auto recordKeys =
    std::apply([](const auto&... row) { return std::array{row.key...}; }, recordTable.rows);

// The value of the row named `key`; an unknown key is the general path's.
// The store writes the members in the table's order, so the search starts
// at the row after the one read before (`next`).
bool recordMember(Scanner& in, std::string_view key, Record& r, size_t& next) {
  size_t found = recordKeys.size();
  for (size_t k = 0; k < recordKeys.size() && found == recordKeys.size(); ++k)
    if (const size_t i = (next + k) % recordKeys.size(); recordKeys[i] == key) found = i;
  if (found == recordKeys.size()) return false;
  next = found + 1;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool read = false;
    (void)((I == found && (read = readValue(in, r.*std::get<I>(recordTable.rows).member), true)) ||
           ...);
    return read;
  }
  (std::make_index_sequence<recordKeys.size()>{});
}

}  // namespace

bool decodeStoredRecord(std::string_view text, Record& out) {
  Scanner in(text);
  size_t next = 0;
  return in.object([&](std::string_view key) { return recordMember(in, key, out, next); }) &&
         in.atEnd();
}

std::optional<Record> decodeStoredRecord(std::string_view text) {
  Record rec;
  if (!decodeStoredRecord(text, rec)) return std::nullopt;
  return rec;
}

}  // namespace morvane::task
