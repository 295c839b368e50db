/*
 * Reads JSON-RPC requests line by line, decodes each into an envelope and answers it through
 * writeLine, which lets one line out at a time. The simple methods are answered on the reading
 * thread, while a tool call is handed to startCall and runs beside it. Ids keep the text the
 * client wrote, so that they can be echoed and compared exactly. The first failure to encode or
 * write is kept and sets failed_, which stops the reading and later writes; serve returns after
 * the calls, and then the monitor, have ended.
 */
#include "mcp/server.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/version.hpp"

namespace morvane::mcp {
namespace {

using base::json::Node;
using base::json::Value;
using base::json::Writer;

constexpr int parseErrorCode = -32700;
constexpr int methodNotFoundCode = -32601;

// A null id still sets HasID, so handle sees a request and not a notification, and the reply
// carries null. The text of a number is left empty here; decodeEnvelope fills it in.
Result<void> decodeID(const Node& n, requestEnvelope& out) {
  out.HasID = true;
  if (n.is_null()) {
    out.ID.reset();
    return {};
  }
  out.ID = clientValue{TRY(base::json::toValue(n)), {}};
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

// Works in two steps: the table decodes the values, then the texts of three numbers are fetched by
// their path in the line. As a double, the id 9007199254740993 would turn into 9007199254740992;
// its text keeps the last digit.
Result<requestEnvelope> decodeEnvelope(std::string_view line) {
  base::json::NumberTexts numbers;
  const Node n = TRY(base::json::parseNode(line, numbers));
  requestEnvelope req;
  TRY(base::json::decodeObject(n, envelopeFields, "request", req));
  // The members decoded last, whose names the texts are kept by.
  std::string idName, paramsName;
  if (n.is_object())
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (base::json::keyMatches(it.key(), "id")) idName = it.key();
      if (base::json::keyMatches(it.key(), "params")) paramsName = it.key();
    }
  const auto number = [&](std::vector<std::string> path) {
    const auto found = numbers.find(path);
    return found == numbers.end() ? std::string() : found->second;
  };
  if (req.ID && req.ID->value.is_number()) req.ID->number = number({idName});
  req.RequestIDNumber = number({paramsName, "requestId"});
  req.ProgressTokenNumber = number({paramsName, "_meta", "progressToken"});
  return req;
}

void writeID(Writer& w, const std::optional<clientValue>& id) {
  if (id)
    writeClientValue(w, *id);
  else
    w.null();
}

// A number's exact value: its sign, its significant digits, and the power
// of ten of the last of them ("-12.50e1" is -, "125", 0).
struct decimal {
  bool negative = false;
  // Without leading or trailing zeros, and empty for zero, so equal values have equal fields and
  // the defaulted comparison is enough.
  std::string digits;
  int64_t exponent = 0;
  bool operator==(const decimal&) const = default;
};

// `text` is a JSON number, as the reader took it.
decimal exactDecimal(std::string_view text) {
  // "-12.50e1" collects the digits 1250 with exponent -2, the e1 makes that -1, and dropping the
  // last zero leaves 125 with exponent 0.
  decimal d;
  size_t i = 0;
  d.negative = text.starts_with('-');
  if (d.negative) ++i;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    // Leading zeros are dropped, yet those after the point still lower the exponent: 0.05 becomes
    // 5 with exponent -2.
    if (!d.digits.empty() || text[i] != '0') d.digits.push_back(text[i]);
    if (fraction) --d.exponent;
  }
  if (i < text.size()) {
    const bool down = ++i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int64_t e = 0;
    // Capped far beyond any exponent of a number the reader accepts.
    for (; i < text.size(); ++i)
      if (e < 1'000'000'000'000) e = e * 10 + (text[i] - '0');
    d.exponent += down ? -e : e;
  }
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  if (d.digits.empty()) d = decimal{};  // zero, whatever its sign
  return d;
}

template <class F>
Result<std::string> responseLine(const std::optional<clientValue>& id, F&& result) {
  Writer w(false);
  w.beginObject();
  w.key("id");
  writeID(w, id);
  w.member("jsonrpc", "2.0");
  w.key("result");
  result(w);
  w.endObject();
  return std::move(w).finish();
}

// The client's params are not consulted: the same protocol version is offered whatever it asked
// for. The empty "tools" object announces tool support.
void writeInitializeResult(Writer& w) {
  w.beginObject();
  w.key("capabilities");
  w.beginObject();
  w.key("tools");
  w.beginObject();
  w.endObject();
  w.endObject();
  w.member("protocolVersion", "2024-11-05");
  w.key("serverInfo");
  w.beginObject();
  w.member("name", base::programName);
  w.member("version", base::programVersion);
  w.endObject();
  w.endObject();
}

}  // namespace

// The number 1 equals 1.0 and 10e-1 but not the string "1": when just one side has a number text,
// the two differ.
bool operator==(const clientValue& a, const clientValue& b) {
  if (!a.number.empty() || !b.number.empty())
    return !a.number.empty() && !b.number.empty() &&
           exactDecimal(a.number) == exactDecimal(b.number);
  return a.value == b.value;
}

void writeClientValue(Writer& w, const clientValue& v) {
  if (!v.number.empty())
    w.encoded(v.number);
  else
    w.value(v.value);
}

