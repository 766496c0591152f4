/*
 * Exercises the registry that links a cancel request to a running command through an operation id.
 * A registration and a cancel may come in either order, so the tests check both, along with the
 * ageing and capping of cancels that nobody has claimed. Time-dependent tests pass in a clock they
 * move by hand, which makes the age limits exact and free of sleeps. The last test goes through
 * the dispatcher and the process-wide registry instead of a local one.
 */
#include "ssh/operations.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/command_table.h"
#include "app/startup.h"
#include "support/no_events.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A registry on a clock the test moves by hand.
struct ManualClock {
  OperationRegistry::Clock::time_point now{};
  // The returned function captures this, so the clock must stay in place and outlive the registry.
  // The tests ensure that by declaring the clock first.
  OperationRegistry::NowFn function() {
    return [this] { return now; };
  }
};

// Counts entries that have a pending_since time, meaning cancels no command has claimed. Entries
// of running commands have none and are left out. It takes the table lock itself and holds it
// until it returns.
std::size_t pending_count(OperationRegistry& registry) {
  auto table = registry.table().lock().value();
  return static_cast<std::size_t>(std::ranges::count_if(
      *table, [](const auto& item) { return item.second.pending_since.has_value(); }));
}

bool holds(OperationRegistry& registry, const std::string& id) {
  return registry.table().lock().value()->contains(id);
}

TEST(OperationRegistry, ACancelThatArrivesFirstIsFoundByTheRegistration) {
  ManualClock clock;
  OperationRegistry registry(clock.function());
  ASSERT_TRUE(registry.cancel("op-1"));
  EXPECT_EQ(pending_count(registry), 1u);

  // Half of the sixty seconds that an unclaimed cancel is kept, so the registration still finds
  // it.
  clock.now += 30s;
  OperationRegistration operation(registry, "op-1");
  ASSERT_TRUE(operation.token());
  EXPECT_TRUE(is_cancelled(operation.token()));
  // Claimed: no longer pending, so pruning cannot take it away from the running command.
  EXPECT_EQ(pending_count(registry), 0u);
  EXPECT_TRUE(holds(registry, "op-1"));
}

TEST(OperationRegistry, UnclaimedCancelsAreForgottenAfterSixtySeconds) {
  ManualClock clock;
  OperationRegistry registry(clock.function());
  ASSERT_TRUE(registry.cancel("early"));
  clock.now += 59s;
  ASSERT_TRUE(registry.cancel("other"));
  EXPECT_TRUE(holds(registry, "early"));
  // The first cancel is now exactly 60 s old and the second 1 s old. The next cancel prunes the
  // first, so the limit itself already counts as expired.
  clock.now += 1s;
  ASSERT_TRUE(registry.cancel("another"));
  EXPECT_FALSE(holds(registry, "early"));
  EXPECT_TRUE(holds(registry, "other"));

  // With the old cancel forgotten, the reused id starts with a token that is not cancelled.
  OperationRegistration late(registry, "early");
  EXPECT_FALSE(is_cancelled(late.token()));
}

TEST(OperationRegistry, RunningCommandsAreNeverPruned) {
  ManualClock clock;
  OperationRegistry registry(clock.function());
  OperationRegistration running(registry, "long-run");
  clock.now += 10min;
  // Puts both kinds of pressure on the running entry: it is ten minutes old, and more cancels
  // arrive than the table keeps pending.
  for (std::size_t i = 0; i < kMaxPendingCancels + 10; ++i) {
    ASSERT_TRUE(registry.cancel("noise-" + std::to_string(i)));
  }
  ASSERT_TRUE(registry.cancel("long-run"));
  EXPECT_TRUE(is_cancelled(running.token()));
}

TEST(OperationRegistry, KeepsAtMostTheNewestThousandTwentyFourPendingCancels) {
  ManualClock clock;
  OperationRegistry registry(clock.function());
  OperationRegistration running(registry, "running");
  // The bound is inclusive, so this sends two cancels more than the limit, and exactly pending-0
  // and pending-1 must go.
  for (std::size_t i = 0; i <= kMaxPendingCancels + 1; ++i) {
    // Gives each cancel its own time, so which one is oldest is never a tie. The total stays far
    // below sixty seconds, so the cap alone removes entries here.
    clock.now += 1ms;
    ASSERT_TRUE(registry.cancel("pending-" + std::to_string(i)));
  }
  EXPECT_EQ(pending_count(registry), kMaxPendingCancels);
  EXPECT_FALSE(holds(registry, "pending-0"));
  EXPECT_FALSE(holds(registry, "pending-1"));
  EXPECT_TRUE(holds(registry, "pending-2"));
  EXPECT_TRUE(holds(registry, "pending-" + std::to_string(kMaxPendingCancels + 1)));
  EXPECT_TRUE(holds(registry, "running"));
}

