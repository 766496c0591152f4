// The logs commands on one booted Debian 12 server, through the command table: the journal and
// one service's journal, a log file, and the /var/log file list with its limits; live streams of
// the journal and of a file through its rotation, and what they leave on the server when they
// end (nothing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/ids.h"
#include "core/script_output.h"
#include "core/text.h"
#include "ssh/connections.h"
#include "ssh/shell_quote.h"
#include "support/root_draft.h"
#include "support/stream_events.h"
#include "support/test_server.h"

namespace qm {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

class BootedLogs : public test::OnTestServer<test::TestServerProfile::Plain> {
 protected:
  BootedLogs() { register_commands(dispatcher, *state, events); }
  ~BootedLogs() override { drop_all_connections(); }

  std::string root_profile() {
    return save_server(*state, test::root_key_draft("root", server())).value().server.id;
  }
  Json ok(const std::string& command, Json args) {
    const Reply reply = dispatcher.call(command, args.dump());
    EXPECT_TRUE(reply.ok) << command << ": " << reply.body.dump();
    return reply.body;
  }
  std::string logs(const std::string& id, Json request) {
    const Json body = ok("get_logs", {{"serverId", id}, {"request", std::move(request)}});
    return body.is_string() ? body.get<std::string>() : std::string();
  }
  std::vector<std::string> log_files(const std::string& id) {
    return ok("get_log_files", {{"serverId", id}}).get<std::vector<std::string>>();
  }

  // Starts following `request` on `id`; the stream's id.
  std::string follow(const std::string& id, Json request) {
    const std::string stream = new_uuid_v4();
    ok("start_log_stream",
       {{"request", {{"sessionId", stream}, {"serverId", id}, {"logs", std::move(request)}}}});
    return stream;
  }
  // A pgrep pattern for `text` that the shell running pgrep does not match itself.
  static std::string own_pattern(const std::string& text) {
    return shell_quote("[" + text.substr(0, 1) + "]" + text.substr(1));
  }
  // Whether no process on the server has `text` in its command line, waiting (on the server's
  // process table) up to 30 seconds for the last one to go.
  bool gone_from_server(const std::string& text) {
    return server().run("for i in $(seq 150); do pgrep -f -- " + own_pattern(text) +
                        " >/dev/null || { echo gone; exit 0; }; sleep 0.2; done; echo left") ==
           "gone\n";
  }
  bool running_on_server(const std::string& text) {
    return server().run("pgrep -f -- " + own_pattern(text) + " >/dev/null && echo yes || true") ==
           "yes\n";
  }

  test::TempDir data;
  // Before the state: the streams' last events go here when it goes.
  test::StreamEvents events{"log-stream-output", "log-stream-closed"};
  std::unique_ptr<AppState> state = start_up(data.path()).value();
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

std::size_t lines_with(const std::string& text, std::string_view word) {
  const auto lines = split_lines(text);
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](std::string_view line) { return line.find(word) != line.npos; }));
}

TEST_F(BootedLogs, ReadsTheJournalAServiceAndAFile) {
  const auto id = root_profile();
  // The ticking service writes a line every two seconds; wait until it has three (systemd's own
  // "Started ticker.service" line is not one of them).
  server().run(
      "until [ \"$(journalctl -u ticker.service -o cat | grep -c '^tick ')\" -ge 3 ]; do "
      "sleep 0.5; done");

  const auto journal = logs(id, {{"source", "system"}, {"lines", 4}});
  EXPECT_LE(lines_with(journal, ""), 5U) << journal;  // four lines, perhaps a boot marker
  EXPECT_GE(lines_with(journal, ""), 4U) << journal;

  const auto ticks = logs(id, {{"source", "system"}, {"service", "ticker.service"}, {"lines", 3}});
  EXPECT_EQ(lines_with(ticks, "tick "), 3U) << ticks;
  EXPECT_EQ(lines_with(ticks, "tick "), lines_with(ticks, "")) << "only the service's lines";

  const auto today = logs(
      id,
      {{"source", "system"}, {"service", "ticker.service"}, {"since", "today"}, {"lines", 5000}});
  EXPECT_GE(lines_with(today, "tick "), 3U);
  const auto future = logs(
      id,
      {{"source", "system"}, {"service", "ticker.service"}, {"since", "tomorrow"}, {"lines", 10}});
  EXPECT_EQ(lines_with(future, "tick "), 0U) << future;

  server().run("printf 'one\\ntwo\\nthree\\n' > '/var/log/qm odd $(name).log'");
  EXPECT_EQ(
      logs(id, {{"source", "file"}, {"filePath", "/var/log/qm odd $(name).log"}, {"lines", 2}}),
      "two\nthree\n");
}

TEST_F(BootedLogs, FileListStopsAtFourLevelsAndFiveHundredPaths) {
  const auto id = root_profile();
  server().run(
      "mkdir -p /var/log/qmdeep/a/b/c/d && touch /var/log/qmdeep/a/b/c/level4.log "
      "/var/log/qmdeep/a/b/c/d/level5.log");
  const auto shallow = log_files(id);
  EXPECT_THAT(shallow, Contains("/var/log/qmdeep/a/b/c/level4.log"));
  EXPECT_THAT(shallow, Not(Contains("/var/log/qmdeep/a/b/c/d/level5.log")));
  EXPECT_THAT(shallow, Not(Contains("/var/log/qmdeep")));  // folders are not listed
  EXPECT_TRUE(std::ranges::is_sorted(shallow));

  server().run(
      "mkdir -p /var/log/qmmany && cd /var/log/qmmany && for i in $(seq 1 600); do "
      ": > f$i.log; done");
  const auto many = log_files(id);
  EXPECT_EQ(many.size(), 500U);
  EXPECT_TRUE(std::ranges::is_sorted(many));
  server().run("rm -rf /var/log/qmdeep /var/log/qmmany");
}

