/*
 * Checks the UTF-8 helpers in three ways: against vector files, against hand-written tables, and
 * by sweeps over the whole code point range. Input that may be invalid UTF-8 is written as hex or
 * byte escapes. The utf8 helper builds input for both the trimming and the decoding tests, so a
 * change in appendRune can fail tests of other functions. The sweeps use ASSERT, so the first
 * mismatch ends the test instead of printing one failure per code point.
 */
#include "base/text.hpp"

#include <set>
#include <string>
#include <vector>

#include "testing.hpp"

namespace morvane::base {
namespace {

using morvane::testing::fromHex;
using morvane::testing::loadVectors;

std::string utf8(char32_t r) {
  std::string out;
  appendRune(out, r);
  return out;
}

TEST(TextQuote, ReferenceVectors) {
  const auto vectors = loadVectors("quote.json");
  // Without this an empty vector file would let the loop pass with nothing checked.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    // Inputs are hex because a JSON string cannot carry arbitrary bytes.
    const std::string hex = v.at("in_hex");
    EXPECT_EQ(quote(fromHex(hex)), v.at("out").get<std::string>()) << "in_hex " << hex;
  }
}

TEST(TextTrimSpace, ReferenceExamples) {
  const auto vectors = loadVectors("trim-whitespace.json");
  for (const auto& v : vectors.at("examples")) {
    const std::string hex = v.at("in_hex");
    EXPECT_EQ(trimSpace(fromHex(hex)), v.at("out").get<std::string>()) << "in_hex " << hex;
  }
}

TEST(TextTrimSpace, TrimsExactlyTheListedCodePoints) {
  const auto vectors = loadVectors("trim-whitespace.json");
  std::set<char32_t> listed;
  // substr(2) drops a two-character prefix and the rest is read in base 16, so U+0085 gives 0x85.
  for (const auto& name : vectors.at("trimmed_code_points"))
    listed.insert(
        static_cast<char32_t>(std::stoul(name.get<std::string>().substr(2), nullptr, 16)));
  ASSERT_FALSE(listed.empty());

  // Every value is tried, surrogates included, so a space missing from isSpace and one too many
  // both fail.
  for (char32_t r = 0; r <= 0x10FFFF; ++r)
    ASSERT_EQ(isSpace(r), listed.contains(r)) << std::hex << "U+" << static_cast<unsigned>(r);
  for (char32_t r : listed) {
    const std::string sp = utf8(r);
    // Two copies on each side show that trimming repeats, and the inner space must survive even
    // when r is that same character.
    EXPECT_EQ(trimSpace(sp + sp + "x y" + sp + sp), "x y") << std::hex << static_cast<unsigned>(r);
  }
}

TEST(TextTrimSpace, StopsAtInvalidBytesAndEmptiesBlankText) {
  struct Case {
    std::string in, out;
  };
  // The third input is U+00A0 followed by U+3000, so trimming has to take off whole sequences of
  // different lengths.
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\xc2\xa0\xe3\x80\x80", ""},
      {"\x80 x \xc2", "\x80 x \xc2"},  // lone continuation and truncated lead stay
      {" \xe2\x80 ", "\xe2\x80"},      // a truncated U+2000-range space is not space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.out) << quote(c.in);
    // A text is blank exactly when trimming leaves nothing, so the empty string counts as blank.
    EXPECT_EQ(isBlank(c.in), c.out.empty()) << quote(c.in);
  }
}

