// The server behind Serve, shared by the read loop and the tool calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp.hpp"

namespace morvane::mcp {

/// One request line, decoded.
struct requestEnvelope {
  std::optional<base::json::Value> ID;  // absent: the reply carries null
  std::string Method;
  std::optional<base::json::Value> Params;  // an object when present
};

class server {
 public:
  server(const runner::Runner& taskRunner, base::Input& input, base::Output& output)
      : runner_(&taskRunner), input_(&input), output_(&output) {}

  Result<void> serve();

 private:
  Result<void> serveLine(std::string_view line);
  Result<void> handle(const requestEnvelope& req);
  Result<void> handleToolCall(const requestEnvelope& req);

  /// `result` is the compact JSON text of the result object.
  Result<void> sendResponse(const std::optional<base::json::Value>& id, std::string_view result);
  Result<void> sendError(const std::optional<base::json::Value>& id, int code,
                         std::string_view message);
  /// The payload, indented, as the text of the tool result's one content item.
  template <class T>
  Result<void> sendText(const std::optional<base::json::Value>& id, const T& payload);
  /// One reply line, in one write.
  Result<void> writeJSON(std::string line);

  /// Reaps the workers this server started that have ended.
  void reapWorkers();

  const runner::Runner* runner_;
  base::Input* input_;
  base::Output* output_;
  std::vector<pid_t> workers_;
};

template <class T>
Result<void> server::sendText(const std::optional<base::json::Value>& id, const T& payload) {
  const std::string text = TRY(task::encode(payload, true));
  std::string result = R"({"content":[{"text":)";
  base::json::appendString(result, text);
  result += R"(,"type":"text"}]})";
  return sendResponse(id, result);
}

}  // namespace morvane::mcp
