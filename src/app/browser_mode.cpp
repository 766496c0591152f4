#include "app/browser_mode.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "app/assets.h"
#include "app/http_server.h"
#include "app/sse_hub.h"
#include "core/ids.h"

namespace qm {
namespace {

HttpServer* g_serving = nullptr;  // for the signal handler

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

enum class Route { Page, Invoke, Events, NotAllowed };

Route route_of(const HttpRequest& request) {
  const auto path = request.path();
  if (path.starts_with("/invoke/")) {
    return request.method == "POST" ? Route::Invoke : Route::NotAllowed;
  }
  if (request.method != "GET") return Route::NotAllowed;
  return path == "/events" ? Route::Events : Route::Page;
}

// Sent with every answer: nothing is cached, sniffed, framed or passed on as a referrer.
void add_common_headers(HttpResponse& response) {
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// A call that asks for its answer on the event stream names itself with this header; the id is
// the page's own, up to 64 letters, digits and dashes.
constexpr std::string_view kReplyHeader = "x-quillmere-reply";

bool valid_reply_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The request side of browser mode: who may ask, and where each request goes.
class BrowserMode : public HttpServer::Handler {
 public:
  BrowserMode(Dispatcher& dispatcher, EventSink& events, std::string token)
      : m_dispatcher(dispatcher), m_events(events), m_token(std::move(token)) {}

  void set_port(std::uint16_t port) {
    m_hosts = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
    m_origins = {fmt::format("http://127.0.0.1:{}", port),
                 fmt::format("http://localhost:{}", port)};
  }

  Verdict check(const HttpRequest& head) override {
    Verdict verdict;
    verdict.authenticated = carries_token(head);
    const auto host = head.header("host");
    const auto origin = head.header("origin");
    if (host != m_hosts[0] && host != m_hosts[1]) {
      verdict.refusal =
          refusal(421, "Quillmere only answers requests addressed to its own address.");
    } else if ((head.has_header("origin") && origin != m_origins[0] && origin != m_origins[1]) ||
               head.header("sec-fetch-site") == "cross-site") {
      verdict.refusal = refusal(403, "Quillmere refuses requests from other sites.");
    } else if (route_of(head) == Route::NotAllowed) {
      verdict.refusal = refusal(405, "Quillmere does not answer this method here.");
    } else if (route_of(head) != Route::Page && !verdict.authenticated) {
      verdict.refusal =
          refusal(401, "Open the address that quillmere --serve printed, token included.");
    }
    return verdict;
  }

  void handle(HttpRequest& request, HttpServer::Respond respond) override {
    switch (route_of(request)) {
      case Route::Invoke:
        return invoke(request, std::move(respond));
      case Route::Events: {
        HttpResponse stream{200, "text/event-stream", {}, {}, true};
        add_common_headers(stream);
        return respond(std::move(stream));
      }
      default:
        return respond(page_file(request.path()));
    }
  }

 private:
  // The token travels only as "Authorization: Bearer": a cookie for 127.0.0.1 would reach every
  // other local port, and a query string ends up in histories and logs.
  bool carries_token(const HttpRequest& head) const {
    const auto authorization = head.header("authorization");
    return authorization.starts_with("Bearer ") && same_secret(authorization.substr(7), m_token);
  }

  static HttpResponse refusal(int status, std::string_view text) {
    HttpResponse response{status, "text/plain; charset=utf-8", std::string(text), {}, false};
    add_common_headers(response);
    return response;
  }

  void invoke(const HttpRequest& request, HttpServer::Respond respond) {
    const auto command = request.path().substr(std::string_view("/invoke/").size());
    const bool named = !command.empty() && std::ranges::all_of(command, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!named) return respond(refusal(404, "Not found."));
    if (request.has_header(kReplyHeader)) return invoke_replying_by_event(request, respond);
    // The dispatcher reads the arguments before it returns; the server then clears the body.
    m_dispatcher.dispatch(command, request.body, [respond](Reply reply) {
      HttpResponse response{reply.ok ? 200 : 400, "application/json", reply.body.dump(), {}, false};
      add_common_headers(response);
      respond(std::move(response));
    });
  }

  // Browsers open at most six connections to one address, and a call holds its connection until
  // the command answers: a page with many calls on slow servers (the fleet page) would queue the
  // rest behind them. Such a call is answered at once with 202, and its reply follows on the event
  // streams as "invoke-reply" {id, ok, value | error}.
  void invoke_replying_by_event(const HttpRequest& request, const HttpServer::Respond& respond) {
    const auto command = request.path().substr(std::string_view("/invoke/").size());
    const std::string id(request.header(kReplyHeader));
    if (!valid_reply_id(id)) return respond(refusal(400, "The reply id is not valid."));
    HttpResponse accepted{202, "application/json", "null", {}, false};
    add_common_headers(accepted);
    respond(std::move(accepted));
    m_dispatcher.dispatch(command, request.body, [this, id](Reply reply) {
      Json payload = Json::object();
      payload["id"] = id;
      payload["ok"] = reply.ok;
      payload[reply.ok ? "value" : "error"] = std::move(reply.body);
      m_events.emit("invoke-reply", std::move(payload));
    });
  }

  static HttpResponse page_file(std::string_view path) {
    auto asset = find_asset(path);
    if (!asset) return refusal(404, "Not found.");
    HttpResponse response{200, std::string(asset->mime_type), std::string(asset->data), {}, false};
    add_common_headers(response);
    response.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
    return response;
  }

  Dispatcher& m_dispatcher;
  EventSink& m_events;
  std::string m_token;
  std::array<std::string, 2> m_hosts;
  std::array<std::string, 2> m_origins;
};

// Ctrl+C or a termination request ends the event loop; stop() is safe in a signal handler.
void stop_on_signals(HttpServer& server) {
  g_serving = &server;
  struct sigaction action {};
  action.sa_handler = [](int) {
    if (g_serving) g_serving->stop();
  };
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int run_browser_mode(Dispatcher& dispatcher, SseHub& hub, const ServeOptions& options) {
  const std::string token = random_hex(32);
  BrowserMode browser_mode(dispatcher, hub, token);
  HttpServer server(browser_mode);
  const auto port = server.bind_loopback(options.port);
  if (!port) {
    std::fprintf(stderr, "Quillmere could not listen on 127.0.0.1:%u: %s\n", options.port,
                 port.error().c_str());
    return 1;
  }
  browser_mode.set_port(*port);
  // Producers of stream output wait while the slowest event stream is far behind, as they do
  // for the window, rather than have the server cut that stream off.
  server.on_stream_progress([&hub] { hub.progressed(); });
  hub.attach([&server](std::string frame) { server.broadcast(std::move(frame)); },
             [&server] { return server.stream_backlog(); });
  stop_on_signals(server);

  // The token goes in the fragment, which browsers never send to any server; the page keeps it.
  std::printf("Quillmere is serving on http://127.0.0.1:%u/#token=%s\n", *port, token.c_str());
  std::fflush(stdout);
  const bool served = server.run();
  hub.attach(nullptr);
  g_serving = nullptr;
  return served ? 0 : 1;
}

}  // namespace qm
