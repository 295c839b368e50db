/*
 * Turns the usage figures of a run into JSON and back. Writing goes member by member in a fixed
 * order and puts null for an absent value; reading goes through tables that pair a key with a
 * function filling one member. The token counts live in a nested struct but lie flat in the usage
 * object, so both directions reach through Tokens. The key names stand in the writers and again in
 * the tables, so a new member has to be added to both.
 */
#include "task/usage.hpp"

#include <utility>

namespace morvane::task {

using base::Result;
using base::json::Field;
using base::json::Node;
using base::json::Writer;

std::optional<int64_t> Usage::TotalTokens() const {
  const auto& in = Tokens.InputTokens;
  const auto& out = Tokens.OutputTokens;
  int64_t sum = 0;
  // The presence tests come first, as the addition reads both values. A sum beyond int64_t counts
  // as absent too, so it is written as null rather than as a wrapped number. Cached and reasoning
  // counts are parts of the two and are not added: 100 input with 80 cached and 20 output give
  // 120.
  if (!in || !out || __builtin_add_overflow(*in, *out, &sum)) return std::nullopt;
  return sum;
}

namespace {

void member(Writer& w, std::string_view name, const std::optional<int64_t>& v) {
  w.key(name);
  if (v)
    w.integer(*v);
  else
    w.null();
}

void member(Writer& w, std::string_view name, const std::optional<double>& v) {
  w.key(name);
  if (v)
    w.number(*v);
  else
    w.null();
}

// Leaves the braces to the caller, so the same five members can open the larger usage object.
void writeCounts(Writer& w, const TokenCounts& v) {
  member(w, "input_tokens", v.InputTokens);
  member(w, "cached_input_tokens", v.CachedInputTokens);
  member(w, "cache_write_tokens", v.CacheWriteTokens);
  member(w, "output_tokens", v.OutputTokens);
  member(w, "reasoning_tokens", v.ReasoningTokens);
}

void writeJSON(Writer& w, const ModelUsage& v) {
  w.beginObject();
  member(w, "input_tokens", v.InputTokens);
  member(w, "output_tokens", v.OutputTokens);
  member(w, "cost_usd", v.CostUSD);
  w.endObject();
}

// Null returns before out is touched, so out keeps whatever it held; the value goes through a
// local so that a failed decode leaves out unchanged as well.
Result<void> decode(const Node& n, std::optional<double>& out) {
  if (n.is_null()) return {};
  double v = 0;
  TRY(base::json::decode(n, v));
  out = v;
  return {};
}

Result<void> decode(const Node& n, std::optional<std::string>& out) {
  if (n.is_null()) return {};
  std::string v;
  TRY(base::json::decode(n, v));
  out = std::move(v);
  return {};
}

Result<void> decode(const Node& n, std::optional<int64_t>& out) {
  return base::json::decode(n, out);
}

// Declared ahead because into, defined next, must already see it: argument-dependent lookup does
// not search an unnamed namespace.
Result<void> decode(const Node& n, std::optional<std::map<std::string, ModelUsage>>& out);

// A field table entry's decoding: the node into member M of T.
template <class T, auto M>
Result<void> into(const Node& n, T& v) {
  return decode(n, v.*M);
}

template <auto M>
Result<void> intoCount(const Node& n, Usage& v) {
  return decode(n, v.Tokens.*M);
}

Result<void> decode(const Node& n, ModelUsage& out) {
  static constexpr Field<ModelUsage> fields[] = {
      {"input_tokens", into<ModelUsage, &ModelUsage::InputTokens>},
      {"output_tokens", into<ModelUsage, &ModelUsage::OutputTokens>},
      {"cost_usd", into<ModelUsage, &ModelUsage::CostUSD>},
  };
  return base::json::decodeObject(n, fields, "ModelUsage", out);
}

Result<void> decode(const Node& n, std::optional<std::map<std::string, ModelUsage>>& out) {
  if (n.is_null()) return {};
  if (!n.is_object()) return base::fail(base::json::typeError(n, "map[string]ModelUsage"));
  std::map<std::string, ModelUsage> models;
  // TRY returns on the first bad entry and drops the local map, so out never receives a part of
  // the models.
  for (const auto& [name, m] : n.items()) TRY(decode(m, models[name]));
  out = std::move(models);
  return {};
}

}  // namespace

void writeJSON(Writer& w, const TokenCounts& v) {
  w.beginObject();
  writeCounts(w, v);
  w.endObject();
}

void writeJSON(Writer& w, const Usage& v) {
  w.beginObject();
  writeCounts(w, v.Tokens);
  member(w, "total_tokens", v.TotalTokens());
  member(w, "cost_usd", v.CostUSD);
  member(w, "duration_ms", v.DurationMS);
  member(w, "num_turns", v.NumTurns);
  w.key("model");
  if (v.Model)
    w.string(*v.Model);
  else
    w.null();
  w.key("models");
  // An empty map is written as {} and an absent one as null, and decoding keeps the two apart.
  if (v.Models) {
    w.beginObject();
    for (const auto& [name, m] : *v.Models) {
      w.key(name);
      writeJSON(w, m);
    }
    w.endObject();
  } else {
    w.null();
  }
  w.endObject();
}

Result<void> decode(const Node& n, TokenCounts& out) {
  static constexpr Field<TokenCounts> fields[] = {
      {"input_tokens", into<TokenCounts, &TokenCounts::InputTokens>},
      {"cached_input_tokens", into<TokenCounts, &TokenCounts::CachedInputTokens>},
      {"cache_write_tokens", into<TokenCounts, &TokenCounts::CacheWriteTokens>},
      {"output_tokens", into<TokenCounts, &TokenCounts::OutputTokens>},
      {"reasoning_tokens", into<TokenCounts, &TokenCounts::ReasoningTokens>},
  };
  return base::json::decodeObject(n, fields, "TokenCounts", out);
}

Result<void> decode(const Node& n, Usage& out) {
  static constexpr Field<Usage> fields[] = {
      {"input_tokens", intoCount<&TokenCounts::InputTokens>},
      {"cached_input_tokens", intoCount<&TokenCounts::CachedInputTokens>},
      {"cache_write_tokens", intoCount<&TokenCounts::CacheWriteTokens>},
      {"output_tokens", intoCount<&TokenCounts::OutputTokens>},
      {"reasoning_tokens", intoCount<&TokenCounts::ReasoningTokens>},
      {"cost_usd", into<Usage, &Usage::CostUSD>},
      {"duration_ms", into<Usage, &Usage::DurationMS>},
      {"num_turns", into<Usage, &Usage::NumTurns>},
      {"model", into<Usage, &Usage::Model>},
      {"models", into<Usage, &Usage::Models>},
  };
  return base::json::decodeObject(n, fields, "Usage", out);
}

}  // namespace morvane::task
