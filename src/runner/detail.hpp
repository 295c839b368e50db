// Helpers of single runner files that only the unit tests, fuzzers and
// benchmarks reach from outside them; declared here so that they can. The
// runner's files share runner/internal.hpp; other modules use runner.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::runner {

/// Decimal nanoseconds of the wall clock.
std::string newTaskID();

/// `environ` without the entries of `names` ("NAME=..."), order kept.
std::vector<std::string> filterEnv(const std::vector<std::string>& environ,
                                   const std::vector<std::string>& names);

/// 0 for no error, the exit status of a child that exited unsuccessfully,
/// -1 for one ended by a signal or a cancelled wait, 1 otherwise.
int exitCodeFromError(const base::Error* err);

/// Whether `pid` is a live process that a record may name (recordablePID;
/// zombies are dead); an error when the process table cannot be read.
base::Result<bool> processAlive(int64_t pid);

// The excerpt of what a failed provider said.
inline constexpr size_t errorExcerptLimit = 600;
/// Up to 4 distinct diagnostic-looking lines (else up to 3 distinct lines),
/// joined with "\n" and cut at errorExcerptLimit bytes.
std::string diagnosticExcerpt(std::string_view raw);
std::vector<std::string> nonEmptyTrimmedLines(std::string_view raw);
void appendUnique(std::vector<std::string>& lines, std::string_view candidate);

}  // namespace morvane::runner
