// The context of a wait: its deadline, its cancellation from another thread,
// and the two ways a wait blocks on it (a poll, a condition).
#include "base/context.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "testing.hpp"

namespace morvane::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond what any case waits when it works: reaching it means the
// cancellation did not wake the wait.
constexpr auto longWait = 60s;

TEST(ContextTest, CancelEndsTheContextAndItsCopies) {
  const Context ctx = Context::cancellable();
  const Context withDeadline = Context::withTimeout(ctx, 3600);
  EXPECT_FALSE(ctx.err());
  EXPECT_FALSE(withDeadline.err());
  ctx.cancel();
  for (const Context* c : {&ctx, &withDeadline}) {
    const auto err = c->err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "context cancelled");
    EXPECT_TRUE(err->is(ErrorKind::cancelled));
  }
  // Cancel does nothing to a context that cannot be cancelled.
  const Context background = Context::background();
  background.cancel();
  EXPECT_FALSE(background.err());
  EXPECT_EQ(background.pollFd(), -1);
}

// A child ends with its parent, and alone, leaving the parent running.
TEST(ContextTest, AChildEndsWithItsParentOrAlone) {
  const Context parent = Context::cancellable();
  const Context child = Context::withCancel(parent);
  const Context sibling = Context::withCancel(parent);
  child.cancel();
  EXPECT_ERROR(waitForFallback(child, longWait), "context cancelled");
  EXPECT_FALSE(parent.err());
  EXPECT_FALSE(sibling.err());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    parent.cancel();
  });
  EXPECT_ERROR(waitForFallback(sibling, longWait), "context cancelled");
  canceller.join();
  // Made after the parent ended, and with the parent's deadline.
  EXPECT_TRUE(Context::withCancel(parent).err());
  const auto late = Context::withCancel(Context::withTimeout(0)).err();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->is(ErrorKind::deadline_exceeded));
}

TEST(ContextTest, ADerivedDeadlineIsTheEarlierOne) {
  const Context soon = Context::withTimeout(0);
  EXPECT_TRUE(Context::withTimeout(soon, 3600).err());
  const Context later = Context::withTimeout(Context::withTimeout(3600), 0);
  const auto err = later.err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrorKind::deadline_exceeded));
}

// Each way of blocking, cancelled from another thread while it waits, and
// cancelled before it begins.
TEST(ContextTest, CancelWakesAWaitPromptly) {
  struct Case {
    const char* name;
    std::function<Result<void>(const Context&)> wait;
  };
  const std::vector<Case> cases = {
      {"poll", [](const Context& ctx) { return waitForFallback(ctx, longWait); }},
      {"condition",
       [](const Context& ctx) -> Result<void> {
         std::mutex mu;
         std::condition_variable_any cv;
         std::unique_lock lock(mu);
         if (ctx.waitUntil(lock, cv, monotonicAfter(longWait), [] { return false; }))
           return fail("woken without cause");
         if (auto err = ctx.err()) return fail(std::move(*err));
         return {};
       }},
  };
  for (const Case& c : cases) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (before ? ", cancelled before" : ""));
      const Context ctx = Context::cancellable();
      if (before) ctx.cancel();
      std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
      });
      const auto start = Clock::now();
      const Result<void> waited = c.wait(ctx);
      canceller.join();
      EXPECT_LT(Clock::now() - start, longWait / 2);
      EXPECT_ERROR(waited, "context cancelled");
    }
  }
}

TEST(ContextTest, AConditionWaitEndsWhenReadyOrAtItsEnd) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  const Context ctx = Context::cancellable();
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.waitUntil(lock, cv, monotonicAfter(longWait), [&] { return ready; }));
  lock.unlock();
  setter.join();
  EXPECT_FALSE(ctx.err());

  lock.lock();
  const auto start = Clock::now();
  EXPECT_FALSE(ctx.waitUntil(lock, cv, monotonicAfter(100ms), [] { return false; }));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_FALSE(ctx.err());
}

}  // namespace
}  // namespace morvane::base
