// The HTTP server on a real loopback socket, with limits small enough to watch them work.
#include "app/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/sse_hub.h"
#include "core/json.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Requests carrying "X-Key: open" are authenticated; /events streams, /later answers from
// another thread, anything else echoes its body.
class TestHandler : public HttpServer::Handler {
 public:
  Verdict check(const HttpRequest& head) override {
    Verdict verdict;
    verdict.authenticated = head.header("x-key") == "open";
    if (head.path() != "/public" && !verdict.authenticated) {
      verdict.refusal = HttpResponse{401, "text/plain", "no", {}, false};
    }
    return verdict;
  }

  void handle(HttpRequest& request, HttpServer::Respond respond) override {
    if (request.path() == "/events")
      return respond(HttpResponse{200, "text/event-stream", {}, {}, true});
    if (request.path() == "/later") {
      std::thread([respond] {
        std::this_thread::sleep_for(50ms);
        respond(HttpResponse{200, "text/plain", "later", {}, false});
      }).detach();
      return;
    }
    respond(HttpResponse{200, "text/plain", std::string(request.body), {}, false});
  }
};

class Client {
 public:
  // A receive buffer set after connecting is not honoured by the window already offered: the
  // sender would overrun it and crawl through retransmissions, so it is set before.
  explicit Client(std::uint16_t port, int receive_buffer = 0)
      : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() { ::close(m_fd); }

  void send(std::string_view text) const { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }

  // What arrives within `wait`, until `until` has been seen or the server closes.
  std::string receive(std::string_view until, std::chrono::milliseconds wait = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (m_received.find(until) == std::string::npos && !m_closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{m_fd, POLLIN, 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (got <= 0) m_closed = true;
      if (got > 0) m_received.append(buffer, static_cast<std::size_t>(got));
    }
    return m_received;
  }
  bool closed() const { return m_closed; }

 private:
  int m_fd;
  std::string m_received;
  bool m_closed = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServer::Options options, const std::function<void(HttpServer&)>& prepare = {}) {
    m_server = std::make_unique<HttpServer>(m_handler, options);
    if (prepare) prepare(*m_server);
    port = m_server->bind_loopback(0).value();
    m_thread = std::thread([this] { m_server->run(); });
  }
  ~HttpServerTest() override {
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
  }

  std::uint16_t port = 0;
  HttpServer& server() { return *m_server; }
  // Outlives the server's thread, which may still report progress while the test ends.
  SseHub hub;

 private:
  TestHandler m_handler;
  std::unique_ptr<HttpServer> m_server;
  std::thread m_thread;
};

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderAndStreamsBroadcasts) {
  start({});
  Client client(port);
  client.send(
      "GET /later HTTP/1.1\r\nX-Key: open\r\n\r\n"
      "POST /echo HTTP/1.1\r\nX-Key: open\r\nContent-Length: 5\r\n\r\nhello"
      "GET /events HTTP/1.1\r\nX-Key: open\r\n\r\n");
  auto text = client.receive("text/event-stream");
  const auto later = text.find("later");
  const auto hello = text.find("hello");
  ASSERT_NE(later, std::string::npos) << text;
  ASSERT_NE(hello, std::string::npos) << text;
  EXPECT_LT(later, hello) << "answers keep the order of the requests";
  server().broadcast("event: a\ndata: 1\n\n");
  server().broadcast("event: b\ndata: 2\n\n");
  text = client.receive("data: 2\n\n");
  EXPECT_TRUE(text.ends_with("\r\n\r\nevent: a\ndata: 1\n\nevent: b\ndata: 2\n\n")) << text;
}

