// The flag parser on arbitrary argument lists (the input split at NUL
// bytes), with one flag of every kind, and the number parsers behind it.
#include "base/flags.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace morvane;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "flags: %s\n", what);
  __builtin_trap();
}

std::vector<std::string> splitAtNul(std::string_view data) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = data.find('\0', start);
    if (end == std::string_view::npos) {
      parts.emplace_back(data.substr(start));
      return parts;
    }
    parts.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
}

// A value a number parser accepted must read back from its plain form.
void checkNumbers(const std::string& s) {
  if (auto i = base::parseInt(s)) {
    const auto again = base::parseInt(std::to_string(*i));
    check(again && *again == *i, "parseInt does not read back its own value");
  }
  if (auto f = base::parseFloat(s); f && std::isfinite(*f)) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "%a", *f);
    const auto again = base::parseFloat(hex);
    check(again && (*again == *f), "parseFloat does not read back its own value");
  }
  (void)base::parseBool(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args =
      splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

  std::string model = "default";
  std::string taskID;
  int64_t timeout = 0;
  bool follow = false;
  bool verbose = false;
  double budget = 0;
  std::vector<std::string> extra;
  base::FlagSet fs;
  fs.string("model", &model);
  fs.string("task-id", &taskID);
  fs.integer("timeout", &timeout);
  fs.boolean("follow", &follow);
  fs.boolean("v", &verbose);
  fs.number("max-budget-usd", &budget);
  fs.strings("arg", &extra);

  if (auto rest = fs.parse(args)) {
    // The positional arguments are what follows the flags, unchanged.
    check(rest->size() <= args.size(), "more positional arguments than arguments");
    const size_t first = args.size() - rest->size();
    for (size_t i = 0; i < rest->size(); ++i)
      check((*rest)[i] == args[first + i], "positional arguments are not the input's tail");
    check(extra.size() <= first, "more repeated values than arguments");
    // Parsing stops only at a non-flag, or just after "--".
    if (first < args.size() && (first == 0 || args[first - 1] != "--")) {
      const std::string& stop = args[first];
      check(stop.size() < 2 || stop[0] != '-', "parsing stopped at a flag");
    }
  }

  for (const auto& a : args) checkNumbers(a);
  return 0;
}
