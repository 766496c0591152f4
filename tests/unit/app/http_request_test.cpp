/*
 * Feeds raw HTTP/1.x bytes to the request reader and checks the stage, error status and body it
 * ends with. The reader works in two steps: feed takes bytes from the input until the head is in,
 * then read_body lets the next feed take the body. The caller's input buffer keeps what was not
 * consumed, which is how pipelined requests survive from one to the next. The same bytes are tried
 * in pieces of different sizes, since a result must not depend on how they arrive.
 */
#include "app/http_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Stage = HttpRequestReader::Stage;

// How a read ended; status matters for the Failed stage, and body is a copy because the reader is
// gone by then.
struct Outcome {
  Stage stage;
  int status;
  std::string body;
  std::size_t fed;  // bytes handed over before the reader finished or failed
};

// Feeds `bytes` in pieces of `piece` bytes, reading the body whenever the head is in.
Outcome read_request(std::string_view bytes, std::size_t piece,
                     HttpRequestReader::Limits limits = {}) {
  HttpRequestReader reader(limits);
  SecretText input;
  std::size_t fed = 0;
  while (fed < bytes.size()) {
    const auto next = bytes.substr(fed, piece);
    input.append(next.data(), next.size());
    fed += next.size();
    // The feed stops at the end of the head even when body bytes are already in input. The second
    // feed takes those up at once; without it, a request that arrived in one piece would never
    // complete, as no further bytes come.
    if (reader.feed(input) == Stage::HeadRead) {
      reader.read_body();
      reader.feed(input);
    }
    // Stopping here keeps fed at the amount needed to decide, which the cap test relies on.
    if (reader.stage() == Stage::Complete || reader.stage() == Stage::Failed) break;
  }
  return {reader.stage(), reader.error_status(), std::string(reader.request().body), fed};
}

// Builds a request with equal chunks. Sizes are written in hexadecimal, so a chunk of 100 bytes
// begins with "64".
std::string chunked(std::size_t chunks, std::size_t size) {
  std::string text = "POST /invoke/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < chunks; ++i) {
    text += fmt::format("{:x}\r\n{}\r\n", size, std::string(size, 'a'));
  }
  return text + "0\r\n\r\n";
}

TEST(HttpRequestReader, ReadsHeadAndBodyHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  };
  const Case cases[] = {
      {"no body", "GET /events HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"length", "POST /invoke/x HTTP/1.1\r\nContent-Length: 11\r\n\r\n{\"a\":\"b c\"}",
       "{\"a\":\"b c\"}"},
      {"chunked with extensions and trailers",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;name=v\r\n world\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       "hello world"},
  };
  for (const auto& c : cases) {
    // Single bytes and sevens split line ends, chunk sizes and header names across feeds; the last
    // size delivers everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      const auto outcome = read_request(c.bytes, piece);
      EXPECT_EQ(outcome.stage, Stage::Complete);
      EXPECT_EQ(outcome.body, c.body);
    }
  }
}

TEST(HttpRequestReader, KeepsTheHeadForTheCaller) {
  HttpRequestReader reader;
  SecretText input(
      "POST /invoke/get_state?x=1 HTTP/1.1\r\nHOST:  127.0.0.1:80 \r\nConnection: close\r\n"
      "Content-Length: 2\r\n\r\n{}");
  // The header lookup below ignores case and the value comes without its surrounding blanks.
  ASSERT_EQ(reader.feed(input), Stage::HeadRead);
  const auto& request = reader.request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/invoke/get_state");
  EXPECT_EQ(request.header("host"), "127.0.0.1:80");
  EXPECT_FALSE(request.keep_alive());
  EXPECT_TRUE(reader.expects_body());
  EXPECT_EQ(input, "{}") << "the body is left for read_body";
}

