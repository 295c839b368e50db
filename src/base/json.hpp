// The program's one JSON writer, its reader and a one-pass scanner that
// reads as the reader does. Output is byte-exact wherever a document is
// written: store files, standard output, MCP replies.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace morvane::base::json {

/// A generic JSON value: objects are maps sorted by name, numbers are doubles.
using Value = nlohmann::json;
/// A parsed document whose objects keep their members in input order; the
/// typed decoders walk it.
using Node = nlohmann::ordered_json;

/// Appends `s` as a JSON string. Invalid UTF-8 bytes become \ufffd; U+2028
/// and U+2029 are escaped; with `escapeHTML`, so are "<", ">" and "&".
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);

/// Appends a double in its shortest round-trip form: plain digits for
/// magnitudes from 1e-6 up to 1e21 (and 0), otherwise with an exponent such
/// as 1e-7 or 1e+21. Fails for infinity and not-a-number.
Result<void> appendNumber(std::string& out, double v);

/// Builds one document. The first error (a non-finite number, a time that
/// cannot be written) is kept and reported by finish().
class Writer {
 public:
  /// `indent`: two spaces a level and "key": value; otherwise no white space.
  explicit Writer(bool indent) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);

  void string(std::string_view v);
  void integer(int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  void time(const Timestamp& t);
  void strings(const std::vector<std::string>& v);
  /// A generic value, objects with their members in ascending byte order.
  void value(const Value& v);
  /// One value that a compact Writer has already encoded, copied as it
  /// stands, so that a reply made once is not encoded again for each use.
  void encoded(std::string_view json);

  // A member that is always written.
  void member(std::string_view name, std::string_view v) { key(name), string(v); }
  void member(std::string_view name, const char* v) { key(name), string(v); }
  void member(std::string_view name, int64_t v) { key(name), integer(v); }
  void member(std::string_view name, bool v) { key(name), boolean(v); }
  void member(std::string_view name, const Timestamp& v) { key(name), time(v); }

  // A member left out when empty, zero, false or an empty list.
  void memberIfNotEmpty(std::string_view name, std::string_view v) {
    if (!v.empty()) member(name, v);
  }
  void memberIfNotEmpty(std::string_view name, int64_t v) {
    if (v != 0) member(name, v);
  }
  void memberIfNotEmpty(std::string_view name, bool v) {
    if (v) member(name, v);
  }
  void memberIfNotEmpty(std::string_view name, double v) {
    if (v != 0) key(name), number(v);
  }
  void memberIfNotEmpty(std::string_view name, const std::vector<std::string>& v) {
    if (!v.empty()) key(name), strings(v);
  }
  // A member left out only when absent.
  template <class T>
  void memberIfPresent(std::string_view name, const std::optional<T>& v) {
    if (v) member(name, *v);
  }

  /// The document, or the first error met while building it.
  Result<std::string> finish() &&;

 private:
  void open(char bracket);
  void close(char bracket);
  void beforeValue();
  void newline(size_t depth);

  bool indent_;
  bool afterKey_ = false;
  std::vector<uint32_t> counts_;  // members or elements written, per open level
  std::string out_;
  std::optional<Error> error_;
};

/// Reading refuses nesting deeper than this, so that walking a document can
/// recurse without exhausting the stack.
inline constexpr size_t maxDepth = 10000;

/// Parses a generic value (numbers as doubles, objects sorted). Invalid UTF-8
/// is replaced by U+FFFD first; trailing data after the value fails.
Result<Value> parse(std::string_view text);
/// Parses a document for typed decoding, members kept in input order.
Result<Node> parseNode(std::string_view text);

/// Numbers as they were written, for values that must come back exactly
/// (an identifier a client chose), which a double cannot always hold: each
/// number reached from the root through at most numberTextDepth objects
/// (no array), by the member names on the way; of duplicate members the
/// last, as the parsed tree keeps.
using NumberTexts = std::map<std::vector<std::string>, std::string>;
inline constexpr size_t numberTextDepth = 3;
/// parseNode that also fills `numbers`.
Result<Node> parseNode(std::string_view text, NumberTexts& numbers);
/// The generic form of a parsed node.
Result<Value> toValue(const Node& node);

/// What scanObject found in a text.
enum class Scanned { object, null, other };

/// Checks a document that is an object or null in one pass, building
/// nothing, and accepting exactly what parse() accepts: `object`, `null`,
/// or `other` (any other document is `other` without being checked). For
/// an object, `strings[i]` holds the decoded text of the last top-level
/// member named `names[i]` (ASCII, matched exactly) when that member is a
/// string; other entries, and all unless `object`, are left absent.
/// `strings` has room for every name.
Scanned scanObject(std::string_view text, std::span<const std::string_view> names,
                   std::span<std::optional<std::string>> strings);

/// Appends `text` with every byte that is not part of a valid UTF-8
/// sequence replaced by U+FFFD.
void appendValidUTF8(std::string& out, std::string_view text);
/// `text` with every byte that is not part of a valid UTF-8 sequence
/// replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

/// Matches a member name to a field key: exactly, or ignoring letter case
/// (with the two non-ASCII characters that fold onto ASCII letters: U+017F
/// to "s" and U+212A to "k").
bool keyMatches(std::string_view member, std::string_view key) noexcept;

/// Typed decoding of one field from a node. JSON null leaves the field as
/// it was; a node of another JSON type fails. Whole numbers reject
/// fractions, exponents and values outside 64 bits.
Result<void> decode(const Node& n, std::string& out);
Result<void> decode(const Node& n, int64_t& out);
Result<void> decode(const Node& n, double& out);
Result<void> decode(const Node& n, bool& out);
Result<void> decode(const Node& n, std::vector<std::string>& out);
Result<void> decode(const Node& n, std::optional<bool>& out);
Result<void> decode(const Node& n, std::optional<int64_t>& out);
Result<void> decode(const Node& n, std::optional<Timestamp>& out);
/// A generic value; null leaves it absent.
Result<void> decode(const Node& n, std::optional<Value>& out);

/// A field of a record type T: its key and how a node is decoded into it.
template <class T>
struct Field {
  std::string_view key;
  Result<void> (*decode)(const Node&, T&);
};

/// Decodes an object node into `out`, member by member in input order, each
/// to the field its name matches. Unknown members are ignored; null leaves
/// `out` unchanged; any other JSON type than an object fails.
template <class T, size_t N>
Result<void> decodeObject(const Node& n, const Field<T> (&fields)[N], std::string_view type,
                          T& out);

/// "cannot unmarshal <JSON type> into <want>".
Error typeError(const Node& n, std::string_view want);
/// "json: field <type>.<key>: <cause>", of kind json_field.
Error fieldError(std::string_view type, std::string_view key, Error cause);

template <class T, size_t N>
Result<void> decodeObject(const Node& n, const Field<T> (&fields)[N], std::string_view type,
                          T& out) {
  if (n.is_null()) return {};
  if (!n.is_object()) return fail(typeError(n, type));
  for (const auto& [name, member] : n.items()) {
    const Field<T>* field = nullptr;
    for (const auto& f : fields)
      if (f.key == name) field = &f;
    if (field == nullptr)
      for (const auto& f : fields)
        if (keyMatches(name, f.key)) {
          field = &f;
          break;
        }
    if (field == nullptr) continue;
    if (auto r = field->decode(member, out); !r) {
      // Name the innermost field only; outer levels pass the error on.
      if (r.error().kind() == ErrorKind::json_field) return r;
      return fail(fieldError(type, field->key, std::move(r).error()));
    }
  }
  return {};
}

}  // namespace morvane::base::json
