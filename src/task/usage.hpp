// What a run used and cost, as far as its provider's output tells, and the
// JSON form of it that records and reports carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace morvane::task {

/// Token counts of a run, each absent when the output does not tell it.
/// The cache counts are parts of InputTokens, reasoning a part of OutputTokens.
struct TokenCounts {
  std::optional<int64_t> InputTokens;        // every prompt token read, cached included
  std::optional<int64_t> CachedInputTokens;  // of which read from a cache
  std::optional<int64_t> CacheWriteTokens;   // of which written to a cache
  std::optional<int64_t> OutputTokens;       // every generated token, reasoning included
  std::optional<int64_t> ReasoningTokens;    // of which reasoning

  bool operator==(const TokenCounts&) const = default;
};

/// One model's share of a run.
struct ModelUsage {
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<double> CostUSD;

  bool operator==(const ModelUsage&) const = default;
};

/// What one run used. Absent members are unknown and written as null, never 0.
struct Usage {
  TokenCounts Tokens;
  std::optional<double> CostUSD;  // only as the provider reported it for this run
  std::optional<int64_t> DurationMS;
  std::optional<int64_t> NumTurns;
  std::optional<std::string> Model;                         // the main model
  std::optional<std::map<std::string, ModelUsage>> Models;  // by model name

  /// Input plus output tokens; absent when either is.
  std::optional<int64_t> TotalTokens() const;

  bool operator==(const Usage&) const = default;
};

/// The object of every member in order: input_tokens, cached_input_tokens,
/// cache_write_tokens, output_tokens, reasoning_tokens, total_tokens,
/// cost_usd, duration_ms, num_turns, model, models (in ascending byte order
/// of their names, each {input_tokens, output_tokens, cost_usd}).
void writeJSON(base::json::Writer& w, const Usage& v);
/// The first five members of the usage object.
void writeJSON(base::json::Writer& w, const TokenCounts& v);

/// Decoding as for the records; total_tokens is not read, since it is
/// always the sum of the two it is made of.
base::Result<void> decode(const base::json::Node& n, Usage& out);
base::Result<void> decode(const base::json::Node& n, TokenCounts& out);

}  // namespace morvane::task
