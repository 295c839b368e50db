// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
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

/// A file's whole content; empty when it cannot be read.
inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

/// Bytes from a hexadecimal text such as "e282".
inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace morvane::testing
