#include "base/text.hpp"
#include "providers/adapters.hpp"
#include "providers/command.hpp"
#include "providers/stream.hpp"

namespace morvane::providers {
namespace {

constexpr std::string_view noOutput = "No output from Gemini CLI";

// It cuts what it reads from standard input at 8 MiB, with only a warning.
constexpr size_t maxStdinBytes = size_t{8} << 20;

}  // namespace

Result<void> geminiProvider::Validate(const task::Request& req) const {
  if (base::isBlank(req.Task) && !req.ListSessions && base::isBlank(req.DeleteSession))
    return base::fail("gemini task is required");
  return promptWithin("gemini", req, maxStdinBytes);
}

Result<std::vector<std::string>> geminiProvider::BuildCommand(const task::Request& req) const {
  ArgList a{{binaryOrDefault("MORVANE_GEMINI_BIN", "gemini")}};
  a.option("--output-format", req.OutputFormat);
  a.option("--model", req.Model);
  a.flag("--debug", req.Debug);
  a.flag("--experimental-acp", req.ExperimentalACP);
  a.flag("--screen-reader", req.ScreenReader);
  a.flag("--list-sessions", req.ListSessions);
  a.option("--delete-session", req.DeleteSession);
  a.option("--approval-mode", req.ApprovalMode);
  a.flag("--sandbox", req.Sandbox);
  a.option("--resume", req.ResumeSession);
  a.each("--include-directories", req.IncludeDirectories);
  a.each("--allowed-mcp-server-names", req.AllowedMCPServerNames);
  a.each("--extensions", req.Extensions);
  a.append(req.Args);
  // Without "--prompt" it takes standard input, which is no terminal, as
  // the prompt, and still runs without asking anything.
  if (PromptOnStdin(req)) return std::move(a.args);
  // One argument, so that a prompt that looks like an option stays the value.
  if (req.Task.starts_with('-'))
    a.args.push_back("--prompt=" + req.Task);
  else
    a.option("--prompt", req.Task);
  return std::move(a.args);
}

Result<std::vector<std::string>> geminiProvider::FollowUpCommand(const task::Request& req,
                                                                 std::string_view session) const {
  TRY(checkSessionID("gemini", session));
  task::Request next = req;
  // A follow-up runs a prompt, neither of which would.
  next.ListSessions = false;
  next.DeleteSession.clear();
  next.ResumeSession = session;
  return BuildCommand(next);
}

task::NormalizedResult geminiProvider::ExtractResult(std::string_view stdout_,
                                                     std::string_view stderr_,
                                                     const task::Request& req) const {
  using enum EventKey;
  if (req.OutputFormat == "json") {
    if (auto r = wholeOutputJSON(stdout_)) return *std::move(r);
  } else if (req.OutputFormat == "stream-json") {
    // Unlike codex streams, "message" members carry no answer text here.
    if (auto r = collectStreamTexts(stdout_, {text, content, result})) return *std::move(r);
  }
  return plainText(stdout_, stderr_, noOutput);
}

}  // namespace morvane::providers
