#include "core/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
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

// Every batch until the queue is empty, each delivered before the next is taken.
std::vector<std::vector<Event>> drain(EventBatcher& batcher, std::size_t cap) {
  std::vector<std::vector<Event>> batches;
  for (auto batch = batcher.take_batch(Delivery::Acknowledged, cap); !batch.empty();
       batch = batcher.take_batch(Delivery::Acknowledged, cap)) {
    batches.push_back(std::move(batch));
    batcher.delivered();
  }
  return batches;
}

std::size_t output_in(const std::vector<Event>& batch) {
  std::size_t bytes = 0;
  for (const auto& event : batch) {
    if (is_stream_output(event.name)) bytes += event.payload["data"].get<std::string>().size();
  }
  return bytes;
}

TEST(EventBatcher, CapsTheOutputOfABatchAndSendsTheRestInOrder) {
  int scheduled = 0;
  EventBatcher batcher([&] { ++scheduled; });
  // "é" is two bytes and "€" three: cuts fall inside characters unless kept from it.
  std::string a;
  for (int i = 0; i < 40; ++i) a += "line " + std::to_string(i) + " é€\r\n";
  const std::string b = "€€€€€€€€";
  batcher.emit("terminal-output", output("a", a));
  batcher.emit("transfer-progress", Json{{"transferId", "t"}, {"done", true}});
  batcher.emit("log-stream-output", output("b", b));
  batcher.emit("terminal-closed", output("a", "Remote shell exited"));
  EXPECT_EQ(scheduled, 1);

  const std::size_t cap = 7;
  const auto batches = drain(batcher, cap);
  EXPECT_EQ(scheduled, static_cast<int>(batches.size()));  // one flush per batch
  std::map<std::string, std::string> received;
  std::vector<std::string> order;  // where each event's kind first and last shows up
  for (const auto& batch : batches) {
    ASSERT_FALSE(batch.empty());
    EXPECT_LE(output_in(batch), cap);
    for (const auto& event : batch) {
      order.push_back(event.name);
      if (!is_stream_output(event.name)) continue;
      const auto data = event.payload["data"].get<std::string>();
      ASSERT_FALSE(data.empty());
      // Whole characters only: no piece starts with a continuation byte.
      EXPECT_NE(static_cast<unsigned char>(data.front()) & 0xC0, 0x80) << data;
      EXPECT_NO_THROW(static_cast<void>(Json(data).dump()));  // valid UTF-8
      received[event.payload["sessionId"].get<std::string>()] += data;
    }
  }
  EXPECT_EQ(received["a"], a);
  EXPECT_EQ(received["b"], b);
  // The queue's order holds across the cuts: a's output, the transfer, b's output, a's end.
  const auto first = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  const auto last = [&](const std::string& name) {
    return order.rend() - std::find(order.rbegin(), order.rend(), name) - 1;
  };
  EXPECT_LT(last("terminal-output"), first("transfer-progress"));
  EXPECT_LT(first("transfer-progress"), first("log-stream-output"));
  EXPECT_LT(last("log-stream-output"), first("terminal-closed"));
  EXPECT_EQ(order.back(), "terminal-closed");
}

TEST(EventBatcher, OutputArrivingDuringCappedDeliveryJoinsTheWaitingRest) {
  int scheduled = 0;
  EventBatcher batcher([&] { ++scheduled; });
  const std::string block(kStreamBytesPerBatch + 10, 'x');
  batcher.emit("terminal-output", output("a", block));
  auto batch = batcher.take_batch(Delivery::Acknowledged, kStreamBytesPerBatch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].payload["data"].get<std::string>().size(), kStreamBytesPerBatch);
  // The rest waits for the page; new output of the session goes after it, in the same event.
  batcher.emit("terminal-output", output("a", "yz"));
  EXPECT_EQ(scheduled, 1);
  batcher.delivered();
  EXPECT_EQ(scheduled, 2);
  batch = batcher.take_batch(Delivery::Acknowledged, kStreamBytesPerBatch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].payload, output("a", "xxxxxxxxxxyz"));
}

TEST(EventBatcher, ImmediateDeliverySchedulesTheRestOfACappedBatch) {
  int scheduled = 0;
  EventBatcher batcher([&] { ++scheduled; });
  batcher.emit("terminal-output", output("a", "0123456789"));
  EXPECT_EQ(batcher.take_batch(Delivery::Immediate, 4)[0].payload["data"], "0123");
  EXPECT_EQ(scheduled, 2);
  EXPECT_EQ(batcher.take_batch(Delivery::Immediate, 4)[0].payload["data"], "4567");
  EXPECT_EQ(batcher.take_batch(Delivery::Immediate, 4)[0].payload["data"], "89");
  EXPECT_EQ(scheduled, 3);  // nothing left after the last
  // A limit smaller than one character still moves on by a whole character.
  batcher.emit("terminal-output", output("a", "€x"));
  EXPECT_EQ(batcher.take_batch(Delivery::Immediate, 1)[0].payload["data"], "€");
  EXPECT_EQ(batcher.take_batch(Delivery::Immediate, 1)[0].payload["data"], "x");
}

TEST(EventBatcher, CappedBatchesWakeProducersOnceThePageHasCaughtUp) {
  EventBatcher batcher([] {});
  int woken = 0;
  const std::string block(1024 * 1024, 'x');
  std::size_t sent = 0;
  for (; sent <= kStreamBacklogBytes; sent += block.size()) {
    batcher.emit("terminal-output", output("a", block));
  }
  ASSERT_TRUE(batcher.hold_back([&] { ++woken; }));
  // Only what the page has run counts: the first capped batches leave it behind.
  batcher.take_batch(Delivery::Acknowledged, kStreamBytesPerBatch);
  batcher.delivered();
  EXPECT_EQ(woken, 0);
  std::size_t batches = 1;
  while (woken == 0) {
    ASSERT_FALSE(batcher.take_batch(Delivery::Acknowledged, kStreamBytesPerBatch).empty());
    batcher.delivered();
    ++batches;
  }
  // Woken as soon as no more than the backlog's limit waits, not only once all has gone.
  EXPECT_EQ(batches,
            (sent - kStreamBacklogBytes + kStreamBytesPerBatch - 1) / kStreamBytesPerBatch);
  EXPECT_FALSE(batcher.hold_back([&] { ++woken; }));
}

}  // namespace
}  // namespace qm