TEST_F(HttpServerTest, EndsSlowClientsAndStreamsThatStopReading) {
  HttpServer::Options options;
  options.head_timeout = 200ms;
  options.stream_backlog_bytes = 256 * 1024;
  start(options);

  Client slow(port);
  slow.send("GET /public HTTP/1.1\r\nX-Slow: 1\r\n");
  EXPECT_TRUE(slow.receive("never arrives", 3s).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(slow.closed());

  // A stream whose reader never reads: its socket buffers fill, then the backlog passes the cap.
  Client stalled(port, 4096);
  stalled.send("GET /events HTTP/1.1\r\nX-Key: open\r\n\r\n");
  // Broadcasts reach only streams already open: wait for the stream's head, however busy the host.
  ASSERT_NE(stalled.receive("text/event-stream").find("text/event-stream"), std::string::npos);
  const std::string frame = "data: " + std::string(64 * 1024, 'x') + "\n\n";
  for (int i = 0; i < 200; ++i) server().broadcast(frame);
  // Reading now drains what was sent before the cut, then finds the end.
  stalled.receive("never arrives", 5s);
  EXPECT_TRUE(stalled.closed());
}

TEST_F(HttpServerTest, ClosesTheOldestUnauthenticatedConnectionsPastTheCap) {
  HttpServer::Options options;
  options.max_unauthenticated = 2;
  options.authentication_grace = 0ms;
  start(options);
  Client first(port);
  Client second(port);
  Client authenticated(port);
  authenticated.send("POST /echo HTTP/1.1\r\nX-Key: open\r\nContent-Length: 2\r\n\r\nok");
  authenticated.receive("ok");
  std::this_thread::sleep_for(50ms);
  Client third(port);
  first.receive("never arrives", 1s);
  EXPECT_TRUE(first.closed());
  third.send("GET /public HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(third.receive("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  authenticated.send("POST /echo HTTP/1.1\r\nX-Key: open\r\nContent-Length: 5\r\n\r\nstill");
  EXPECT_NE(authenticated.receive("still").find("still"), std::string::npos);
  EXPECT_FALSE(second.closed());
}

// Browser mode's event hub tells terminal workers to wait while a stream is far behind, as the
// window's bridge does, so a reader that is merely slow catches up instead of being cut off.
TEST_F(HttpServerTest, EventHubHoldsStreamOutputBackWhileAStreamIsBehind) {
  start({}, [&](HttpServer& server) { server.on_stream_progress([&] { hub.progressed(); }); });
  hub.attach([&](std::string frame) { server().broadcast(std::move(frame)); },
             [&] { return server().stream_backlog(); });

  Client slow(port, 4096);
  slow.send("GET /events HTTP/1.1\r\nX-Key: open\r\n\r\n");
  ASSERT_NE(slow.receive("text/event-stream").find("text/event-stream"), std::string::npos);

  std::mutex mutex;
  std::condition_variable woken_up;
  bool woken = false;
  const auto wake = [&] {
    std::lock_guard lock(mutex);
    woken = true;
    woken_up.notify_all();
  };
  // A producer emits while it is not held back; the stream's reader reads nothing meanwhile.
  const std::string chunk(64 * 1024, 'x');
  int emitted = 0;
  bool held = false;
  while (!held && emitted < 512) {
    hub.emit("terminal-output",
             Json{{"sessionId", "s"}, {"data", std::to_string(emitted) + chunk}});
    ++emitted;
    held = hub.hold_back(wake);
  }
  ASSERT_TRUE(held) << "never held back after " << emitted << " events";
  EXPECT_GE(static_cast<std::size_t>(emitted) * chunk.size(), kStreamBacklogBytes);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(woken);
  }

  // The reader catches up: every event arrives whole, the stream stays open, the producer wakes.
  const std::string last = "\"data\":\"" + std::to_string(emitted - 1) + "xxx";
  const auto text = slow.receive(last, 60s);
  ASSERT_NE(text.find(last), std::string::npos) << "the stream ended early: " << slow.closed();
  const auto end = slow.receive("never arrives", 500ms);
  EXPECT_FALSE(slow.closed());
  std::size_t frames = 0;
  for (auto at = end.find("event: terminal-output\ndata: "); at != std::string::npos;
       at = end.find("event: terminal-output\ndata: ", at + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, static_cast<std::size_t>(emitted));
  EXPECT_TRUE(end.ends_with(chunk + "\"}\n\n"));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(woken_up.wait_for(lock, 30s, [&] { return woken; }));
  }
  EXPECT_FALSE(hub.hold_back([] {}));
  hub.attach(nullptr);
}

}  // namespace
}  // namespace qm
