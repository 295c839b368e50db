// The MCP server's test fixture: a private store and a runner whose workers
// are this build's program, and a scripted client that talks to a server
// running on its own thread.
#pragma once

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "store/store.hpp"
#include "temp_store.hpp"
#include "testing.hpp"

namespace morvane::mcp {

using base::json::Value;

inline std::string toolLine(const std::string& id, const std::string& name,
                            const std::string& arguments, const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}}";
}

/// The payload of a tool result.
inline Value toolPayload(const Value& reply) {
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  if (!reply.contains("result")) return Value();
  return base::json::parse(reply["result"]["content"][0]["text"].get<std::string>())
      .value_or(Value());
}

class ServerTest : public morvane::testing::TempStoreTest {
 protected:
  ServerTest() : TempStoreTest("morvane-mcp") {}

  void SetUp() override {
    runner_.emplace(
        morvane::testing::must(runner::Runner::create(&*store_, MORVANE_BINARY, nullptr)));
  }

  /// Everything the server wrote for `input`.
  std::string serve(std::string input, size_t chunk = 4096) {
    morvane::testing::StringInput in(std::move(input), chunk);
    morvane::testing::StringOutput out;
    EXPECT_TRUE(Serve(*runner_, in, out).has_value());
    return out.text;
  }

  /// The one reply to one request line, parsed.
  Value call(const std::string& line) {
    const std::string out = serve(line + "\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    auto v = base::json::parse(out);
    EXPECT_TRUE(v.has_value()) << out;
    return v.value_or(Value());
  }

  Value toolCall(const std::string& name, const std::string& arguments) {
    return call(toolLine("7", name, arguments));
  }

  /// The payload of a successful tool call.
  Value toolText(const Value& reply) { return toolPayload(reply); }

  /// A stored task in `status`, its worker this test process.
  task::Record storedTask(std::string_view status) {
    task::Record rec;
    rec.TaskID = std::to_string(++lastID_);
    rec.Request.Provider = "claude";
    rec.Request.Task = "stored";
    rec.Status = std::string(status);
    rec.WorkerPID = ::getpid();
    rec.StartedAt = base::now();
    auto created = store_->Create(rec);
    EXPECT_TRUE(created.has_value());
    return created.value_or(rec);
  }

  std::optional<runner::Runner> runner_;
  int lastID_ = 1000;
};

/// Standard input of a server fed by a test: lines arrive when sent, and
/// the end of input when closed.
class pipeInput final : public base::Input {
 public:
  void send(const std::string& line) {
    std::lock_guard lock(mu_);
    pending_ += line + "\n";
    ready_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  Result<size_t> read(char* buf, size_t size) override {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !pending_.empty() || closed_; });
    const size_t n = std::min(size, pending_.size());
    pending_.copy(buf, n);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::string pending_;
  bool closed_ = false;
};

/// Standard output of a server: every line it wrote, parsed, in order.
class lineOutput final : public base::Output {
 public:
  Result<void> write(std::string_view data) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(data.ends_with('\n')) << data;
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1) << data;
    auto v = base::json::parse(data);
    EXPECT_TRUE(v.has_value()) << data;
    lines_.push_back(v.value_or(Value()));
    written_.notify_all();
    return {};
  }
  std::vector<Value> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// The first line for which `match` holds, once it is there (null after
  /// a generous bound, which fails the test).
  Value await(const std::function<bool(const Value&)>& match) {
    std::unique_lock lock(mu_);
    Value found;
    const bool seen = written_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& line : lines_)
        if (match(line)) return found = line, true;
      return false;
    });
    EXPECT_TRUE(seen) << "no such line";
    return found;
  }
  /// The reply to the request `id`.
  Value reply(const Value& id) {
    return await([&](const Value& v) { return v.contains("id") && v["id"] == id; });
  }

 private:
  std::mutex mu_;
  std::condition_variable written_;
  std::vector<Value> lines_;
};

/// A server on its own thread with a scripted client.
class session {
 public:
  explicit session(const runner::Runner& r)
      : thread_([this, &r] { result_ = Serve(r, in, out); }) {}
  ~session() {
    if (thread_.joinable()) finish();
  }
  void send(const std::string& line) { in.send(line); }
  /// Closes the input and waits for the server to end.
  Result<void> finish() {
    in.close();
    thread_.join();
    return result_;
  }

  pipeInput in;
  lineOutput out;

 private:
  Result<void> result_;
  std::thread thread_;
};

}  // namespace morvane::mcp
