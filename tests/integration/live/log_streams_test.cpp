// Live log streams through the command table, as the page calls them, against the loopback
// OpenSSH server: following a log file (through its rotation), decoding across reads, the ways
// to root for a file only root may read, refusals before connecting, and every way a stream
// ends (the processes it started on the server must be gone afterwards).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "core/ids.h"
#include "core/task_runtime.h"
#include "integration/ssh/ssh_test_env.h"
#include "live/log_streams.h"
#include "ssh/connections.h"
#include "support/root_draft.h"
#include "support/stream_events.h"
#include "support/temp_dir.h"
#include "vault/vault_state.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr auto kPatience = 30s;

// Pids of the processes whose command line mentions `text`.
std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read through the stream, not a streambuf iterator: a process that ends while its
    // cmdline is read fails the read (ESRCH), which the iterator throws and the stream does not.
    std::ifstream file(entry.path() / "cmdline");
    std::ostringstream cmdline;
    cmdline << file.rdbuf();
    if (cmdline.str().find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Waits (on the process table, not a fixed sleep) until `check` holds.
bool eventually(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void append(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app | std::ios::binary) << text << std::flush;
}

class LogStreamSessions : public ::testing::Test {
 protected:
  LogStreamSessions() : state(start_up(data.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
    server_id = save_server(*state, test::root_key_draft("logs", server)).value().server.id;
    // Readable by every test user: the sudo cases make a file in it that only root may read.
    std::filesystem::permissions(logs.path(), std::filesystem::perms(0755));
  }
  ~LogStreamSessions() override {
    state->log_streams.shut_down();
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
  // Starts following `logs`; the stream's id, or the failure's text after "!".
  std::string start(const Json& logs_request, const std::string& on_server = "") {
    const std::string id = new_uuid_v4();
    const Json request = {{"sessionId", id},
                          {"serverId", on_server.empty() ? server_id : on_server},
                          {"logs", logs_request}};
    const auto reply = invoke("start_log_stream", {{"request", request}});
    if (!reply.ok) return "!" + error_of(reply);
    EXPECT_EQ(reply.body, (Json{{"sessionId", id}, {"serverId", request["serverId"]}}));
    return id;
  }
  static Json file_request(const std::filesystem::path& file, std::uint32_t lines = 0) {
    return {{"source", "file"}, {"filePath", file.string()}, {"lines", lines}};
  }
  bool output_shows(const std::string& id, const std::string& text) {
    return events.output_shows(id, text);
  }
  std::string closed_reason(const std::string& id) { return events.closed_reason(id); }
  // A profile for `user` logging in with the test password, and `sudo_password` stored.
  std::string user_profile(const std::string& user, std::optional<std::string> sudo_password) {
    EXPECT_TRUE(unlock_credentials(state->vault, "master password").has_value());
    ServerDraft draft;
    draft.name = user;
    draft.host = server.host();
    draft.port = server.port();
    draft.username = user;
    draft.secrets.password = test::kUserPassword;
    draft.secrets.sudo_password = std::move(sudo_password);
    return save_server(*state, draft).value().server.id;
  }

  test::SshServer& server = test::SshServer::shared();
  test::SshTestEnv env{server};
  test::TempDir data;
  test::TempDir logs;
  test::StreamEvents events{
      "log-stream-output",
      "log-stream-closed"};  // before the state: the streams' last events go here
  std::unique_ptr<AppState> state;
  TaskRuntime runtime;
  Dispatcher dispatcher;
  std::string server_id;
};

TEST_F(LogStreamSessions, FollowsAFileThroughItsRotationUntilClosed) {
  const auto file = logs.path() / "app.log";
  append(file, "old one\nold two\n");
  const auto id = start(file_request(file, 1));
  ASSERT_NE(id.front(), '!') << id;
  EXPECT_TRUE(output_shows(id, "old two\n"));
  EXPECT_EQ(events.output(id).find("old one"), std::string::npos) << "one line of history";

  append(file, "fresh line\n");
  EXPECT_TRUE(output_shows(id, "fresh line\n"));
  // Rotated: moved away and made anew; tail -F follows the name.
  std::filesystem::rename(file, logs.path() / "app.log.1");
  append(file, "after rotation\n");
  EXPECT_TRUE(output_shows(id, "after rotation\n"));
  EXPECT_EQ(state->log_streams.count().value(), 1U);

  ASSERT_FALSE(processes_mentioning(file.string()).empty()) << "tail runs on the server";
  const auto closed = invoke("close_log_stream", {{"sessionId", id}});
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.body.is_null());
  EXPECT_EQ(closed_reason(id), "Live log stream stopped");
  EXPECT_TRUE(eventually([&] { return processes_mentioning(file.string()).empty(); }))
      << "a quiet tail -F is ended, not left waiting for its next line";
  EXPECT_EQ(state->log_streams.count().value(), 0U);
}

TEST_F(LogStreamSessions, CharactersSplitAcrossReadsArriveWhole) {
  // The file ends in the first half of a euro sign: tail prints it, and only "a" can be shown.
  // The rest follows once that has arrived; \377 is never UTF-8. Line endings pass through as
  // the file has them.
  const auto file = logs.path() / "bytes.log";
  append(file, "a\xE2\x82");
  const auto id = start(file_request(file, 1));
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(output_shows(id, "a"));
  EXPECT_EQ(events.output(id), "a");
  append(file,
         "\xAC"
         "b\xFF"
         "c\r\n");
  EXPECT_TRUE(output_shows(id, "c\r\n"));
  EXPECT_EQ(events.output(id),
            "a\xE2\x82\xAC"
            "b\xEF\xBF\xBD"
            "c\r\n");
  ASSERT_TRUE(invoke("close_log_stream", {{"sessionId", id}}).ok);
  EXPECT_EQ(closed_reason(id), "Live log stream stopped");
}

TEST_F(LogStreamSessions, ACommandThatEndsOnTheServerReportsItsStatus) {
  const auto file = logs.path() / "ending.log";
  append(file, "line\n");
  const auto id = start(file_request(file, 1));
  ASSERT_NE(id.front(), '!') << id;
  ASSERT_TRUE(output_shows(id, "line\n"));
  // Something on the server ends the tail itself.
  int killed = 0;
  for (const int pid : processes_mentioning(file.string())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tail" && ::kill(pid, SIGTERM) == 0) ++killed;
  }
  ASSERT_EQ(killed, 1);
  EXPECT_EQ(closed_reason(id), "Live log command exited with status 143");
  EXPECT_EQ(state->log_streams.count().value(), 0U);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(file.string()).empty(); }));
}

