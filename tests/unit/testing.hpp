// Helpers shared by the unit tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "string_io.hpp"

#define ASSERT_OK(expr)                                               \
  do {                                                                \
    const auto& assert_ok_ = (expr);                                  \
    ASSERT_TRUE(assert_ok_.has_value()) << assert_ok_.error().text(); \
  } while (0)

#define EXPECT_ERROR(expr, message)                                 \
  do {                                                              \
    const auto& expect_error_ = (expr);                             \
    ASSERT_FALSE(expect_error_.has_value()) << "expected an error"; \
    EXPECT_EQ(expect_error_.error().text(), (message));             \
  } while (0)

namespace morvane::testing {

/// How long a test waits for what must come: only a bound so that nothing
/// hangs, never a measure of speed.
inline constexpr std::chrono::seconds patience{30};

/// Whether `done` holds within `limit`, asked again every `poll`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = patience,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

/// The value of a step that sets a test up and cannot fail where the test
/// can run at all; a failure throws, which gtest reports as the test's.
template <class R>
auto must(R&& result) {
  if (!result) throw std::runtime_error(result.error().text());
  return *std::forward<R>(result);
}

/// A new private directory under the temporary directory, removed with all
/// it holds at the end. Canonical, so that it compares with cleaned paths.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "morvane-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = std::filesystem::canonical(tmpl).string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  /// The path of `name` inside it.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Sets `name` to `value`, or unsets it when `value` is null.
inline void setEnv(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

/// The listed environment variables, put back as they were (set or unset)
/// at the end.
class SavedEnv {
 public:
  explicit SavedEnv(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* v = ::getenv(name.c_str());
      saved_.emplace_back(std::move(name), v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;
  ~SavedEnv() {
    for (const auto& [name, value] : saved_) setEnv(name.c_str(), value ? value->c_str() : nullptr);
  }

  /// Unsets every listed variable.
  void unsetAll() const {
    for (const auto& entry : saved_) ::unsetenv(entry.first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A reference table from tests/vectors.
inline nlohmann::json loadVectors(const std::string& name) {
  std::ifstream in(std::string(MORVANE_VECTORS_DIR) + "/" + name);
  std::stringstream buf;
  buf << in.rdbuf();
  return nlohmann::json::parse(buf.str());
}

/// A file's whole content; empty when it cannot be read. Plain reads, since
/// a stream throws when a /proc file's process goes between open and read.
inline std::string readBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline void appendBytes(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
inline char processState(pid_t pid) {
  const std::string stat = readBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

/// A zombie nobody has reaped yet counts as gone: it runs no more code.
inline bool processGone(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

/// The report of tests/fixtures/inherited.cpp: each line's first word and the rest.
inline std::map<std::string, std::string> parseInheritedReport(const std::string& text) {
  std::map<std::string, std::string> facts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t blank = line.find(' ');
    facts[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return facts;
}

inline void ignoreSignal(int) {}

/// What a careless caller leaves behind for its children while it lives: a
/// descriptor without O_CLOEXEC (as a shell's `3>&1` leaves one), blocked
/// signals, ignored ones and a caught one. All put back afterwards.
class CarelessCaller {
 public:
  CarelessCaller() {
    extra_ = ::open("/dev/null", O_RDONLY);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &mask_);
    for (const int sig : {SIGHUP, SIGQUIT, SIGUSR2, SIGPIPE}) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigaction(sig, &ign, &saved_[sig]);
    }
    struct sigaction caught {};
    caught.sa_handler = ignoreSignal;
    sigaction(SIGWINCH, &caught, &saved_[SIGWINCH]);
  }
  CarelessCaller(const CarelessCaller&) = delete;
  CarelessCaller& operator=(const CarelessCaller&) = delete;
  ~CarelessCaller() {
    for (const auto& [sig, sa] : saved_) sigaction(sig, &sa, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::close(extra_);
  }
  int extra() const { return extra_; }

 private:
  int extra_ = -1;
  sigset_t mask_;
  std::map<int, struct sigaction> saved_;
};

/// Bytes from a hexadecimal text such as "e282".
inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace morvane::testing
