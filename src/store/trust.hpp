// What the store checks before it uses a directory: whoever else could
// change it could read the prompts in it or swap a task under a worker.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "base/file.hpp"

namespace morvane::store::detail {

using base::Result;

/// Opens the root `root` (absolute and cleaned), creating what is missing
/// of it with `mode`, and checks every directory on the way, as given and
/// where each symbolic link leads: a directory a name is looked up in must
/// be this user's or root's and writable by nobody else unless it is
/// sticky (as /tmp is), where a link must be this user's or root's; the
/// root itself must be a directory of this user's that nobody else can
/// write. Nothing is created below a directory that fails. The descriptor
/// names the directory that passed, whatever later happens to the path.
/// Errors: "refusing task root <root>: ..." naming the directory and its
/// owner, "create task root: ..." when a part cannot be created.
Result<base::Fd> pinRoot(const std::string& root, mode_t mode);

/// Opens the task directory `name` below the pinned root without following
/// a symbolic link, and checks it: a directory owned by this user and
/// writable by nobody else. A missing one fails with ENOENT (not_found).
/// `shown` is its path in errors.
Result<base::Fd> openTaskDir(int root, const std::string& name, const std::string& shown);

/// Whether openTaskDir would open `name` and pass it, judged by a look at
/// the name alone (no link followed): for a read that then goes through
/// the name without following a link either (base::readFileBeneath).
/// False on any doubt, and openTaskDir then tells why.
bool taskDirPasses(int root, const std::string& name);

}  // namespace morvane::store::detail
