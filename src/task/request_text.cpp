#include <fmt/format.h>

#include "task/task.hpp"

namespace morvane::task {
namespace {

bool hasNUL(std::string_view s) noexcept {
  return s.find('\0') != std::string_view::npos;
}

}  // namespace

base::Result<void> checkRequestText(const Request& req) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"provider", &req.Provider},
      {"result_mode", &req.ResultMode},
      {"task", &req.Task},
      {"working_dir", &req.WorkingDir},
      {"model", &req.Model},
      {"output_format", &req.OutputFormat},
      {"subcommand", &req.Subcommand},
      {"json_schema", &req.JSONSchema},
      {"resume_session", &req.ResumeSession},
      {"tools_mode", &req.ToolsMode},
      {"permission_mode", &req.PermissionMode},
      {"permission_prompt_tool", &req.PermissionPromptTool},
      {"approval_mode", &req.ApprovalMode},
      {"sandbox_mode", &req.SandboxMode},
      {"profile", &req.Profile},
      {"output_last_message_path", &req.OutputLastMessagePath},
      {"output_schema_path", &req.OutputSchemaPath},
      {"delete_session", &req.DeleteSession},
  };
  for (const auto& [name, text] : texts)
    if (hasNUL(*text)) return base::fail(fmt::format("{} contains a NUL byte", name));
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"args", &req.Args},
      {"add_dirs", &req.AddDirs},
      {"allowed_tools", &req.AllowedTools},
      {"disallowed_tools", &req.DisallowedTools},
      {"images", &req.Images},
      {"config_overrides", &req.ConfigOverrides},
      {"include_directories", &req.IncludeDirectories},
      {"allowed_mcp_server_names", &req.AllowedMCPServerNames},
      {"extensions", &req.Extensions},
  };
  for (const auto& [name, list] : lists)
    for (size_t i = 0; i < list->size(); ++i)
      if (hasNUL((*list)[i])) return base::fail(fmt::format("{}[{}] contains a NUL byte", name, i));
  return {};
}

}  // namespace morvane::task
