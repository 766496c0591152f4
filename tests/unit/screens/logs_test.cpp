// The log command builder: every source, the line cap, quoting of hostile names, and the
// refusals that happen before any connection (also through the real command table).
#include "screens/logs.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/startup.h"
#include "core/json.h"
#include "core/script_output.h"
#include "screens/compose.h"
#include "screens/containers.h"
#include "support/no_events.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// Pins the exact shell lines that read logs, and the messages for requests that are turned down. A
// request passes through check_logs_request, which validates it into a plan, and log_command_line
// then combines the plan with the follow flag and the tools found on the server. Refusals can
// therefore come from either step: from the request itself, or from what the server lacks. The
// last tests send JSON through the registered get_logs command instead, to show that the first
// kind happens before the server is looked up.
LogsRequest request(std::string source, std::uint32_t lines = 100) {
  LogsRequest r;
  r.source = std::move(source);
  r.lines = lines;
  return r;
}

// Runs both steps and returns an empty string if either refuses, so a table of cases carries on
// after a failure. GoogleTest's ASSERT macros cannot be used here because the function returns a
// value.
std::string command(const LogsRequest& r, bool following, const LogTools& tools) {
  auto plan = check_logs_request(r);
  EXPECT_TRUE(plan) << plan.error();
  if (!plan) return {};
  auto line = log_command_line(*plan, following, tools);
  EXPECT_TRUE(line) << line.error();
  return line ? *line : std::string();
}

const LogTools kLogread{.journalctl = false, .logread = true, .runtime = "", .container_shell = ""};
const LogTools kNothing{
    .journalctl = false, .logread = false, .runtime = "", .container_shell = ""};
// Has logread as well, so the journal cases also show that journalctl is preferred.
const LogTools kJournal{.journalctl = true, .logread = true, .runtime = "", .container_shell = ""};
// The shell is the one expected inside the container, where it runs the tail command.
const LogTools kDocker{
    .journalctl = false, .logread = false, .runtime = "docker", .container_shell = "/bin/ash"};

