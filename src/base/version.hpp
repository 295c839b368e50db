// The program's name and version, as `version` prints them and as the MCP
// server introduces itself.
#pragma once

#include <string_view>

namespace morvane::base {

inline constexpr std::string_view programName = "morvane-backend";
inline constexpr std::string_view programVersion = "0.1.0";

}  // namespace morvane::base
