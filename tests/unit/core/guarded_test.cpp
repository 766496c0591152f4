/*
 * Checks a value reached through the guard that lock() returns. Each call gives either a guard or
 * the message set at construction, and a poisoned lock stays so from one call to the next. What
 * poisons it is an exception that starts while a guard is held, so the tests vary when the throw
 * happens relative to the guard's lifetime.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qm {
namespace {

TEST(Guarded, GivesAccessThroughTheGuard) {
  Guarded<int> value("Counter lock was poisoned", 41);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  }
  EXPECT_EQ(**value.lock(), 42);
}

TEST(Guarded, AHolderThatThrowsPoisonsTheLockForGood) {
  Guarded<int> value("Counter lock was poisoned", 0);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // Two attempts show that a refused lock() does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = value.lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "Counter lock was poisoned");
  }
}

TEST(Guarded, AnExceptionAfterTheGuardIsGoneDoesNotPoison) {
  Guarded<int> value("Counter lock was poisoned", 0);
  try {
    { auto guard = value.lock(); }
    throw std::runtime_error("later failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.lock());
}

TEST(Guarded, AGuardTakenWhileUnwindingIsNotBlamedForTheException) {
  Guarded<int> value("Counter lock was poisoned", 0);
  struct TouchesOnUnwind {
    Guarded<int>& value;
    // Runs while "unrelated" is already in flight, so merely seeing an active exception at release
    // must not count as a failed holder.
    ~TouchesOnUnwind() { auto guard = value.lock(); }
  };
  try {
    TouchesOnUnwind touch{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.lock());
}

TEST(Guarded, SerialisesHolders) {
  Guarded<long> total("Total lock was poisoned", 0L);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = total.lock();
        **guard += 1;
      }
    });
  }
  // Destroying a jthread joins it, so the total is read only after all 4 x 10000 increments.
  threads.clear();
  EXPECT_EQ(**total.lock(), 40000);
}

}  // namespace
}  // namespace qm
