// The Model Context Protocol server: JSON-RPC 2.0 requests on one input
// stream, one reply line each on the output stream, and eight tools that
// act on tasks through a Runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "runner/runner.hpp"
#include "task/task.hpp"

namespace morvane::mcp {

using base::Result;

/// Serves requests from `input` until its end. The error is a failure to
/// read a request or to write a reply; it is never sent to the client.
Result<void> Serve(const runner::Runner& taskRunner, base::Input& input, base::Output& output);

/// The longest request line served, in bytes before its line feed.
inline constexpr size_t maxLineBytes = size_t{64} << 20;

/// The most tool calls in flight at once; past it a call is refused.
inline constexpr size_t maxCallsInFlight = 256;

/// A call that carries a progress token and runs for more than a second
/// gets a progress notification this often until its reply.
inline constexpr std::chrono::milliseconds progressInterval{2000};

// The pieces of a tool call, for tests.

/// The catalogue that "tools/list" answers with, as compact JSON.
const std::string& toolsListResult();

/// An argument as text: a string unchanged, numbers in their shortest form
/// (with an exponent from 1e+06 and below 1e-04), "true"/"false", "<nil>"
/// for an absent or null value.
std::string argumentText(const base::json::Value* v);

/// The whole part of a number (0 for anything else).
int64_t intFromAny(const base::json::Value* v);

/// The request described by a tool's arguments (null when there are none).
Result<task::Request> decodeRequest(const base::json::Value* arguments);

}  // namespace morvane::mcp
