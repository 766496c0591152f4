#include "live/stream_pump.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>

#include "core/ids.h"

namespace qm {
namespace {

TEST(Utf8Carry, KeepsSplitCharactersWholeAndReplacesBrokenOnes) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::vector<std::string> reads;
    std::string text;
  } cases[] = {
      {{"a\xE2",
        "\x82\xAC"
        "b"},
       "a" + euro + "b"},
      {{"\xE2", "\x82", "\xAC"}, euro},
      {{"\xF0\x9F", "\x98\x80"}, "\xF0\x9F\x98\x80"},
      {{"a\xFF"
        "b"},
       "a" + fffd + "b"},
      // A sequence that cannot go on is replaced at once; the byte that broke it starts over.
      {{"\xE2"
        "x"},
       fffd + "x"},
      {{"\xE2\x82", "x"}, fffd + "x"},
      // An overlong lead or a surrogate start never waits for more.
      {{"\xC0"}, fffd},
      {{"\xED\xA0"}, fffd + fffd},
  };
  for (const auto& c : cases) {
    Utf8Carry carry;
    std::string text;
    for (const auto& read : c.reads) text += carry.feed(read);
    text += carry.finish();
    EXPECT_EQ(text, c.text);
  }
  // What waits for the next read is not shown before it comes.
  Utf8Carry carry;
  EXPECT_EQ(carry.feed("ok\xE2\x82"), "ok");
  EXPECT_EQ(carry.finish(), fffd);
}

TEST(CommandQueue, WakesTheWorkerAndRefusesOnceClosed) {
  CommandQueue<int> queue;
  pollfd fd{queue.wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
  std::jthread sender([&] { EXPECT_TRUE(queue.push(1)); });
  EXPECT_EQ(::poll(&fd, 1, 10'000), 1);
  sender.join();
  EXPECT_TRUE(queue.push(2));
  EXPECT_EQ(queue.take_all(), (std::vector<int>{1, 2}));
  EXPECT_EQ(::poll(&fd, 1, 0), 0);  // taken: the next wait waits again
  queue.close();
  EXPECT_FALSE(queue.push(3));
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(Ids, RecognisesUuids) {
  EXPECT_TRUE(is_uuid(new_uuid_v4()));
  EXPECT_TRUE(is_uuid("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
  EXPECT_TRUE(is_uuid("6f9619ff8b86d011b42d00cf4fc964ff"));
  for (const char* bad :
       {"", "not-a-uuid", "6f9619ff-8b86-d011-b42d-00cf4fc964f",
        "6f9619ff-8b86-d011-b42d_00cf4fc964ff", "6f9619ff-8b86-d011-b42d-00cf4fc964fg"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm
