// The command-line front end: dispatch by command word, the help text and
// the JSON output helpers every command prints with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "task/task.hpp"

namespace morvane::app {

using base::Result;

class App {
 public:
  /// An App logging through `logger`, which must outlive it.
  static App New(const base::Logger& logger) { return App(logger); }

  /// Runs the command named by args[0] with the remaining arguments; the
  /// help text for no arguments, "help", "-h" and "--help". Commands write
  /// their JSON to `out`; `err` is left to the logger. Returns the command's error.
  Result<void> Run(const std::vector<std::string>& args, base::Output& out, base::Output& err);

 private:
  explicit App(const base::Logger& logger) : logger_(&logger) {}

  const base::Logger* logger_;
};

/// Writes the help text in one write; a write error is ignored.
void printHelp(base::Output& out);

/// The seven-member form of a report printed in the "normalized" result mode.
struct NormalizedEnvelope {
  std::string Error;
  std::optional<int64_t> ExitCode;
  std::optional<task::NormalizedResult> NormalizedResult;
  std::string NormalizedResultPath;
  std::string Provider;
  task::Status Status;
  std::string TaskID;
};
void writeJSON(base::json::Writer& w, const NormalizedEnvelope& v);

using RenderedPayload = std::variant<NormalizedEnvelope, task::ResultPayload>;
void writeJSON(base::json::Writer& w, const RenderedPayload& v);

/// The envelope when `mode` is exactly "normalized", otherwise the payload itself.
RenderedPayload renderResultPayload(const task::ResultPayload& payload, std::string_view mode);

/// Writes `payload` as indented JSON and one line feed, in one write.
template <class T>
Result<void> writeJSON(base::Output& out, const T& payload) {
  std::string text = TRY(task::encode(payload, true));
  text.push_back('\n');
  return out.write(text);
}

/// Writes `payload` as one compact JSON line.
template <class T>
Result<void> writeJSONLine(base::Output& out, const T& payload) {
  std::string text = TRY(task::encode(payload, false));
  text.push_back('\n');
  return out.write(text);
}

}  // namespace morvane::app
