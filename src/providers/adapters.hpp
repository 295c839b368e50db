// The three adapters behind Provider; Registry hands out shared instances.
#pragma once

#include "providers/providers.hpp"

namespace morvane::providers {

/// Claude Code: "--print" and the prompt, its JSON event stream by default.
class claudeProvider final : public Provider {
 public:
  // A blank Task still yields a list here; Validate is what refuses it.
  Result<std::vector<std::string>> BuildCommand(const task::Request& req) const override;
  // Asks claudeOutputFormat, as BuildCommand does, so output is read in the format that was
  // requested.
  task::NormalizedResult ExtractResult(std::string_view stdout_, std::string_view stderr_,
                                       const task::Request& req) const override;
  Reading ReadUsage(std::string_view stdout_, std::string_view stderr_, const task::Request& req,
                    const task::NormalizedResult& extracted,
                    const std::optional<task::TokenCounts>& earlier) const override;
  // Changes a copy of the request and hands it to BuildCommand, so both lists share one option
  // order.
  Result<std::vector<std::string>> FollowUpCommand(const task::Request& req,
                                                   std::string_view session) const override;
  std::string_view Name() const override { return "claude"; }
  Result<void> Validate(const task::Request& req) const override;
};

/// Codex: "exec" (or another subcommand) with the prompt last.
class codexProvider final : public Provider {
 public:
  // Shares codexCommand with FollowUpCommand; passing no session selects the option order of a
  // first run.
  Result<std::vector<std::string>> BuildCommand(const task::Request& req) const override;
  // Unless req.Args asks for JSON, the answer is standard output, then the text after a "codex"
  // line on standard error, then a fixed message.
  task::NormalizedResult ExtractResult(std::string_view stdout_, std::string_view stderr_,
                                       const task::Request& req) const override;
  Reading ReadUsage(std::string_view stdout_, std::string_view stderr_, const task::Request& req,
                    const task::NormalizedResult& extracted,
                    const std::optional<task::TokenCounts>& earlier) const override;
  Result<std::vector<std::string>> FollowUpCommand(const task::Request& req,
                                                   std::string_view session) const override;
  std::string_view Name() const override { return "codex"; }
  // An empty Subcommand counts as "exec". A blank prompt passes, and the size is bounded only for
  // "apply" and "sandbox", at 100 KiB.
  Result<void> Validate(const task::Request& req) const override;
};

/// Gemini CLI: the prompt behind "--prompt"; also lists and deletes sessions.
class geminiProvider final : public Provider {
 public:
  // An empty OutputFormat adds no option, and ExtractResult then reads the output as plain text.
  Result<std::vector<std::string>> BuildCommand(const task::Request& req) const override;
  task::NormalizedResult ExtractResult(std::string_view stdout_, std::string_view stderr_,
                                       const task::Request& req) const override;
  Reading ReadUsage(std::string_view stdout_, std::string_view stderr_, const task::Request& req,
                    const task::NormalizedResult& extracted,
                    const std::optional<task::TokenCounts>& earlier) const override;
  // Drops any listing or deletion of sessions from a copy of the request before building.
  Result<std::vector<std::string>> FollowUpCommand(const task::Request& req,
                                                   std::string_view session) const override;
  std::string_view Name() const override { return "gemini"; }
  // A blank prompt is accepted when the request lists or deletes sessions instead.
  Result<void> Validate(const task::Request& req) const override;
};

}  // namespace morvane::providers
