// Terminals through the command table, as the page calls them, against the loopback OpenSSH
// server: shells and commands on a pseudo-terminal, input, resizes, decoding, the input cap, and
// every way a session ends (the server-side processes must be gone afterwards).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "core/ids.h"
#include "core/task_runtime.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/connections.h"
#include "support/root_draft.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr auto kPatience = 30s;

// The terminal events, per session.
class TerminalEvents : public EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(m_mutex);
    const auto id = payload.value("sessionId", "");
    auto& session = m_sessions[id];
    if (event == "terminal-output") {
      EXPECT_FALSE(session.closed) << "output after terminal-closed";
      session.output += payload.value("data", "");
    } else if (event == "terminal-closed") {
      EXPECT_FALSE(session.closed) << "terminal-closed sent twice";
      session.closed = payload.value("data", "");
    }
    m_changed.notify_all();
  }
  // Waits until `ready` holds for the session's output and closing reason.
  bool wait(
      const std::string& id,
      const std::function<bool(const std::string&, const std::optional<std::string>&)>& ready) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [&] {
      const auto& session = m_sessions[id];
      return ready(session.output, session.closed);
    });
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return m_sessions[id].output;
  }

  // A page far behind: producers are told to hold back and leave their wake-ups here.
  bool hold_back(std::function<void()> wake) override {
    std::lock_guard lock(m_mutex);
    if (!m_behind) return false;
    m_wakes.push_back(std::move(wake));
    return true;
  }
  void fall_behind() {
    std::lock_guard lock(m_mutex);
    m_behind = true;
  }
  // Catches up: calls the wake-ups left meanwhile; their number.
  std::size_t catch_up() {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(m_mutex);
      m_behind = false;
      wakes.swap(m_wakes);
    }
    for (auto& wake : wakes) wake();
    return wakes.size();
  }

 private:
  struct Session {
    std::string output;
    std::optional<std::string> closed;
  };
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Session> m_sessions;
  bool m_behind = false;
  std::vector<std::function<void()>> m_wakes;
};

// CPU time this process has used, user and system.
std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto total = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return total(usage.ru_utime) + total(usage.ru_stime);
}

// A TCP relay on loopback to the test server that can stop forwarding while keeping both
// connections open, the way a dead network path looks to both ends.
class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t target) : m_target(target) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::jthread([this](std::stop_token stop) { relay(stop); });
  }
  ~StallingProxy() {
    m_thread.request_stop();
    m_thread.join();
    ::close(m_listener);
  }
  std::uint16_t port() const { return m_port; }
  void stall() { m_stalled = true; }

 private:
  void relay(std::stop_token stop) {
    pollfd accept_fd{m_listener, POLLIN, 0};
    while (!stop.stop_requested() && ::poll(&accept_fd, 1, 50) <= 0) {
    }
    if (stop.stop_requested()) return;
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_target);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    char buffer[65536];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, m_stalled ? 0 : 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const auto got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got) {
          stop = {};
          ::close(client);
          ::close(server);
          return;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::uint16_t m_target;
  std::uint16_t m_port = 0;
  int m_listener = -1;
  std::atomic<bool> m_stalled{false};
  std::jthread m_thread;
};

