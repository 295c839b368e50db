// A task that continues an earlier task's conversation.
#include "base/text.hpp"
#include "runner/internal.hpp"
#include "runner/runner.hpp"
#include "task/request_fields.hpp"

namespace morvane::runner {

using base::Error;
using base::fail;

// Loads the task to continue and checks that it can be: it has ended, it recorded a session, and
// it ran the provider asked for. A blank `provider` accepts whichever one it ran; names are
// compared without regard to case.
Result<task::Record> Runner::followedTask(std::string_view taskID,
                                          std::string_view provider) const {
  auto id = ResolveTaskID(taskID);
  if (!id) return fail(Error::wrap("follow up", std::move(id).error()));
  auto loaded = store_.Load(*id);
  if (!loaded) return fail(Error::wrap("follow up", std::move(loaded).error()));
  task::Record rec = std::move(*loaded);
  const std::string what = "follow up: task " + rec.TaskID;
  if (!base::isBlank(provider) && base::toLower(provider) != base::toLower(rec.Request.Provider))
    return fail(what + " ran " + base::quote(rec.Request.Provider) + ", not " +
                base::quote(provider));
  // Its session is read when it ends, whatever its output shows meanwhile.
  if (!rec.Terminal()) return fail(what + " is still " + rec.Status);
  if (!rec.SessionID || rec.SessionID->empty()) return fail(what + " has no session to continue");
  return rec;
}

Result<task::Request> Runner::FollowUpRequest(
    const task::Request& given, const std::function<bool(std::string_view)>& isGiven) const {
  // The provider is passed on only when the caller gave it; otherwise a value merely filled in
  // could be refused as a mismatch.
  const task::Record earlier =
      TRY(followedTask(given.FollowUp, isGiven("provider") ? given.Provider : ""));
  task::Request req = earlier.Request;
  // The earlier task's dependencies have ended before it did: a follow-up
  // waits only for the ones it names.
  for (const task::RequestField& f : task::requestFields)
    if (f.key == "task" || f.key == "follow_up" || f.key == "after" || isGiven(f.key))
      std::visit([&](auto member) { req.*member = given.*member; }, f.member);
  return req;
}

// The thread total recorded by the newest task that was created before `rec`, ran the same
// provider and ended in the session `rec` resumes. Zero counts when there is none or the store
// cannot be listed.
task::TokenCounts Runner::earlierThreadTotal(const task::Record& rec) const {
  const std::optional<int64_t> created = taskCreatedNanos(rec.TaskID);
  const std::string& thread = rec.Request.ResumeSession;
  std::optional<int64_t> latest;
  task::TokenCounts total;
  for (const std::string& id : store_.TaskIDs().value_or(std::vector<std::string>{})) {
    const std::optional<int64_t> at = taskCreatedNanos(id);
    // Ids are compared before any record is loaded. If `rec` was created at 100 and matching tasks
    // at 40, 70, 60 and 120 come in that order, only 40 and 70 are loaded, and 70 wins. The test
    // also leaves out `rec` itself.
    if (!at || !created || *at >= *created || (latest && *at <= *latest)) continue;
    const auto other = store_.Load(id);
    if (!other || other->SessionID != thread ||
        base::toLower(other->Request.Provider) != base::toLower(rec.Request.Provider))
      continue;
    // Set even when the record has no total: the newest match then gives zeros, not an older
    // task's count.
    latest = *at;
    total = other->ThreadTotal.value_or(task::TokenCounts{});
  }
  return total;
}

}  // namespace morvane::runner
