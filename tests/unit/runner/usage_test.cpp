// The sums of the usage command over a store of records with known figures.
#include <gtest/gtest.h>

#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::runner {
namespace {

using morvane::testing::must;

// Task ids count nanoseconds since the epoch. The ids built from this come to about 1.77e18,
// within an int64_t's limit of about 9.22e18.
constexpr int64_t second = 1'000'000'000;
// Noon, so the few nanoseconds added to tell ids apart cannot move a task into another UTC day.
constexpr int64_t day1 = 1767268800 * second;  // 2026-01-01T12:00:00Z
constexpr int64_t day2 = day1 + 86400 * second;

// Fills a fresh store with four succeeded tasks before each test and compares the sums as JSON
// text. The expected strings depend on every figure in SetUp, so a changed figure or a fifth
// record changes the totals of several cases.
class UsageTest : public morvane::testing::TempStoreTest {
 protected:
  UsageTest() : TempStoreTest("morvane-usage") {}

  void SetUp() override {
    // These tests only read records and start no worker, so the binary's path is a placeholder.
    runner_.emplace(must(Runner::create(&*store_, "/bin/false", nullptr)));
    // Builds one model's share of a task, for haiku as well as for opus.
    const auto opus = [](int64_t in, int64_t out, std::optional<double> cost) {
      return task::ModelUsage{in, out, cost};
    };
    add(day1, "claude",
        task::Usage{.Tokens = {100, 10, 5, 20, std::nullopt},
                    .CostUSD = 0.5,
                    .Model = "opus",
                    .Models = {{{"opus", opus(100, 20, 0.5)}}}});
    // The task has no cost of its own although haiku's share has one. So the total stays at 0.5
    // and counts the task as without cost, and the 0.25 shows only when grouping by model.
    add(day2 + 1, "claude",
        task::Usage{
            .Tokens = {50, std::nullopt, std::nullopt, 5, 1},
            .Model = "opus",
            .Models = {{{"haiku", opus(10, 1, 0.25)}, {"opus", opus(40, 4, std::nullopt)}}}});
    // Names no model, so by model it falls under the null key.
    add(day2 + 2, "codex", task::Usage{.Tokens = {30, 3, std::nullopt, 7, 2}});
    // A task without usage still counts as a task; its figures stay null rather than zero.
    add(day2 + 3, "gemini", std::nullopt);
  }

  // The creation time goes into the record only as its id, so grouping by day and Since have to
  // work from the id. Two tasks with the same `created` would share an id.
  void add(int64_t created, std::string_view provider, std::optional<task::Usage> usage) {
    task::Record rec;
    rec.TaskID = std::to_string(created);
    rec.Request.Provider = provider;
    rec.Request.Task = "t";
    rec.Status = task::StatusSucceeded;
    rec.Usage = std::move(usage);
    must(store_->Create(rec));
  }

  // Comparing the encoded text also checks the order of groups and members, and null against zero.
  std::string sums(const UsageFilter& filter) const {
    return must(task::encode(must(runner_->SumUsage(filter)), false));
  }

