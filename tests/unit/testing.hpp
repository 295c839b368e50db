// Helpers shared by the unit tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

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
