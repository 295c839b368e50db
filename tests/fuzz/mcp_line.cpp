// MCP input through the server: whatever arrives, every line written is one
// well-formed JSON-RPC reply or progress notification, and there is at most
// one reply per line.
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "mcp/mcp.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "string_io.hpp"
#include "task/task.hpp"

namespace {

using namespace morvane;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mcp_line: %s\n", what);
  __builtin_trap();
}

// The store's tasks that inputs can name. All are terminal: waiting on one
// returns at once and cancelling one changes nothing. Tasks made by submit
// or run get clock-based identifiers an input cannot know, so no input can
// wait on a task that never ends.
const std::set<std::string, std::less<>> keptTasks = {"1", "2", "3"};

std::string root;

void removeRoot() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mcp_line setup: %s\n", what);
  std::abort();
}

void storeTask(const store::Store& s, std::string id, std::string provider, std::string status,
               std::string stdoutText, std::string stderrText, std::string error) {
  task::Record rec;
  rec.TaskID = std::move(id);
  rec.Request.Provider = std::move(provider);
  rec.Request.Task = "say hello";
  auto created = s.Create(rec);
  must(created.has_value(), "create task");
  rec = *created;
  rec.Status = std::move(status);
  rec.ExitCode = rec.Status == task::StatusSucceeded ? 0 : 1;
  rec.StartedAt = base::Timestamp{1700000000, 0, 0};
  rec.CompletedAt = base::Timestamp{1700000042, 500000000, 3600};
  rec.Error = std::move(error);
  must(s.Save(rec).has_value(), "save task");
  must(base::writeFile(rec.StdoutPath, stdoutText, 0644).has_value(), "write stdout");
  must(base::writeFile(rec.StderrPath, stderrText, 0644).has_value(), "write stderr");
  if (rec.Status == task::StatusSucceeded) {
    task::NormalizedResult result;
    result.OutputMode = "stream-json";
    result.FinalText = "hello";
    result.StreamEventCount = 1;
    result.StreamEventTypes = {"result"};
    result.Events = {
        {.EventType = "result", .RawType = "result", .Text = "hello", .IsTerminal = true}};
    must(s.WriteResult(rec.TaskID, result.FinalText).has_value(), "write result");
    must(s.WriteNormalizedResult(rec.TaskID, result).has_value(), "write normalized result");
  }
}

const runner::Runner& theRunner() {
  static const runner::Runner* r = [] {
    // Every provider a tool could start is /bin/true, which prints nothing.
    // The worker is this program (see LLVMFuzzerInitialize), so that a run
    // ends as soon as its provider does.
    for (const char* var : {"MORVANE_CLAUDE_BIN", "MORVANE_CODEX_BIN", "MORVANE_GEMINI_BIN"})
      setenv(var, "/bin/true", 1);
    char dir[] = "/tmp/morvane-fuzz-mcp-XXXXXX";
    must(mkdtemp(dir) != nullptr, "mkdtemp");
    root = dir;
    std::atexit(removeRoot);
    auto s = store::Store::create(root + "/tasks");
    must(s.has_value(), "open store");
    static const store::Store taskStore = *std::move(s);
    storeTask(taskStore, "1", "claude", "succeeded",
              R"({"type":"result","subtype":"success","result":"hello"})"
              "\n",
              "", "");
    storeTask(taskStore, "2", "codex", "failed", "", "codex\nrate limit exceeded\n",
              "exit status 1: rate limit exceeded");
    storeTask(taskStore, "3", "gemini", "cancelled", "partial", "", "task cancelled by user");
    auto self = base::executablePath();
    must(self.has_value(), "executable path");
    auto made = runner::Runner::create(&taskStore, *self, nullptr);
    must(made.has_value(), "runner");
    return new runner::Runner(*std::move(made));
  }();
  return *r;
}

// Leaves the store as it was set up: tasks that submit and run made are
// removed, and the workers that submit started are reaped.
void tidy(const std::string& tasksDir) {
  if (DIR* d = opendir(tasksDir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || keptTasks.contains(name)) continue;
      std::error_code ec;
      std::filesystem::remove_all(tasksDir + "/" + std::string(name), ec);
    }
    closedir(d);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void checkReplies(std::string_view input, const std::string& out) {
  size_t lines = 1;
  for (const char c : input) lines += c == '\n';
  check(out.empty() || out.back() == '\n', "output does not end with a line feed");
  size_t replies = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    const std::string_view line(out.data() + start, nl - start);
    start = nl + 1;
    ++replies;
    check(base::json::toValidUTF8(line) == line, "reply is not valid UTF-8");
    auto v = base::json::parse(line);
    check(v.has_value(), "reply is not JSON");
    check(v->is_object(), "reply is not an object");
    const auto version = v->find("jsonrpc");
    check(version != v->end() && *version == "2.0", "reply without jsonrpc 2.0");
    if (!v->contains("id")) {
      // A call that runs for a while may report progress; that is no reply.
      const auto method = v->find("method");
      check(method != v->end() && *method == "notifications/progress", "reply without id");
      check(!v->contains("result") && !v->contains("error"), "progress with a result");
      --replies;
      continue;
    }
    check(v->contains("result") != v->contains("error"), "reply needs result or error");
  }
  check(replies <= lines, "more replies than request lines");
}

}  // namespace

// Started as `worker --task-id <id> --store-root <root>` by a submit or a
// run of an input, this program is the task's worker.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc != 6 || std::string_view((*argv)[1]) != "worker") return 0;
  auto s = store::Store::create((*argv)[5]);
  must(s.has_value(), "worker store");
  auto r = runner::Runner::create(&*s, "", nullptr);
  must(r.has_value(), "worker runner");
  std::_Exit(r->RunWorker((*argv)[3]).has_value() ? 0 : 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const runner::Runner& r = theRunner();
  const std::string input(reinterpret_cast<const char*>(data), size);
  testing::StringInput in(input);
  testing::StringOutput out;
  check(mcp::Serve(r, in, out).has_value(), "serve failed on string streams");
  tidy(r.taskStore().Root());
  checkReplies(input, out.text);
  return 0;
}
