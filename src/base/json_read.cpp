/*
 * Turns JSON text into a Value or Node tree and reads typed results out of nodes. In parseAs the
 * text has its invalid UTF-8 replaced, is checked and patched by prepare, then goes to a SAX
 * handler that builds the tree. A Value then gets all its numbers as doubles, while a Node keeps
 * integers apart from floats so that the decode overloads can check ranges. Failures are returned
 * as Result errors, and a null node makes decode succeed without touching its output.
 */
#include <fmt/format.h>

#include <limits>
#include <map>
#include <vector>

#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace morvane::base::json {
namespace {

// Readies a text for the parser, fixing what it would get wrong: nesting
// too deep is refused; a NUL byte outside a string is refused (the parser
// takes it for the end of the input); a surrogate escape outside a
// high-low pair, which the parser refuses, is rewritten in place to
// \ufffd (the same length), as the decoding rules want.
Result<void> prepare(std::string& text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        if (i + 1 < text.size() && text[i + 1] == 'u') {
          const detail::UnicodeEscape e = detail::unicodeEscape(std::string_view(text).substr(i));
          if (e.size == 12) {
            i += 11;  // a whole pair
            continue;
          }
          if (e.lone()) text.replace(i + 2, 4, "fffd");
        }
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return fail("json: exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer with nothing open is left for the parser to refuse; the depth > 0 test keeps the
      // unsigned count from wrapping.
      --depth;
    } else if (c == '\0') {
      return fail(fmt::format("json: parse error at byte {}: unexpected NUL byte", i + 1));
    }
  }
  return {};
}

// Builds the document and keeps the parser's message instead of throwing.
template <class J>
struct CapturingSax : nlohmann::detail::json_sax_dom_parser<J> {
  // The false turns the base parser's exceptions off, so an error ends the parse with a false
  // result.
  explicit CapturingSax(J& doc) : nlohmann::detail::json_sax_dom_parser<J>(doc, false) {}
  bool parse_error(size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Cuts the library's tag: "[json.exception.parse_error.101] parse error at..." is kept as
    // "parse error at...".
    if (const size_t close = what.find("] "); what.starts_with("[json.") && close != what.npos)
      what.remove_prefix(close + 2);
    message = what;
    return nlohmann::detail::json_sax_dom_parser<J>::parse_error(pos, token, ex);
  }
  std::string message;
};

// Also keeps the texts of the numbers that lie in objects only, near the root.
struct NumberTextSax : CapturingSax<Node> {
  NumberTextSax(Node& doc, NumberTexts& out) : CapturingSax<Node>(doc), texts(out) {}
  using Base = CapturingSax<Node>;

  bool start_object(size_t len) {
    levels.push_back({true, {}});
    return Base::start_object(len);
  }
  bool start_array(size_t len) {
    levels.push_back({false, {}});
    return Base::start_array(len);
  }
  bool end_object() {
    levels.pop_back();
    return Base::end_object();
  }
  bool end_array() {
    levels.pop_back();
    return Base::end_array();
  }
  bool key(std::string& name) {
    // Deeper names are not stored, since keep drops numbers at those depths anyway.
    if (levels.size() <= numberTextDepth) levels.back().name = name;
    return Base::key(name);
  }
  // An integer's decimal form is the only one JSON allows it, but for "-0".
  bool number_integer(int64_t v) {
    keep(v == 0 ? "-0" : std::to_string(v));
    return Base::number_integer(v);
  }
  bool number_unsigned(uint64_t v) {
    keep(std::to_string(v));
    return Base::number_unsigned(v);
  }
  bool number_float(double v, const std::string& text) {
    // Keeps the parser's token rather than a text made from v, which could differ in digits or
    // exponent form.
    keep(text);
    return Base::number_float(v, text);
  }

  struct Level {
    bool object;
    std::string name;  // of the member being read
  };
  // Files a number under the member names leading to it: in {"a":{"b":7}} the text "7" goes under
  // the path a, b, if numberTextDepth allows two levels. A number at the root, too deep, or with
  // an array anywhere above it is dropped. A repeated path takes the later text.
  void keep(std::string text) {
    if (levels.empty() || levels.size() > numberTextDepth) return;
    std::vector<std::string> path;
    for (const Level& l : levels) {
      if (!l.object) return;
      path.push_back(l.name);
    }
    texts[std::move(path)] = std::move(text);
  }

