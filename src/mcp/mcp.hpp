// The Model Context Protocol server: JSON-RPC 2.0 requests on one input
// stream, one reply line each on the output stream, and eight tools that
// act on tasks through a Runner.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/error.hpp"
#include "base/io.hpp"
#include "runner/runner.hpp"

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

}  // namespace morvane::mcp