  std::optional<Runner> runner_;
};

// total_tokens is input plus output, with the cached and reasoning figures not added again: 180 +
// 32 = 212. By model, the second claude task counts under both haiku and opus, so the groups hold
// 1 + 2 + 2 = 5 tasks while the total says 4.
TEST_F(UsageTest, SumsTheKnownFigures) {
  // Every token member, by provider, by day, and over all.
  const std::string total =
      R"("total":{"tasks":4,"input_tokens":180,"cached_input_tokens":13,"cache_write_tokens":5,)"
      R"("output_tokens":32,"reasoning_tokens":3,"total_tokens":212,"cost_usd":0.5,)"
      R"("tasks_without_cost":3})";
  const struct {
    const char* name;
    UsageFilter filter;
    std::string want;
  } cases[] = {
      {"by provider",
       {},
       R"({"groups":[{"key":"claude","tasks":2,"input_tokens":150,"cached_input_tokens":10,)"
       R"("cache_write_tokens":5,"output_tokens":25,"reasoning_tokens":1,"total_tokens":175,)"
       R"("cost_usd":0.5,"tasks_without_cost":1},)"
       R"({"key":"codex","tasks":1,"input_tokens":30,"cached_input_tokens":3,)"
       R"("cache_write_tokens":null,"output_tokens":7,"reasoning_tokens":2,"total_tokens":37,)"
       R"("cost_usd":null,"tasks_without_cost":1},)"
       R"({"key":"gemini","tasks":1,"input_tokens":null,"cached_input_tokens":null,)"
       R"("cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,)"
       R"("total_tokens":null,"cost_usd":null,"tasks_without_cost":1}],)" +
           total + "}"},
      {"by day",
       {.By = UsageGroup::day},
       R"({"groups":[{"key":"2026-01-01","tasks":1,"input_tokens":100,)"
       R"("cached_input_tokens":10,"cache_write_tokens":5,"output_tokens":20,)"
       R"("reasoning_tokens":null,"total_tokens":120,"cost_usd":0.5,"tasks_without_cost":0},)"
       R"({"key":"2026-01-02","tasks":3,"input_tokens":80,"cached_input_tokens":3,)"
       R"("cache_write_tokens":null,"output_tokens":12,"reasoning_tokens":3,)"
       R"("total_tokens":92,"cost_usd":null,"tasks_without_cost":3}],)" +
           total + "}"},
      // Per model only input, output and cost; a task naming no model last.
      {"by model",
       {.By = UsageGroup::model},
       R"({"groups":[{"key":"haiku","tasks":1,"input_tokens":10,"output_tokens":1,)"
       R"("cost_usd":0.25,"tasks_without_cost":0},)"
       R"({"key":"opus","tasks":2,"input_tokens":140,"output_tokens":24,"cost_usd":0.5,)"
       R"("tasks_without_cost":1},)"
       R"({"key":null,"tasks":2,"input_tokens":30,"output_tokens":7,"cost_usd":null,)"
       R"("tasks_without_cost":2}],)" +
           total + "}"},
      {"one provider",
       {.Provider = "Codex"},
       R"({"groups":[{"key":"codex","tasks":1,"input_tokens":30,"cached_input_tokens":3,)"
       R"("cache_write_tokens":null,"output_tokens":7,"reasoning_tokens":2,"total_tokens":37,)"
       R"("cost_usd":null,"tasks_without_cost":1}],)"
       R"("total":{"tasks":1,"input_tokens":30,"cached_input_tokens":3,)"
       R"("cache_write_tokens":null,"output_tokens":7,"reasoning_tokens":2,"total_tokens":37,)"
       R"("cost_usd":null,"tasks_without_cost":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(sums(c.filter), c.want) << c.name;
}

TEST_F(UsageTest, SinceCountsOnlyTheRecentTasks) {
  const base::Timestamp now = base::now();
  // One hour old, so inside the two-hour window, while the records of SetUp lie before it. With
  // only the input known, total_tokens stays null instead of becoming 7.
  add((now.seconds - 3600) * second, "claude", task::Usage{.Tokens = {.InputTokens = 7}});
  EXPECT_EQ(sums({.Since = std::chrono::hours(2)}),
            R"({"groups":[{"key":"claude","tasks":1,"input_tokens":7,"cached_input_tokens":null,)"
            R"("cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,)"
            R"("total_tokens":null,"cost_usd":null,"tasks_without_cost":1}],)"
            R"("total":{"tasks":1,"input_tokens":7,"cached_input_tokens":null,)"
            R"("cache_write_tokens":null,"output_tokens":null,"reasoning_tokens":null,)"
            R"("total_tokens":null,"cost_usd":null,"tasks_without_cost":1}})");
}

TEST_F(UsageTest, RefusesAnUnknownProviderOrGrouping) {
  EXPECT_ERROR(runner_->SumUsage({.Provider = "nope"}), R"(unsupported provider "nope")");
  // The grouping is refused while its name is parsed, before there is a filter to sum with.
  EXPECT_ERROR(ParseUsageGroup("week"), R"(unknown grouping "week": use provider, model or day)");
}

}  // namespace
}  // namespace morvane::runner