  NumberTexts& texts;
  std::vector<Level> levels;
};

// J picks the tree type and Sax the handler; extra is passed on to the handler's constructor,
// which is how the caller's NumberTexts reaches NumberTextSax.
template <class J, class Sax = CapturingSax<J>, class... Extra>
Result<J> parseAs(std::string_view text, Extra&... extra) {
  // A copy is needed because prepare edits in place. Byte positions in errors count in this copy,
  // where one invalid byte has become three.
  std::string valid = toValidUTF8(text);
  TRY(prepare(valid));
  J root;
  Sax sax(root, extra...);
  // The last argument makes the parse strict: anything but whitespace after the document is an
  // error.
  const bool ok = J::sax_parse(valid, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || root.is_discarded())
    return fail("json: " + (sax.message.empty() ? std::string("invalid input") : sax.message));
  return root;
}

// The parser reads "0" as an unsigned and "-0" as a signed integer; the
// latter keeps its sign as a double.
double signedIntegerToDouble(int64_t v) noexcept {
  return v == 0 ? -0.0 : static_cast<double>(v);
}

// Generic values hold every number as a double.
void numbersToDoubles(Value& v) {
  // This test holds for unsigned numbers too, so the two are told apart before reading:
  // 18446744073709551615 taken as int64_t would turn into -1.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : signedIntegerToDouble(v.get<int64_t>());
  } else if (v.is_structured()) {
    // The recursion is bounded, as prepare has refused text nested deeper than maxDepth.
    for (auto& e : v) numbersToDoubles(e);
  }
}

Value convertScalar(const Node& n) {
  switch (n.type()) {
    case Node::value_t::object:
      return Value::object();
    case Node::value_t::array:
      return Value::array();
    case Node::value_t::string:
      return n.get_ref<const std::string&>();
    case Node::value_t::boolean:
      return n.get<bool>();
    case Node::value_t::number_integer:
      return signedIntegerToDouble(n.get<int64_t>());
    case Node::value_t::number_unsigned:
      return static_cast<double>(n.get<uint64_t>());
    case Node::value_t::number_float:
      return n.get<double>();
    default:
      return nullptr;
  }
}

// Without recursion: nesting up to maxDepth would overflow the larger stack
// frames of a sanitized build.
Value convert(const Node& root) {
  Value result = convertScalar(root);
  if (!root.is_structured()) return result;
  // A container being copied: its source, the slot it fills and the next child. For {"a":[1]} the
  // root frame makes an empty array in slot a and pushes a frame for it, which appends 1 before
  // both are popped.
  struct Frame {
    const Node* node;
    Value* out;
    Node::const_iterator next;
  };
  std::vector<Frame> stack{{&root, &result, root.begin()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->end()) {
      stack.pop_back();
      continue;
    }
    const Node& child = *top.next;
    Value* slot = nullptr;
    if (top.node->is_object()) {
      slot = &(*top.out)[top.next.key()];
    } else {
      // Only the innermost open array grows, so no pointer held below is moved.
      top.out->push_back(nullptr);
      slot = &top.out->back();
    }
    // Must come before the push_back below, which may move the stack's storage and leave top
    // dangling.
    ++top.next;
    *slot = convertScalar(child);
    if (child.is_structured()) stack.push_back({&child, slot, child.begin()});
  }
  return result;
}

std::string_view typeName(const Node& n) noexcept {
  switch (n.type()) {
    case Node::value_t::object:
      return "object";
    case Node::value_t::array:
      return "array";
    case Node::value_t::string:
      return "string";
    case Node::value_t::boolean:
      return "bool";
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

}  // namespace

void appendValidUTF8(std::string& out, std::string_view text) {
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(text.substr(i));
    if (r.rune != runeError || r.size == 3) {  // a literal U+FFFD is valid
      i += static_cast<size_t>(r.size);
      continue;
    }
    // Flushes the valid run, then replaces a single byte: for "a\xFF" "b" it appends "a" and
    // U+FFFD, and copied becomes 2, so "b" goes out with the next run.
    out.append(text, copied, i - copied).append("\xEF\xBF\xBD");
    copied = ++i;
  }
  out.append(text, copied);
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendValidUTF8(out, text);
  return out;
}

Result<Value> parse(std::string_view text) {
  Value v = TRY(parseAs<Value>(text));
  numbersToDoubles(v);
  return v;
}

