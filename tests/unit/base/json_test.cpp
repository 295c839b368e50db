/*
 * Pins the exact text the JSON writer produces and the values or errors its readers give, mostly
 * through tables of input and expected result. Text is built with the append functions or a
 * Writer, which holds its failures until finish() consumes it. It is read back through parse() for
 * generic values, or parseNode() followed by decode() for typed ones, and some inputs go through
 * both to hold them to the same answer. The one-pass scanner has no separate notion of validity
 * here: its verdicts are compared with those of parse().
 */
#include "base/json.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "testing.hpp"

namespace morvane::base::json {
namespace {

using morvane::testing::fromHex;
using morvane::testing::loadVectors;

// A failure is folded into the returned string, so a table can compare errors and numbers alike.
std::string number(double v) {
  std::string out;
  auto r = appendNumber(out, v);
  return r ? out : "error: " + r.error().text();
}

TEST(JsonWrite, StringVectors) {
  for (const auto& c : loadVectors("json-strings.json")) {
    std::string out;
    appendString(out, fromHex(c["in_hex"]));
    EXPECT_EQ(out, c["out"].get<std::string>()) << c["in_hex"];
  }
}

TEST(JsonWrite, StringWithoutHTMLEscapes) {
  std::string out;
  appendString(out, "<a> & \xE2\x80\xA8\xff", false);
  EXPECT_EQ(out, "\"<a> & \\u2028\\ufffd\"");
}

TEST(JsonWrite, NumberVectors) {
  for (const auto& c : loadVectors("numbers.json")) {
    // The vector holds the bit pattern of the double, so the input is exact and does not depend on
    // a decimal parser being right.
    const double v = std::bit_cast<double>(std::stoull(c["bits"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(number(v), c["json"].get<std::string>()) << c["bits"];
  }
}

TEST(JsonWrite, NumberLayout) {
  // The rows sit around the switch to exponent form: 0.000001 is plain but 1e-7 is not, and
  // 1.2345678901234567e19 is padded to twenty digits while 1e21 is not written out. An exponent
  // always follows a single leading digit, so 123e300 comes out as 1.23e+302.
  static const struct {
    double in;
    const char* out;
  } cases[] = {
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1.5, "1.5"},
      {2.0, "2"},
      {1.2345678901234567e19, "12345678901234567000"},
      {-1e-7, "-1e-7"},
      {123e300, "1.23e+302"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.in;
}

TEST(JsonWrite, EncodedValuesTakeTheirPlaceLikeAnyOther) {
  Writer w(false);
  w.beginArray();
  w.encoded(R"({"a":[1,"<"]})");
  w.encoded("2");
  w.beginObject();
  w.key("k");
  w.encoded("null");
  w.endObject();
  w.endArray();
  EXPECT_EQ(std::move(w).finish().value_or("?"), R"([{"a":[1,"<"]},2,{"k":null}])");
}

TEST(JsonWrite, NonFiniteNumbersFail) {
  EXPECT_EQ(number(INFINITY), "error: json: unsupported value: +Inf");
  EXPECT_EQ(number(-INFINITY), "error: json: unsupported value: -Inf");
  EXPECT_EQ(number(NAN), "error: json: unsupported value: NaN");
  Writer w(false);
  w.beginArray();
  // The failure is not looked at here: it must outlive the endArray() that follows and come out of
  // finish().
  w.number(NAN);
  w.endArray();
  EXPECT_FALSE(std::move(w).finish().has_value());
}

TEST(JsonWrite, LayoutVectors) {
  for (const auto& c : loadVectors("json-layout.json")) {
    const auto v = parse(c["in"].get<std::string>());
    if (c.contains("error")) {
      EXPECT_FALSE(v.has_value()) << c["in"];
      continue;
    }
    ASSERT_OK(v);
    for (const bool indent : {true, false}) {
      Writer w(indent);
      w.value(*v);
      const auto out = std::move(w).finish();
      ASSERT_OK(out);
      EXPECT_EQ(*out, c[indent ? "indented" : "compact"].get<std::string>()) << c["in"];
    }
  }
}

TEST(JsonWrite, RecordMembersAndTimes) {
  Writer w(true);
  w.beginObject();
  w.member("a", "x");
  // Emptiness and absence differ: memberIfNotEmpty drops an empty string and a zero, while
  // memberIfPresent drops only a missing optional, so "present" is written with its 0.
  w.memberIfNotEmpty("empty", std::string_view{});
  w.memberIfNotEmpty("zero", int64_t{0});
  w.memberIfPresent("present", std::optional<int64_t>{0});
  w.memberIfPresent("absent", std::optional<bool>{});
  // The fields are seconds, nanoseconds and the zone offset in seconds. 1767225600 is midnight UTC
  // on 2026-01-01, so an offset of 3600 shows 01:00:00, and the half second loses its trailing
  // zeros.
  w.member("t", Timestamp{1767225600, 500000000, 3600});
  w.key("list");
  w.strings({});
  w.endObject();
  const auto out = std::move(w).finish();
  ASSERT_OK(out);
  EXPECT_EQ(*out,
            "{\n  \"a\": \"x\",\n  \"present\": 0,\n  \"t\": \"2026-01-01T01:00:00.5+01:00\",\n"
            "  \"list\": []\n}");
}

TEST(JsonRead, InvalidUTF8BecomesReplacement) {
  const auto v = parse(
      "\"a\xff"
      "b\xe2\x82\"");
  ASSERT_OK(v);
  // The stray FF gives one U+FFFD. The cut-off sequence E2 82 gives two, one for each byte. The
  // literals are split because a b straight after \xff or \xBD would be taken as another hex
  // digit.
  EXPECT_EQ(v->get<std::string>(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(toValidUTF8("ok \xEF\xBF\xBD"), "ok \xEF\xBF\xBD");
}

TEST(JsonRead, NumbersAreDoubles) {
  const auto v = parse("{\"n\":12345678901234567890,\"i\":3}");
  ASSERT_OK(v);
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_TRUE((*v)["i"].is_number_float());
}

TEST(JsonRead, Errors) {
  for (const char* in : {"", " ", "{", "[1,]", "{\"a\":1} x", "1E400", "nul"})
    EXPECT_FALSE(parse(in).has_value()) << in;
  EXPECT_EQ(parse("").error().text().substr(0, 17), "json: parse error");
  // The brackets are never closed, so the depth limit has to stop the parser on the way down,
  // before it can report the missing end.
  EXPECT_EQ(parse(std::string(20000, '[')).error().text(), "json: exceeded max depth");
}

// A surrogate escape outside a high-low pair decodes to U+FFFD, in generic
// values and typed decoding alike; a pair, and escapes that only look like
// one, are untouched.
TEST(JsonRead, LoneSurrogatesBecomeReplacement) {
  // In the row with two high surrogates the first is alone and the second pairs with the low one,
  // giving one U+FFFD and then U+1F642. The number of backslashes decides whether an escape is
  // there: two are a literal backslash before plain text, three are a backslash and then an
  // escape.
  static const struct {
    const char* in;  // a JSON string
    std::string want;
  } cases[] = {
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("cut \ud83d")", "cut \xEF\xBF\xBD"},
      {R"("\ude42 low")", "\xEF\xBF\xBD low"},
      {R"("\uD83D\uD83D\uDE42")", "\xEF\xBF\xBD\xF0\x9F\x99\x82"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud83d\ude42")", "\xF0\x9F\x99\x82"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then text
      {R"("\\\ud83d")", "\\\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.in);
    ASSERT_OK(v);
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
    const auto n = parseNode(std::string("{\"k\":") + c.in + "}");
    ASSERT_OK(n);
    std::string decoded;
    ASSERT_OK(decode((*n)["k"], decoded));
    EXPECT_EQ(decoded, c.want) << c.in;
  }
  // Cut short, the escape is still an error.
  for (const char* in : {R"("\ud83d\u)", R"("\ud83d\ude4")", R"("\ud8")"})
    EXPECT_FALSE(parse(in).has_value()) << in;
}

// A NUL byte is data like any other: the parser must not take it for the
// end of the input.
TEST(JsonRead, NULBytesDoNotEndTheText) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL. A plain literal would be cut there when converted,
  // and the first row would become a valid object.
  for (const std::string& in :
       {"{\"a\":1}\0junk"s, "{\"a\":1}\0"s, "\0{}"s, "[1,\0 2]"s, "\"a\0b\""s, "{\"a\0\":1}"s})
    EXPECT_FALSE(parse(in).has_value()) << in.size();
  EXPECT_EQ(parse("{\"a\":1}\0junk"s).error().text(),
            "json: parse error at byte 8: unexpected NUL byte");
  const auto escaped = parse(R"("a\u0000b")");
  ASSERT_OK(escaped);
  EXPECT_EQ(escaped->get<std::string>(), "a\0b"s);
}

TEST(JsonRead, NumberTextsAreKeptAsWrittenNearTheRoot) {
  NumberTexts numbers;
  const auto n = parseNode(
      R"({"id":9007199254740993,"p":{"a":1e3,"m":{"t":-0,"deep":{"x":1}},"s":"1"},"arr":[1.5],)"
      R"("d":2,"d":18446744073709551615})",
      numbers);
  ASSERT_OK(n);
  // Texts are kept for numbers under up to three object keys, so p.m.deep.x is left out, as are
  // the array element and the string "1". For the repeated key d the last text wins. The id is
  // 2^53 + 1, which a double cannot hold, so its text is the one exact record of it.
  const NumberTexts want = {
      {{"id"}, "9007199254740993"},
      {{"p", "a"}, "1e3"},
      {{"p", "m", "t"}, "-0"},
      {{"d"}, "18446744073709551615"},
  };
  EXPECT_EQ(numbers, want);
  // The tree is what parseNode alone gives.
  EXPECT_EQ(*n, parseNode(R"({"id":9007199254740993,"p":{"a":1e3,"m":{"t":-0,"deep":{"x":1}},)"
                          R"("s":"1"},"arr":[1.5],"d":2,"d":18446744073709551615})")
                    .value());
}

TEST(JsonRead, MinusZeroKeepsItsSign) {
  for (const char* in : {"-0", "-0.0", "-0e0", "[-0]", "{\"n\":-0}"}) {
    const auto v = parse(in);
    ASSERT_OK(v);
    const Value& n = v->is_array() ? (*v)[0] : v->is_object() ? (*v)["n"] : *v;
    EXPECT_TRUE(std::signbit(n.get<double>())) << in;
    Writer w(false);
    w.value(*v);
    const auto text = std::move(w).finish();
    ASSERT_OK(text);
    EXPECT_NE(text->find("-0"), std::string::npos) << in;
  }
  for (const char* in : {"0", "0.0", "[0]"}) {
    const auto v = parse(in);
    ASSERT_OK(v);
    EXPECT_FALSE(std::signbit((v->is_array() ? (*v)[0] : *v).get<double>())) << in;
  }
  // In typed decoding too: a float field keeps it, a whole number is 0.
  const auto n = parseNode("-0");
  ASSERT_OK(n);
  // Starts at a positive value, so a decode that left it alone would fail the sign check.
  double d = 1;
  ASSERT_OK(decode(*n, d));
  EXPECT_TRUE(std::signbit(d));
  std::optional<Value> generic;
  ASSERT_OK(decode(*n, generic));
  EXPECT_TRUE(std::signbit(generic->get<double>()));
  const auto converted = toValue(*n);
  ASSERT_OK(converted);
  EXPECT_TRUE(std::signbit(converted->get<double>()));
}

TEST(JsonRead, KeyMatching) {
  // Case is ignored, and two characters outside ASCII fold into it: U+017F matches s and the
  // Kelvin sign U+212A matches k. Matching names can therefore differ in byte length, five against
  // four for task, so lengths cannot be compared first. An accented a stays a different letter.
  static const struct {
    const char* member;
    const char* key;
    bool match;
  } cases[] = {
      {"task", "task", true},
      {"TASK", "task", true},
      {"Task_ID", "task_id", true},
      {"ta\xC5\xBF"
       "k",
       "task", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"tas", "task", false},
      {"tasks", "task", false},
      {"t\xC3\xA1sk", "task", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatches(c.member, c.key), c.match) << c.member;
}

// The one-pass scanner: what it keeps of an object, and that it accepts
// exactly what parse() accepts.
TEST(JsonScan, TopLevelStrings) {
  using namespace std::string_literals;
  constexpr std::string_view names[] = {"a", "b"};
  using Strings = std::array<std::optional<std::string>, 2>;
  // For a repeated name the last value counts even when it is not a string, so "x" followed by 2
  // leaves nothing. Names match exactly, unlike keyMatches, and only at the top level. The
  // enclosing object uses one level of depth, so maxDepth - 1 arrays fit inside it and maxDepth do
  // not. Text that fails late, such as after a trailing comma, gives no strings at all.
  static const struct {
    std::string in;
    Scanned want;
    Strings strings;
  } cases[] = {
      {R"({"a":"x","b":1})", Scanned::object, {"x", std::nullopt}},
      {R"({"b":"y","c":"z","a":"x"})", Scanned::object, {"x", "y"}},
      {R"({"a":"x","a":2})", Scanned::object, {}},
      {R"({"a":1,"a":"x"})", Scanned::object, {"x", std::nullopt}},
      {R"({"\u0061":"\ud83d\ude00 \ud800 \n"})",
       Scanned::object,
       {"\xF0\x9F\x98\x80 \xEF\xBF\xBD \n"}},
      {"{\"a\":\"caf\xE9\"}", Scanned::object, {"caf\xEF\xBF\xBD"}},
      {R"({"A":"x","c":{"a":"y"}})", Scanned::object, {}},
      {"\xEF\xBB\xBF {} ", Scanned::object, {}},
      {" null ", Scanned::null, {}},
      {R"({"a":"x"} x)", Scanned::other, {}},
      {R"({"a":"x",})", Scanned::other, {}},
      {R"({"a":"x","b":1e400})", Scanned::other, {}},
      {"{\"a\":\"x\"}\0"s, Scanned::other, {}},
      {R"({"a":"\ud8"})", Scanned::other, {}},
      {std::string(maxDepth, '[') + std::string(maxDepth, ']'), Scanned::other, {}},
      {R"({"b":)" + std::string(maxDepth - 1, '[') + std::string(maxDepth - 1, ']') + "}",
       Scanned::object,
       {}},
      {R"({"b":)" + std::string(maxDepth, '[') + std::string(maxDepth, ']') + "}",
       Scanned::other,
       {}},
      {R"(["a"])", Scanned::other, {}},
      {"", Scanned::other, {}},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that the scanner clears both slots, also when it finds no object.
    Strings got{"stale", "stale"};
    EXPECT_EQ(scanObject(c.in, names, got), c.want) << c.in;
    EXPECT_EQ(got, c.strings) << c.in;
    const auto v = parse(c.in);
    const bool objectOrNull = v && (v->is_object() || v->is_null());
    EXPECT_EQ(objectOrNull, c.want != Scanned::other) << c.in;
  }
}

// A nested record's error names its innermost field only, however deep.
TEST(JsonRead, DecodeObjectNamesTheInnermostField) {
  struct Inner {
    int64_t n = 0;
  };
  struct Outer {
    Inner inner;
    Inner wrapped;
  };
  // Static storage lets the captureless lambdas in outerFields use this table.
  static constexpr Field<Inner> innerFields[] = {
      {"n", [](const Node& n, Inner& v) { return decode(n, v.n); }},
  };
  static constexpr Field<Outer> outerFields[] = {
      {"inner",
       [](const Node& n, Outer& v) { return decodeObject(n, innerFields, "Inner", v.inner); }},
      {"wrapped",
       [](const Node& n, Outer& v) -> Result<void> {
         TRY_WRAP("context", decodeObject(n, innerFields, "Inner", v.wrapped));
         return {};
       }},
  };
  // An error that already names a field passes up unchanged, so Inner.n stands alone. A wrong type
  // for the whole inner record has no field of its own and gets Outer.inner. Wrapping hides the
  // inner name behind the context text, so the outer field is then put in front.
  static const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"inner":{"n":"x"}})", "json: field Inner.n: cannot unmarshal string into int64"},
      {R"({"inner":5})", "json: field Outer.inner: cannot unmarshal number into Inner"},
      {R"({"wrapped":{"n":1.5}})",
       "json: field Outer.wrapped: context: json: field Inner.n: number is not a whole number "
       "for int64"},
  };
  for (const auto& c : cases) {
    const auto n = parseNode(c.in);
    ASSERT_OK(n);
    Outer out;
    EXPECT_ERROR(decodeObject(*n, outerFields, "Outer", out), c.error);
  }
}

TEST(JsonRead, WholeNumberDecoding) {
  // The spelling decides, not the value: 30.0 and 1e2 are refused although both are whole. One
  // past the largest int64_t is refused rather than wrapped.
  static const struct {
    const char* in;
    bool ok;
    int64_t value;
  } cases[] = {
      {"30", true, 30},
      {"-0", true, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"30.0", false, 0},
      {"1e2", false, 0},
      {"\"30\"", false, 0},
      {"null", true, 7},
  };
  for (const auto& c : cases) {
    const auto n = parseNode(c.in);
    ASSERT_OK(n);
    // The 7 shows that null succeeds and leaves the target as it was.
    int64_t v = 7;
    const auto r = decode(*n, v);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

}  // namespace
}  // namespace morvane::base::json
