/*
 * Tests the flag parser and the functions that turn text into integers, floating-point numbers and
 * booleans. A FlagSet is bound to variables by address; parsing writes into them and returns the
 * words left over, so a variable's value beforehand is its default and it must live as long as the
 * set is used. The broad parsing cases come from a file of vectors, while the number and boolean
 * cases are tables here, with the edge cases of prefixes, underscores and range.
 */
#include "base/flags.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "testing.hpp"

namespace morvane::base {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// NaN is not equal even to itself, so a plain comparison would fail where NaN is the right result.
bool sameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

TEST(FlagSet, Vectors) {
  for (const auto& v : testing::loadVectors("flags.json")) {
    auto args = v["args"].get<std::vector<std::string>>();
    SCOPED_TRACE(v["args"].dump());

    // The variables are declared inside the loop so that every vector starts from the same
    // defaults. The vectors list the value of all five flags, so 500 and "raw" must match what the
    // file expects for flags not given.
    std::string storeRoot;
    bool follow = false;
    int64_t pollMS = 500;
    std::string eventMode = "raw";
    double budget = 0;
    FlagSet flags;
    flags.string("store-root", &storeRoot);
    flags.boolean("follow", &follow);
    flags.integer("poll-ms", &pollMS);
    flags.string("event-mode", &eventMode);
    flags.number("budget", &budget);

    auto rest = flags.parse(args);
    // A vector with an error has only its message compared; what the variables hold after a failed
    // parse is not checked.
    if (!v["error"].is_null()) {
      EXPECT_ERROR(rest, v["error"].get<std::string>());
      continue;
    }
    ASSERT_OK(rest);
    EXPECT_EQ(*rest, v["rest"].get<std::vector<std::string>>());
    const auto& want = v["values"];
    EXPECT_EQ(storeRoot, want["store-root"].get<std::string>());
    EXPECT_EQ(follow, want["follow"].get<bool>());
    EXPECT_EQ(pollMS, want["poll-ms"].get<int64_t>());
    EXPECT_EQ(eventMode, want["event-mode"].get<std::string>());
    // The expected budget is text ("0.25", "+Inf", "NaN"); strtod reads all of them.
    double wantBudget = std::strtod(want["budget"].get<std::string>().c_str(), nullptr);
    EXPECT_TRUE(sameDouble(budget, wantBudget)) << budget << " want " << want["budget"];
  }
}

TEST(FlagSet, StringsCollectRepeatedValues) {
  // The initial entry must survive: repeated values are appended to what the list already holds
  // and do not replace it.
  std::vector<std::string> allowed{"default"};
  std::string name;
  FlagSet flags;
  flags.strings("allow", &allowed);
  flags.string("name", &name);

  // One or two dashes and a separate or joined value all work. The word after --allow is its value
  // even if it begins with a dash, so "-c" is collected and not refused as an unknown flag.
  auto rest = flags.parse({"--allow", "a", "-allow=b", "--name", "x", "--allow", "-c", "tail"});
  ASSERT_OK(rest);
  EXPECT_EQ(allowed, (std::vector<std::string>{"default", "a", "b", "-c"}));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(*rest, std::vector<std::string>{"tail"});
}

// A flag met is given even with its default value; the next Parse starts afresh.
TEST(FlagSet, GivenTellsAFlagMetFromADefault) {
  // Being given means being met, whatever the value: --follow=false counts. In the last two rows
  // --model stands behind "--" or behind a plain word, where flags are no longer read, so it does
  // not count.
  const struct {
    std::vector<std::string> args;
    bool model, follow;
  } cases[] = {
      {{}, false, false},
      {{"--model", ""}, true, false},
      {{"-model=m", "--follow=false"}, true, true},
      {{"--follow", "--", "--model"}, false, true},
      {{"word", "--model", "m"}, false, false},
  };
  for (const auto& c : cases) {
    std::string model;
    bool follow = false;
    FlagSet flags;
    flags.string("model", &model);
    flags.boolean("follow", &follow);
    ASSERT_TRUE(flags.parse(c.args).has_value());
    EXPECT_EQ(flags.given("model"), c.model) << c.args.size();
    EXPECT_EQ(flags.given("follow"), c.follow) << c.args.size();
    // Asking about a name that was never bound is allowed and gives false.
    EXPECT_FALSE(flags.given("other"));
  }
}

TEST(FlagSet, ListsItsFlagsAsBound) {
  static constexpr std::string_view modes[] = {"raw", "normalized"};
  std::string root, mode;
  bool follow = false;
  int64_t n = 0;
  std::vector<std::string> all;
  FlagSet flags;
  flags.string("store-root", &root, {"dir", "The store."});
  flags.boolean("follow", &follow, {.text = "Follow."});
  flags.integer("limit", &n);
  flags.strings("status", &all, {"states", "States.", modes});
  flags.string("event-mode", &mode, {"mode", "Events.", modes});
  const std::vector<FlagInfo> listed = flags.bound();
  ASSERT_EQ(listed.size(), 5u);
  // The flags are listed in the order they were bound, not by name. The limit was bound without a
  // description and is listed all the same, with no choices.
  static const struct {
    std::string_view name;
    FlagKind kind;
    std::string_view value, text;
    size_t choices;
  } want[] = {
      {"store-root", FlagKind::string, "dir", "The store.", 0},
      {"follow", FlagKind::boolean, "", "Follow.", 0},
      {"limit", FlagKind::integer, "", "", 0},
      {"status", FlagKind::strings, "states", "States.", 2},
      {"event-mode", FlagKind::string, "mode", "Events.", 2},
  };
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].name, want[i].name);
    EXPECT_EQ(listed[i].kind, want[i].kind) << want[i].name;
    EXPECT_EQ(listed[i].doc.value, want[i].value) << want[i].name;
    EXPECT_EQ(listed[i].doc.text, want[i].text) << want[i].name;
    EXPECT_EQ(listed[i].doc.choices.size(), want[i].choices) << want[i].name;
  }
  // A description changes nothing in parsing.
  ASSERT_OK(flags.parse({"--limit=3", "--follow", "--status", "a"}));
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(follow);
  // "a" is not one of the choices listed for this flag and is still taken, so the choices are a
  // description and not a check.
  EXPECT_EQ(all, std::vector<std::string>{"a"});
}