TEST(LogCommandLine, BuildsEverySource) {
  auto service = request("system", 50);
  // The blanks around this and other values are deliberate: they must be gone from the expected
  // command lines.
  service.service = " nginx.service ";
  service.since = " today ";
  service.query = "a.b";
  service.severity = "error";
  auto warn = request("system", 10'000);
  warn.severity = "warn";
  // Zero lines become 1 for a snapshot and stay 0 when following, as the two container cases show.
  auto container = request("container", 0);
  container.container = " web ";
  container.since = "today";
  auto docker = request("docker", 20);
  docker.container = "web";
  // Docker does not accept this journalctl phrase, so it has to become 1h.
  docker.since = "1 hour ago";
  auto compose = request("compose", 30);
  compose.compose_path = "/srv/app/compose.yml";
  compose.service = "api";
  auto file = request("system", 40);  // a file path wins over the source named
  file.file_path = " /var/log/syslog ";
  auto in_container = request("file", 40);
  in_container.file_path = "/var/log/app.log";
  in_container.container = "web";

  // For logread, the whole buffer is read and cut with tail if -l fails; holding it in a variable
  // first keeps a failing logread from being hidden by the pipe. The file in a container is quoted
  // twice, once for the inner shell and once for the outer, hence the '\'' sequences. The Compose
  // line is built with compose_command_line, so that case checks just the logs arguments.
  const struct {
    std::string_view name;
    LogsRequest request;
    bool following;
    LogTools tools;
    std::string expected;
  } cases[] = {
      {"journal", request("system", 0), false, kJournal, "journalctl -n 1 --no-pager -o short-iso"},
      {"journal follow no history", request("system", 0), true, kJournal,
       "journalctl -n 0 --no-pager -o short-iso --follow"},
      {"journal filters", service, false, kJournal,
       "journalctl -n 50 --no-pager -o short-iso -u 'nginx.service' --since 'today' --grep "
       "'a\\.b' -p err"},
      {"cap and warn", warn, false, kJournal,
       "journalctl -n 5000 --no-pager -o short-iso -p warning"},
      {"logread", request("system", 7), false, kLogread,
       "logread -l 7 2>/dev/null || { out=$(logread) || exit; [ -z \"$out\" ] || printf "
       "'%s\\n' \"$out\" | tail -n 7; }"},
      {"container today", container, false, kDocker,
       "docker logs --tail 1 --since " + std::string(kTodayExpression) + " 'web'"},
      {"container follow", container, true, kDocker,
       "docker logs --follow --tail 0 --since " + std::string(kTodayExpression) + " 'web'"},
      {"docker hour", docker, false, kDocker, "docker logs --tail 20 --since '1h' 'web'"},
      {"compose follow", compose, true, kDocker,
       compose_command_line("/srv/app/compose.yml", "logs --tail 30 --follow 'api'")},
      {"file", file, false, kJournal, "tail -n 40  -- '/var/log/syslog'"},
      {"file follow", file, true, kJournal, "tail -n 40 -F -- '/var/log/syslog'"},
      {"file in container", in_container, false, kDocker,
       "docker exec 'web' '/bin/ash' -c 'tail -n 40  -- '\\''/var/log/app.log'\\'''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command(c.request, c.following, c.tools), c.expected) << c.name;
  }
}

TEST(LogCommandLine, HostileValuesStayQuoted) {
  auto r = request("system");
  // Inside single quotes the shell expands nothing, so $(reboot) arrives as text. A quote in the
  // value must close the string, add an escaped quote and open it again: '\''.
  r.query = "'; rm -rf / #";
  r.since = "$(reboot)";
  EXPECT_EQ(command(r, false, kJournal),
            "journalctl -n 100 --no-pager -o short-iso --since '$(reboot)' --grep "
            "''\\''; rm -rf / #'");
  auto c = request("container");
  c.container = "x'; reboot; '";
  EXPECT_EQ(command(c, false, kDocker), "docker logs --tail 100 'x'\\''; reboot; '\\'''");
  auto f = request("file");
  f.file_path = "/var/log/$(id) `x`.log";
  EXPECT_EQ(command(f, false, kJournal), "tail -n 100  -- '/var/log/$(id) `x`.log'");
}

TEST(LogCommandLine, ServerSideRefusals) {
  // The request is valid, so both refusals below stem from the tools: a logread buffer cannot be
  // followed, and without journalctl or logread there is nothing to read.
  const auto plan = check_logs_request(request("system"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(log_command_line(*plan, true, kLogread).error(),
            "Live streaming is unavailable for this syslog buffer");
  EXPECT_EQ(log_command_line(*plan, false, kNothing).error(),
            "No supported system log source is available on this server");
}

TEST(LogCommandLine, LiteralSearchEscapesEveryRegexCharacter) {
  // Each special character gets one backslash and x stays as it is; the doubled backslashes belong
  // to the C++ literal.
  EXPECT_EQ(literal_pattern("$()*+.?[\\]^{|}x"), "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}x");
  EXPECT_EQ(log_line_count(0, false), 1U);
  EXPECT_EQ(log_line_count(0, true), 0U);
  EXPECT_EQ(log_line_count(10'000, false), 5000U);
}

TEST(LogSnapshot, TruncationCutsOnACharacterBoundary) {
  // "é" is two bytes; placed across the limit it is dropped whole.
  std::string text(kShownOutputLimit - 1, 'a');
  // The first byte of the character lands on the last allowed position and the second falls past
  // it. Cutting at the limit would leave half a character, so the result keeps one byte less
  // before the note.
  text += "\xC3\xA9 tail";
  const auto cut = truncate_output(text);
  EXPECT_EQ(cut, std::string(kShownOutputLimit - 1, 'a') + std::string(kOutputTruncatedNote));
  EXPECT_EQ(truncate_output("short"), "short");
}

// Registers the real commands on an application state started in a temporary directory, so
// requests take the same route as those of the page.
class LogCommandChecks : public ::testing::Test {
 protected:
  LogCommandChecks() { register_commands(dispatcher, *state, events); }

  // The server id does not exist, so a specific message about the request proves that the check
  // ran before the lookup. An error body may be a plain string or an object with a message;
  // failing both, the whole body is returned to make the mismatch readable.
  std::string error_of(Json request) {
    Json args = {{"serverId", "no-such-server"}, {"request", std::move(request)}};
    const auto reply = dispatcher.call("get_logs", args.dump());
    EXPECT_FALSE(reply.ok);
    return reply.body.is_string() ? reply.body.get<std::string>()
                                  : reply.body.value("message", reply.body.dump());
  }

  // The declaration order matters: start_up needs the directory's path and the dispatcher needs
  // the runtime, and destruction runs in reverse. The constructor body registers the commands once
  // these members exist.
  test::TempDir dir;
  std::unique_ptr<AppState> state = start_up(dir.path()).value();
  test::NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

TEST_F(LogCommandChecks, BadRequestsAreRefusedBeforeConnecting) {
  // A container name of blanks counts as none. A line break is refused even where quoting would
  // hold it, so "/var/log/x\n/etc/shadow" fails although it begins with a slash.
  const struct {
    Json request;
    std::string_view error;
  } cases[] = {
      {{{"source", "system"}, {"lines", 5}, {"service", "a;b"}}, "Invalid systemd service name"},
      {{{"source", "system"}, {"lines", 5}, {"service", "two words"}},
       "Invalid systemd service name"},
      {{{"source", "system"}, {"lines", 5}, {"severity", "debug"}}, "Unsupported log severity"},
      {{{"source", "kernel"}, {"lines", 5}}, "Unsupported log source"},
      {{{"source", "container"}, {"lines", 5}, {"container", "  "}}, "Choose a container first"},
      {{{"source", "container"}, {"lines", 5}, {"container", "web"}, {"since", "a\nb"}},
       "Invalid log time filter"},
      {{{"source", "compose"}, {"lines", 5}}, "Choose a Compose project first"},
      {{{"source", "compose"}, {"lines", 5}, {"composePath", "/a\n/b"}},
       "Choose a valid Compose file"},
      {{{"source", "compose"}, {"lines", 5}, {"composePath", "/a.yml"}, {"service", "a b"}},
       "Invalid Compose service"},
      {{{"source", "file"}, {"lines", 5}}, "Choose a log file first"},
      {{{"source", "file"}, {"lines", 5}, {"filePath", "var/log/x"}},
       "Enter an absolute log file path"},
      {{{"source", "file"}, {"lines", 5}, {"filePath", "/var/log/x\n/etc/shadow"}},
       "Enter an absolute log file path"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request.dump();
  // A valid request goes on to the server, which does not exist.
  EXPECT_EQ(error_of({{"source", "system"}, {"lines", 5}}), "That server no longer exists");
}

}  // namespace
}  // namespace qm