TEST_F(BootedLogs, FollowsTheJournalLiveAndEndsJournalctlWhenClosed) {
  using Clock = std::chrono::steady_clock;
  const auto id = root_profile();
  const auto stream = follow(id, {{"source", "system"}, {"lines", 0}});
  // What the ticking service writes arrives without being asked for.
  EXPECT_TRUE(events.wait(stream, [](const std::string& output, const auto&) {
    return lines_with(output, "tick ") >= 2;
  })) << events.output(stream);
  // Each line written on the server reaches the page within a second (journald itself takes a
  // few hundred milliseconds to hand it on).
  for (int i = 1; i <= 3; ++i) {
    const std::string text = "qm-live-" + std::to_string(i) + "-" + new_uuid_v4();
    server().run("logger -t qmlive " + text);
    const auto written = Clock::now();
    ASSERT_TRUE(events.output_shows(stream, text));
    EXPECT_LT(Clock::now() - written, std::chrono::seconds(1)) << text;
  }
  ASSERT_TRUE(running_on_server("journalctl -n 0 --no-pager -o short-iso --follow"));
  ASSERT_TRUE(ok("close_log_stream", {{"sessionId", stream}}).is_null());
  EXPECT_EQ(events.closed_reason(stream), "Live log stream stopped");
  EXPECT_TRUE(gone_from_server("journalctl -n 0 --no-pager -o short-iso --follow"));
}

TEST_F(BootedLogs, FollowsAFileThroughRotationUntilDisconnected) {
  const auto id = root_profile();
  server().run("printf 'first\\n' > /var/log/qm-rotate.log");
  const auto stream =
      follow(id, {{"source", "file"}, {"filePath", "/var/log/qm-rotate.log"}, {"lines", 5}});
  EXPECT_TRUE(events.output_shows(stream, "first\n"));
  server().run("echo second >> /var/log/qm-rotate.log");
  EXPECT_TRUE(events.output_shows(stream, "second\n"));
  server().run(
      "mv /var/log/qm-rotate.log /var/log/qm-rotate.log.1 && echo third > "
      "/var/log/qm-rotate.log");
  EXPECT_TRUE(events.output_shows(stream, "third\n"));
  ASSERT_TRUE(running_on_server("qm-rotate.log"));

  ok("disconnect_server", {{"serverId", id}});
  EXPECT_EQ(events.closed_reason(stream), "Live log stream stopped");
  EXPECT_TRUE(gone_from_server("qm-rotate.log"));
  server().run("rm -f /var/log/qm-rotate.log /var/log/qm-rotate.log.1");
}

// A login that finds logread and no journalctl, reading BusyBox's syslogd buffer (its logread has
// no -l switch): the newest lines, as many as asked for; following is refused (the page polls
// instead); a buffer that went away is a failure with logread's words, not an empty log.
TEST_F(BootedLogs, ReadsABusyBoxSyslogBufferWhereTheLoginHasNoJournal) {
  server().run_with_input("cat > /tmp/qm-busybox", "/bin/busybox");
  const std::string socket = trim(
      server().run_with_input("sh -s qm-syslog", QM_SOURCE_DIR "/tests/servers/syslog-buffer.sh"));
  auto draft = test::root_key_draft("syslog", server());
  draft.username = "qm-syslog";
  const auto id = save_server(*state, draft).value().server.id;
  for (int i = 1; i <= 3; ++i) {
    server().run(fmt::format("logger -u {} -t qmsyslog 'buffer line {}'", shell_quote(socket), i));
  }
  const Json request{{"source", "system"}, {"lines", 2}};
  const auto newest = logs(id, request);
  EXPECT_EQ(lines_with(newest, ""), 2U) << newest;
  EXPECT_EQ(lines_with(newest, "qmsyslog: buffer line 2"), 1U) << newest;
  EXPECT_EQ(lines_with(newest, "qmsyslog: buffer line 3"), 1U) << newest;
  EXPECT_THAT(logs(id, {{"source", "system"}, {"lines", 500}}),
              HasSubstr("qmsyslog: buffer line 1"));

  const Reply stream = dispatcher.call(
      "start_log_stream",
      Json{{"request", {{"sessionId", new_uuid_v4()}, {"serverId", id}, {"logs", request}}}}
          .dump());
  EXPECT_FALSE(stream.ok);
  EXPECT_THAT(stream.body.dump(),
              HasSubstr("Live streaming is unavailable for this syslog buffer"));

  // syslogd took no socket from journald, which the other tests read.
  EXPECT_EQ(server().run("logger -t qmjournal still-journald; for i in $(seq 50); do "
                         "journalctl -t qmjournal -o cat | grep -q still-journald && "
                         "{ echo yes; exit 0; }; sleep 0.2; done; echo no"),
            "yes\n");

  server().run("systemctl stop qm-syslogd");
  const Reply gone =
      dispatcher.call("get_logs", Json{{"serverId", id}, {"request", request}}.dump());
  EXPECT_FALSE(gone.ok) << gone.body.dump();
  EXPECT_THAT(gone.body.dump(), HasSubstr("syslogd buffer"));
}

}  // namespace
}  // namespace qm