TEST(ParseInt, EdgeCases) {
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  // A leading 0 alone means octal, so 0_7 is 7 and 08 has a bad digit. An underscore may stand
  // between digits or right after a prefix, as in 0x_1F, but not first, last or doubled. The
  // magnitude 2^63 is accepted only with a minus sign, and a full 64-bit hexadecimal value is out
  // of range instead of wrapping to -1. The long row ending in x reports the range, so overflow is
  // noticed before the bad character.
  struct {
    const char* in;
    std::optional<int64_t> want;
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"-0b11", -3, nullptr},
      {"0X1f", 31, nullptr},
      {"0x_1F", 31, nullptr},
      {"0_7", 7, nullptr},
      {"9223372036854775807", max, nullptr},
      {"-9223372036854775808", min, nullptr},
      {"-0x8000000000000000", min, nullptr},
      {"9223372036854775808", {}, "value out of range"},
      {"-9223372036854775809", {}, "value out of range"},
      {"0xFFFFFFFFFFFFFFFF", {}, "value out of range"},
      {"99999999999999999999x", {}, "value out of range"},
      {"", {}, "parse error"},
      {"-", {}, "parse error"},
      {"+-1", {}, "parse error"},
      {"0x", {}, "parse error"},
      {"0o", {}, "parse error"},
      {"0b2", {}, "parse error"},
      {"08", {}, "parse error"},
      {"_1", {}, "parse error"},
      {"1_", {}, "parse error"},
      {"1__0", {}, "parse error"},
      {"0x_", {}, "parse error"},
      {" 1", {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseInt(c.in);
    if (c.error) {
      EXPECT_ERROR(got, c.error);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ParseFloat, EdgeCases) {
  // Hexadecimal needs a p exponent, a power of two: 0x1.8p1 is 1.5 * 2 = 3, while 0x1e5 fails
  // because its e is just another digit. Too small a number quietly becomes 0, as 1e-400 does, but
  // too large a one is an error, so infinity comes only from writing it out. An underscore must
  // stand between digits, which refuses 1_.5.
  struct {
    const char* in;
    std::optional<double> want;
    const char* error;
  } cases[] = {
      {"5.", 5, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"1.5E+3", 1500, nullptr},
      {"0.1", 0.1, nullptr},
      {"0x1.8p1", 3, nullptr},
      {"0X.8P0", 0.5, nullptr},
      {"0x1p-1074", std::numeric_limits<double>::denorm_min(), nullptr},
      {"1e-400", 0, nullptr},
      {"4e-320", 4e-320, nullptr},
      {"+inf", inf, nullptr},
      {"INFINITY", inf, nullptr},
      {"-nan", nan, nullptr},
      {"nAn", nan, nullptr},
      {"-1e400", {}, "value out of range"},
      {"0x1p1024", {}, "value out of range"},
      {"infin", {}, "parse error"},
      {"nan(1)", {}, "parse error"},
      {"0x1", {}, "parse error"},
      {"0x1e5", {}, "parse error"},
      {"0b1", {}, "parse error"},
      {"", {}, "parse error"},
      {".", {}, "parse error"},
      {"e5", {}, "parse error"},
      {"1e", {}, "parse error"},
      {"1e+", {}, "parse error"},
      {"1.2.3", {}, "parse error"},
      {"1_.5", {}, "parse error"},
      {"_1", {}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseFloat(c.in);
    if (c.error) {
      EXPECT_ERROR(got, c.error);
    } else {
      ASSERT_OK(got);
      // The comparison takes any NaN for any other, so the sign of -nan is not checked.
      EXPECT_TRUE(sameDouble(*got, *c.want)) << *got;
    }
  }
}

// Each word is accepted in lower case, in capitals and with a capital first letter. Other mixtures
// such as tRUE fail, and blanks are not trimmed.
TEST(ParseBool, Words) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parseBool(s), false) << s;
  for (const char* s : {"", "yes", "tRUE", "2", "true "}) EXPECT_ERROR(parseBool(s), "parse error");
}

}  // namespace
}  // namespace morvane::base
