// The usage object's JSON form: every member in its place, unknowns as
// null, and the decoding that reads it back from a record.
#include "task/usage.hpp"

#include <string>

#include "task/task.hpp"
#include "testing.hpp"

namespace morvane::task {
namespace {

Usage everyFigure() {
  Usage u;
  // By position these are input, cached input, cache write, output and reasoning tokens. The
  // written total is input plus output, 19524 + 101 = 19625; the other three are not added in.
  u.Tokens = {19524, 15015, 906, 101, 34};
  u.CostUSD = 0.023965;
  u.DurationMS = 122;
  u.NumTurns = 2;
  u.Model = "claude-opus-5-6";
  // Out of order, to show the written order.
  u.Models = {{{"claude-opus-5-6", {19524, 101, 0.023965}},
               {"Z\xc3\xa9", {1, 2, std::nullopt}},
               {"claude-haiku-5-5", {5003, 77, 0.0005388}}}};
  return u;
}

TEST(UsageJSON, MembersInOrderAndUnknownsAsNull) {
  // The wanted texts list the members even when nothing is known, unlike a record, which leaves
  // its unset members out. A reader can therefore count on each key being there.
  const struct {
    const char* name;
    Usage usage;
    const char* want;
  } cases[] = {
      {"nothing known", Usage{},
       R"({"input_tokens":null,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null})"},
      {"every figure", everyFigure(),
       R"({"input_tokens":19524,"cached_input_tokens":15015,"cache_write_tokens":906,"output_tokens":101,"reasoning_tokens":34,"total_tokens":19625,"cost_usd":0.023965,"duration_ms":122,"num_turns":2,"model":"claude-opus-5-6","models":{"Zé":{"input_tokens":1,"output_tokens":2,"cost_usd":null},"claude-haiku-5-5":{"input_tokens":5003,"output_tokens":77,"cost_usd":0.0005388},"claude-opus-5-6":{"input_tokens":19524,"output_tokens":101,"cost_usd":0.023965}}})"},
      {"zeros are figures",
       [] {
         Usage u;
         // A zero is known, so it is written as 0, and the total of two zeros is 0 and not null.
         u.Tokens = {0, 0, 0, 0, 0};
         u.CostUSD = 0;
         // An empty but present map is written as {}, while an absent one is written as null.
         u.Models.emplace();
         return u;
       }(),
       R"({"input_tokens":0,"cached_input_tokens":0,"cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,"total_tokens":0,"cost_usd":0,"duration_ms":null,"num_turns":null,"model":null,"models":{}})"},
      {"no total without output",
       [] {
         Usage u;
         // Input alone is no total: both input and output must be known, or total_tokens stays
         // null.
         u.Tokens.InputTokens = 5;
         return u;
       }(),
       R"({"input_tokens":5,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null})"},
      {"no total past 64 bits",
       [] {
         Usage u;
         // INT64_MAX + 1 does not fit in int64, so the total is given up as null while both counts
         // are still written exactly.
         u.Tokens.InputTokens = INT64_MAX;
         u.Tokens.OutputTokens = 1;
         return u;
       }(),
       R"({"input_tokens":9223372036854775807,"cached_input_tokens":null,"cache_write_tokens":null,"output_tokens":1,"reasoning_tokens":null,"total_tokens":null,"cost_usd":null,"duration_ms":null,"num_turns":null,"model":null,"models":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = encode(c.usage, false);
    ASSERT_OK(text);
    EXPECT_EQ(*text, c.want);
    // Read back, it is the same usage.
    const auto back = decodeJSON<Usage>(*text);
    ASSERT_OK(back);
    // The row with models given out of order is read from sorted text and must still be equal, so
    // the order in which models are added carries no meaning.
    EXPECT_EQ(*back, c.usage);
  }
}

TEST(UsageJSON, TokenCountsAreTheFirstFiveMembers) {
  // The third count is left unknown to show null between known figures. There is no total among
  // these members, although input and output are both set.
  const TokenCounts counts{3369, 321, std::nullopt, 101, 42};
  const auto text = encode(counts, false);
  ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      R"({"input_tokens":3369,"cached_input_tokens":321,"cache_write_tokens":null,"output_tokens":101,"reasoning_tokens":42})");
  const auto back = decodeJSON<TokenCounts>(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, counts);
}

TEST(UsageJSON, DecodingFailsOnAMemberOfTheWrongType) {
  // Each message names the type that directly holds the member: a bad figure inside models is
  // reported as ModelUsage.output_tokens, without the model's name. Type names in the messages are
  // int64, float64 and map[string]ModelUsage, and tests comparing the text depend on that wording.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"input_tokens":"1"})",
       "json: field Usage.input_tokens: cannot unmarshal string into int64"},
      {R"({"cost_usd":true})", "json: field Usage.cost_usd: cannot unmarshal bool into float64"},
      {R"({"models":[]})",
       "json: field Usage.models: cannot unmarshal array into map[string]ModelUsage"},
      {R"({"models":{"m":{"output_tokens":1.5}}})",
       "json: field ModelUsage.output_tokens: number is not a whole number for int64"},
      {R"({"model":1})", "json: field Usage.model: cannot unmarshal number into string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One wrong member fails the whole decoding; it is not skipped or read as unknown.
    EXPECT_ERROR(decodeJSON<Usage>(c.text), c.error);
  }
}

}  // namespace
}  // namespace morvane::task