Result<std::string> errorLine(const std::optional<clientValue>& id, int code,
                              std::string_view message) {
  Writer w(false);
  w.beginObject();
  w.key("error");
  w.beginObject();
  w.member("code", int64_t{code});
  w.member("message", message);
  w.endObject();
  w.key("id");
  writeID(w, id);
  w.member("jsonrpc", "2.0");
  w.endObject();
  return std::move(w).finish();
}

// `text` goes in as a JSON string, so the line breaks of an indented payload are escaped and the
// reply stays on one line.
Result<std::string> textLine(const std::optional<clientValue>& id, std::string_view text) {
  return responseLine(id, [&](Writer& w) {
    w.beginObject();
    w.key("content");
    w.beginArray();
    w.beginObject();
    w.member("text", text);
    w.member("type", "text");
    w.endObject();
    w.endArray();
    w.endObject();
  });
}

Result<void> Serve(const runner::Runner& taskRunner, base::Input& input, base::Output& output) {
  server s(taskRunner, input, output);
  return s.serve();
}

Result<void> server::serve() {
  // Comes first because the monitor and the waits both use it; a failure here returns before there
  // is a thread to join.
  notifier_.emplace(TRY(base::DirNotifier::create()));
  monitor_ = std::thread([this] { monitor(); });
  // Not wrapped in TRY: an early return would leave monitor_ joinable, and destroying such a
  // std::thread ends the program.
  Result<void> read = readLoop();
  // At the end of the input every call finishes and is answered; on a
  // failure the waits stop, since nobody may be left to answer.
  drainCalls(!read || failed_);
  // The monitor outlasts the calls because their waits listen to the notifier it reads. The flag
  // is set before the wake, so the woken monitor finds it.
  stopMonitor_ = true;
  notifier_->wake();
  monitor_.join();
  reapWorkers();
  if (!read) return read;
  std::lock_guard lock(fatalMu_);
  if (fatal_) return base::fail(*fatal_);
  return {};
}

Result<void> server::readLoop() {
  // Bytes read but not yet served are buf[start, end of buf).
  std::string buf;
  // `scanned` is where the search for a line feed resumes, so a long line arriving in chunks is
  // not searched from its start each time.
  size_t start = 0, scanned = 0;
  bool overlong = false;  // inside a line too long to serve, skipping it
  std::string chunk(64 * 1024, '\0');
  const auto lineTooLong = [&] {
    return writeLine(errorLine(std::nullopt, parseErrorCode, "invalid request: line too long"));
  };
  for (;;) {
    if (failed_) return {};
    const size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      const std::string_view line(buf.data() + start, nl - start);
      // The size is checked here too, because the chunk that takes a line past the limit may also
      // bring its end.
      if (overlong || line.size() > maxLineBytes)
        TRY(lineTooLong());
      else
        TRY(serveLine(line));
      overlong = false;
      start = scanned = nl + 1;
      continue;
    }
    // The error reply waits for the line's end, so an overlong line gets one reply however many
    // chunks it spans.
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
    return writeLine(
        errorLine(std::nullopt, parseErrorCode, "invalid request: " + req.error().text()));
  return handle(std::move(*req));
}

// A message without an id goes unanswered just when its method starts with "notifications/"; a
// ping without one gets a reply with a null id.
Result<void> server::handle(requestEnvelope req) {
  if (req.Method == "initialize") return writeLine(responseLine(req.ID, writeInitializeResult));
  if (req.Method == "notifications/initialized") return {};
  // A notification is never answered.
  if (!req.HasID && req.Method.starts_with("notifications/")) {
    if (req.Method == "notifications/cancelled")
      if (const Value* id = member(req.Params ? &*req.Params : nullptr, "requestId"))
        cancelCalls({*id, id->is_number() ? req.RequestIDNumber : ""});
    return {};
  }
  if (req.Method == "ping")
    return writeLine(responseLine(req.ID, [](Writer& w) {
      w.beginObject();
      w.endObject();
    }));
  if (req.Method == "tools/list")
    return writeLine(responseLine(req.ID, [](Writer& w) { w.encoded(toolsListResult()); }));
  if (req.Method == "tools/call") return startCall(std::move(req));
  return writeLine(errorLine(req.ID, methodNotFoundCode, "method not found: " + req.Method));
}

// A reply that cannot be encoded is as fatal as one that cannot be written.
Result<void> server::writeLine(Result<std::string> line) {
  if (!line) {
    setFatal(line.error());
    return base::fail(std::move(line).error());
  }
  line->push_back('\n');
  std::lock_guard lock(writeMu_);
  // After a failed write nothing more goes out: a later line could be
  // read as the rest of a cut one.
  if (failed_) return base::fail("write reply: an earlier reply failed");
  auto written = output_->write(*line);
  if (!written) setFatal(written.error());
  return written;
}

// writeLine may call this while holding writeMu_, so code that holds fatalMu_ must not take
// writeMu_. The first error is kept; later ones leave it in place.
void server::setFatal(base::Error err) {
  std::lock_guard lock(fatalMu_);
  if (!fatal_) fatal_ = std::move(err);
  failed_ = true;
}

void server::addWorker(int64_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(workersMu_);
  workers_.push_back(static_cast<pid_t>(pid));
}

void server::reapWorkers() {
  std::lock_guard lock(workersMu_);
  std::erase_if(workers_, [this](pid_t pid) { return runner_->ReapWorker(pid); });
}

}  // namespace morvane::mcp
