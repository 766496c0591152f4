// get_dashboard on a booted Debian 12 server, through the command table the front ends use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "ssh/connections.h"
#include "support/no_events.h"
#include "support/root_draft.h"
#include "support/test_server.h"

namespace qm {
namespace {

using testing::Contains;

// Builds a fresh app state in a temporary folder and registers the commands on a dispatcher, so
// the test calls get_dashboard by name with JSON. One reply is then checked card by card against
// what the test knows of the server and its own machine. Connections are dropped in the destructor
// body, while the state and dispatcher still exist.
class BootedDashboard : public test::OnTestServer<test::TestServerProfile::Plain> {
 protected:
  BootedDashboard() { register_commands(dispatcher, *state, events); }
  ~BootedDashboard() override { drop_all_connections(); }

  // Declared before the state, which is started from its path and so is destroyed first.
  test::TempDir data;
  std::unique_ptr<AppState> state = start_up(data.path()).value();
  test::NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

TEST_F(BootedDashboard, ShowsTheServerInSixCards) {
  const std::string id =
      save_server(*state, test::root_key_draft("booted", server())).value().server.id;
  const auto reply =
      dispatcher.call("get_dashboard", Json{{"serverId", id}, {"operationId", "d-1"}}.dump());
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  const Json& cards = reply.body;
  // Stops the test here on a mismatch, since the checks below index cards 0 to 5 directly.
  ASSERT_EQ(cards.size(), 6u);

  // Filled in by the test process, not over SSH.
  utsname local{};
  ::uname(&local);
  const Json& summary = cards[0]["summary"];
  EXPECT_EQ(summary["hostname"], server().name());
  EXPECT_EQ(summary["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(summary["kernel"], local.release);  // a container runs on the host's kernel
  const Json& caps = summary["capabilities"];
  EXPECT_EQ(caps["initSystem"], "systemd");
  EXPECT_EQ(caps["journalctl"], true);
  EXPECT_EQ(caps["cron"], true);
  EXPECT_EQ(caps["root"], true);

  EXPECT_GE(cards[1]["cpuCores"].get<unsigned>(), 1u);
  EXPECT_GT(cards[2]["memory"]["totalBytes"].get<std::uint64_t>(), 0u);
  bool has_root = false;
  for (const auto& disk : cards[3]["disks"]) has_root = has_root || disk["mount"] == "/";
  EXPECT_TRUE(has_root) << cards[3].dump();
  EXPECT_EQ(cards[4]["loadAverages"].size(), 3u);

  // Stays null when no interface has this name; the address check then fails and prints the card.
  Json eth0;
  for (const auto& interface : cards[5]["interfaces"]) {
    if (interface["name"] == "eth0") eth0 = interface;
  }
  EXPECT_THAT(eth0["addresses"], Contains(server().host() + "/24")) << cards[5].dump();
}

}  // namespace
}  // namespace qm
