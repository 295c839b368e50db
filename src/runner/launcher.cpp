#include "runner/launcher.hpp"

#include "base/text.hpp"

namespace morvane::runner {

Result<const Launcher*> launcherFor(std::string_view name) {
  static const struct {
    std::string_view name;
    const Launcher& (*launcher)();
  } launchers[] = {
      {"", localLauncher},
      {"local", localLauncher},
  };
  for (const auto& l : launchers)
    if (l.name == name) return &l.launcher();
  return base::fail("unknown launcher " + base::quote(name));
}

}  // namespace morvane::runner
