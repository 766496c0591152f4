// The SOCKS5 handshake over a socket pair: what the client sends, what it gets back, and where
// the proxy gives up without a word.
#include "tunnels/socks5.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ssh/socket.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// An in-process connection: the test plays the client on one end and the handshake code works on
// the other.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    proxy = Socket(fds[0]);
    client = Socket(fds[1]);
  }
  // What the proxy sent back, after its side ended the handshake and closed.
  std::string replies() {
    // Closing this end is what lets the loop finish: recv hands over the buffered bytes and then
    // reports the end or an error. With the proxy end open it would block.
    proxy.reset();
    std::string all;
    char buffer[64];
    ssize_t got = 0;
    while ((got = ::recv(client.fd(), buffer, sizeof(buffer), 0)) > 0) all.append(buffer, got);
    return all;
  }
  Socket proxy;
  Socket client;
};

// Takes ints so that values such as 0xff can be listed without a narrowing error. Zero bytes
// survive because they are appended one by one, not read from a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Socks5Handshake, AcceptsConnectToEveryAddressType) {
  const std::string hello = bytes({5, 2, 2, 0});  // offers username/password and none
  // The port is the last two bytes, high byte first: 0x1f 0x90 is 8080, and 1, 0xbb is 256 + 187 =
  // 443. A name (type 3) is preceded by its length in bytes, so "h\xc3\xa9te" counts as 5, not 4.
  const struct {
    std::string request;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}), "10.1.2.3", 8080},
      {bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       "2001:db8::1", 80},
      {bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({1, 0xbb}), "example.org", 443},
      {bytes({5, 1, 0, 3, 5}) + "h\xc3\xa9te" + bytes({0, 22}), "h\xc3\xa9te", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Pair pair;
    // Greeting and request go out together before the proxy reads. The socket buffers them, so one
    // thread can play both sides.
    const std::string sent = hello + c.request;
    ASSERT_EQ(::send(pair.client.fd(), sent.data(), sent.size(), 0), ssize_t(sent.size()));
    auto destination = socks5_handshake(pair.proxy.fd());
    ASSERT_TRUE(destination) << destination.error();
    EXPECT_EQ(destination->host, c.host);
    EXPECT_EQ(destination->port, c.port);
    // The handshake itself answers only the greeting. The connect reply is a separate call, made
    // once the caller knows the outcome.
    ASSERT_TRUE(send_socks5_success(pair.proxy.fd()));
    EXPECT_EQ(pair.replies(), bytes({5, 0}) + bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(Socks5Handshake, RefusesWhatItDoesNotOffer) {
  // The reply shows how far each case got. Version 4 fails on the first byte and gets nothing, a
  // client offering only method 2 gets 0xff, and the rest pass the greeting (5, 0) before their
  // request fails.
  const struct {
    std::string sent;
    const char* reason;
    std::string reply;
  } cases[] = {
      {bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "Only SOCKS5 is supported", ""},
      {bytes({5, 1, 2}), "SOCKS client requires authentication", bytes({5, 0xff})},
      {bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), "Only SOCKS CONNECT is supported",
       bytes({5, 0})},  // BIND
      {bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), "Only SOCKS CONNECT is supported",
       bytes({5, 0})},  // UDP ASSOCIATE
      {bytes({5, 1, 0, 5, 1, 0, 9, 1}), "Invalid SOCKS address", bytes({5, 0})},
      {bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80}), "Invalid SOCKS host", bytes({5, 0})},
      {bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 80}), "Invalid SOCKS host", bytes({5, 0})},  // no name
      // A NUL would cut the name short where it is passed on as a C string.
      {bytes({5, 1, 0, 5, 1, 0, 3, 8, 'a', '.', 'e', 'x', 0, 'e', 'v', 'l', 0, 80}),
       "Invalid SOCKS host", bytes({5, 0})},
      {bytes({5, 1, 0, 5, 1, 0, 3, 4, 'a', '\n', 'b', 'c', 0, 80}), "Invalid SOCKS host",
       bytes({5, 0})},
      {bytes({5, 1, 0, 5, 1, 0, 1, 127}), "The SOCKS client closed the connection", bytes({5, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Pair pair;
    ASSERT_EQ(::send(pair.client.fd(), c.sent.data(), c.sent.size(), 0), ssize_t(c.sent.size()));
    ::shutdown(pair.client.fd(), SHUT_WR);
    // The client has shut down its sending side, so a request cut short reads as a closed
    // connection instead of running into the timeout. It can still receive the reply.
    auto destination = socks5_handshake(pair.proxy.fd());
    ASSERT_FALSE(destination);
    EXPECT_EQ(destination.error(), c.reason);
    EXPECT_EQ(pair.replies(), c.reply);
  }
}

// One byte of the greeting arrives and the client stays open, so only the time limit can end the
// call.
TEST(Socks5Handshake, GivesUpOnAClientThatStalls) {
  Pair pair;
  ::send(pair.client.fd(), "\x05", 1, 0);
  const auto start = std::chrono::steady_clock::now();
  auto destination = socks5_handshake(pair.proxy.fd(), 200ms);
  // Only a lower bound is checked, since a busy machine may take longer than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(destination);
  EXPECT_EQ(destination.error(), "The SOCKS client did not finish its request in time");
}

}  // namespace
}  // namespace qm