// Requests that two programs could read differently are refused, not repaired: even two equal
// lengths give 400. The status tells the kind of refusal: 501 for an encoding not supported, 505
// for the version, 413 for a body too large, 431 for a head too large.
TEST(HttpRequestReader, RefusesWhatItCannotReadUnambiguously) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::string get = "GET / HTTP/1.1\r\n";
  const std::string post = "POST /invoke/x HTTP/1.1\r\n";
  // Several cases never finish their line or head, so the reader has to give up on size alone.
  // 67108865 is one byte more than 64 MiB, and seventeen f digits do not fit in 64 bits, yet count
  // as too large rather than malformed.
  const Case cases[] = {
      {"both framings", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
      {"signed length", post + "Content-Length: +1\r\n\r\n", 400},
      {"length with junk", post + "Content-Length: 1x\r\n\r\n", 400},
      {"other encoding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"bare line feed", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
      {"folded header", get + "Host: h\r\n  folded\r\n\r\n", 400},
      {"space before colon", get + "Host : h\r\n\r\n", 400},
      {"control character", get + "Host: h\x01\r\n\r\n", 400},
      {"absolute target", "GET http://h/ HTTP/1.1\r\n\r\n", 400},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nabc", 400},
      {"endless chunk size line",
       post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(2000, '0'), 400},
      {"huge chunk size", post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", 413},
      {"length past the cap", post + "Content-Length: 67108865\r\n\r\n", 413},
      {"endless head", get + "X: " + std::string(20'000, 'a'), 431},
      {"too many headers",
       get +
           [] {
             // 101 short headers stay far below the size of the endless head, so it is their
             // number that is refused.
             std::string many;
             for (int i = 0; i < 101; ++i) many += fmt::format("X-{}: 1\r\n", i);
             return many + "\r\n";
           }(),
       431},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.bytes.size()}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      const auto outcome = read_request(c.bytes, piece);
      EXPECT_EQ(outcome.stage, Stage::Failed);
      EXPECT_EQ(outcome.status, c.status);
    }
  }
}

// However a body is framed, the reader stops at the cap instead of taking in the rest.
TEST(HttpRequestReader, CapsChunkedBodiesAsTheyArrive) {
  HttpRequestReader::Limits limits;
  limits.body_bytes = 1000;
  // Ten chunks of 100 bytes make exactly 1000, which is still allowed; the chunk framing does not
  // count towards the cap.
  const auto within = read_request(chunked(10, 100), 4096, limits);
  EXPECT_EQ(within.stage, Stage::Complete);
  EXPECT_EQ(within.body.size(), 1000u);

  // The head takes 64 bytes and each chunk 106, so the eleventh, the first past the cap, ends at
  // byte 1230. In pieces of 64 that is at most 1280 bytes fed, out of more than 100,000.
  const auto past = chunked(1000, 100);
  const auto outcome = read_request(past, 64, limits);
  EXPECT_EQ(outcome.stage, Stage::Failed);
  EXPECT_EQ(outcome.status, 413);
  EXPECT_LT(outcome.fed, 1300u) << "stopped at the eleventh chunk, not at the end";
}

TEST(HttpRequestReader, ReadsPipelinedRequestsOneAfterTheOther) {
  HttpRequestReader reader;
  SecretText input(
      "POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nAGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n");
  std::vector<std::string> seen;
  // The third request lacks the blank line that ends its head, so its feed does not reach HeadRead
  // and the loop breaks with two requests seen.
  for (int i = 0; i < 3; ++i) {
    if (reader.feed(input) != Stage::HeadRead) break;
    // Needed for a request without a body as well: GET /b becomes Complete through this call and
    // the feed after it.
    reader.read_body();
    reader.feed(input);
    ASSERT_EQ(reader.stage(), Stage::Complete);
    seen.push_back(reader.request().target + std::string(reader.request().body));
    // Makes the reader ready for the next request, whose bytes are still in input. It comes after
    // the target and body have been copied into seen.
    reader.reset();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/aA", "/b"}));
  EXPECT_TRUE(reader.started()) << "the third request has begun";
  HttpRequestReader idle;
  // A blank line before a request is skipped and does not count as its beginning.
  SecretText blank("\r\n");
  idle.feed(blank);
  EXPECT_FALSE(idle.started());
}

}  // namespace
}  // namespace qm
