#include <re2/re2.h>

#include "base/text.hpp"
#include "providers/adapters.hpp"
#include "providers/command.hpp"
#include "providers/formats.hpp"
#include "providers/stream.hpp"

namespace morvane::providers {
namespace {

constexpr std::string_view noOutput = "No output from Codex";

std::string_view subcommand(const task::Request& req) {
  return req.Subcommand.empty() ? std::string_view("exec") : req.Subcommand;
}

RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// The answer line after a "codex" line on standard error, up to "tokens
// used" on that line or the end of the text.
std::optional<std::string> answerFromStderr(std::string_view stderr_) {
  // Byte by byte (Latin-1), so that the answer is taken exactly as written:
  // in UTF-8 mode "." matches no invalid byte, which would hide the answer.
  // The pattern's literal parts are ASCII, so it finds the same places.
  static const RE2 pattern("codex\n(.+?)(?:tokens used|\\z)", latin1());
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(stderr_.data(), stderr_.size()), pattern, &group))
    return std::nullopt;
  return std::string(base::trimSpace(std::string_view(group.data(), group.size())));
}

// The list for `req`; a follow-up resumes `session` and gives the options
// that "exec resume" refuses to the program itself, before "exec", where
// they hold for the resumed session too.
Result<std::vector<std::string>> codexCommand(const task::Request& req,
                                              std::optional<std::string_view> session) {
  const bool followUp = session.has_value();
  const std::string_view sub = followUp ? std::string_view("resume") : subcommand(req);
  ArgList a{{binaryOrDefault("MORVANE_CODEX_BIN", "codex")}};
  a.option("-C", req.WorkingDir);
  const auto policy = [&] {
    a.option("--sandbox", req.SandboxMode);
    a.option("--ask-for-approval", req.ApprovalMode);
    a.flag("--search", req.Search);
  };
  const auto dirs = [&] { a.each("--add-dir", req.AddDirs); };
  const auto profile = [&] { a.option("--profile", req.Profile); };
  if (followUp) {
    policy();
    dirs();
    profile();
  }
  if (sub == "resume")
    a.append({"exec", "resume"});
  else
    a.args.emplace_back(sub);
  if (!followUp) policy();
  a.flag("--full-auto", req.FullAuto);
  a.flag("--ephemeral", req.Ephemeral);
  // A follow-up names its session.
  a.flag("--last", req.ResumeLast && !followUp);
  a.flag("--all", req.ResumeAll && !followUp);
  if (!followUp) dirs();
  // One argument: as a separate value codex would take the prompt for another image.
  if (!req.Images.empty()) a.args.push_back("--image=" + base::join(req.Images, ","));
  if (!followUp) profile();
  a.each("--config", req.ConfigOverrides);
  a.option("--output-last-message", req.OutputLastMessagePath);
  a.option("--output-schema", req.OutputSchemaPath);
  a.append(req.Args);
  if (followUp)
    a.args.emplace_back(*session);
  else if (sub == "resume" && !req.ResumeSession.empty())
    a.args.push_back(req.ResumeSession);
  // "-" in the prompt's place reads it from standard input.
  const bool onStdin = PromptOnStdin(req);
  // A prompt that looks like an option goes last, after "--", with every
  // option before it.
  if (!onStdin && req.Task.starts_with('-')) {
    a.flag("--skip-git-repo-check", !contains(a.args, "--skip-git-repo-check"));
    a.append({"--", req.Task});
    return std::move(a.args);
  }
  if (onStdin)
    a.args.emplace_back("-");
  else if (!req.Task.empty())
    a.args.push_back(req.Task);
  a.flag("--skip-git-repo-check", !contains(a.args, "--skip-git-repo-check"));
  return std::move(a.args);
}

}  // namespace

bool codexPrintsJSON(const task::Request& req) {
  return contains(req.Args, "--json") || contains(req.Args, "--experimental-json");
}

Result<void> codexProvider::Validate(const task::Request& req) const {
  const std::string_view sub = subcommand(req);
  if (sub != "exec" && sub != "apply" && sub != "resume" && sub != "sandbox")
    return base::fail("unsupported codex subcommand " + base::quote(sub));
  // Only exec and resume read a prompt from standard input ("-").
  if (sub == "apply" || sub == "sandbox")
    return promptWithin("codex " + std::string(sub), req, maxPromptArgBytes);
  return {};
}

Result<std::vector<std::string>> codexProvider::BuildCommand(const task::Request& req) const {
  return codexCommand(req, std::nullopt);
}

Result<std::vector<std::string>> codexProvider::FollowUpCommand(const task::Request& req,
                                                                std::string_view session) const {
  TRY(checkSessionID("codex", session));
  return codexCommand(req, session);
}

task::NormalizedResult codexProvider::ExtractResult(std::string_view stdout_,
                                                    std::string_view stderr_,
                                                    const task::Request& req) const {
  if (codexPrintsJSON(req)) return normalizeStreamJSON(stdout_, stderr_, noOutput);
  task::NormalizedResult r;
  r.OutputMode = "text";
  if (const auto out = base::trimSpace(stdout_); !out.empty())
    r.FinalText = out;
  else
    r.FinalText = answerFromStderr(stderr_).value_or(std::string(noOutput));
  return r;
}

}  // namespace morvane::providers