Result<Node> parseNode(std::string_view text) {
  return parseAs<Node>(text);
}

Result<Node> parseNode(std::string_view text, NumberTexts& numbers) {
  // Cleared before parsing, so paths from an earlier document do not linger even if this text is
  // refused.
  numbers.clear();
  return parseAs<Node, NumberTextSax>(text, numbers);
}

Result<Value> toValue(const Node& node) {
  return convert(node);
}

// Compares without regard to ASCII case, and also lets the member spell s or k with the two
// non-ASCII letters that fold to them. With key "token", a member of "to", U+212A and "en"
// matches: i goes from 2 to 5, then to 7, its full size.
bool keyMatches(std::string_view member, std::string_view key) noexcept {
  size_t i = 0;
  for (const char k : key) {
    if (i >= member.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(member[i]) == lower(k)) {
      ++i;
    } else if (lower(k) == 's' && member.substr(i, 2) == "\xC5\xBF") {  // U+017F
      i += 2;
    } else if (lower(k) == 'k' && member.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      i += 3;
    } else {
      return false;
    }
  }
  return i == member.size();
}

Error typeError(const Node& n, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into {}", typeName(n), want));
}

Error fieldError(std::string_view type, std::string_view key, Error cause) {
  return Error(fmt::format("json: field {}.{}: {}", type, key, cause.text()),
               ErrorKind::json_field);
}

Result<void> decode(const Node& n, std::string& out) {
  if (n.is_null()) return {};
  if (!n.is_string()) return fail(typeError(n, "string"));
  out = n.get_ref<const std::string&>();
  return {};
}

Result<void> decode(const Node& n, int64_t& out) {
  if (n.is_null()) return {};
  if (n.is_number_unsigned()) {
    // Checked before the cast, which would make 9223372036854775808 negative.
    if (n.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail("number out of range for int64");
    out = static_cast<int64_t>(n.get<uint64_t>());
    return {};
  }
  if (n.is_number_integer()) {
    out = n.get<int64_t>();
    return {};
  }
  // Also refuses 1.0 and 1e3, which the parser reports as floats, and integers too large for 64
  // bits, which it turns into floats.
  if (n.is_number_float()) return fail("number is not a whole number for int64");
  return fail(typeError(n, "int64"));
}

Result<void> decode(const Node& n, double& out) {
  if (n.is_null()) return {};
  if (!n.is_number()) return fail(typeError(n, "float64"));
  out = n.is_number_float()      ? n.get<double>()
        : n.is_number_unsigned() ? static_cast<double>(n.get<uint64_t>())
                                 : signedIntegerToDouble(n.get<int64_t>());
  return {};
}

Result<void> decode(const Node& n, bool& out) {
  if (n.is_null()) return {};
  if (!n.is_boolean()) return fail(typeError(n, "bool"));
  out = n.get<bool>();
  return {};
}

Result<void> decode(const Node& n, std::vector<std::string>& out) {
  if (n.is_null()) return {};
  if (!n.is_array()) return fail(typeError(n, "[]string"));
  // Filled apart from out, so a bad element leaves the caller's list as it was. A null element
  // adds an empty string, because decode leaves the fresh s alone.
  std::vector<std::string> items;
  items.reserve(n.size());
  for (const auto& e : n) {
    std::string s;
    TRY(decode(e, s));
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

Result<void> decode(const Node& n, std::optional<bool>& out) {
  if (n.is_null()) return {};
  // Decoding into a local keeps out unchanged on failure. Null has returned above, so an optional
  // that already holds a value keeps it.
  bool v = false;
  TRY(decode(n, v));
  out = v;
  return {};
}

Result<void> decode(const Node& n, std::optional<int64_t>& out) {
  if (n.is_null()) return {};
  int64_t v = 0;
  TRY(decode(n, v));
  out = v;
  return {};
}

Result<void> decode(const Node& n, std::optional<Timestamp>& out) {
  if (n.is_null()) return {};
  if (!n.is_string()) return fail(typeError(n, "time"));
  out = TRY(parseRFC3339(n.get_ref<const std::string&>()));
  return {};
}

Result<void> decode(const Node& n, std::optional<Value>& out) {
  // Null is not stored as a Value, so it looks the same to the caller as a member that was never
  // decoded.
  if (n.is_null()) return {};
  out = convert(n);
  return {};
}

}  // namespace morvane::base::json
