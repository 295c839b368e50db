// Reading what a run used from what each tool printed. The figures sit at
// the ends of an output (a stream's first and last events, or a document
// that ExtractResult has decoded already), so only the ends are read.
#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "providers/adapters.hpp"
#include "providers/formats.hpp"
#include "providers/stream.hpp"

namespace morvane::providers {
namespace {

using base::json::Value;
using Count = std::optional<int64_t>;
using task::TokenCounts;
using task::Usage;

// The events read at each end of a stream. The figures are in the last
// one or two, the session in the first few.
constexpr size_t headLines = 64;
constexpr size_t tailLines = 64;
// How far before claude's result thinking blocks are looked for.
constexpr size_t thinkingWindow = size_t{1} << 20;
// Beyond this a JSON number is no longer a whole number exactly.
constexpr double maxCount = 9007199254740992.0;  // 2^53

const Value* member(const Value* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

bool isObject(const Value* v) {
  return v != nullptr && v->is_object();
}

Count count(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!(d >= 0 && d <= maxCount) || d != std::floor(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<double> dollars(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::optional<std::string> text(const Value* v) {
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty())
    return std::nullopt;
  return v->get<std::string>();
}

Count plus(Count a, Count b) {
  int64_t sum = 0;
  if (!a || !b || __builtin_add_overflow(*a, *b, &sum)) return std::nullopt;
  return sum;
}

std::optional<double> plus(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

// This run's part of a running total; unknown where it would be negative.
Count minus(Count total, Count earlier) {
  if (!total || !earlier || *total < *earlier) return std::nullopt;
  return *total - *earlier;
}

void add(TokenCounts& sum, const TokenCounts& part) {
  sum.InputTokens = plus(sum.InputTokens, part.InputTokens);
  sum.CachedInputTokens = plus(sum.CachedInputTokens, part.CachedInputTokens);
  sum.CacheWriteTokens = plus(sum.CacheWriteTokens, part.CacheWriteTokens);
  sum.OutputTokens = plus(sum.OutputTokens, part.OutputTokens);
  sum.ReasoningTokens = plus(sum.ReasoningTokens, part.ReasoningTokens);
}

// The name of the model with the most of `by`, the first of equals; absent
// for an empty table.
std::optional<std::string> busiest(const std::map<std::string, task::ModelUsage>& models,
                                   Count task::ModelUsage::*by) {
  std::optional<std::string> name;
  int64_t most = -1;
  for (const auto& [model, m] : models)
    if (const int64_t n = (m.*by).value_or(-1); !name || n > most) name = model, most = n;
  return name;
}

// The document ExtractResult decoded, or the trimmed output decoded now.
std::optional<Value> document(std::string_view stdout_, const task::NormalizedResult& extracted) {
  if (extracted.StructuredOutput) return extracted.StructuredOutput;
  auto v = base::json::parse(base::trimSpace(stdout_));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Calls f(line, offset) for the last `limit` non-blank lines of `text`,
// trimmed, the last first; stops when f returns false.
template <class F>
void forEachLastLine(std::string_view text, size_t limit, F&& f) {
  size_t end = text.size();
  while (limit > 0) {
    const size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::string_view line = base::trimSpace(text.substr(start, end - start));
    if (!line.empty()) {
      --limit;
      if (!f(line, start)) return;
    }
    if (feed == std::string_view::npos) return;
    end = feed;
  }
}

struct Found {
  Value event;
  size_t offset;  // where its line begins
};

// The last of the final events whose "type" is one of `types`. Only lines
// holding `needle` are decoded: a quoted word with its quotes appears
// outside strings only, where a JSON string in a line has its quotes escaped.
std::optional<Found> lastEvent(std::string_view out, std::string_view needle,
                               std::initializer_list<std::string_view> types) {
  std::optional<Found> found;
  forEachLastLine(out, tailLines, [&](std::string_view line, size_t offset) {
    if (line.find(needle) == std::string_view::npos) return true;
    auto v = base::json::parse(line);
    if (!v) return true;
    const Value* type = member(&*v, "type");
    if (type == nullptr || !type->is_string()) return true;
    for (const std::string_view t : types)
      if (type->get_ref<const std::string&>() == t) {
        found = Found{std::move(*v), offset};
        return false;
      }
    return true;
  });
  return found;
}

// Calls f with the string members `names` of each of the first events;
// stops when f returns false.
template <size_t N, class F>
void forEachFirstEvent(std::string_view out, const std::array<std::string_view, N>& names, F&& f) {
  std::array<std::optional<std::string>, N> strings;
  size_t left = headLines;
  forEachLine(out, [&](std::string_view line) {
    if (left-- == 0) return false;
    if (base::json::scanObject(line, names, strings) != base::json::Scanned::object) return true;
    return f(strings);
  });
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// claude -------------------------------------------------------------------

// Whether the run goes on with a session whose earlier runs claude counts
// into modelUsage and total_cost_usd.
bool claudeResumes(const task::Request& req) {
  if (req.ContinueSession || !req.ResumeSession.empty()) return true;
  for (const auto& a : req.Args)
    if (a == "-c" || a == "--continue" || a == "-r" || a == "--resume" ||
        a.starts_with("--resume="))
      return true;
  return false;
}

// One entry of modelUsage or model_usage_since_last_result.
TokenCounts claudeModelCounts(const Value* m) {
  TokenCounts c;
  c.CachedInputTokens = count(member(m, "cacheReadInputTokens"));
  c.CacheWriteTokens = count(member(m, "cacheCreationInputTokens"));
  c.InputTokens =
      plus(plus(count(member(m, "inputTokens")), c.CachedInputTokens), c.CacheWriteTokens);
  c.OutputTokens = count(member(m, "outputTokens"));
  c.ReasoningTokens = count(member(m, "thinkingTokens"));
  return c;
}

// The result object's figures. Its "usage" covers the main agent of this
// run only; the per-model table and the cost cover subagents too, and after
// a resume the whole session, except model_usage_since_last_result (streams).
Usage claudeUsage(const Value& result, bool resumed, bool streamed,
                  const std::optional<std::string>& initModel,
                  const std::function<bool()>& thinkingArrived) {
  Usage u;
  const Value* table = streamed ? member(&result, "model_usage_since_last_result") : nullptr;
  const bool thisRun = isObject(table);
  if (!thisRun && !resumed) table = member(&result, "modelUsage");
  if (isObject(table)) {
    u.Tokens = TokenCounts{0, 0, 0, 0, 0};
    std::optional<double> cost = 0.0;
    auto& models = u.Models.emplace();
    for (const auto& [name, m] : table->items()) {
      const TokenCounts c = claudeModelCounts(&m);
      const auto usd = dollars(member(&m, "costUSD"));
      add(u.Tokens, c);
      cost = plus(cost, usd);
      models[name] = {c.InputTokens, c.OutputTokens, usd};
    }
    u.CostUSD = thisRun ? cost : dollars(member(&result, "total_cost_usd"));
  } else {
    // After a resume in json mode: the main agent's tokens, no cost.
    const Value* usage = member(&result, "usage");
    u.Tokens.CachedInputTokens = count(member(usage, "cache_read_input_tokens"));
    u.Tokens.CacheWriteTokens = count(member(usage, "cache_creation_input_tokens"));
    u.Tokens.InputTokens =
        plus(plus(count(member(usage, "input_tokens")), u.Tokens.CachedInputTokens),
             u.Tokens.CacheWriteTokens);
    u.Tokens.OutputTokens = count(member(usage, "output_tokens"));
    u.Tokens.ReasoningTokens =
        count(member(member(usage, "output_tokens_details"), "thinking_tokens"));
  }
  // claude counts thinking only when the API does, and says 0 otherwise:
  // a 0 holds only where no thinking block can be seen to have arrived.
  if (u.Tokens.ReasoningTokens == 0 && (!streamed || thinkingArrived()))
    u.Tokens.ReasoningTokens.reset();
  u.DurationMS = count(member(&result, "duration_ms"));
  u.NumTurns = count(member(&result, "num_turns"));
  u.Model = initModel;
  if (!u.Model && u.Models) u.Model = busiest(*u.Models, &task::ModelUsage::OutputTokens);
  if (!u.Model && isObject(member(&result, "modelUsage"))) {
    // Session-wide counts, but the names are this run's too.
    std::map<std::string, task::ModelUsage> names;
    for (const auto& [name, m] : member(&result, "modelUsage")->items())
      names[name].OutputTokens = count(member(&m, "outputTokens"));
    u.Model = busiest(names, &task::ModelUsage::OutputTokens);
  }
  return u;
}

bool thinkingBefore(std::string_view out, size_t offset) {
  const size_t from = offset > thinkingWindow ? offset - thinkingWindow : 0;
  const std::string_view window = out.substr(from, offset - from);
  return window.find(R"("type":"thinking")") != std::string_view::npos ||
         window.find(R"("type":"redacted_thinking")") != std::string_view::npos;
}

// gemini -------------------------------------------------------------------

// json: stats.models.<model>.tokens, per model; input and output take in
// the tool-use prompt and the thoughts, which the API counts apart.
Usage geminiStats(const Value* stats) {
  Usage u;
  const Value* models = member(stats, "models");
  if (!isObject(models)) return u;
  u.Tokens = TokenCounts{0, 0, std::nullopt, 0, 0};
  auto& table = u.Models.emplace();
  std::map<std::string, task::ModelUsage> mainRequests;
  for (const auto& [name, m] : models->items()) {
    const Value* tokens = member(&m, "tokens");
    TokenCounts c;
    c.InputTokens = plus(count(member(tokens, "prompt")), count(member(tokens, "tool")));
    c.CachedInputTokens = count(member(tokens, "cached"));
    c.ReasoningTokens = count(member(tokens, "thoughts"));
    c.OutputTokens = plus(count(member(tokens, "candidates")), c.ReasoningTokens);
    add(u.Tokens, c);
    table[name] = {c.InputTokens, c.OutputTokens, std::nullopt};
    if (const Value* main = member(member(&m, "roles"), "main"); isObject(main)) {
      const Count requests = count(member(main, "totalRequests"));
      mainRequests[name].InputTokens = requests;
      u.NumTurns = mainRequests.size() == 1 ? requests : plus(u.NumTurns, requests);
    }
  }
  u.Model = busiest(mainRequests, &task::ModelUsage::InputTokens);
  return u;
}

// stream-json: the result's stats leave out the tool-use prompt and the
// thoughts, so input and output are unknown rather than short.
Usage geminiStreamStats(const Value& result) {
  Usage u;
  const Value* stats = member(&result, "stats");
  u.Tokens.CachedInputTokens = count(member(stats, "cached"));
  u.DurationMS = count(member(stats, "duration_ms"));
  // An error result says 0 for a time it did not take.
  if (u.DurationMS == 0 && text(member(&result, "status")) == "error") u.DurationMS.reset();
  if (const Value* models = member(stats, "models"); isObject(models)) {
    std::map<std::string, task::ModelUsage> prompts;
    auto& table = u.Models.emplace();
    for (const auto& [name, m] : models->items()) {
      table[name] = {};
      prompts[name].InputTokens = count(member(&m, "input_tokens"));
    }
    u.Model = busiest(prompts, &task::ModelUsage::InputTokens);
  }
  return u;
}

// The session of a json run that failed: its error document ends stderr.
std::optional<std::string> geminiErrorSession(std::string_view stderr_) {
  const std::string_view err = base::trimSpace(stderr_);
  const size_t start = err.starts_with('{') ? 0 : err.rfind("\n{");
  if (start == std::string_view::npos) return std::nullopt;
  auto doc = base::json::parse(err.substr(start));
  if (!doc) return std::nullopt;
  return text(member(&*doc, "session_id"));
}

}  // namespace

Reading claudeProvider::ReadUsage(std::string_view stdout_, std::string_view,
                                  const task::Request& req, const task::NormalizedResult& extracted,
                                  const std::optional<task::TokenCounts>&) const {
  Reading r;
  const std::string_view format = claudeOutputFormat(req);
  const bool resumed = claudeResumes(req);
  if (format == "stream-json") {
    std::optional<std::string> model;
    static constexpr std::array<std::string_view, 4> names = {"type", "subtype", "model",
                                                              "session_id"};
    forEachFirstEvent(stdout_, names, [&](const auto& s) {
      if (s[0] != "system") return false;
      if (s[1] != "init") return true;
      model = nonEmpty(s[2]);
      r.SessionID = nonEmpty(s[3]);
      return false;
    });
    const auto result = lastEvent(stdout_, R"("result")", {"result"});
    if (!result) return r;
    if (auto id = text(member(&result->event, "session_id"))) r.SessionID = std::move(id);
    r.Usage = claudeUsage(result->event, resumed, true, model,
                          [&] { return thinkingBefore(stdout_, result->offset); });
    return r;
  }
  if (format != "json") return r;
  const auto doc = document(stdout_, extracted);
  if (!doc) return r;
  const Value* result = &*doc;
  // With --verbose the document lists every event, the result last.
  if (doc->is_array()) {
    result = nullptr;
    for (auto it = doc->rbegin(); it != doc->rend() && result == nullptr; ++it)
      if (text(member(&*it, "type")) == "result") result = &*it;
  }
  if (text(member(result, "type")) != "result") return r;
  r.SessionID = text(member(result, "session_id"));
  r.Usage = claudeUsage(*result, resumed, false, std::nullopt, [] { return true; });
  return r;
}

Reading codexProvider::ReadUsage(std::string_view stdout_, std::string_view stderr_,
                                 const task::Request& req, const task::NormalizedResult&,
                                 const std::optional<task::TokenCounts>& earlier) const {
  Reading r;
  if (!codexPrintsJSON(req)) {
    // Text mode names the session in its banner and prints no figures of its own.
    constexpr std::string_view label = "session id: ";
    size_t at = stderr_.starts_with(label) ? 0 : stderr_.find("\nsession id: ");
    if (at == std::string_view::npos) return r;
    at = stderr_.find(label, at) + label.size();
    const std::string_view id = base::trimSpace(stderr_.substr(at, stderr_.find('\n', at) - at));
    if (!id.empty()) r.SessionID = std::string(id);
    return r;
  }
  static constexpr std::array<std::string_view, 2> names = {"type", "thread_id"};
  forEachFirstEvent(stdout_, names, [&](const auto& s) {
    if (s[0] == "thread.started") {
      r.SessionID = nonEmpty(s[1]);
      return false;
    }
    return !s[0] || !(s[0]->starts_with("turn.") || s[0]->starts_with("item."));
  });
  // A failed turn prints no figures at all.
  const auto turn = lastEvent(stdout_, R"("turn.)", {"turn.completed", "turn.failed"});
  if (!turn || text(member(&turn->event, "type")) != "turn.completed") return r;
  const Value* usage = member(&turn->event, "usage");
  TokenCounts& total = r.ThreadTotal.emplace();
  total.InputTokens = count(member(usage, "input_tokens"));
  total.CachedInputTokens = count(member(usage, "cached_input_tokens"));
  total.CacheWriteTokens = count(member(usage, "cache_write_input_tokens"));
  total.OutputTokens = count(member(usage, "output_tokens"));
  total.ReasoningTokens = count(member(usage, "reasoning_output_tokens"));
  // codex prints the thread's running total: a resumed thread's own share
  // is known only against the total an earlier run of it left.
  Usage& u = r.Usage.emplace();
  if (earlier) {
    u.Tokens.InputTokens = minus(total.InputTokens, earlier->InputTokens);
    u.Tokens.CachedInputTokens = minus(total.CachedInputTokens, earlier->CachedInputTokens);
    u.Tokens.CacheWriteTokens = minus(total.CacheWriteTokens, earlier->CacheWriteTokens);
    u.Tokens.OutputTokens = minus(total.OutputTokens, earlier->OutputTokens);
    u.Tokens.ReasoningTokens = minus(total.ReasoningTokens, earlier->ReasoningTokens);
  } else if (req.Subcommand != "resume") {
    u.Tokens = total;
  }
  return r;
}

Reading geminiProvider::ReadUsage(std::string_view stdout_, std::string_view stderr_,
                                  const task::Request& req, const task::NormalizedResult& extracted,
                                  const std::optional<task::TokenCounts>&) const {
  Reading r;
  if (req.OutputFormat == "json") {
    const auto doc = document(stdout_, extracted);
    if (!doc || !doc->is_object()) {
      r.SessionID = geminiErrorSession(stderr_);
      return r;
    }
    r.SessionID = text(member(&*doc, "session_id"));
    if (const Value* stats = member(&*doc, "stats"); isObject(stats)) r.Usage = geminiStats(stats);
    return r;
  }
  if (req.OutputFormat != "stream-json") return r;
  static constexpr std::array<std::string_view, 2> names = {"type", "session_id"};
  forEachFirstEvent(stdout_, names, [&](const auto& s) {
    if (s[0] != "init") return false;
    r.SessionID = nonEmpty(s[1]);
    return false;
  });
  if (const auto result = lastEvent(stdout_, R"("result")", {"result"}))
    r.Usage = geminiStreamStats(result->event);
  return r;
}

}  // namespace morvane::providers
