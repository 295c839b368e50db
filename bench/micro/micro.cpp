// Micro benchmarks of the hot pure code, on generated inputs of the size and
// shape met in long agent sessions. Figures are bytes of input per second.
// Building and running: see README.md next to this file. Inputs are
// generated on first use, outside the timed loops.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "inputs.hpp"
#include "providers/providers.hpp"
#include "providers/stream.hpp"
#include "runner/detail.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "task/task.hpp"

namespace {

using namespace morvane;

constexpr size_t MB = size_t{1} << 20;

const std::string& streamInput() {
  static const std::string s = bench::claudeStream(50 * MB);
  return s;
}

// The times and file paths of task 1741000000123456789 after its run, in a
// report or a record.
template <class T>
void setFinishedRun(T& v) {
  v.StartedAt = base::Timestamp{1741000000, 123456789, 3600};
  v.CompletedAt = base::Timestamp{1741002400, 987654321, 3600};
  v.LastActivityAt = v.CompletedAt;
  const std::string dir = "/home/dev/.morvane/tasks/1741000000123456789/";
  v.StdoutPath = dir + "stdout.log";
  v.StderrPath = dir + "stderr.log";
  v.ResultPath = dir + "result.txt";
  v.NormalizedResultPath = dir + "normalized_result.json";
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
  setFinishedRun(p);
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

// A stored task's record: a request with the members a typical run sets
// and those of a finished run.
task::Record storedRecord() {
  task::Record rec;
  rec.TaskID = "1741000000123456789";
  task::Request& q = rec.Request;
  q.Provider = "claude";
  q.Task = "Review the runner's error paths and list every descriptor left open";
  q.WorkingDir = "/home/dev/src/morvane-backend";
  q.Model = "sonnet";
  q.Args = {"--verbose"};
  q.TimeoutSeconds = 1800;
  q.SkipPermissions = true;
  q.MaxTurns = 40;
  q.AddDirs = {"/home/dev/src/shared"};
  q.AllowedTools = {"Bash", "Read", "Edit"};
  q.MaxBudgetUSD = 2.5;
  rec.Status = std::string(task::StatusSucceeded);
  rec.Command = {"claude", "--print", q.Task, "--output-format", "stream-json", "--verbose"};
  rec.CommandString = "claude --print '" + q.Task + "' --output-format stream-json --verbose";
  rec.WorkerPID = 48211;
  rec.ChildPID = 48215;
  rec.ExitCode = 0;
  setFinishedRun(rec);
  return rec;
}

const std::string& storedRecordText() {
  static const std::string text = task::encode(storedRecord(), true).value_or("");
  return text;
}

void BM_EncodeRecord(benchmark::State& state) {
  static const task::Record rec = storedRecord();
  size_t size = 0;
  for (auto _ : state) {
    auto out = task::encode(rec, true);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeRecord);

// One save of a finished task's record, as the submitter makes it
// (unsynced, durable:0) and as the worker does (synced, durable:1), in a
// store below $TMPDIR (or /tmp): the cost of durability is the file
// system's there.
void BM_SaveRecord(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvane-bench-save-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto s = store::Store::create(root);
  task::Record rec = storedRecord();
  auto created = s ? s->Create(rec) : base::Result<task::Record>(std::unexpected(s.error()));
  if (!created) {
    state.SkipWithError(created.error().text().c_str());
    return;
  }
  const auto durable = state.range(0) != 0 ? store::Durable::yes : store::Durable::no;
  for (auto _ : state) {
    if (auto saved = s->Save(*created, durable); !saved) {
      state.SkipWithError(saved.error().text().c_str());
      break;
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SaveRecord)->ArgName("durable")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The general decoding, as for a record that is not in the store's plain form.
void BM_DecodeRecord(benchmark::State& state) {
  const std::string& text = storedRecordText();
  for (auto _ : state) {
    auto rec = task::decodeJSON<task::Record>(text);
    if (!rec) {
      state.SkipWithError(rec.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(rec->TaskID.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord);

// The quick reading that list uses, on a record with only the members it reads.
void BM_DecodeStoredRecord(benchmark::State& state) {
  static const std::string text = [] {
    task::Record rec = storedRecord();
    rec.Request.MaxTurns = 0;
    rec.Request.AddDirs.clear();
    rec.Request.AllowedTools.clear();
    rec.Request.MaxBudgetUSD = 0;
    return task::encode(rec, true).value_or("");
  }();
  for (auto _ : state) {
    auto rec = task::decodeStoredRecord(text);
    if (!rec) {
      state.SkipWithError("the record was not read quickly");
      return;
    }
    benchmark::DoNotOptimize(rec->TaskID.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStoredRecord);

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

// What the worker adds after the extraction: the session and the figures.
void BM_ClaudeReadUsage(benchmark::State& state) {
  const std::string& stream = streamInput();
  const auto provider = providers::Registry("claude");
  if (!provider) {
    state.SkipWithError(provider.error().text().c_str());
    return;
  }
  const task::Request req;
  const task::NormalizedResult extracted = (*provider)->ExtractResult(stream, "", req);
  bool session = false;
  for (auto _ : state) {
    providers::Reading r = (*provider)->ReadUsage(stream, "", req, extracted, std::nullopt);
    session = r.SessionID.has_value();
    benchmark::DoNotOptimize(r);
  }
  if (!session) state.SkipWithError("the generated stream's session was not read");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ClaudeReadUsage)->Unit(benchmark::kMillisecond);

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
