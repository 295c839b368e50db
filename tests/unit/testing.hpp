// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

/// Bytes from a hexadecimal text such as "e282".
inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace morvane::testing
