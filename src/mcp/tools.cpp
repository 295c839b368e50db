// "tools/call": each tool is one runner operation; its payload comes back
// as indented JSON text, its failure as an error reply.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "mcp/server.hpp"

namespace morvane::mcp {
namespace {

using base::json::Value;

constexpr int unknownToolCode = -32601;
// For arguments that the readers in this file refuse; what the runner refuses goes back as
// internalErrorCode.
constexpr int invalidParamsCode = -32602;
constexpr int internalErrorCode = -32603;

// Shortest round-trip digits; an exponent (two digits at least) when the
// decimal exponent is below -4 or 6 and above.
std::string numberText(double v) {
  // 250000 is first written as 2.5e+05, and its exponent 5 selects the fixed form "250000";
  // 1000000 stays "1e+06" and 0.00001 stays "1e-05". `v` must be finite: the texts of infinity and
  // NaN have no "e" to find.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (v == 0 || (exponent >= -4 && exponent < 6)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return std::string(sci);
}

// The filters of morvane_list; "status" is one text or a list of them.
Result<runner::ListFilter> listFilter(const Value* arguments) {
  runner::ListFilter filter;
  std::vector<std::string> statuses;
  if (const Value* s = member(arguments, "status"); s && !s->is_null()) {
    const bool list = s->is_array();
    // A single text is wrapped as a list of one, so "failed" and ["failed"] give the same filter.
    for (const Value& item : list ? *s : Value::array({*s})) {
      if (!item.is_string()) return base::fail("status must be a string or a list of strings");
      statuses.push_back(item.get<std::string>());
    }
  }
  filter.Statuses = TRY(runner::ParseStatuses(statuses));
  if (const Value* l = member(arguments, "labels"); l && !l->is_null()) {
    if (!l->is_array()) return base::fail("labels must be a list of strings");
    for (const Value& item : *l) {
      if (!item.is_string()) return base::fail("labels must be a list of strings");
      filter.Labels.push_back(item.get<std::string>());
    }
  }
  if (const Value* p = member(arguments, "provider"); p && !p->is_null()) {
    if (!p->is_string()) return base::fail("provider must be a string");
    filter.Provider = p->get<std::string>();
  }
  if (const Value* l = member(arguments, "limit"); l && !l->is_null()) {
    if (!l->is_number()) return base::fail("limit must be a number");
    filter.Limit = intFromAny(l);
    // The fraction is dropped before the sign is looked at, so -0.5 passes as 0 while -1.5 is
    // refused.
    if (filter.Limit < 0) return base::fail("limit must not be negative");
  }
  return filter;
}

// "tail" and "max_bytes" of morvane_logs.
Result<task::LogBounds> logBounds(const Value* arguments) {
  task::LogBounds bounds;
  for (const auto& [name, bound] :
       {std::pair{"tail", &bounds.Lines}, std::pair{"max_bytes", &bounds.MaxBytes}}) {
    const Value* v = member(arguments, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number()) return base::fail(std::string(name) + " must be a number");
    const int64_t n = intFromAny(v);
    // Has to come before the cast: -1 as a uint64_t would become 18446744073709551615, a huge
    // bound.
    if (n < 0) return base::fail(std::string(name) + " must not be negative");
    *bound = static_cast<uint64_t>(n);
  }
  return bounds;
}

/// A wait for several tasks: "task_id" first, then each of "task_ids";
/// with "any", for the first of them to end.
struct severalWait {
  std::vector<std::string> ids;
  bool any = false;
};

// None for a wait of "task_id" alone.
Result<std::optional<severalWait>> severalWaitOf(const Value* arguments) {
  // There are three outcomes: an error for bad arguments, an empty optional for a plain wait, or
  // the ids to wait for. "any": false counts as left out, while "any": true makes even a lone
  // task_id a wait of this kind.
  const Value* list = member(arguments, "task_ids");
  const Value* any = member(arguments, "any");
  if (any && !any->is_null() && !any->is_boolean()) return base::fail("any must be a boolean");
  severalWait w{.any = any && any->is_boolean() && any->get<bool>()};
  const bool listed = list && !list->is_null();
  if (!listed && !w.any) return std::nullopt;
  // With task_id "a" and task_ids ["b", "c"] the ids are a, b, c; repeated ids are kept.
  if (const Value* id = member(arguments, "task_id"); id && !id->is_null())
    w.ids.push_back(argumentText(id));
  if (listed) {
    if (!list->is_array()) return base::fail("task_ids must be a list of strings");
    for (const Value& item : *list) {
      if (!item.is_string()) return base::fail("task_ids must be a list of strings");
      w.ids.push_back(item.get<std::string>());
    }
  }
  if (w.ids.empty()) return base::fail("task_id or task_ids is required");
  return std::optional{std::move(w)};
}

// The filter of morvane_usage.
Result<runner::UsageFilter> usageFilter(const Value* arguments) {
  runner::UsageFilter filter;
  // Separates the cases of a text argument: left out or null gives an empty optional, a wrong type
  // an error, a string its text.
  const auto text = [&](const char* name) -> Result<std::optional<std::string>> {
    const Value* v = member(arguments, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return base::fail(std::string(name) + " must be a string");
    return v->get<std::string>();
  };
  // Parsing happens here, so that a bad duration or grouping is reported as invalid params and not
  // as a failure of the runner.
  if (const auto since = TRY(text("since"))) filter.Since = TRY(runner::ParseDuration(*since));
  if (const auto provider = TRY(text("provider"))) filter.Provider = *provider;
  if (const auto by = TRY(text("by"))) filter.By = TRY(runner::ParseUsageGroup(*by));
  return filter;
}

// Whether the arguments give the request field `key` (a null gives nothing),
// matched as the request's decoding matches it.
bool gives(const Value* arguments, std::string_view key) {
  // The decoded request cannot show whether a field was left out or given with its default value,
  // so FollowUpRequest is handed this test on the raw arguments.
  if (arguments == nullptr) return false;
  for (const auto& [name, v] : arguments->items())
    if (!v.is_null() && base::json::keyMatches(name, key)) return true;
  return false;
}

// The limit morvane_queue sets, if any: the provider (empty: all together)
// and the number.
Result<std::optional<std::pair<std::string, int64_t>>> queueLimit(const Value* arguments) {
  // With neither argument there is nothing to set; max_running alone sets the limit for all
  // providers together, and with a provider the limit of that one. A provider alone is refused,
  // since there is no number to apply to it.
  const Value* n = member(arguments, "max_running");
  const Value* p = member(arguments, "provider");
  const bool given = p && !p->is_null();
  if (given && !p->is_string()) return base::fail("provider must be a string");
  if (!n || n->is_null()) {
    if (given) return base::fail("provider needs max_running");
    return std::optional<std::pair<std::string, int64_t>>{};
  }
  if (!n->is_number()) return base::fail("max_running must be a number");
  return std::optional(std::pair(given ? p->get<std::string>() : std::string(), intFromAny(n)));
}

}  // namespace

// Null in gives null out, so lookups can be chained without checks. A member whose value is JSON
// null yields a non-null pointer, which is why callers also test is_null. The result points into
// `object` and is valid while that is kept unchanged.
const Value* member(const Value* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

std::string argumentText(const Value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return numberText(v->get<double>());
  // Lists and objects: a bracketed text, which names no task.
  std::string out = v->is_array() ? "[" : "map[";
  bool first = true;
  // Nested values recurse: {"a": [1, true]} becomes "map[a:[1 true]]". For a list, `key` is the
  // index and is not written.
  for (const auto& [key, item] : v->items()) {
    if (!first) out.push_back(' ');
    first = false;
    if (v->is_object()) out += key + ":";
    out += argumentText(&item);
  }
  return out + "]";
}

int64_t intFromAny(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_number()) return 0;
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(v->get<double>());
  // Beyond 64 bits: the nearest representable limit.
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  // Strict, unlike the upper test, because -2^63 itself fits in an int64_t while 2^63 does not.
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Result<task::Request> decodeRequest(const Value* arguments) {
  // Written out and read back, so 30.0 passes where a whole number is wanted.
  base::json::Writer w(false);
  if (arguments)
    w.value(*arguments);
  else
    w.null();
  const std::string text = TRY(std::move(w).finish());
  task::Request req = TRY(task::decodeJSON<task::Request>(text));
  // A follow-up takes the earlier task's provider unless it names one.
  if (base::isBlank(req.Provider) && req.FollowUp.empty())
    return base::fail("provider is required");
  return req;
}

// Reads the arguments that several tools share, then picks the branch by tool name. A branch sends
// its reply and returns, or returns without one when its wait was cancelled or stopped. A tool's
// failure travels as an error reply, not as this method's result.
Result<void> server::handleToolCall(toolCall& call) {
  const requestEnvelope& req = call.req;
  const Value* params = req.Params ? &*req.Params : nullptr;
  const Value* nameValue = member(params, "name");
  const std::string name = nameValue && nameValue->is_string() ? nameValue->get<std::string>() : "";
  const Value* argsValue = member(params, "arguments");
  const Value* arguments = argsValue && argsValue->is_object() ? argsValue : nullptr;

  // "last" names the newest task; a store without one fails the tools that need it.
  const auto resolved = runner_->ResolveTaskID(argumentText(member(arguments, "task_id")));
  // A failed lookup is not reported yet, because submit, run, list, usage and queue do not use
  // this id; the usesTaskID check below reports it for the tools that do.
  const std::string taskID = resolved.value_or("");
  const std::string mode = argumentText(member(arguments, "result_mode"));
  const auto timeout = [&] { return intFromAny(member(arguments, "timeout_seconds")); };

  // A runner error goes back as an internal error with its text.
  const auto send = [&](auto result, auto render) -> Result<void> {
    if (!result) return reply(call, errorLine(req.ID, internalErrorCode, result.error().text()));
    return reply(call, payloadLine(req.ID, render(*result)));
  };
  const auto asIs = [](const auto& payload) { return payload; };
  // The returned function holds a view of the mode, so the text behind it has to live until send
  // has used it.
  const auto inMode = [](std::string_view m) {
    return [m](const task::ResultPayload& p) { return task::renderResultPayload(p, m); };
  };

  const bool submit = name == "morvane_submit";
  if (submit || name == "morvane_run" || name == "morvane_run_normalized") {
    auto request = decodeRequest(arguments);
    if (!request) return reply(call, errorLine(req.ID, invalidParamsCode, request.error().text()));
    if (!request->FollowUp.empty()) {
      auto followUp = runner_->FollowUpRequest(
          *request, [&](std::string_view key) { return gives(arguments, key); });
      if (!followUp)
        return reply(call, errorLine(req.ID, internalErrorCode, followUp.error().text()));
      request = std::move(followUp);
    }
    auto rec = runner_->Submit(*request);
    // Noted before any return, for the run tools as well as submit, so that reapWorkers can
    // collect the worker when it ends.
    if (rec) addWorker(rec->WorkerPID);
    const auto submitReply = [](const task::Record& r) {
      return task::payloadFromRecord(r, task::Copy::submitReply);
    };
    // A failed Submit leaves here for the run tools too, so below this line rec holds a record.
    if (submit || !rec) return send(std::move(rec), submitReply);
    // The task runs under its own worker; this call only waits for it.
    const std::string runMode = name == "morvane_run" ? request->ResultMode : "normalized";
    // The 0 sets no time limit: the wait lasts until the task ends or the call is cancelled or
    // stopped.
    auto payload = waitTask(call, rec->TaskID, 0);
    if (!payload && payload.error().is(base::ErrorKind::cancelled)) {
      // The error kind is the same for a client's cancel and for a stopping server, so the flag
      // tells them apart. A client's cancel also cancels the task; when the server stops, the task
      // is left to its worker.
      const bool cancelled = [&] {
        std::lock_guard lock(call.mu);
        return call.cancelled;
      }();
      // Stopped like the run command on Ctrl-C; nobody waits for the answer.
      // Not under the call's lock: the stop may take cancelGracePeriod, and
      // the server's progress and new calls must not wait for it.
      if (cancelled) (void)runner_->Cancel(rec->TaskID);
      return {};
    }
    return send(std::move(payload), inMode(runMode));
  }
  const bool wait = name == "morvane_wait" || name == "morvane_wait_normalized";
  auto several = wait ? severalWaitOf(arguments) : std::optional<severalWait>();
  // !several means bad arguments, while !*several, below, means there is no list of tasks to wait
  // for. Tools other than the two waits get an empty optional, so they pass this check.
  if (!several) return reply(call, errorLine(req.ID, invalidParamsCode, several.error().text()));
  const auto failed = [&](const base::Error& err) {
    return reply(call, errorLine(req.ID, internalErrorCode, err.text()));
  };
  const bool usesTaskID = name == "morvane_status" || (wait && !*several) ||
                          name == "morvane_logs" || name == "morvane_cancel" ||
                          name == "morvane_retry";
  if (usesTaskID && !resolved) return failed(resolved.error());
  if (name == "morvane_status") return send(runner_->Status(taskID), inMode(mode));
  const std::string_view waitMode = name == "morvane_wait" ? std::string_view(mode) : "normalized";
  if (*several) {
    // All ids are resolved before the wait starts, so one that cannot be resolved fails at once
    // and not after a long wait. Replacing them in place keeps the order of the reports.
    for (auto& id : (*several)->ids) {
      auto one = runner_->ResolveTaskID(id);
      if (!one) return failed(one.error());
      id = std::move(*one);
    }
    const bool any = (*several)->any;
    auto reports = waitTasks(call, (*several)->ids, any, timeout());
    // Unlike in the run tools, a cancelled wait leaves its tasks alone.
    if (!reports && reports.error().is(base::ErrorKind::cancelled)) return {};
    // The first to end is one report, not a list.
    if (any) return send(std::move(reports), [&](const auto& r) { return inMode(waitMode)(r[0]); });
    // The reply is a list here even for a single id, as when task_ids is empty and task_id is
    // given.
    return send(std::move(reports), [&](const std::vector<task::ResultPayload>& r) {
      std::vector<task::RenderedPayload> rendered;
      for (const auto& p : r) rendered.push_back(task::renderResultPayload(p, waitMode));
      return rendered;
    });
  }
  if (wait) {
    auto payload = waitTask(call, taskID, timeout());
    if (!payload && payload.error().is(base::ErrorKind::cancelled)) return {};
    return send(std::move(payload), inMode(waitMode));
  }
  if (name == "morvane_logs") {
    auto bounds = logBounds(arguments);
    if (!bounds) return reply(call, errorLine(req.ID, invalidParamsCode, bounds.error().text()));
    // With neither bound set, the whole logs are asked for.
    if (!bounds->Lines && !bounds->MaxBytes) return send(runner_->Logs(taskID), asIs);
    return send(runner_->Logs(taskID, *bounds), asIs);
  }
  if (name == "morvane_cancel") return send(runner_->Cancel(taskID), asIs);
  if (name == "morvane_retry") {
    auto rec = runner_->Retry(taskID);
    // A retry submits a new task, so its worker is noted for reaping just as after Submit.
    if (rec) addWorker(rec->WorkerPID);
    return send(std::move(rec), [](const task::Record& r) {
      return task::payloadFromRecord(r, task::Copy::submitReply);
    });
  }
  if (name == "morvane_list") {
    auto filter = listFilter(arguments);
    if (!filter) return reply(call, errorLine(req.ID, invalidParamsCode, filter.error().text()));
    return send(runner_->List(*filter), asIs);
  }
  if (name == "morvane_usage") {
    auto filter = usageFilter(arguments);
    if (!filter) return reply(call, errorLine(req.ID, invalidParamsCode, filter.error().text()));
    return send(runner_->SumUsage(*filter), asIs);
  }
  if (name == "morvane_queue") {
    auto limit = queueLimit(arguments);
    if (!limit) return reply(call, errorLine(req.ID, invalidParamsCode, limit.error().text()));
    // An empty optional means that no limit was given; a max_running of 0 is a value and goes on
    // to SetLimit.
    if (!*limit) return send(runner_->Queue(), asIs);
    return send(runner_->SetLimit((*limit)->first, (*limit)->second), asIs);
  }
  // A missing name, or one that is not a string, arrives here as an empty text.
  return reply(call, errorLine(req.ID, unknownToolCode, "unknown tool: " + name));
}

}  // namespace morvane::mcp
