// The one description of a request's fields. The JSON form of a Request
// (writing, reading, the store's quick reading), its NUL check, the tool
// catalogue's request schema and the flags of submit and run are all made
// from requestFields, so a new field is one row here plus its providers' use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/flags.hpp"
#include "task/table.hpp"
#include "task/task.hpp"

namespace morvane::task {

/// A member of Request. Its C++ type decides the rest: JSON type, flag kind
/// (text, integer, floating-point, boolean, repeatable list) and schema type.
using RequestMember =
    std::variant<std::string Request::*, std::vector<std::string> Request::*, int64_t Request::*,
                 double Request::*, bool Request::*, std::optional<bool> Request::*>;

struct RequestField {
  std::string_view key;  // the JSON key, also the MCP argument name
  RequestMember member;
  Written written;
  std::string_view flag;                      // the flag of submit and run, without dashes
  std::span<const std::string_view> choices;  // the schema's "enum"; empty: any text
  std::string_view description;               // one line for the schema and the manual
};

inline constexpr std::string_view providerNames[] = {"claude", "codex", "gemini"};
inline constexpr std::string_view resultModes[] = {"full", "normalized"};
inline constexpr std::string_view launcherNames[] = {"local", "slurm"};
inline constexpr std::string_view outputFormats[] = {"text", "json", "stream-json"};

namespace detail {
using enum Written;
using R = Request;

// clang-format off
inline constexpr RequestField requestFieldRows[] = {
    // key                      member                     written     flag
    // choices        description
    {"provider",                &R::Provider,              always,     "provider",
     providerNames, "Which agent CLI runs the task."},
    {"result_mode",             &R::ResultMode,            ifNotEmpty, "result-mode",
     resultModes,   "normalized: only the normalized result envelope; full: the whole report."},
    {"task",                    &R::Task,                  always,     "task",
     {},            "The prompt: what the agent is asked to do."},
    {"working_dir",             &R::WorkingDir,            ifNotEmpty, "working-dir",
     {},            "Agent's working directory; relative to the server's, which is the default."},
    {"model",                   &R::Model,                 ifNotEmpty, "model",
     {},            "Model the agent uses (claude, gemini)."},
    {"output_format",           &R::OutputFormat,          ifNotEmpty, "output-format",
     outputFormats, "Agent output format (claude, gemini); claude defaults to stream-json."},
    {"subcommand",              &R::Subcommand,            ifNotEmpty, "subcommand",
     {},            "Codex: subcommand to run, exec (the default), apply, resume or sandbox."},
    {"args",                    &R::Args,                  ifNotEmpty, "arg",
     {},            "Extra arguments for the agent CLI, passed unchanged after its other options."},
    {"timeout_seconds",         &R::TimeoutSeconds,        ifNotEmpty, "timeout-seconds",
     {},            "Time limit of the run in seconds; 0 or less means none."},
    {"skip_permissions",        &R::SkipPermissions,       ifPresent,  "skip-permissions",
     {},            "Claude: skip the permission prompts; true when left out."},
    {"json_schema",             &R::JSONSchema,            ifNotEmpty, "json-schema",
     {},            "Claude: JSON schema, as text, that the answer must follow."},
    {"continue_session",        &R::ContinueSession,       ifNotEmpty, "continue",
     {},            "Claude: continue the most recent session."},
    {"resume_session",          &R::ResumeSession,         ifNotEmpty, "resume",
     {},            "Session to resume (claude, gemini; codex with the subcommand resume)."},
    {"max_turns",               &R::MaxTurns,              ifNotEmpty, "max-turns",
     {},            "Claude: most agent turns the run may take; 0 leaves the agent's own limit."},
    {"add_dirs",                &R::AddDirs,               ifNotEmpty, "add-dir",
     {},            "Further directories the agent may use (claude, codex)."},
    {"allowed_tools",           &R::AllowedTools,          ifNotEmpty, "allowed-tool",
     {},            "Claude: tools the agent may use, such as Bash or Read."},
    {"disallowed_tools",        &R::DisallowedTools,       ifNotEmpty, "disallowed-tool",
     {},            "Claude: tools the agent must not use."},
    {"tools_mode",              &R::ToolsMode,             ifNotEmpty, "tools-mode",
     {},            "Claude: which built-in tools are available."},
    {"permission_mode",         &R::PermissionMode,        ifNotEmpty, "permission-mode",
     {},            "Claude: permission mode for tool use, such as plan."},
    {"max_budget_usd",          &R::MaxBudgetUSD,          ifNotEmpty, "max-budget-usd",
     {},            "Claude: most the run may spend, in US dollars; 0 means no limit."},
    {"permission_prompt_tool",  &R::PermissionPromptTool,  ifNotEmpty, "permission-prompt-tool",
     {},            "Claude: MCP tool that answers the permission prompts."},
    {"approval_mode",           &R::ApprovalMode,          ifNotEmpty, "approval-mode",
     {},            "When the agent asks for approval before acting (codex, gemini)."},
    {"sandbox_mode",            &R::SandboxMode,           ifNotEmpty, "sandbox-mode",
     {},            "Codex: sandbox policy, such as read-only or workspace-write."},
    {"sandbox",                 &R::Sandbox,               ifNotEmpty, "sandbox",
     {},            "Gemini: run the agent in a sandbox."},
    {"ephemeral",               &R::Ephemeral,             ifNotEmpty, "ephemeral",
     {},            "Codex: keep no session after the run."},
    {"search",                  &R::Search,                ifNotEmpty, "search",
     {},            "Codex: let the agent search the web."},
    {"resume_last",             &R::ResumeLast,            ifNotEmpty, "resume-last",
     {},            "Codex: resume the most recent session."},
    {"resume_all",              &R::ResumeAll,             ifNotEmpty, "resume-all",
     {},            "Codex: list all resumable sessions."},
    {"full_auto",               &R::FullAuto,              ifNotEmpty, "full-auto",
     {},            "Codex: run in full-auto mode."},
    {"images",                  &R::Images,                ifNotEmpty, "image",
     {},            "Codex: image files to attach to the prompt."},
    {"profile",                 &R::Profile,               ifNotEmpty, "profile",
     {},            "Codex: configuration profile to use."},
    {"config_overrides",        &R::ConfigOverrides,       ifNotEmpty, "config-override",
     {},            "Codex: configuration overrides, each as key=value."},
    {"output_last_message_path",&R::OutputLastMessagePath, ifNotEmpty, "output-last-message",
     {},            "Codex: file to write the agent's final message to."},
    {"output_schema_path",      &R::OutputSchemaPath,      ifNotEmpty, "output-schema",
     {},            "Codex: path of a JSON schema file that the final answer must follow."},
    {"include_directories",     &R::IncludeDirectories,    ifNotEmpty, "include-directory",
     {},            "Gemini: further directories to include in the workspace."},
    {"allowed_mcp_server_names",&R::AllowedMCPServerNames, ifNotEmpty, "allowed-mcp-server-name",
     {},            "Gemini: MCP servers the agent may use."},
    {"extensions",              &R::Extensions,            ifNotEmpty, "extension",
     {},            "Gemini: extensions to enable."},
    {"debug",                   &R::Debug,                 ifNotEmpty, "debug",
     {},            "Gemini: turn on debug output."},
    {"experimental_acp",        &R::ExperimentalACP,       ifNotEmpty, "experimental-acp",
     {},            "Gemini: start in experimental ACP mode."},
    {"screen_reader",           &R::ScreenReader,          ifNotEmpty, "screen-reader",
     {},            "Gemini: output suited to screen readers."},
    {"list_sessions",           &R::ListSessions,          ifNotEmpty, "list-sessions",
     {},            "Gemini: list the saved sessions; needs no task."},
    {"delete_session",          &R::DeleteSession,         ifNotEmpty, "delete-session",
     {},            "Gemini: session to delete; needs no task."},
    {"follow_up",               &R::FollowUp,              ifNotEmpty, "follow-up",
     {},            "Task whose conversation this one continues; the other fields default to its request."},
    {"after",                   &R::After,                 ifNotEmpty, "after",
     {},            "Identifiers of tasks that must all end first; the task runs only if all of them succeeded, and fails otherwise."},
    {"labels",                  &R::Labels,                ifNotEmpty, "label",
     {},            "Words that group tasks, kept in order; list and prune select by them."},
    {"launcher",                &R::Launcher,              ifNotEmpty, "launcher",
     launcherNames, "Where the worker runs: local (this host, the default) or slurm (a job of the cluster)."},
    {"slurm_args",              &R::SlurmArgs,             ifNotEmpty, "slurm-arg",
     {},            "Slurm: extra sbatch arguments, such as --partition=gpu, after MORVANE_SLURM_ARGS."},
};
// clang-format on

}  // namespace detail

/// Every member of Request, in the order of its JSON form.
inline constexpr auto& requestFields = detail::requestFieldRows;

/// The JSON Schema type of a field: "string", "array" (of strings),
/// "integer", "number" or "boolean".
std::string_view schemaType(const RequestField& field);

/// Binds every field's flag to its member of `req`, which must outlive
/// Parse, described by the field's description and choices. The optional skip_permissions is made
/// present, true, first: a request from the command line always carries it.
void bindRequestFlags(base::FlagSet& flags, Request& req);

}  // namespace morvane::task
