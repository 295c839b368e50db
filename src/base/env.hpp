// The process's environment as a whole, for the children it starts. One
// variable is read with getEnv (file.hpp).
#pragma once

#include <string>
#include <vector>

namespace morvane::base {

/// The process's environment as "NAME=value" entries.
std::vector<std::string> environment();

}  // namespace morvane::base
