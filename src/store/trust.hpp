// What the store checks before it uses a directory: whoever else could
// change it could read the prompts in it or swap a task under a worker.
#pragma once

#include <string>

#include "base/error.hpp"

namespace morvane::store::detail {

using base::Result;

/// Checks an existing root, following a symbolic link: it must be a
/// directory owned by this user and writable by nobody else, and every
/// directory above it owned by this user or by root and writable by
/// nobody else unless it is sticky (as /tmp is). The error names the path
/// and its owner: "refusing task root <root>: ...".
Result<void> checkRoot(const std::string& root);

/// Checks a task directory, without following a symbolic link: it must be
/// a directory (not a link to one) owned by this user and writable by
/// nobody else. A missing one fails with ENOENT (not_found).
Result<void> checkTaskDir(const std::string& dir);

}  // namespace morvane::store::detail
