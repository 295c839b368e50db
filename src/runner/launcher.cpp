/*
 * Finds a launcher by the name a record keeps, and supplies the default census, which asks that
 * launcher about each task separately.
 */
#include "runner/launcher.hpp"

#include "base/text.hpp"

namespace morvane::runner {

namespace {

class OneByOne final : public Census {
 public:
  OneByOne(const Launcher& launcher, const Site& site) : launcher_(launcher), site_(site) {}
  Liveness probe(const task::Record& rec) override { return launcher_.probe(site_, rec); }

 private:
  // Held by reference, so the launcher must outlive the census. The site is copied, but what its
  // members refer to must outlive it as well.
  const Launcher& launcher_;
  Site site_;
};

}  // namespace

std::unique_ptr<Census> Launcher::census(const Site& site) const {
  return std::make_unique<OneByOne>(*this, site);
}

Result<const Launcher*> launcherFor(std::string_view name) {
  static const struct {
    std::string_view name;
    const Launcher& (*launcher)();
  } launchers[] = {
      {"", localLauncher},
      {"local", localLauncher},
      {"slurm", slurmLauncher},
  };
  for (const auto& l : launchers)
    if (l.name == name) return &l.launcher();
  return base::fail("unknown launcher " + base::quote(name));
}

}  // namespace morvane::runner
