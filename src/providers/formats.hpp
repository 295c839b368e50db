// The output format each adapter asks its tool for, shared by the
// extraction of the answer and the reading of the figures.
#pragma once

#include <string_view>

#include "task/task.hpp"

namespace morvane::providers {

/// claude's "--output-format": the request's, "stream-json" when none.
std::string_view claudeOutputFormat(const task::Request& req);

/// Whether codex prints its JSON event lines ("--json" among the arguments).
bool codexPrintsJSON(const task::Request& req);

}  // namespace morvane::providers
