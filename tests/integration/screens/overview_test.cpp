// get_dashboard against a real OpenSSH server on this machine, through the command table the
// front ends use. The server is this machine, so its own files say what the cards must show.
#include "screens/overview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/operations.h"
#include "ssh/server_call.h"
#include "support/no_events.h"
#include "support/root_draft.h"

namespace qm {
namespace {

using test::SshServer;

// Reads /proc/meminfo as pairs of a key and a number; ignore() then drops the rest of the line,
// such as the " kB" unit, so the next read starts at a key. A line "MemTotal: 16314200 kB" gives
// 16314200. Returns 0 when the file can't be read or the key isn't found.
std::uint64_t local_mem_total_kib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  while (meminfo >> key >> value) {
    if (key == "MemTotal:") return value;
    meminfo.ignore(256, '\n');
  }
  return 0;
}

std::string local_hostname() {
  // Zero-filled, and gethostname gets one byte less than the size, so the name stays terminated
  // even if it is cut.
  char name[256] = {};
  ::gethostname(name, sizeof(name) - 1);
  return name;
}

using test::NoEvents;

class Dashboard : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so data must stay above state, whose start-up
  // uses its path, and runtime above dispatcher. Servers are saved by each test, not here, because
  // one test needs a server of its own.
  Dashboard() : state(start_up(data.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
  }
  // Runs before any member is destroyed, so connections are dropped while the state and the test
  // environment still exist.
  ~Dashboard() override { drop_all_connections(); }

  std::string save(const std::string& name, SshServer& on) {
    return save_server(*state, test::root_key_draft(name, on)).value().server.id;
  }

  SshServer& server = SshServer::shared();
  test::SshTestEnv env{server};
  test::TempDir data;
  std::unique_ptr<AppState> state;
  NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher;
};

TEST_F(Dashboard, ShowsTheServerInSixCards) {
  const std::string id = save("web", server);
  const Json args = {{"serverId", id}, {"operationId", "dashboard-1"}};
  const auto reply = dispatcher.call("get_dashboard", args.dump());
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  const Json& cards = reply.body;
  ASSERT_EQ(cards.size(), 6u);
  const char* kinds[] = {"profile", "cpu", "memory", "storage", "uptime", "network"};
  // The order is part of the check, and the fixed indexes used below rely on it.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(cards[i]["kind"], kinds[i]);

  utsname local{};
  ::uname(&local);
  const Json& summary = cards[0]["summary"];
  EXPECT_EQ(summary["serverId"], id);
  EXPECT_EQ(summary["hostname"], local_hostname());
  EXPECT_EQ(summary["kernel"], local.release);
  EXPECT_EQ(summary["architecture"], local.machine);
  const Json& caps = summary["capabilities"];
  EXPECT_EQ(caps["root"], true);
  EXPECT_EQ(caps["sudo"], true);
  EXPECT_EQ(caps["coreutilsVariant"], "GNU");
  EXPECT_EQ(caps["packageManager"], "apt-get");
  // The local shell is asked too, so the expected value follows the machine the test runs on.
  EXPECT_EQ(caps["journalctl"], std::system("command -v journalctl >/dev/null") == 0);
  EXPECT_EQ(summary["os"], caps["distro"]);
  EXPECT_TRUE(summary["connectedAt"].get<std::string>().ends_with("+00:00"));

  EXPECT_EQ(cards[1]["cpuCores"], static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // CPU load changes from moment to moment, so only its range can be checked.
  EXPECT_GE(cards[1]["cpuPercent"].get<double>(), 0.0);
  EXPECT_LE(cards[1]["cpuPercent"].get<double>(), 100.0);
  // /proc/meminfo counts in units of 1024 bytes while the card reports bytes: 16314200 becomes
  // 16705740800.
  EXPECT_EQ(cards[2]["memory"]["totalBytes"], local_mem_total_kib() * 1024);
  EXPECT_GT(cards[2]["memory"]["freeBytes"].get<std::uint64_t>(), 0u);
  bool has_root = false;
  for (const auto& disk : cards[3]["disks"]) has_root = has_root || disk["mount"] == "/";
  EXPECT_TRUE(has_root) << cards[3].dump();
  EXPECT_GT(cards[4]["uptimeSeconds"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(cards[4]["loadAverages"].size(), 3u);
}

// Plants a false copy of the capabilities on the connection, runs the dashboard, then reads the
// copy back in a third call. All three calls use the same server id, so they can meet the same
// kept copy.
TEST_F(Dashboard, ReplacesTheCapabilitiesTheConnectionKeeps) {
  const std::string id = save("web", server);
  auto stale = use_connection(*state, id, std::nullopt, [](ServerCall& call) -> Result<> {
    auto caps = TRY(call.capabilities());
    caps.distro = "stale copy";
    caps.sudo = false;
    call.keep_capabilities(caps);
    return {};
  });
  ASSERT_TRUE(stale) << stale.error();

  auto cards = use_connection(*state, id, std::nullopt, get_dashboard);
  ASSERT_TRUE(cards) << cards.error();
  // A reference into cards, which therefore has to stay alive until the last comparison.
  const Json& reported = (*cards)[0]["summary"]["capabilities"];
  EXPECT_NE(reported["distro"], "stale copy");
  EXPECT_EQ(reported["sudo"], true);

  // The next command gets the dashboard's copy without remote work: its operation is cancelled
  // before it asks, and any remote step would fail with "Operation cancelled".
  auto kept = use_connection(*state, id, "after-dashboard", [](ServerCall& call) -> Result<Json> {
    TRY(cancel_operation("after-dashboard"));
    return to_json(TRY(call.capabilities()));
  });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, reported);
}

TEST_F(Dashboard, AFailedRunFailsTheWholeCommand) {
  // Stand-ins early on the server's PATH make the script fail the ways a server can.
  test::TempDir stand_ins;
  SshServer odd(
      {"Match User root", "SetEnv SHLVL=1 PATH=" + stand_ins.path().string() +
                              ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
  env.trust(odd);
  const std::string id = save("odd", odd);

  const struct {
    const char* name;
    const char* program;
    std::string stand_in;
    testing::Matcher<std::string> error;
  } cases[] = {
      {"the last command fails (unreadable /proc/cpuinfo)", "awk",
       "for a; do last=$a; done\n"
       "if [ \"$last\" = /proc/cpuinfo ]; then\n"
       "  echo 'awk: cannot open /proc/cpuinfo (Permission denied)' >&2; exit 2\n"
       "fi\n"
       "exec /usr/bin/awk \"$@\"\n",
       // The script sends that awk's complaint to /dev/null, so the runner's text is the
       // script's trimmed standard output.
       testing::StartsWith("__QUILLMERE_OVERVIEW_V1__profile\nhostname\t")},
      {"more output than the cap", "cat",
       "if [ \"$1\" = /proc/meminfo ]; then head -c 262145 /dev/zero | tr '\\0' x; exit 0; fi\n"
       "exec /bin/cat \"$@\"\n",
       testing::Eq("Remote script output exceeded the 262144 byte limit")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stand_ins.path());
    std::filesystem::create_directories(stand_ins.path());
    const auto program = stand_ins.path() / c.program;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(program) << "#!/bin/sh\n" << c.stand_in;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    // A kept copy that a failed run must leave alone: no part of a failed run is used.
    auto marked = use_connection(*state, id, std::nullopt, [](ServerCall& call) -> Result<> {
      ServerCapabilities caps;
      caps.distro = "kept copy";
      call.keep_capabilities(caps);
      return {};
    });
    ASSERT_TRUE(marked) << marked.error();

    auto cards = use_connection(*state, id, std::nullopt, get_dashboard);
    ASSERT_FALSE(cards) << c.name;
    EXPECT_THAT(cards.error(), c.error) << c.name;
    // Had the failed run stored what it read, or lost the kept copy, the distro would no longer be
    // the marker.
    auto kept = use_connection(*state, id, std::nullopt,
                               [](ServerCall& call) { return call.capabilities(); });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->distro, "kept copy") << c.name;
  }
  // Without stand-ins the same server gives a dashboard: the failures above were theirs.
  std::filesystem::remove_all(stand_ins.path());
  // With the directory gone, the PATH search moves on to the system's own programs.
  auto cards = use_connection(*state, id, std::nullopt, get_dashboard);
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_EQ(cards->size(), 6u);
}

}  // namespace
}  // namespace qm
