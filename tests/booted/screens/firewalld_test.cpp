// The firewall screen on a booted Debian 12 server running firewalld (no ufw), through the
// command table: status for a user whom firewalld's policy keeps from reading it, ports opened
// and closed (also for one source), switching it off and on, and the refusal to switch it on
// when its saved rules would not let SSH in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted/screens/booted_commands.h"

namespace qm {
namespace {

using testing::Contains;
using testing::HasSubstr;

class BootedFirewalld : public test::OnTestServer<test::TestServerProfile::Firewalld>,
                        public test::BootedCommands {
 protected:
  Json change(const std::string& id, Json fields) {
    fields["serverId"] = id;
    const auto reply = call("firewall_action", fields);
    EXPECT_TRUE(reply.ok) << fields.dump() << " " << reply.body.dump();
    EXPECT_EQ(server().run("echo up"), "up\n") << "SSH still answers after " << fields.dump();
    return reply.body;
  }
};

TEST_F(BootedFirewalld, OpensClosesSwitchesAndNeverLocksOut) {
  const std::string id = profile(server(), "qm-sudo-nopw");
  auto reply = call("get_firewall", {{"serverId", id}});
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(reply.body["provider"], "firewalld");
  EXPECT_EQ(reply.body["enabled"], true);
  EXPECT_THAT(reply.body["rules"], Contains("services: dhcpv6-client ssh"));
  EXPECT_EQ(reply.body["sshPort"], 22);

  test::listen_on_server(server(), 8081);
  test::listen_on_server(server(), 8082);
  EXPECT_FALSE(test::tcp_connects(server().host(), 8081));
  change(id, {{"action", "allow"}, {"port", 8081}});
  EXPECT_TRUE(test::tcp_connects(server().host(), 8081));
  change(id, {{"action", "allow"}, {"port", 8082}, {"source", "10.231.0.0/16"}});
  EXPECT_TRUE(test::tcp_connects(server().host(), 8082));
  change(id, {{"action", "deny"}, {"port", 8081}});
  EXPECT_FALSE(test::tcp_connects(server().host(), 8081));
  reply = call("get_firewall", {{"serverId", id}});
  EXPECT_THAT(reply.body["rules"],
              Contains(HasSubstr("source address=\"10.231.0.0/16\" port port=\"8082\"")));

  change(id, {{"action", "disable"}});
  EXPECT_EQ(call("get_firewall", {{"serverId", id}}).body["enabled"], false);

  // Saved rules without SSH: switching firewalld on would lock us out, so it stays off.
  server().run("firewall-offline-cmd --remove-service=ssh >/dev/null");
  reply = call("firewall_action", {{"serverId", id}, {"action", "enable"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.body["message"].get<std::string>(), HasSubstr("port 22/tcp"));
  EXPECT_EQ(server().run("systemctl is-active firewalld || true"), "inactive\n");

  server().run("firewall-offline-cmd --add-service=ssh >/dev/null");
  change(id, {{"action", "enable"}});
  EXPECT_EQ(call("get_firewall", {{"serverId", id}}).body["enabled"], true);
  EXPECT_TRUE(test::tcp_connects(server().host(), 22));
}

}  // namespace
}  // namespace qm
