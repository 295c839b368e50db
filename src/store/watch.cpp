#include "store/watch.hpp"

#include "base/file.hpp"
#include "store/store.hpp"

namespace morvane::store {

bool isWatchedTaskFile(std::string_view name) noexcept {
  // "meta.json.tmp" is listed too; the record's real temporary files carry a
  // random part and never match it.
  if (name.starts_with(metaFile) && name.substr(metaFile.size()) == ".tmp") return true;
  for (const std::string_view watched :
       {stdoutFile, stderrFile, resultFile, normalizedResultFile, metaFile})
    if (name == watched) return true;
  return false;
}

bool TaskWatcher::isRelevant(std::string_view name) const {
  const std::string cleaned = base::cleanPath(name);
  if (cleaned == taskDir_) return true;
  const size_t slash = cleaned.find_last_of('/');
  return isWatchedTaskFile(slash == std::string::npos
                               ? std::string_view(cleaned)
                               : std::string_view(cleaned).substr(slash + 1));
}

}  // namespace morvane::store