TEST(OperationRegistry, CommandsUnderOneIdShareOneToken) {
  OperationRegistry registry;
  OperationRegistration first(registry, "shared");
  OperationRegistration second(registry, "shared");
  EXPECT_EQ(first.token(), second.token());
  ASSERT_TRUE(registry.cancel("shared"));
  EXPECT_TRUE(is_cancelled(first.token()));
  EXPECT_TRUE(is_cancelled(second.token()));
}

TEST(OperationRegistry, UnregisteringLeavesANewerCommandsEntry) {
  OperationRegistry registry;
  // Held by pointer so that the test can end this registration before the newer one.
  auto older = std::make_unique<OperationRegistration>(registry, "reused");
  {
    // The id is taken over: the first holder finishes, a newer command registers afresh.
    OperationRegistration sharing(registry, "reused");
  }
  OperationRegistration newer(registry, "reused");
  ASSERT_NE(older->token(), newer.token());
  // The older registration must notice that the entry under its id now carries another token.
  // Removing by id alone would leave the newer command impossible to cancel.
  older.reset();
  EXPECT_TRUE(holds(registry, "reused"));
  ASSERT_TRUE(registry.cancel("reused"));
  EXPECT_TRUE(is_cancelled(newer.token()));
}

TEST(OperationRegistry, RegistrationLastsAsLongAsItsCommand) {
  OperationRegistry registry;
  {
    OperationRegistration operation(registry, "scoped");
    EXPECT_TRUE(holds(registry, "scoped"));
    EXPECT_FALSE(is_cancelled(operation.token()));
  }
  EXPECT_FALSE(holds(registry, "scoped"));

  // A command without an id gets a null token and leaves no entry in the table.
  OperationRegistration anonymous(registry, std::nullopt);
  EXPECT_EQ(anonymous.token(), nullptr);
  EXPECT_TRUE(registry.table().lock().value()->empty());
}

TEST(OperationRegistry, APoisonedTableStillHandsOutWorkingTokens) {
  OperationRegistry registry;
  OperationRegistration before(registry, "before");
  // The guard is destroyed while the exception unwinds, which is what marks the table as poisoned.
  EXPECT_THROW(
      {
        auto table = registry.table().lock();
        throw std::runtime_error("holder died");
      },
      std::runtime_error);

  const auto cancelled = registry.cancel("before");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "SSH operation lock was poisoned");

  OperationRegistration first(registry, "after");
  OperationRegistration second(registry, "after");
  ASSERT_TRUE(first.token());
  ASSERT_TRUE(second.token());
  // Fresh tokens outside the table: they cannot be shared or cancelled.
  EXPECT_NE(first.token(), second.token());
  EXPECT_FALSE(is_cancelled(first.token()));
  // A missing id still means no token, poisoned table or not.
  EXPECT_EQ(OperationRegistration(registry, std::nullopt).token(), nullptr);
}

using test::NoEvents;

TEST(OperationRegistry, TheCancelCommandReachesTheProcessWideRegistry) {
  test::TempDir dir;
  auto state = start_up(dir.path()).value();
  NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);
  register_commands(dispatcher, *state, events);

  const auto reply = dispatcher.call("cancel_operation", R"({"operationId":"command-test-op"})");
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body, Json(nullptr));
  // Names no registry and so uses the process-wide one. The cancel above came first and waited
  // there as a pending entry.
  OperationRegistration operation("command-test-op");
  EXPECT_TRUE(is_cancelled(operation.token()));

  const auto missing = dispatcher.call("cancel_operation", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.body.is_string());
  EXPECT_TRUE(missing.body.get<std::string>().starts_with(
      "invalid args `operationId` for command `cancel_operation`"))
      << missing.body.dump();
}

}  // namespace
}  // namespace qm
