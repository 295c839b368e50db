/*
 * Copies the null-terminated environ array into owned strings, in order; a null environ gives
 * none.
 */
#include "base/env.hpp"

extern char** environ;

namespace morvane::base {

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace morvane::base