TEST_F(LogStreamSessions, RefusesBadRequestsBeforeConnecting) {
  // Nothing listens on this profile's port: every refusal below comes before a connection.
  auto draft = test::root_key_draft("nowhere", server);
  draft.port = 1;
  const auto nowhere = save_server(*state, draft).value().server.id;
  const struct {
    Json logs;
    std::string error;
  } cases[] = {
      {{{"source", "system"}, {"service", "ssh; reboot"}, {"lines", 10}},
       "Invalid systemd service name"},
      {{{"source", "file"}, {"filePath", "/var/log/a\nb"}, {"lines", 10}},
       "Enter an absolute log file path"},
      {{{"source", "file"}, {"filePath", "var/log/syslog"}, {"lines", 10}},
       "Enter an absolute log file path"},
      {{{"source", "compose"},
        {"composePath", "/srv/app/compose.yml"},
        {"service", "web app"},
        {"lines", 10}},
       "Invalid Compose service"},
      {{{"source", "container"}, {"container", "web"}, {"since", "1\n2"}, {"lines", 10}},
       "Invalid log time filter"},
      {{{"source", "system"}, {"severity", "loud"}, {"lines", 10}}, "Unsupported log severity"},
      {{{"source", "printer"}, {"lines", 10}}, "Unsupported log source"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.logs, nowhere), "!" + c.error) << c.logs.dump();
  }
  const auto bad_id =
      invoke("start_log_stream",
             {{"request",
               {{"sessionId", "not-a-uuid"}, {"serverId", server_id}, {"logs", cases[0].logs}}}});
  EXPECT_EQ(error_of(bad_id), "Invalid log stream identifier");
  const auto unknown = invoke("close_log_stream", {{"sessionId", new_uuid_v4()}});
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.body.is_null());
  EXPECT_EQ(state->log_streams.count().value(), 0U);
}

// A file only root may read: the probe sends the stream through sudo, with or without the
// stored password, or says what is missing.
TEST_F(LogStreamSessions, FindsRootForAFileOnlyRootMayRead) {
  const auto file = logs.path() / "secret.log";
  append(file, "root only\n");
  ::chmod(file.c_str(), 0600);
  const struct {
    std::string user;
    std::optional<std::string> sudo_password;
    std::string outcome;  // the first line, or the error after "!"
  } cases[] = {
      {test::kNoPasswordSudoUser, std::nullopt, "root only"},
      {test::kSudoPasswordUser, test::kUserPassword, "root only"},
      {test::kSudoPasswordUser, std::nullopt,
       "!Live logs need sudo. Add a sudo password to the server connection first."},
      {test::kSudoPasswordUser, "not the password",
       "!The stored sudo password was rejected. Update it in the server connection settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + (c.sudo_password ? " with a sudo password" : ""));
    const auto profile = user_profile(c.user, c.sudo_password);
    const auto id = start(file_request(file, 5), profile);
    if (c.outcome.front() == '!') {
      EXPECT_EQ(id, c.outcome);
      continue;
    }
    ASSERT_NE(id.front(), '!') << id;
    EXPECT_TRUE(output_shows(id, c.outcome + "\n"));
    append(file, "more for " + c.user + "\n");
    EXPECT_TRUE(output_shows(id, "more for " + c.user + "\n"));
    EXPECT_THAT(events.output(id), testing::Not(HasSubstr(test::kUserPassword)));
    ASSERT_TRUE(invoke("close_log_stream", {{"sessionId", id}}).ok);
    EXPECT_EQ(closed_reason(id), "Live log stream stopped");
    EXPECT_TRUE(eventually([&] { return processes_mentioning(file.string()).empty(); }));
  }
}

// Disconnecting, saving changed connection settings and resetting the vault end the stream and
// what it started on the server.
TEST_F(LogStreamSessions, EveryEndingStopsTheCommandOnTheServer) {
  const std::map<std::string, std::function<Reply()>> endings = {
      {"disconnect_server",
       [&] {
         return invoke("disconnect_server", {{"serverId", server_id}});
       }},
      {"saving changed connection settings",
       [&] {
         auto draft = test::root_key_draft("logs", server);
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
    const auto file = logs.path() / (new_uuid_v4() + ".log");
    append(file, "first\n");
    const auto id = start(file_request(file, 1));
    ASSERT_NE(id.front(), '!') << id;
    ASSERT_TRUE(output_shows(id, "first\n"));
    ASSERT_FALSE(processes_mentioning(file.string()).empty());
    const auto reply = end();
    EXPECT_TRUE(reply.ok) << reply.body.dump();
    EXPECT_EQ(closed_reason(id), "Live log stream stopped");
    EXPECT_TRUE(eventually([&] { return processes_mentioning(file.string()).empty(); }));
    EXPECT_EQ(state->log_streams.count().value(), 0U);
  }
}

}  // namespace
}  // namespace qm