TEST(TextDecodeRune, DecodesWholeInputs) {
  struct Case {
    const char* hex;
    std::vector<DecodedRune> runes;
  };
  // An invalid byte gives runeError with size 1, the empty input gives size 0 and an encoded
  // U+FFFD gives size 3. Only the size tells these apart.
  const Case cases[] = {
      {"", {{runeError, 0}}},
      {"61", {{'a', 1}}},
      {"c3a9", {{0xE9, 2}}},
      {"e282ac", {{0x20AC, 3}}},
      {"f09f9982", {{0x1F642, 4}}},
      {"f48fbfbf", {{0x10FFFF, 4}}},
      {"efbfbd", {{runeError, 3}}},  // a real U+FFFD is valid
      // Overlong forms.
      {"c0af", {{runeError, 1}, {runeError, 1}}},
      {"e080af", {{runeError, 1}, {runeError, 1}, {runeError, 1}}},
      {"f08282ac", {{runeError, 1}, {runeError, 1}, {runeError, 1}, {runeError, 1}}},
      // Surrogates and values above U+10FFFF.
      {"eda080", {{runeError, 1}, {runeError, 1}, {runeError, 1}}},
      {"edbfbf", {{runeError, 1}, {runeError, 1}, {runeError, 1}}},
      {"f4908080", {{runeError, 1}, {runeError, 1}, {runeError, 1}, {runeError, 1}}},
      {"f5", {{runeError, 1}}},
      // Truncated and interrupted sequences.
      {"e28261", {{runeError, 1}, {runeError, 1}, {'a', 1}}},
      {"f09f99", {{runeError, 1}, {runeError, 1}, {runeError, 1}}},
      {"c3", {{runeError, 1}}},
      {"80", {{runeError, 1}}},
  };
  for (const auto& c : cases) {
    const std::string in = fromHex(c.hex);
    std::string_view rest = in;
    std::vector<DecodedRune> got;
    // The body runs once even for empty input, which is how the {runeError, 0} row is reached. For
    // other input each step must consume at least one byte or the loop would not end. With e28261
    // the rest goes to 8261, then 61, then nothing.
    do {
      got.push_back(decodeRune(rest));
      rest.remove_prefix(static_cast<std::size_t>(got.back().size));
    } while (!rest.empty());
    // Stops here on a mismatch, since the loop below indexes c.runes by the length of got.
    ASSERT_EQ(got.size(), c.runes.size()) << c.hex;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rune, c.runes[i].rune) << c.hex << " rune " << i;
      EXPECT_EQ(got[i].size, c.runes[i].size) << c.hex << " rune " << i;
    }
  }
}

TEST(TextAppendRune, RoundTripsEveryScalarValue) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates have no UTF-8 form and would come back as U+FFFD, so they are left out here and
    // one is checked after the loop.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    const std::string s = utf8(r);
    const DecodedRune d = decodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(static_cast<std::size_t>(d.size), s.size());
  }
  EXPECT_EQ(utf8(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(utf8(0x110000), "\xef\xbf\xbd");
}

TEST(TextToLower, SimpleMapping) {
  struct Case {
    std::string in, out;
  };
  // Output length can differ from input length. The last row turns 5 bytes into 11, because each
  // of its three invalid bytes becomes a three-byte U+FFFD.
  const Case cases[] = {
      {"", ""},
      {"Hello, World 42!", "hello, world 42!"},
      {"ÀÉ", "àé"},
      {"ΑΒΓ ΣΩ", "αβγ σω"},  // simple mapping: no final sigma
      {"\u212a", "k"},       // Kelvin sign shrinks to one byte
      {"\u023a", "\u2c65"},  // and Ⱥ grows to three
      {"\u0130", "i"},       // İ has a simple mapping without the combining dot
      {"\u1e9e", "\u00df"},  // capital sharp s
      {"ĀāĂ", "āāă"},        // alternating blocks leave lower case alone
      {"Ǆǅǆ", "ǆǆǆ"},        // title case maps too
      {"ДЖ\U00010400", "дж\U00010428"},
      {"a\xffZ\xe2\x82", "a\ufffdz\ufffd\ufffd"},  // invalid bytes one by one
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.out) << quote(c.in);
}

TEST(TextIsPrint, Categories) {
  struct Case {
    char32_t r;
    bool printable;
  };
  // Of the spaces only U+0020 is printable here, not U+00A0 or U+3000. Several rows sit on range
  // ends: 0x2A6DF is printable and the next value, 0x2A6E0, is not.
  const Case cases[] = {
      {' ', true},       {'~', true},      {0x7F, false},    {0x00, false},     {0x0085, false},
      {0x00A0, false},   {0x00AD, false},  {0x00E9, true},   {0x0300, true},    {0x0378, false},
      {0x200B, false},   {0x2028, false},  {0x3000, false},  {0x3400, true},    {0x4DBF, true},
      {0x4DC0, true},    {0x9FFF, true},   {0xAC00, true},   {0xD7A3, true},    {0xD800, false},
      {0xE000, false},   {0xFEFF, false},  {0xFFFD, true},   {0x1F642, true},   {0x20000, true},
      {0x2A6DF, true},   {0x2A6E0, false}, {0xE0001, false}, {0x10FFFD, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPrint(c.r), c.printable) << std::hex << "U+" << static_cast<unsigned>(c.r);
}

}  // namespace
}  // namespace morvane::base
