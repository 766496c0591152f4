#include "app/browser_mode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <thread>

#include "app/assets.h"
#include "app/sse_hub.h"
#include "core/ids.h"

namespace qm {
namespace {

constexpr std::string_view kTokenCookie = "quillmere-token";

int g_stop_pipe[2] = {-1, -1};

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return {};
}

class Gate {
 public:
  Gate(std::string token, int port)
      : m_token(std::move(token)),
        m_hosts{fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)},
        m_origins{fmt::format("http://127.0.0.1:{}", port),
                  fmt::format("http://localhost:{}", port)} {}

  // Answers (and so stops) any request that must not reach the page or the backend.
  httplib::Server::HandlerResponse check(const httplib::Request& req,
                                         httplib::Response& res) const {
    using httplib::Server;
    const auto host = req.get_header_value("Host");
    if (host != m_hosts[0] && host != m_hosts[1]) {
      return refuse(res, 421, "Quillmere only answers requests addressed to its own address.");
    }
    const bool foreign_origin = req.has_header("Origin") &&
                                req.get_header_value("Origin") != m_origins[0] &&
                                req.get_header_value("Origin") != m_origins[1];
    if (foreign_origin || req.get_header_value("Sec-Fetch-Site") == "cross-site") {
      return refuse(res, 403, "Quillmere refuses requests from other sites.");
    }
    if (redeem_token_link(req, res)) return Server::HandlerResponse::Handled;
    if (!authorized(req)) {
      return refuse(res, 401, "Open the address that quillmere --serve printed, token included.");
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return Server::HandlerResponse::Unhandled;
  }

 private:
  // Opening the page with ?token= trades the token for a cookie and drops it from the address.
  bool redeem_token_link(const httplib::Request& req, httplib::Response& res) const {
    if (req.method != "GET" || !req.has_param("token")) return false;
    if (!same_secret(req.get_param_value("token"), m_token)) return false;
    res.status = 303;
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, m_token));
    res.set_header("Location", req.path);
    return true;
  }

  bool authorized(const httplib::Request& req) const {
    const auto authorization = req.get_header_value("Authorization");
    if (authorization.starts_with("Bearer ") &&
        same_secret(std::string_view(authorization).substr(7), m_token)) {
      return true;
    }
    return same_secret(cookie_value(req, kTokenCookie), m_token);
  }

  static httplib::Server::HandlerResponse refuse(httplib::Response& res, int status,
                                                 std::string_view message) {
    res.status = status;
    res.set_content(std::string(message), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }

  std::string m_token;
  std::array<std::string, 2> m_hosts;
  std::array<std::string, 2> m_origins;
};

void serve_asset(const httplib::Request& req, httplib::Response& res) {
  auto asset = find_asset(req.path);
  if (!asset) {
    res.status = 404;
    res.set_content("Not found.", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(asset->data), std::string(asset->mime_type));
}

void serve_invoke(Dispatcher& dispatcher, const httplib::Request& req, httplib::Response& res) {
  const std::string command = req.matches[1];
  Reply reply = dispatcher.call(command, req.body);
  res.status = reply.ok ? 200 : 400;
  res.set_content(reply.body.dump(), "application/json");
}

void serve_events(SseHub& hub, httplib::Response& res) {
  auto subscription = hub.subscribe();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [subscription](std::size_t, httplib::DataSink& sink) {
        // A comment line every few seconds lets a closed stream be noticed.
        auto frame = subscription->next(std::chrono::seconds(5)).value_or(": keep-alive\n\n");
        return sink.is_writable() && sink.write(frame.data(), frame.size());
      },
      [&hub, subscription](bool) { hub.unsubscribe(subscription); });
}

}  // namespace

int run_browser_mode(Dispatcher& dispatcher, SseHub& hub, const ServeOptions& options) {
  httplib::Server server;
  // Each call and each event stream holds a thread while it waits for the backend.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_payload_max_length(64 * 1024 * 1024);

  const int port = options.port == 0
                       ? server.bind_to_any_port("127.0.0.1")
                       : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "Quillmere could not listen on 127.0.0.1:%u.\n", options.port);
    return 1;
  }
  const std::string token = random_hex(32);
  const Gate gate(token, port);

  server.set_pre_routing_handler([&gate](const httplib::Request& req, httplib::Response& res) {
    return gate.check(req, res);
  });
  server.Post(R"(/invoke/([A-Za-z0-9_]+))",
              [&dispatcher](const httplib::Request& req, httplib::Response& res) {
                serve_invoke(dispatcher, req, res);
              });
  server.Get("/events",
             [&hub](const httplib::Request&, httplib::Response& res) { serve_events(hub, res); });
  server.Get(R"(/.*)", serve_asset);

  // Stop cleanly on Ctrl+C or a termination request. Libraries start threads of their own
  // before main, so the signals are caught by a handler that wakes a stopper thread through a
  // pipe rather than blocked for sigwait.
  if (::pipe2(g_stop_pipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) {
      const char byte = 1;
      [[maybe_unused]] auto written = ::write(g_stop_pipe[1], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::thread([&server] {
      char byte = 0;
      while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      server.stop();
    }).detach();
  }

  std::printf("Quillmere is serving on http://127.0.0.1:%d/?token=%s\n", port, token.c_str());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace qm
