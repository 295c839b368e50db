// The fixture of the tests that work on a private store.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "testing.hpp"

namespace morvane::testing {

/// A store at `root_` in a new temporary directory `tmp_` (the directory
/// itself, or `sub` below it), made before SetUp and removed with the
/// directory after TearDown, so that a fixture's TearDown can still stop
/// what runs in it first.
class TempStoreTest : public ::testing::Test {
 protected:
  explicit TempStoreTest(std::string_view prefix, std::string_view sub = {})
      : tmp_(prefix),
        root_(sub.empty() ? tmp_.path() : tmp_ / sub),
        store_(must(store::Store::create(root_))) {}

  const store::Store& store() const { return *store_; }

  TempDir tmp_;
  std::string root_;
  std::optional<store::Store> store_;
};

}  // namespace morvane::testing
