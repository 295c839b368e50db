#include "mcp/server.hpp"

#include <algorithm>

#include "base/process.hpp"
#include "base/text.hpp"

namespace morvane::mcp {
namespace {

using base::json::Node;
using base::json::Value;

constexpr std::string_view initializeResult =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"morvane-backend","version":"0.1.0"}})";

constexpr int parseErrorCode = -32700;
constexpr int methodNotFoundCode = -32601;

Result<void> decodeID(const Node& n, requestEnvelope& out) {
  if (n.is_null()) {
    out.ID.reset();
    return {};
  }
  out.ID = TRY(base::json::toValue(n));
  return {};
}

Result<void> decodeMethod(const Node& n, requestEnvelope& out) {
  return base::json::decode(n, out.Method);
}

Result<void> decodeParams(const Node& n, requestEnvelope& out) {
  if (n.is_null()) {
    out.Params.reset();
    return {};
  }
  if (!n.is_object()) return base::fail(base::json::typeError(n, "params object"));
  out.Params = TRY(base::json::toValue(n));
  return {};
}

constexpr base::json::Field<requestEnvelope> envelopeFields[] = {
    {"id", decodeID},
    {"method", decodeMethod},
    {"params", decodeParams},
};

Result<requestEnvelope> decodeEnvelope(std::string_view line) {
  const Node n = TRY(base::json::parseNode(line));
  requestEnvelope req;
  TRY(base::json::decodeObject(n, envelopeFields, "request", req));
  return req;
}

Result<std::string> encodeID(const std::optional<Value>& id) {
  base::json::Writer w(false);
  if (id)
    w.value(*id);
  else
    w.null();
  return std::move(w).finish();
}

}  // namespace

Result<void> Serve(const runner::Runner& taskRunner, base::Input& input, base::Output& output) {
  server s(taskRunner, input, output);
  return s.serve();
}

Result<void> server::serve() {
  // Bytes read but not yet served are buf[start, end of buf).
  std::string buf;
  size_t start = 0, scanned = 0;
  bool overlong = false;  // inside a line too long to serve, skipping it
  std::string chunk(64 * 1024, '\0');
  const auto lineTooLong = [&] {
    return sendError(std::nullopt, parseErrorCode, "invalid request: line too long");
  };
  for (;;) {
    const size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      const std::string_view line(buf.data() + start, nl - start);
      if (overlong || line.size() > maxLineBytes)
        TRY(lineTooLong());
      else
        TRY(serveLine(line));
      overlong = false;
      start = scanned = nl + 1;
      continue;
    }
    if (overlong || buf.size() - start > maxLineBytes) {
      // Keep nothing of an overlong line; only its end is looked for.
      overlong = true;
      start = buf.size();
    }
    // Drop what is served before reading more, so the buffer stays bounded.
    buf.erase(0, start);
    start = 0;
    scanned = buf.size();
    const size_t n = TRY(input_->read(chunk.data(), chunk.size()));
    if (n == 0) break;
    buf.append(chunk.data(), n);
  }
  if (overlong) return lineTooLong();
  if (!buf.empty()) return serveLine(buf);
  return {};
}

Result<void> server::serveLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::trimSpace(line);
  if (line.empty()) return {};
  auto req = decodeEnvelope(line);
  if (!req)
    return sendError(std::nullopt, parseErrorCode, "invalid request: " + req.error().text());
  TRY(handle(*req));
  reapWorkers();
  return {};
}

Result<void> server::handle(const requestEnvelope& req) {
  if (req.Method == "initialize") return sendResponse(req.ID, initializeResult);
  if (req.Method == "notifications/initialized") return {};
  if (req.Method == "tools/list") return sendResponse(req.ID, toolsListResult());
  if (req.Method == "tools/call") return handleToolCall(req);
  return sendError(req.ID, methodNotFoundCode, "method not found: " + req.Method);
}

Result<void> server::sendResponse(const std::optional<Value>& id, std::string_view result) {
  std::string line = R"({"id":)";
  line += TRY(encodeID(id));
  line += R"(,"jsonrpc":"2.0","result":)";
  line += result;
  line += '}';
  return writeJSON(std::move(line));
}

Result<void> server::sendError(const std::optional<Value>& id, int code, std::string_view message) {
  std::string line = R"({"error":{"code":)";
  line += std::to_string(code);
  line += R"(,"message":)";
  base::json::appendString(line, message);
  line += R"(},"id":)";
  line += TRY(encodeID(id));
  line += R"(,"jsonrpc":"2.0"})";
  return writeJSON(std::move(line));
}

Result<void> server::writeJSON(std::string line) {
  line.push_back('\n');
  return output_->write(line);
}

void server::reapWorkers() {
  std::erase_if(workers_, [](pid_t pid) { return base::reapIfExited(pid).value_or(true); });
}

}  // namespace morvane::mcp
