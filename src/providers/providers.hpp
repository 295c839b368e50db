// The provider adapters: everything that knows a particular agent tool sits
// behind Provider, one adapter per tool, found by name through Registry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "task/task.hpp"
#include "task/usage.hpp"

namespace morvane::providers {

using base::Result;

/// What a run's output says of its conversation and of what it used.
struct Reading {
  std::optional<std::string> SessionID;  // what a follow-up resumes
  std::optional<task::Usage> Usage;      // absent when the output carries no figures
  /// The thread's running total as codex prints it; a follow-up's own
  /// figures are its total less this one.
  std::optional<task::TokenCounts> ThreadTotal;
};

class Provider {
 public:
  virtual ~Provider() = default;

  /// The tool's argument list, element 0 the executable. Never fails for
  /// the three adapters; the list is never empty.
  virtual Result<std::vector<std::string>> BuildCommand(const task::Request& req) const = 0;
  /// What the tool printed, read as a NormalizedResult. Never fails: output
  /// that cannot be read as asked degrades to plain text.
  virtual task::NormalizedResult ExtractResult(std::string_view stdout_, std::string_view stderr_,
                                               const task::Request& req) const = 0;
  /// The session and figures of a run from what the tool printed. Never
  /// fails: a figure that is missing, malformed, out of range or of the
  /// wrong type is unknown. `extracted` is ExtractResult's reading of the
  /// same output, whose decoded document is used rather than decoding it
  /// again; `earlier` is the ThreadTotal kept by the task this run follows up.
  virtual Reading ReadUsage(std::string_view stdout_, std::string_view stderr_,
                            const task::Request& req, const task::NormalizedResult& extracted,
                            const std::optional<task::TokenCounts>& earlier) const = 0;
  /// The argument list of a task that goes on with `session`, a conversation
  /// an earlier task of this tool left: BuildCommand's list for `req`, with
  /// the tool's own way of resuming. Fails for a session id that is empty,
  /// holds a control byte or begins with "-".
  virtual Result<std::vector<std::string>> FollowUpCommand(const task::Request& req,
                                                           std::string_view session) const = 0;
  /// "claude", "codex" or "gemini".
  virtual std::string_view Name() const = 0;
  /// An error when the request cannot run, for example "claude task is required".
  virtual Result<void> Validate(const task::Request& req) const = 0;
};

/// The longest prompt passed as one argument: the kernel takes at most
/// 128 KiB in one (MAX_ARG_STRLEN), and the rest of the list needs room too.
inline constexpr size_t maxPromptArgBytes = size_t{100} << 10;

/// Whether the prompt is too long for one argument, so that the tool reads
/// it from its standard input instead: the adapter leaves it out of the list
/// (codex gets "-" in its place), and its Validate refuses a prompt longer
/// than the tool reads there.
bool PromptOnStdin(const task::Request& req);

/// The adapter for `name`, matched after Unicode lower-casing;
/// "unsupported provider <quoted name>" otherwise. Adapters are shared,
/// stateless instances.
Result<const Provider*> Registry(std::string_view name);

/// `env` ("NAME=value" entries) with every MORVANE_<PROVIDER>_BIN that names
/// a relative path made absolute against the current directory: the worker
/// that gets it runs the program its submitter named, wherever it starts.
/// Other entries, and a path that cannot be resolved, stay as they are.
std::vector<std::string> ResolveBinaries(std::vector<std::string> env);

}  // namespace morvane::providers
