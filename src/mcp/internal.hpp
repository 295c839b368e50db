// The pieces of a tool call that the server's files share: the catalogue
// and reading arguments. Declared here, and not in mcp.hpp, because only
// this module and its unit tests use them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "task/task.hpp"

namespace morvane::mcp {

using base::Result;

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
