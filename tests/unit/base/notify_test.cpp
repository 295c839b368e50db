// The shared change notifier: many directories, one kernel instance.
#include "base/notify.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing.hpp"

namespace morvane::base {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b"}) std::filesystem::create_directory(root_ + "/" + name);
  }

  /// What one wait reports after `file` is written.
  std::vector<int> changesAfterWriting(DirNotifier& n, const std::string& file) {
    morvane::testing::appendBytes(root_ + "/" + file, "x");
    auto changed = n.wait(10'000);
    EXPECT_TRUE(changed.has_value());
    return changed.value_or(std::vector<int>{});
  }

  const morvane::testing::TempDir tmp_{"morvane-notify"};
  const std::string root_ = tmp_.path();
};

TEST_F(NotifyTest, ReportsWhichDirectoryChanged) {
  auto n = DirNotifier::create();
  ASSERT_OK(n);
  const auto a = n->add(root_ + "/a");
  const auto b = n->add(root_ + "/b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  const auto changed = changesAfterWriting(*n, "b/f");
  EXPECT_THAT(changed, Contains(*b));
  EXPECT_THAT(changed, Not(Contains(*a)));
  EXPECT_FALSE(n->add(root_ + "/missing").has_value());
}

TEST_F(NotifyTest, AWatchAddedTwiceEndsWithItsLastUse) {
  auto n = DirNotifier::create();
  ASSERT_OK(n);
  const auto first = n->add(root_ + "/a");
  const auto second = n->add(root_ + "/a");
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(*first, *second);
  n->remove(*first);
  EXPECT_THAT(changesAfterWriting(*n, "a/f"), Contains(*first));
  n->remove(*second);
  // The kernel says the watch has ended; nothing after that.
  (void)n->wait(0);
  morvane::testing::appendBytes(root_ + "/a/f", "x");
  const auto quiet = n->wait(100);
  ASSERT_OK(quiet);
  EXPECT_THAT(*quiet, Not(Contains(*first)));
}

TEST_F(NotifyTest, WakeEndsAWaitInAnotherThread) {
  auto n = DirNotifier::create();
  ASSERT_OK(n);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto woken = n->wait(-1);
  waker.join();
  ASSERT_OK(woken);
  EXPECT_THAT(*woken, IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace morvane::base
