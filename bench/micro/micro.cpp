// Micro benchmarks of the hot pure code, on generated inputs of the size and
// shape met in long agent sessions. Figures are bytes of input per second.
// Building and running: see README.md next to this file. Inputs are
// generated on first use, outside the timed loops.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "inputs.hpp"
#include "providers/providers.hpp"
#include "providers/stream.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "task/task.hpp"

namespace {

using namespace morvane;

constexpr size_t MB = size_t{1} << 20;

const std::string& streamInput() {
  static const std::string s = bench::claudeStream(50 * MB);
  return s;
}

// A finished task's report as status and wait print it.
task::ResultPayload bigPayload() {
  task::ResultPayload p;
  p.TaskID = "1741000000123456789";
  p.Provider = "claude";
  p.Status = std::string(task::StatusSucceeded);
  p.WorkerPID = 48211;
  p.ChildPID = 48215;
  p.ExitCode = 0;
  p.Command = "claude --print 'Review the runner' --output-format stream-json --verbose";
  p.Result = bench::answerText(1 * MB);
  p.StartedAt = base::Timestamp{1741000000, 123456789, 3600};
  p.CompletedAt = base::Timestamp{1741002400, 987654321, 3600};
  p.LastActivityAt = p.CompletedAt;
  const std::string dir = "/home/dev/.morvane/tasks/1741000000123456789/";
  p.StdoutPath = dir + "stdout.log";
  p.StderrPath = dir + "stderr.log";
  p.ResultPath = dir + "result.txt";
  p.NormalizedResultPath = dir + "normalized_result.json";
  return p;
}

void BM_EncodeResultPayload(benchmark::State& state) {
  static const task::ResultPayload payload = bigPayload();
  for (auto _ : state) {
    auto out = task::encode(payload, true);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.Result.size()));
}
BENCHMARK(BM_EncodeResultPayload)->Unit(benchmark::kMillisecond);

void BM_ClaudeExtractResult(benchmark::State& state) {
  const std::string& stream = streamInput();
  const auto provider = providers::Registry("claude");
  if (!provider) {
    state.SkipWithError(provider.error().text().c_str());
    return;
  }
  const task::Request req;  // the default output format: stream-json
  int64_t events = 0;
  for (auto _ : state) {
    task::NormalizedResult r = (*provider)->ExtractResult(stream, "", req);
    events = r.StreamEventCount;
    benchmark::DoNotOptimize(r);
  }
  // An input the reader did not take for a stream would measure something else.
  if (events < 2) state.SkipWithError("the generated stream was not read as events");
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ClaudeExtractResult)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NormalizeStreamJSON(benchmark::State& state) {
  const std::string& stream = streamInput();
  int64_t events = 0;
  for (auto _ : state) {
    task::NormalizedResult r = providers::normalizeStreamJSON(stream, "", "no output");
    events = r.StreamEventCount;
    benchmark::DoNotOptimize(r);
  }
  if (events < 2) state.SkipWithError("the generated stream was not read as events");
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_NormalizeStreamJSON)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arg 1: retried rate-limit errors among the progress lines; 0: progress only.
void BM_DiagnosticExcerpt(benchmark::State& state) {
  static const std::string withErrors = bench::progressStderr(1 * MB, true);
  static const std::string progressOnly = bench::progressStderr(1 * MB, false);
  const std::string& input = state.range(0) != 0 ? withErrors : progressOnly;
  for (auto _ : state) {
    std::string excerpt = runner::diagnosticExcerpt(input);
    benchmark::DoNotOptimize(excerpt.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_DiagnosticExcerpt)->ArgName("errors")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_JSONParse(benchmark::State& state) {
  static const std::string doc = bench::structuredAnswer(10 * MB);
  for (auto _ : state) {
    auto v = base::json::parse(doc);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(v->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JSONParse)->Unit(benchmark::kMillisecond);

}  // namespace
