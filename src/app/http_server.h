// A small HTTP/1.1 server for browser mode: one thread, non-blocking sockets, epoll.
//
//   HttpServer server(handler);
//   auto port = server.bind_loopback(0);  // 0: any free port
//   server.run();                         // until stop(), from any thread or a signal handler
//
// No client can hold up another. Requests are read without blocking, each within its own time
// limits (a few seconds for the head, then for the body), and answered whenever the handler
// responds, from any thread: a slow client or a slow command costs a connection, never a thread.
// The handler sees each head before the body is read and may refuse it there. Connections that
// have never carried an accepted token are capped; when a new one arrives past the cap, the
// oldest of them is closed, once it has had a moment to authenticate. An event stream stays open
// and receives everything given to broadcast(); one that stops reading is closed once its backlog
// passes a limit. stream_backlog() tells producers how far the slowest stream is behind, so they
// can wait (on_stream_progress) before it gets that far.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/http_request.h"
#include "core/result.h"

namespace qm {

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Only the head is sent; the connection then carries broadcast() text until it closes.
  bool event_stream = false;
};

class HttpServer {
 public:
  struct Options {
    HttpRequestReader::Limits limits;
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds body_timeout{10000};
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds write_timeout{10000};
    // Past this many connections that never carried an accepted token, the oldest of them that
    // has had `authentication_grace` to send one is closed when another arrives.
    std::size_t max_unauthenticated = 64;
    std::chrono::milliseconds authentication_grace{1000};
    std::size_t max_connections = 512;
    std::size_t stream_backlog_bytes = 16 * 1024 * 1024;
  };

  // Answers one request: callable from any thread, once.
  using Respond = std::function<void(HttpResponse)>;

  class Handler {
   public:
    struct Verdict {
      std::optional<HttpResponse> refusal;  // answered at once; the body is never read
      bool authenticated = false;           // the request carried the token
    };
    virtual ~Handler() = default;
    // Runs on the server's thread for every head; must not block.
    virtual Verdict check(const HttpRequest& head) = 0;
    // Runs on the server's thread for every accepted request; must not block. The body is
    // cleared once this returns, so take what is needed from it here.
    virtual void handle(HttpRequest& request, Respond respond) = 0;
  };

  explicit HttpServer(Handler& handler) : HttpServer(handler, Options{}) {}
  HttpServer(Handler& handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1; answers the port in use.
  [[nodiscard]] Result<std::uint16_t> bind_loopback(std::uint16_t port);
  // Serves until stop(); false when the event loop itself failed.
  bool run();
  // Safe from any thread and from a signal handler.
  void stop();
  // Queues `text` on every open event stream; from any thread.
  void broadcast(std::string text);
  // Broadcast bytes not yet handed to the socket of the slowest open stream (0 with no stream
  // open); from any thread.
  [[nodiscard]] std::size_t stream_backlog() const;
  // Called on the server's thread whenever stream_backlog() may have shrunk. Set before run().
  void on_stream_progress(std::function<void()> progress) {
    m_stream_progress = std::move(progress);
  }

 private:
  struct Inbox;
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void accept_clients();
  bool make_room();
  bool evict_oldest(Clock::time_point arrived_by);
  void pause_listener();
  void resume_listener();
  void advance_ready();
  void on_event(std::uint64_t id, std::uint32_t events);
  void receive(Connection& connection);
  void advance(Connection& connection);
  void start_request(Connection& connection);
  void deliver_inbox();
  void deliver(std::uint64_t id, HttpResponse response);
  void queue_response(Connection& connection, const HttpResponse& response);
  void flush(Connection& connection);
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;
  void set_interest(Connection& connection, std::uint32_t interest);
  void close_connection(std::uint64_t id);
  // Recomputes the largest backlog of the open streams and tells on_stream_progress.
  void stream_backlog_changed();

  Handler& m_handler;
  Options m_options;
  int m_epoll = -1;
  int m_listener = -1;
  int m_wake = -1;  // also owned by m_inbox, which may outlive this server
  std::shared_ptr<Inbox> m_inbox;
  std::atomic<bool> m_stopping{false};
  std::optional<Clock::time_point> m_listener_paused_until;
  std::uint64_t m_next_id;
  std::deque<std::uint64_t> m_ready;  // connections with a request waiting in their input
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> m_connections;
  std::atomic<std::size_t> m_largest_stream_backlog{0};  // written on the server's thread only
  std::function<void()> m_stream_progress;
};

}  // namespace qm
