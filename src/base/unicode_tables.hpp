// Unicode property tables behind text.hpp, written by scripts/gen-unicode-tables.
#pragma once

#include <cstdint>
#include <span>

namespace morvane::base::detail {

struct RuneRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

/// Every `stride`-th code point from lo to hi (inclusive) lower-cases to
/// itself plus `delta`.
struct LowerRun {
  char32_t lo;
  char32_t hi;
  std::uint8_t stride;
  std::int32_t delta;
};

/// Printable code points, sorted and disjoint.
extern const std::span<const RuneRange> printRanges;
/// The simple lowercase mapping, sorted by lo and disjoint.
extern const std::span<const LowerRun> lowerRuns;

}  // namespace morvane::base::detail
