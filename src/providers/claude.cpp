/*
 * Turns a request into a Claude Code command line and turns the tool's output back into one
 * answer. The output format ties the two halves together: BuildCommand and ExtractResult both take
 * it from claudeOutputFormat, and it decides between the event reader, the single JSON document
 * and plain text. Follow-ups go through BuildCommand with an altered copy of the request. No state
 * is kept between calls, so extraction must be given the same request that built the command.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "providers/adapters.hpp"
#include "providers/command.hpp"
#include "providers/formats.hpp"
#include "providers/stream.hpp"

namespace morvane::providers {
namespace {

constexpr std::string_view noOutput = "No output from Claude Code";

// "--print" refuses piped input beyond this ("exceeds 10MB").
constexpr size_t maxStdinBytes = size_t{10} << 20;

// Reads events up to the first result event with a non-blank "result" text,
// which is the answer; without one, the whole trimmed output is.
task::NormalizedResult readStream(std::string_view stdout_, std::string_view stderr_) {
  // A view into stdout_, copied only if it ends up as the answer.
  const std::string_view out = base::trimSpace(stdout_);
  if (out.empty()) return plainText(stdout_, stderr_, noOutput);
  EventLog log;
  std::optional<std::string> answer;
  forEachLine(out, [&](std::string_view line) {
    auto event = decodeEvent(line);
    // Returning true moves on to the next line, so a line that does not decode is skipped without
    // ending the read.
    if (!event) return true;
    // Logged before the test below, so the event that ends the loop is in the log too.
    log.add(*event);
    const auto& result = event->get(EventKey::result);
    if (event->get(EventKey::type) == "result" && result && !base::isBlank(*result)) {
      answer = *result;
      return false;
    }
    return true;
  });
  // A stream cut off before its result event therefore yields its raw event lines as the text.
  return std::move(log).result(answer ? std::move(*answer) : std::string(out));
}

}  // namespace

// The view may point into req.OutputFormat, so it must not outlive the request.
std::string_view claudeOutputFormat(const task::Request& req) {
  return req.OutputFormat.empty() ? std::string_view("stream-json") : req.OutputFormat;
}

Result<void> claudeProvider::Validate(const task::Request& req) const {
  if (base::isBlank(req.Task)) return base::fail("claude task is required");
  // The limit is 10,485,760 bytes. A prompt of 102,401 bytes passes here and is then left to
  // standard input by BuildCommand.
  return promptWithin("claude", req, maxStdinBytes);
}

Result<std::vector<std::string>> claudeProvider::BuildCommand(const task::Request& req) const {
  const std::string_view format = claudeOutputFormat(req);
  // "--print" without a prompt argument reads the prompt from standard input.
  const bool onStdin = PromptOnStdin(req);
  // A prompt that looks like an option goes last, after "--".
  const bool promptLast = !onStdin && req.Task.starts_with('-');
  ArgList a{{binaryOrDefault("MORVANE_CLAUDE_BIN", "claude"), "--print"}};
  if (!promptLast && !onStdin) a.args.push_back(req.Task);
  if (format != "text") a.option("--output-format", std::string(format));
  // Claude Code refuses "stream-json" together with "--print" unless "--verbose" is given.
  a.flag("--verbose", format == "stream-json");
  a.option("--model", req.Model);
  a.option("--json-schema", req.JSONSchema);
  a.flag("--continue", req.ContinueSession);
  a.option("--resume", req.ResumeSession);
  // Zero or a negative count adds no option.
  if (req.MaxTurns > 0) a.option("--max-turns", std::to_string(req.MaxTurns));
  a.each("--add-dir", req.AddDirs);
  // Passed whenever the list has entries, even when they join to "".
  const auto list = [&](std::string_view name, const std::vector<std::string>& entries) {
    if (!entries.empty())
      a.args.insert(a.args.end(), {std::string(name), base::join(entries, ",")});
  };
  list("--allowedTools", req.AllowedTools);
  list("--disallowedTools", req.DisallowedTools);
  a.option("--tools", req.ToolsMode);
  a.option("--permission-mode", req.PermissionMode);
  if (req.MaxBudgetUSD > 0) a.option("--max-budget-usd", fmt::format("{:.2f}", req.MaxBudgetUSD));
  a.option("--permission-prompt-tool", req.PermissionPromptTool);
  // Unset counts as true, so only an explicit false leaves the flag out.
  a.flag("--dangerously-skip-permissions", req.SkipPermissions.value_or(true));
  a.append(req.Args);
  // Comes after req.Args, because whatever follows "--" is no longer read as an option.
  if (promptLast) a.append({"--", req.Task});
  return std::move(a.args);
}

Result<std::vector<std::string>> claudeProvider::FollowUpCommand(const task::Request& req,
                                                                 std::string_view session) const {
  TRY(checkSessionID("claude", session));
  // A copy, since the request is const; prompt, model and limits carry over unchanged.
  task::Request next = req;
  next.ContinueSession = false;  // the session is named
  next.ResumeSession = session;
  return BuildCommand(next);
}

task::NormalizedResult claudeProvider::ExtractResult(std::string_view stdout_,
                                                     std::string_view stderr_,
                                                     const task::Request& req) const {
  const std::string_view format = claudeOutputFormat(req);
  if (format == "stream-json") return readStream(stdout_, stderr_);
  // Output that does not read as one JSON document falls through to plain text.
  if (format == "json")
    if (auto r = wholeOutputJSON(stdout_)) return *std::move(r);
  return plainText(stdout_, stderr_, noOutput);
}

}  // namespace morvane::providers
