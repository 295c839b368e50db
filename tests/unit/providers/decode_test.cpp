// Decoding one event line: the single-pass scanner behind decodeEvent,
// checked case by case and against the general JSON reader it replaced.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "providers/stream.hpp"
#include "testing.hpp"

namespace morvane::providers {
namespace {

using namespace std::string_literals;

// One table serves the reference decoder, the comparison, the failure text and the generators. A
// key left out here would be neither read by the reference nor compared by sameEvent, so a
// difference in it would go unseen. The size is spelled out, so a new row needs the 9 raised as
// well.
constexpr std::array<std::pair<EventKey, std::string_view>, 9> allKeys = {{
    {EventKey::type, "type"},
    {EventKey::text, "text"},
    {EventKey::content, "content"},
    {EventKey::result, "result"},
    {EventKey::message, "message"},
    {EventKey::error, "error"},
    {EventKey::name, "name"},
    {EventKey::tool_name, "tool_name"},
    {EventKey::tool, "tool"},
}};

// decodeEvent as it was built on the general reader: the reference the
// scanner has to agree with on every line.
std::optional<Event> decodeWithReader(std::string_view line) {
  // The parser takes the line as a whole or not at all, which is why an object with a stray
  // character after it counts as refused here.
  auto v = base::json::parse(line);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  Event e;
  // A null line is an event without members. It has to stay apart from the refusal above: both
  // lack every key, but one has a value and the other has none.
  if (v->is_null()) return e;
  for (const auto& [key, name] : allKeys) {
    // The lookup sees decoded names of the top-level object, so a nested "type" is not found. Of a
    // repeated name the tree holds the last value, and the string test below judges that one:
    // `{"type":"a","type":1}` sets nothing.
    const auto it = v->find(name);
    // Moving the string out of the tree does no harm, because `v` is local and each name is looked
    // up once.
    if (it != v->end() && it->is_string()) e.set(key, std::move(it->get_ref<std::string&>()));
  }
  return e;
}

// A line fit for a failure message: bytes outside printable ASCII as \xNN,
// long lines cut.
std::string shown(std::string_view line) {
  std::string out;
  // substr clamps, so a shorter line is taken whole. The cut counts input bytes, not output
  // characters: 200 bytes of non-ASCII text come out as 800 characters.
  for (const char c : line.substr(0, 200)) {
    // Plain char may be signed. Without the cast a byte such as 0xE9 would be formatted as a
    // negative number instead of `\xe9`.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F)
      out.push_back(c);
    else
      out += fmt::format("\\x{:02x}", b);
  }
  // The suffix gives the full length in bytes. A backslash already in the line is not doubled, so
  // the result is meant for reading and cannot be turned back into the line.
  if (line.size() > 200) out += fmt::format("... ({} bytes)", line.size());
  return out;
}

// The outcomes look different in a message: "refused" for no event, `{ }` for an event without
// members, `{ type=x }` for one with a type. An empty string shows as a name with nothing after
// the equals sign, so its presence stays visible.
std::string describe(const std::optional<Event>& e) {
  if (!e) return "refused";
  std::string out = "{";
  for (const auto& [key, name] : allKeys)
    if (const auto& v = e->get(key)) out += fmt::format(" {}={}", name, shown(*v));
  return out + " }";
}

// Presence is part of equality: an absent member differs from one holding an empty string. Keys
// are compared through allKeys, so that table decides what equality covers.
bool sameEvent(const std::optional<Event>& a, const std::optional<Event>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Past the first test both sides agree on having a value, so looking at `a` covers `b` too. Two
  // refusals are equal.
  if (!a) return true;
  for (const auto& [key, name] : allKeys)
    if (a->get(key) != b->get(key)) return false;
  return true;
}

::testing::AssertionResult decodesLikeReader(std::string_view line) {
  const auto want = decodeWithReader(line);
  const auto got = decodeEvent(line);
  if (sameEvent(want, got)) return ::testing::AssertionSuccess();
  // The result carries its own text, so a bare EXPECT_TRUE around this call prints the line and
  // both readings.
  return ::testing::AssertionFailure()
         << "line " << shown(line) << "\n  reader:  " << describe(want)
         << "\n  scanner: " << describe(got);
}

using Members = std::vector<std::pair<EventKey, std::string>>;

Event eventOf(const Members& members) {
  Event e;
  for (const auto& [key, value] : members) e.set(key, value);
  return e;
}

// A row can expect three things: an absent `want` for a refusal, an empty list for an event
// without members, and a filled list for the members that must be there. Keys not listed must be
// absent.
struct Case {
  std::string line;
  std::optional<Members> want;  // absent: the line is refused
};

// In a row this stays an optional without a value, while `none` becomes an optional holding an
// empty list, so the two mean opposite outcomes.
const std::optional<Members> refused;
const Members none;

Members typeIs(std::string v) {
  return {{EventKey::type, std::move(v)}};
}

// Both decoders must give exactly `want`.
void checkCases(const std::vector<Case>& cases) {
  // Each row is checked twice: the scanner against the written expectation, then against the
  // reference. When both pass, the reference agrees with the written expectation too, so a
  // mistaken row cannot go unnoticed.
  for (const auto& c : cases) {
    // Both arms are spelled as optionals so that the conditional has one type. An empty list still
    // gives an optional with an event in it.
    const std::optional<Event> want =
        c.want ? std::optional<Event>(eventOf(*c.want)) : std::optional<Event>();
    const auto got = decodeEvent(c.line);
    EXPECT_TRUE(sameEvent(got, want))
        << shown(c.line) << "\n  want: " << describe(want) << "\n  got:  " << describe(got);
    EXPECT_TRUE(decodesLikeReader(c.line));
  }
}

TEST(DecodeEvent, WhatIsAnEvent) {
  // `{"a":{]}` has as many openers as closers, so counting depth alone would accept it; the kind
  // of each open container has to be remembered. The rows with text after the last brace need a
  // check that runs to the end of the line and passes over white space only.
  checkCases({
      {"", refused},
      {"   ", refused},
      {"null", none},
      {" \t\r\nnull\n", none},
      {"{}", none},
      {"{ }", none},
      {"[]", refused},
      {R"([{"type":"x"}])", refused},
      {R"("type")", refused},
      {"0", refused},
      {"true", refused},
      {"nul", refused},
      {"nulll", refused},
      {"null null", refused},
      {"Null", refused},
      {R"({"type":"x"} )", typeIs("x")},
      {R"({"type":"x"}x)", refused},
      {R"({"type":"x"}{})", refused},
      {R"({"type":"x"},)", refused},
      {R"({"type":"x"}})", refused},
      {R"({"type":"x")", refused},
      {R"({"type":"x)", refused},
      {R"({"type")", refused},
      {R"({"type":)", refused},
      {"{", refused},
      {R"({"type":"x",})", refused},
      {R"({,"type":"x"})", refused},
      {R"({"type" "x"})", refused},
      {R"({"type"::"x"})", refused},
      {R"({type:"x"})", refused},
      {R"({'type':'x'})", refused},
      {R"({1:"x"})", refused},
      {R"({"a":[1,]})", refused},
      {R"({"a":[,1]})", refused},
      {R"({"a":[1 2]})", refused},
      {R"({"a":[}]})", refused},
      {R"({"a":{]})", refused},
      {R"({"a":{"b"}})", refused},
      {R"({"a":{"b":1,}})", refused},
      {R"({"a":1]})", refused},
      {R"({"a":[1]]})", refused},
      // JSON's four white space bytes only.
      {" {\t\"type\"\r:\n\"x\" } ", typeIs("x")},
      {"{\v\"type\":\"x\"}", refused},
      {"{\f\"type\":\"x\"}", refused},
      {"{\xC2\xA0\"type\":\"x\"}", refused},
      // A byte order mark is skipped at the very start, nowhere else.
      {"\xEF\xBB\xBF{\"type\":\"x\"}", typeIs("x")},
      {"\xEF\xBB\xBFnull", none},
      {"\xEF\xBB\xBF", refused},
      {"\xEF\xBB{}", refused},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", refused},
      {" \xEF\xBB\xBF{}", refused},
      {"{}\xEF\xBB\xBF", refused},
  });
}

TEST(DecodeEvent, LiteralsAndNumbers) {
  // The value stands before "type", so a passing row shows that the value was skipped and that
  // scanning went on at the right byte. For `true` the line is `{"v":true,"type":"t"}`.
  const auto line = [](std::string value) { return R"({"v":)" + value + R"(,"type":"t"})"; };
  std::vector<Case> cases;
  // A number has to follow the JSON grammar and be finite as a double, although its value is not
  // kept. The value counts, not the exponent alone: `0.0000001e315` and `100e306` are both 1e308
  // and pass. Values too small for a double pass, and so does zero with a huge exponent.
  for (const char* ok : {"true",
                         "false",
                         "null",
                         "0",
                         "-0",
                         "7",
                         "-12",
                         "0.5",
                         "-0.0",
                         "1.5e+3",
                         "1E5",
                         "2e-3",
                         "12345678901234567890123",
                         "1e308",
                         "-1e308",
                         "1.7976931348623157e308",
                         "1.7976931348623158e308",
                         "1e-400",
                         "0e999999",
                         "0.0000001e315",
                         "100e306",
                         "123456789e-999999999999999999",
                         "[0,-1,2.5,1e2]"})
    cases.push_back({line(ok), typeIs("t")});
  // The upper edge lies where rounding to a double gives infinity: `1.7976931348623158e308` above
  // still rounds to the largest double, while `1.7976931348623159e308` rounds past it. The twenty
  // nines do not fit in 64 bits, so an exponent cannot simply be summed up in an integer. The last
  // two rows apply the range rule inside containers.
  for (const char* bad : {"tru",
                          "True",
                          "falsey",
                          "nil",
                          "NaN",
                          "Infinity",
                          "-Infinity",
                          "01",
                          "-01",
                          "00",
                          "-",
                          "--1",
                          "+1",
                          ".5",
                          "1.",
                          "1.e5",
                          "-.5",
                          "1e",
                          "1e+",
                          "1E-",
                          "1e5.5",
                          "0x10",
                          "1_000",
                          "1e400",
                          "-1e400",
                          "1e309",
                          "1.7976931348623159e308",
                          "10e308",
                          "1e99999999999999999999",
                          "[1e400]",
                          "{\"n\":-1e999}"})
    cases.push_back({line(bad), refused});
  // A whole number of 308 digits is finite; one of 310 overflows.
  cases.push_back({line("9" + std::string(307, '0')), typeIs("t")});
  // No exponent is written here, so the overflow follows from the digits alone: 1 and 309 zeros
  // make 1e309.
  cases.push_back({line("1" + std::string(309, '0')), refused});
  checkCases(cases);
}

TEST(DecodeEvent, StringsEscapesAndSurrogates) {
  // `raw` goes between the quotes unaltered. `R"(\n)"` gives the decoder a backslash and an n, a
  // valid escape, while `"a\nb"` gives it a real line feed, which is refused.
  const auto line = [](std::string raw) { return R"({"text":")" + raw + R"("})"; };
  const auto text = [](std::string v) { return Members{{EventKey::text, std::move(v)}}; };
  checkCases({
      {line(""), text("")},
      {line("plain words"), text("plain words")},
      {line(R"(\"\\\/\b\f\n\r\t)"), text("\"\\/\b\f\n\r\t")},
      {line(R"(a\u0041\u00e9\u20AC)"), text("aA\xC3\xA9\xE2\x82\xAC")},
      {line(R"(\u0000)"), text("\0"s)},
      {line(R"(\uFFFF\uFEFF)"), text("\xEF\xBF\xBF\xEF\xBB\xBF")},
      {line(R"(\uD7FF\uE000)"), text("\xED\x9F\xBF\xEE\x80\x80")},
      {line(R"(\ud83d\ude00)"), text("\xF0\x9F\x98\x80")},
      {line(R"(\uD83D\uDE00!)"), text("\xF0\x9F\x98\x80!")},
      {line(R"(\udbff\udfff)"), text("\xF4\x8F\xBF\xBF")},
      // A surrogate escape outside a high-low pair is U+FFFD (Node prints one
      // when it cuts an emoji in half).
      {line(R"(\ud800)"), text("\xEF\xBF\xBD")},
      {line(R"(\ud83d ok)"), text("\xEF\xBF\xBD ok")},
      {line(R"(\udc00)"), text("\xEF\xBF\xBD")},
      {line(R"(\ud800\u0041)"), text("\xEF\xBF\xBD"
                                     "A")},
      {line(R"(\ud800\ud800)"), text("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line(R"(\udc00\ud800)"), text("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line(R"(\ud800\ud83d\ude00)"), text("\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {line(R"(\ud800x)"), text("\xEF\xBF\xBDx")},
      {line(R"(\ud800\n)"), text("\xEF\xBF\xBD\n")},
      {line(R"(\ud800\)"), refused},
      {line(R"(\ud800\u)"), refused},
      {line(R"(\ud800\udc0)"), refused},
      {line(R"(\x41)"), refused},
      {line(R"(\U0041)"), refused},
      {line(R"(\u41)"), refused},
      {line(R"(\u12G4)"), refused},
      {line(R"(\a)"), refused},
      {line(R"(\v)"), refused},
      {line(R"(\0)"), refused},
      {line(R"(\')"), refused},
      {line(R"(\ )"), refused},
      {R"({"text":"\"})", refused},
      {R"({"text":"ends\)", refused},
      // Control bytes must be escaped; DEL need not.
      {line("a\tb"), refused},
      {line("a\nb"), refused},
      {line("\x1F"), refused},
      {line("a\0b"s), refused},
      {line("\x7F"), text("\x7F")},
      // Invalid UTF-8 is replaced byte by byte, never refused.
      {line("caf\xE9"), text("caf\xEF\xBF\xBD")},
      {line("\xFF\xFE"), text("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line("\xC0\xAF"), text("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line("\xE2\x82"), text("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line("\xE2\x82\\n"), text("\xEF\xBF\xBD\xEF\xBF\xBD\n")},
      {line("\xED\xA0\x80"), text("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line("\xF4\x90\x80\x80"), text("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {line("\xEF\xBF\xBD ok \xF0\x9F\x98\x80"), text("\xEF\xBF\xBD ok \xF0\x9F\x98\x80")},
      // Outside strings, any byte from 0x80 up fails the line.
      {"{\xFF\"text\":\"x\"}", refused},
      {"{\"text\":\"x\"}\xFF", refused},
      {"{\"text\":\xC3\xA9}", refused},
  });
}

TEST(DecodeEvent, OnlyLastTopLevelStringMembers) {
  using K = EventKey;
  checkCases({
      {R"({"type":"a","text":"b","content":"c","result":"d","message":"e","error":"f","name":"g","tool_name":"h","tool":"i"})",
       Members{{K::type, "a"},
               {K::text, "b"},
               {K::content, "c"},
               {K::result, "d"},
               {K::message, "e"},
               {K::error, "f"},
               {K::name, "g"},
               {K::tool_name, "h"},
               {K::tool, "i"}}},
      // Nested members are no top-level members.
      {R"({"message":{"type":"inner","text":"t"}})", none},
      {R"({"a":[{"type":"x"}],"b":{"c":{"result":"r"}}})", none},
      {R"({"content":[{"text":"x"}],"type":"t"})", typeIs("t")},
      {R"({"tool_use_result":{"type":"text","name":"n"},"uuid":"u","type":"user"})",
       typeIs("user")},
      // Of duplicate members the last wins, whatever its type.
      {R"({"type":"a","type":"b"})", typeIs("b")},
      {R"({"type":"a","type":1})", none},
      {R"({"type":"a","type":null})", none},
      {R"({"type":"a","type":{"type":"c"}})", none},
      {R"({"type":1,"type":"a"})", typeIs("a")},
      {R"({"type":"a","x":1,"type":""})", typeIs("")},
      // Names are matched once decoded, exactly.
      {R"({"ty\u0070e":"x"})", typeIs("x")},
      {R"({"\u0074\u0065\u0078\u0074":"y"})", Members{{K::text, "y"}}},
      {R"({"type":"a","ty\u0070e":"b"})", typeIs("b")},
      {R"({"tool\u005fname":"t"})", Members{{K::tool_name, "t"}}},
      {R"({"type\u0000":"x"})", none},
      {R"({"Type":"x","TYPE":"y","type ":"z"," type":"w","typ":"v","types":"u"})", none},
      {"{\"ty\xFFpe\":\"x\"}", none},
      {R"({"ty\/pe":"x"})", none},
      // Members of other types are left out.
      {R"({"type":0,"text":true,"content":false,"result":null,"message":[],"error":{},"name":[""],"tool_name":{"a":"b"},"tool":-1.5})",
       none},
  });
}

// `depth` levels: the top-level object holding "type" and a member "a" that
// nests the rest; each level an object when kinds(level) says so.
template <class Kinds>
std::string nested(size_t depth, Kinds kinds) {
  // The two halves grow in step, one container per level, and meet around the innermost value. For
  // depth 3 with arrays the result is `{"type":"x","a":[[1]]}`.
  std::string open = R"({"type":"x","a":)", close;
  // Level 1 is the top-level object already begun in `open`, so the loop starts at 2 and `depth`
  // includes that object.
  for (size_t level = 2; level <= depth; ++level) {
    const bool object = kinds(level);
    open += object ? R"({"k":)" : "[";
    // Closers go in front because the innermost container closes first.
    close.insert(0, object ? "}" : "]");
  }
  // The innermost container holds a value, or nothing.
  if (depth >= 2) {
    // An object level has just added `{"k":`, and a name without a value would make the line
    // malformed. Cutting the last four characters takes off `"k":` and leaves the brace.
    if (kinds(depth))
      open.resize(open.size() - 4);  // "{}"
    else
      open += "1";
  } else {
    open += "1";
  }
  // The extra brace closes the top-level object, for which the loop added no closer.
  return open + close + "}";
}

TEST(DecodeEvent, NestingUpToTheLimit) {
  const auto arrays = [](size_t) { return false; };
  const auto objects = [](size_t) { return true; };
  // This puts an array at level 64 and an object at level 65, so the kind changes right where a
  // 64-level word ends.
  const auto mixed = [](size_t level) { return level % 3 == 0 || level % 64 == 1; };
  std::vector<Case> cases;
  // 63 to 65 and 129 lie around multiples of 64, and 10000 is the deepest level accepted. As the
  // top-level object counts, 10000 means 9999 containers inside it.
  for (const size_t depth : {size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{65}, size_t{129},
                             size_t{9999}, size_t{10000}}) {
    cases.push_back({nested(depth, arrays), typeIs("x")});
    cases.push_back({nested(depth, objects), typeIs("x")});
    cases.push_back({nested(depth, mixed), typeIs("x")});
  }
  // 10001 is the first depth refused, for arrays, objects and the mixture alike.
  for (const size_t depth : {size_t{10001}, size_t{10002}, size_t{20000}}) {
    cases.push_back({nested(depth, arrays), refused});
    cases.push_back({nested(depth, objects), refused});
    cases.push_back({nested(depth, mixed), refused});
  }
  // Brackets in strings do not nest.
  cases.push_back({R"({"text":")" + std::string(20000, '[') + R"(","type":"x"})",
                   Members{{EventKey::type, "x"}, {EventKey::text, std::string(20000, '[')}}});
  // "a" is not one of the nine names, so this string is skipped, not stored. Its escaped quote and
  // backslash must not end it early, or the 20000 braces would count as nesting.
  cases.push_back({R"({"a":"\"\\)" + std::string(20000, '{') + R"(","type":"x"})", typeIs("x")});
  // Siblings at the limit, one after the other.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // Each sibling reaches level 10000, the object plus 9999 arrays. The depth has to fall back
  // after "a", or "b" would exceed the limit.
  const std::string siblings = R"({"a":)" + deep + R"(,"b":)" + deep + R"(,"type":"x"})";
  cases.push_back({siblings, typeIs("x")});
  // One more array around the same value makes 10001 levels.
  cases.push_back({R"({"a":[)" + deep + "]}", refused});
  checkCases(cases);
}

TEST(DecodeEvent, MismatchedClosersAtEveryWordBoundary) {
  // Containers alternate in runs, so that both kinds straddle each 64-level
  // word of the nesting record; one closer of the wrong kind must fail.
  const auto kinds = [](size_t level) { return (level / 5) % 2 == 0; };
  // At 64 levels to a word, 70 levels take two words and 200 take four.
  for (const size_t depth : {size_t{70}, size_t{200}}) {
    const std::string good = nested(depth, kinds);
    // The unaltered line must decode first; otherwise the refusals below would prove nothing.
    EXPECT_TRUE(decodeEvent(good).has_value());
    EXPECT_TRUE(decodesLikeReader(good));
    // The last `depth` bytes are the closers, innermost first. The loop ends before the final
    // byte, the top-level brace, so at depth 70 it tries 69 closers, each swapped in a fresh copy.
    for (size_t i = good.size() - depth; i < good.size() - 1; ++i) {
      std::string bad = good;
      bad[i] = bad[i] == '}' ? ']' : '}';
      EXPECT_FALSE(decodeEvent(bad).has_value()) << i;
      EXPECT_TRUE(decodesLikeReader(bad));
    }
  }
}

// ---- the differential check on many lines ----

std::vector<std::string> fixtureLines() {
  std::vector<std::string> lines;
  // directory_iterator throws if the directory does not exist, so a wrong path fails the test
  // instead of giving an empty list.
  const std::filesystem::path dir = std::filesystem::path(MORVANE_FIXTURES_DIR) / "output";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
  }
  // The mutation test picks lines by index from a seeded generator, so the order has to be stable
  // for a mutation number to name the same line again.
  std::sort(lines.begin(), lines.end());  // directory order is not fixed
  return lines;
}

// Pieces that tend to land on a rule's edge.
constexpr std::string_view snippets[] = {
    // In strings
    "\"", "\\", "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\u0000", "\\uffff",
    "\\ue000\\udbff", "\\x", "\x1f", "\x7f",
    // Structure and white space
    "{", "}", "[", "]", ",", ":", " ", "\t", "\v", "\n", "[[[[", "]]]]", "{\"a\":",
    // Raw UTF-8, valid or not
    "\xef\xbb\xbf", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xef\xbf\xbd",
    // Numbers and literals
    "1e400", "-", "0", ".", "e", "01", "1.5e-7", "null", "true", "fals",
    // Members, some duplicating the nine
    "\"type\":\"m\",", "\"text\":1,", "\"ty\\u0070e\":\"q\",", "\"result\":{\"type\":\"n\"},",
    "\"tool\":\"\\u00e9\\n\",", "\"\":\"\","};

// Next to a digit these make leading zeros, empty fractions and odd exponents. "e400" after a 5
// gives 5e400, which is out of range, while "e308" after a 1 gives 1e308, which is finite.
constexpr std::string_view numberEdits[] = {".", "e", "E+", "e-", "0", "-", "e400", "e308", "x"};

std::string mutate(std::string line, std::mt19937& rng) {
  // Draws from 0 to n - 1. The guard matters once a line has become empty: case 4 then asks for
  // pick(0), and a remainder by zero is undefined.
  const auto pick = [&](size_t n) { return n == 0 ? size_t{0} : rng() % n; };
  // One to three edits, each working on what the one before it left, so a later round may start
  // from an empty line.
  for (size_t round = 0, rounds = 1 + pick(3); round < rounds; ++round) {
    // `at` may equal the length. insert, erase, resize and find_first_of accept that; indexing
    // does not, hence the test in case 0.
    const size_t at = pick(line.size() + 1);
    switch (pick(10)) {
      case 0:  // any byte
        if (at < line.size()) line[at] = static_cast<char>(rng());
        break;
      case 7: {  // a bracket of the other kind
        const size_t bracket = line.find_first_of("{}[]", at);
        if (bracket != line.npos) {
          // The strings are paired by position: '{' at 0 turns into '[' and '[' at 2 turns into
          // '{'. An opener stays an opener and a closer stays a closer.
          constexpr std::string_view from = "{}[]", to = "[]{}";
          line[bracket] = to[from.find(line[bracket])];
        }
        break;
      }
      case 8: {  // a number made odd: a digit before or after one of these
        const size_t digit = line.find_first_of("0123456789", at);
        if (digit != line.npos)
          line.insert(digit + pick(2), numberEdits[pick(std::size(numberEdits))]);
        break;
      }
      case 9:
        // The very start is the one place where a byte order mark is skipped, and a random `at`
        // seldom lands there.
        line.insert(0, snippets[pick(std::size(snippets))]);
        break;
      case 1:
      case 2:
        // Two labels lead here, so this edit has two draws in ten where the others have one.
        line.insert(at, snippets[pick(std::size(snippets))]);
        break;
      case 3:
        line.erase(at, 1 + pick(4));
        break;
      case 4:  // a piece of the line again
        // substr makes its copy before the insertion, so the piece may overlap the place it goes
        // to. It has 1 to 40 bytes, or fewer near the end of the line.
        line.insert(at, line.substr(pick(line.size()), 1 + pick(40)));
        break;
      case 5:
        line.resize(at);
        break;
      case 6:  // a duplicate member first or last
        // The length test keeps out `{}`, where the comma added with the member would make the
        // line malformed. A "type" put first must lose to a later one; a "text" put last must
        // replace an earlier one.
        if (line.size() > 2 && line.front() == '{' && line.back() == '}') {
          if (rng() % 2 == 0)
            line.insert(1, "\"type\":\"dup\",");
          else
            line.insert(line.size() - 1, ",\"text\":\"dup\"");
        }
        break;
    }
  }
  return line;
}

// A random string body: plain text, escapes (some invalid), raw UTF-8
// (some invalid) and control bytes.
std::string randomStringBody(std::mt19937& rng) {
  // The last three entries are singled out by position below, so appending a piece changes which
  // ones are thinned out.
  static constexpr std::string_view pieces[] = {"a",        "text ",        "\\n",
                                                "\\\"",     "\\\\",         "\\/",
                                                "\\t",      "\\u0041",      "\\u00E9",
                                                "\\uE000",  "\\uFFFF",      "\\ud83d\\ude00",
                                                "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                                "\xff",     "\xc0\xaf",     "{[",
                                                "]}",       ":,",           "\\ud800",
                                                "\\q",      "\x01",         "\xef\xbf\xbd"};
  std::string s;
  // `n` counts draws, 0 to 5. A skipped draw is not repeated, it just leaves the body shorter.
  for (size_t i = 0, n = rng() % 6; i < n; ++i) {
    const size_t k = rng() % std::size(pieces);
    // The refused pieces are kept rare, so that most lines decode.
    if (k >= std::size(pieces) - 3 && rng() % 8 != 0) continue;
    s += pieces[k];
  }
  return s;
}

std::string randomValue(std::mt19937& rng, int depth) {
  static constexpr std::string_view scalars[] = {
      "0",     "-1",   "3.25",  "1e5",  "-2.5E-3",
      "1e308", "true", "false", "null", "123456789012345678901"};
  // Refused ones, kept rare.
  static constexpr std::string_view badScalars[] = {"1.", "-", "01", ".5", "1e", "1e400", "tru"};
  // Past depth 3 the draw is limited to strings and scalars, which ends the recursion. Member
  // values start at depth 1, so one nests at most three containers.
  switch (rng() % (depth > 3 ? 3 : 5)) {
    case 0:
    case 1:
      return "\"" + randomStringBody(rng) + "\"";
    case 2:
      if (rng() % 16 == 0) return std::string(badScalars[rng() % std::size(badScalars)]);
      return std::string(scalars[rng() % std::size(scalars)]);
    case 3: {
      std::string s = "[";
      for (size_t i = 0, n = rng() % 4; i < n; ++i)
        s += (i ? "," : "") + randomValue(rng, depth + 1);
      return s + "]";
    }
    default: {
      std::string s = "{";
      // Nested objects use the nine names as well, so a scanner that took a nested member for a
      // top-level one would disagree with the reference.
      for (size_t i = 0, n = rng() % 4; i < n; ++i)
        s += (i ? ",\"" : "\"") + std::string(allKeys[rng() % allKeys.size()].second) +
             "\":" + randomValue(rng, depth + 1);
      return s + "}";
    }
  }
}

// A random event: the nine names (some spelled with escapes, some twice)
// among others, holding any kind of value.
std::string randomEvent(std::mt19937& rng) {
  std::string s = "{";
  // Names are drawn independently, so an event may hold one name twice, plain and escaped. With n
  // = 0 it is `{}`.
  for (size_t i = 0, n = rng() % 8; i < n; ++i) {
    std::string name;
    switch (rng() % 4) {
      case 0:
        name = "other";
        break;
      case 1:  // the same name with its first letter escaped
        name = std::string(allKeys[rng() % allKeys.size()].second);
        name = fmt::format("\\u{:04x}", name[0]) + name.substr(1);
        break;
      default:
        name = allKeys[rng() % allKeys.size()].second;
    }
    s += (i ? ",\"" : "\"") + name + "\":" + (rng() % 3 ? " " : "") + randomValue(rng, 1);
  }
  return s + "}";
}

TEST(DecodeEvent, AgreesWithTheReaderOnMutatedFixtureLines) {
  const std::vector<std::string> lines = fixtureLines();
  // The loop below takes a remainder by lines.size(), so an empty list has to stop the test here.
  ASSERT_FALSE(lines.empty());
  std::mt19937 rng(20240611);
  size_t decoded = 0;
  for (const auto& line : lines) EXPECT_TRUE(decodesLikeReader(line));
  for (int i = 0; i < 4000; ++i) {
    const std::string line = mutate(lines[rng() % lines.size()], rng);
    decoded += decodeEvent(line).has_value();
    EXPECT_TRUE(decodesLikeReader(line)) << "mutation " << i;
  }
  // Both outcomes must be well represented for the check to mean much.
  EXPECT_GT(decoded, 400u);
  // Out of 4000 mutations, more than 400 must decode and more than 400 must be refused.
  EXPECT_LT(decoded, 3600u);
}

TEST(DecodeEvent, AgreesWithTheReaderOnGeneratedEvents) {
  std::mt19937 rng(7);
  size_t decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line = randomEvent(rng);
    // One event in four, 750 in all, is mutated. The others are well formed in structure and get
    // refused only for a bad scalar or string piece.
    if (i % 4 == 0) line = mutate(std::move(line), rng);
    decoded += decodeEvent(line).has_value();
    EXPECT_TRUE(decodesLikeReader(line)) << "event " << i;
  }
  EXPECT_GT(decoded, 600u);
  // At least 101 of the 3000 events must be refused, and at least 601 must decode.
  EXPECT_LT(decoded, 2900u);
}

}  // namespace
}  // namespace morvane::providers