bool process_exists(int pid) {
  return std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

// Waits (on the process table, not a fixed sleep) until `pid` is gone.
bool process_ends(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TerminalSessions : public ::testing::Test {
 protected:
  TerminalSessions() : state(start_up(data.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
    server_id = save_server(*state, test::root_key_draft("terminal", server)).value().server.id;
  }
  ~TerminalSessions() override {
    state->terminals.shut_down();
    drop_all_connections();
  }

  Reply invoke(const std::string& command, const Json& args) {
    return dispatcher.call(command, args.dump());
  }
  static std::string error_of(const Reply& reply) {
    EXPECT_FALSE(reply.ok) << reply.body.dump();
    if (reply.body.is_object() && reply.body.contains("message")) {
      return reply.body["message"].get<std::string>();
    }
    return reply.body.dump();
  }
  // Starts a session; its id, or the failure's text after "!".
  std::string start(std::uint32_t cols = 80, std::uint32_t rows = 24,
                    std::optional<std::string> command = std::nullopt,
                    const std::string& on_server = "") {
    const std::string id = new_uuid_v4();
    Json request = {{"sessionId", id},
                    {"serverId", on_server.empty() ? server_id : on_server},
                    {"cols", cols},
                    {"rows", rows}};
    if (command) request["command"] = *command;
    const auto reply = invoke("start_terminal", {{"request", request}});
    if (!reply.ok) return "!" + error_of(reply);
    EXPECT_EQ(reply.body, (Json{{"sessionId", id}, {"serverId", request["serverId"]}}));
    return id;
  }
  Reply input(const std::string& id, const std::string& data) {
    return invoke("terminal_input", {{"sessionId", id}, {"data", data}});
  }
  Reply resize(const std::string& id, std::uint32_t cols, std::uint32_t rows) {
    return invoke("terminal_resize",
                  {{"request", {{"sessionId", id}, {"cols", cols}, {"rows", rows}}}});
  }
  bool output_shows(const std::string& id, const std::string& text) {
    return events.wait(id, [&](const std::string& output, const auto&) {
      return output.find(text) != std::string::npos;
    });
  }
  std::string closed_reason(const std::string& id) {
    std::string reason = "(not closed)";
    events.wait(id, [&](const std::string&, const std::optional<std::string>& closed) {
      if (closed) reason = *closed;
      return closed.has_value();
    });
    return reason;
  }
  // The pid of the session's shell, asked from the shell itself.
  int shell_pid(const std::string& id) {
    EXPECT_TRUE(input(id, "echo \"pid=<$$>\"\r").ok);
    EXPECT_TRUE(events.wait(id, [](const std::string& output, const auto&) {
      return std::regex_search(output, std::regex("pid=<[0-9]+>"));
    }));
    std::smatch match;
    const auto output = events.output(id);
    std::regex_search(output, match, std::regex("pid=<([0-9]+)>"));
    return std::stoi(match[1]);
  }

  test::SshServer& server = test::SshServer::shared();
  test::SshTestEnv env{server};
  test::TempDir data;
  TerminalEvents events;  // before the state: the sessions' last events go here
  std::unique_ptr<AppState> state;
  TaskRuntime runtime;
  Dispatcher dispatcher;
  std::string server_id;
};

TEST_F(TerminalSessions, ShellEchoesInputAndEndsWhenItExits) {
  const auto id = start();
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(input(id, "echo qm-$((40 + 2))\r").ok);
  EXPECT_TRUE(output_shows(id, "qm-42"));
  ASSERT_TRUE(input(id, "exit\r").ok);
  EXPECT_EQ(closed_reason(id), "Remote shell exited");
  EXPECT_EQ(error_of(input(id, "more")), "That terminal session is no longer connected");
  EXPECT_EQ(error_of(resize(id, 100, 40)), "That terminal session is no longer connected");
  EXPECT_EQ(state->terminals.count().value(), 0U);
}

TEST_F(TerminalSessions, CommandSessionsEndWithTheirExitStatus) {
  const struct {
    std::string command;
    std::string reason;
  } cases[] = {
      {"exit 3", "Remote command exited with status 3"},
      {"true", "Remote command finished"},
      // Blank commands start the login shell, which the input below ends.
      {"   ", "Remote shell exited"},
  };
  for (const auto& c : cases) {
    const auto id = start(80, 24, c.command);
    ASSERT_NE(id.front(), '!') << id;
    if (c.reason == "Remote shell exited") {
      ASSERT_TRUE(input(id, "exit 7\r").ok);
    }
    EXPECT_EQ(closed_reason(id), c.reason) << c.command;
  }
}

TEST_F(TerminalSessions, PseudoTerminalIsAtLeast20By5) {
  const auto small = start(10, 2, "stty size");
  ASSERT_NE(small.front(), '!') << small;
  EXPECT_EQ(closed_reason(small), "Remote command finished");
  EXPECT_THAT(events.output(small), HasSubstr("5 20"));

  const auto id = start(80, 24);
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(resize(id, 3, 1).ok);
  ASSERT_TRUE(input(id, "echo \"[$(stty size)]\"\r").ok);
  EXPECT_TRUE(output_shows(id, "[5 20]"));
  ASSERT_TRUE(resize(id, 132, 43).ok);
  ASSERT_TRUE(input(id, "echo \"[$(stty size)]\"\r").ok);
  EXPECT_TRUE(output_shows(id, "[43 132]"));
}

TEST_F(TerminalSessions, OutputIsDecodedAcrossReads) {
  // The euro sign's three bytes come in two writes with a pause between them; \377 is never
  // UTF-8. The pty turns \n into \r\n.
  const auto id = start(80, 24, "printf 'a\\342\\202'; sleep 0.3; printf '\\254b\\377c\\n'");
  ASSERT_NE(id.front(), '!') << id;
  EXPECT_EQ(closed_reason(id), "Remote command finished");
  EXPECT_EQ(events.output(id),
            "a\xE2\x82\xAC"
            "b\xEF\xBF\xBD"
            "c\r\n");
}

TEST_F(TerminalSessions, UnsentInputIsCappedAtOneMebibyte) {
  const auto id = start();
  ASSERT_NE(id.front(), '!') << id;
  const int pid = shell_pid(id);
  // The session's sshd (the shell's parent) stops: it reads nothing more, so once the SSH window
  // is used up, input stays queued.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip;
  int parent = 0;
  stat >> skip >> skip >> skip >> parent;
  ASSERT_GT(parent, 1);
  ASSERT_EQ(::kill(parent, SIGSTOP), 0);
  const std::string chunk(64 * 1024, 'x');
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::size_t queued = 0;
  for (;;) {
    const auto reply = input(id, chunk);
    if (!reply.ok) {
      EXPECT_EQ(error_of(reply),
                "Terminal input queue is full; wait for the remote host to catch up");
      // Settled when the worker has written all it can.
      queued = state->terminals.queued_input(id).value();
      std::this_thread::sleep_for(200ms);
      if (state->terminals.queued_input(id).value() == queued) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  ASSERT_LE(queued, kTerminalInputLimit);
  EXPECT_TRUE(input(id, std::string(kTerminalInputLimit - queued, 'y')).ok);
  EXPECT_EQ(state->terminals.queued_input(id).value(), kTerminalInputLimit);
  EXPECT_EQ(error_of(input(id, "z")),
            "Terminal input queue is full; wait for the remote host to catch up");
  EXPECT_EQ(state->terminals.queued_input(id).value(), kTerminalInputLimit);
  ::kill(parent, SIGCONT);
  EXPECT_TRUE(invoke("close_terminal", {{"sessionId", id}}).ok);
  EXPECT_EQ(closed_reason(id), "Remote shell exited");
  EXPECT_TRUE(process_ends(pid));
}

// Input larger than the server's SSH window (2 MiB for OpenSSH) into a command that starts
// reading late: the worker must go on writing as the window reopens. The keepalive is far off,
// so input that waits for a keepalive to wake the worker misses the deadline.
TEST_F(TerminalSessions, LargeInputIntoASlowReaderArrivesWholeWithoutStalling) {
  state->terminals.set_options({.keepalive_interval = 120s});
  test::TempDir remote;
  const auto target = remote.path() / "received";
  constexpr std::size_t kTotal = 3 * 1024 * 1024;
  std::string sent;
  sent.reserve(kTotal);
  for (std::size_t i = 0; sent.size() < kTotal; ++i) {
    sent += fmt::format("{:07} input line {:x};", i, i * 2654435761U);
  }
  sent.resize(kTotal);
  // Raw mode and no echo: the bytes reach head unchanged and nothing comes back until the end.
  const auto id = start(80, 24,
                        fmt::format("stty raw -echo && echo ready && sleep 2 && head -c {} > {}; "
                                    "echo done-$?",
                                    kTotal, target.string()));
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(output_shows(id, "ready"));

  const auto started = std::chrono::steady_clock::now();
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::size_t offset = 0; offset < sent.size();) {
    const auto reply = input(id, sent.substr(offset, kPiece));
    if (reply.ok) {
      offset += kPiece;
      continue;
    }
    ASSERT_EQ(error_of(reply),
              "Terminal input queue is full; wait for the remote host to catch up");
    // The queue drains as the server takes the input.
    ASSERT_LT(std::chrono::steady_clock::now() - started, kPatience) << "input stopped moving";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(output_shows(id, "done-0")) << "input stalled: " << events.output(id);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
  EXPECT_EQ(closed_reason(id), "Remote command finished");
  std::ifstream file(target, std::ios::binary);
  const std::string received((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the input arrived changed";
}

TEST_F(TerminalSessions, AWorkerHeldBackByThePageWaitsIdleForOneWakeUp) {
  // Output keeps coming while the page is behind: the socket stays readable all along.
  const auto id = start(80, 24, "while :; do echo tick; sleep 0.005; done");
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(output_shows(id, "tick"));
  events.fall_behind();
  const auto before = cpu_time();
  std::this_thread::sleep_for(1s);  // the span in which a busy worker would show
  const auto spent = cpu_time() - before;
  EXPECT_LT(spent, 150ms) << "a held worker turned instead of waiting";
  // One wake-up, whatever made the worker turn meanwhile (here: a keystroke).
  ASSERT_TRUE(input(id, "x").ok);
  EXPECT_EQ(events.catch_up(), 1U);
  const auto shown = events.output(id).size();
  EXPECT_TRUE(events.wait(id, [&](const std::string& output, const auto&) {
    return output.size() > shown + 600;
  })) << "output did not resume after the wake-up";
}

TEST_F(TerminalSessions, ClosingAnUnknownSessionAnswersNull) {
  const auto reply = invoke("close_terminal", {{"sessionId", new_uuid_v4()}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.body.is_null());
  EXPECT_EQ(error_of(input(new_uuid_v4(), "x")), "That terminal session is no longer connected");
  const auto bad = invoke(
      "start_terminal",
      {{"request",
        {{"sessionId", "not-a-uuid"}, {"serverId", server_id}, {"cols", 80}, {"rows", 24}}}});
  EXPECT_EQ(error_of(bad), "Invalid terminal session identifier");
}

// Every way of ending a session ends the shell on the server too.
TEST_F(TerminalSessions, EveryEndingClosesTheShellOnTheServer) {
  const std::map<std::string, std::function<Reply()>> endings = {
      {"close_terminal", [] { return Reply{}; }},
      {"disconnect_server",
       [&] {
         return invoke("disconnect_server", {{"serverId", server_id}});
       }},
      {"saving changed connection settings",
       [&] {
         auto draft = test::root_key_draft("terminal", server);
         draft.id = server_id;
         draft.key_path = (server.dir() / "." / "client_ed25519").string();
         const auto saved = save_server(*state, draft);
         EXPECT_EQ(saved.value().invalidated_server_ids, std::vector<std::string>{server_id});
         return Reply{saved.has_value(), nullptr};
       }},
      {"reset_credentials",
       [&] {
         return invoke("reset_credentials", {{"masterPassword", "a new master pass"}});
       }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    const auto id = start();
    ASSERT_NE(id.front(), '!') << id;
    const int pid = shell_pid(id);
    ASSERT_TRUE(process_exists(pid));
    const auto reply =
        name == "close_terminal" ? invoke("close_terminal", {{"sessionId", id}}) : end();
    EXPECT_TRUE(reply.ok) << reply.body.dump();
    EXPECT_EQ(closed_reason(id), "Remote shell exited");
    EXPECT_TRUE(process_ends(pid));
    EXPECT_EQ(error_of(input(id, "x")), "That terminal session is no longer connected");
  }
}

TEST_F(TerminalSessions, ThreeUnansweredKeepalivesEndTheSession) {
  state->terminals.set_options({.keepalive_interval = 1s});
  StallingProxy proxy(server.port());
  {
    // "[127.0.0.1]:PORT ssh-ed25519 …" with the proxy's port.
    auto line = server.known_hosts_line();
    const auto port_at = line.find("]:") + 2;
    line.replace(port_at, line.find(' ') - port_at, std::to_string(proxy.port()));
    std::ofstream(env.home() / ".ssh" / "known_hosts", std::ios::app) << line << "\n";
  }
  auto draft = test::root_key_draft("behind a proxy", server);
  draft.port = proxy.port();
  const auto proxied = save_server(*state, draft).value().server.id;
  const auto id = start(80, 24, std::nullopt, proxied);
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(input(id, "echo still-$((1 + 1))\r").ok);
  ASSERT_TRUE(output_shows(id, "still-2"));
  proxy.stall();
  EXPECT_THAT(closed_reason(id), testing::StartsWith("SSH connection lost: "));
}

}  // namespace
}  // namespace qm
