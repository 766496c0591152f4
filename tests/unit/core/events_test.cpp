#include "core/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

TEST(EventBatcher, SchedulesOneFlushPerBatchAndKeepsOrder) {
  int scheduled = 0;
  EventBatcher batcher([&] { ++scheduled; });
  batcher.emit("terminal-output", Json{{"n", 1}});
  batcher.emit("terminal-output", Json{{"n", 2}});
  batcher.emit("terminal-closed", Json{{"n", 3}});
  EXPECT_EQ(scheduled, 1);
  auto batch = batcher.take_batch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].payload["n"], 1);
  EXPECT_EQ(batch[2].name, "terminal-closed");

  batcher.emit("transfer-progress", Json::object());
  EXPECT_EQ(scheduled, 2);  // a new batch after the flush
  EXPECT_EQ(batcher.take_batch().size(), 1u);
  EXPECT_TRUE(batcher.take_batch().empty());
}

TEST(EventBatcher, LosesNothingUnderConcurrentProducers) {
  std::atomic<int> scheduled = 0;
  EventBatcher batcher([&] { ++scheduled; });
  std::atomic<bool> done = false;
  std::size_t received = 0;
  std::thread consumer([&] {
    while (!done || received < 4000) {
      received += batcher.take_batch().size();
      std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) batcher.emit("log-stream-output", Json(i));
      });
    }
  }
  done = true;
  consumer.join();
  EXPECT_EQ(received, 4000u);
  EXPECT_LT(scheduled.load(), 4000);  // batching happened
}

TEST(EventBatcher, ProgressWaitingForASlowPageCollapsesIntoTheLatest) {
  int scheduled = 0;
  EventBatcher batcher([&] { ++scheduled; });
  const auto progress = [](const char* id, int bytes, bool done) {
    return Json{{"transferId", id}, {"completedBytes", bytes}, {"done", done}};
  };
  batcher.emit("transfer-progress", progress("a", 0, false));
  ASSERT_EQ(batcher.take_batch(Delivery::Acknowledged).size(), 1u);
  // The page has not run that batch yet: nothing is scheduled, progress collapses per transfer,
  // other events and final events stay as they are.
  for (int bytes = 1; bytes <= 100; ++bytes)
    batcher.emit("transfer-progress", progress("a", bytes, false));
  batcher.emit("terminal-output", Json{{"data", "x"}});
  batcher.emit("transfer-progress", progress("b", 7, false));
  batcher.emit("transfer-progress", progress("a", 101, true));
  batcher.emit("transfer-progress", progress("a", 102, false));
  EXPECT_EQ(scheduled, 1);
  batcher.delivered();
  EXPECT_EQ(scheduled, 2);
  const auto batch = batcher.take_batch();
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch[0].payload["completedBytes"], 100);
  EXPECT_EQ(batch[1].name, "terminal-output");
  EXPECT_EQ(batch[2].payload["transferId"], "b");
  EXPECT_EQ(batch[3].payload["done"], true);
  EXPECT_EQ(batch[4].payload["completedBytes"], 102);
}

Json output(const char* session, const std::string& data) {
  return Json{{"sessionId", session}, {"data", data}};
}

TEST(EventBatcher, StreamOutputWaitingForThePageJoinsItsSessionsEvent) {
  EventBatcher batcher([] {});
  batcher.emit("terminal-output", output("a", "1"));
  batcher.emit("terminal-output", output("b", "x"));
  batcher.emit("terminal-output", output("a", "2"));
  batcher.emit("log-stream-output", output("c", "l1"));
  batcher.emit("log-stream-output", output("c", "l2"));
  // After a session's closing event, its output (none should come) never jumps before it.
  batcher.emit("terminal-closed", output("b", "Remote shell exited"));
  batcher.emit("terminal-output", output("b", "late"));
  batcher.emit("terminal-output", output("a", "3"));
  const auto batch = batcher.take_batch();
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch[0].payload, output("a", "123"));
  EXPECT_EQ(batch[1].payload, output("b", "x"));
  EXPECT_EQ(batch[2].payload, output("c", "l1l2"));
  EXPECT_EQ(batch[3].name, "terminal-closed");
  EXPECT_EQ(batch[4].payload, output("b", "late"));
  // A new batch starts a new event.
  batcher.emit("terminal-output", output("a", "4"));
  EXPECT_EQ(batcher.take_batch()[0].payload, output("a", "4"));
}

TEST(EventBatcher, HoldsProducersBackWhileThePageIsFarBehind) {
  EventBatcher batcher([] {});
  int woken = 0;
  const std::string block(1024 * 1024, 'x');
  EXPECT_FALSE(batcher.hold_back([&] { ++woken; }));
  for (std::size_t sent = 0; sent <= kStreamBacklogBytes; sent += block.size()) {
    batcher.emit("terminal-output", output("a", block));
  }
  EXPECT_TRUE(batcher.hold_back([&] { ++woken; }));
  // Taken but not yet run by the page: still behind.
  auto batch = batcher.take_batch(Delivery::Acknowledged);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_GT(batch[0].payload["data"].get<std::string>().size(), kStreamBacklogBytes);
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(batcher.hold_back([&] { ++woken; }));
  batcher.delivered();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(batcher.hold_back([&] { ++woken; }));
}

}  // namespace
}  // namespace qm
