// The names of a task directory's files, which the store writes and the
// watcher listens for.
#pragma once

#include <string_view>

namespace morvane::store {

inline constexpr std::string_view metaFile = "meta.json";
inline constexpr std::string_view stdoutFile = "stdout.log";
inline constexpr std::string_view stderrFile = "stderr.log";
inline constexpr std::string_view resultFile = "result.txt";
inline constexpr std::string_view normalizedResultFile = "normalized_result.json";

}  // namespace morvane::store
