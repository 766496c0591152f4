// What the capability probe finds on real Debian 12 servers of each profile, for root and for a
// user, and the firewall and Compose tools each profile offers its login user.
#include "ssh/capabilities.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "app/server_commands.h"
#include "app/startup.h"
#include "core/json.h"
#include "ssh/server_call.h"
#include "support/root_draft.h"
#include "support/test_server.h"

namespace qm {
namespace {

using test::TestServerProfile;

// Probes servers of three profiles over a real connection and compares the complete result with
// the expected one. Each profile is saved into a fresh application state, and its id leads to a
// cached connection on which the probe or a shell command runs. The profiles share the same checks
// and differ in the Docker flag and the tool names they pass in.
template <TestServerProfile P>
class Capabilities : public test::OnTestServer<P> {
 protected:
  // Runs before the members are destroyed, so connections are gone before the state they were
  // opened from.
  ~Capabilities() override { drop_all_connections(); }

  std::string save(const std::string& user) {
    auto draft = test::root_key_draft(user, this->server());
    // Only the user name changes, so each user logs in with the key from the root draft.
    draft.username = user;
    return save_server(*state, draft).value().server.id;
  }

  Result<Json> probe(const std::string& id) {
    return use_connection(*state, id, std::nullopt, [](ServerCall& call) -> Result<Json> {
      return to_json(TRY(call.capabilities()));
    });
  }

  // Runs `command` on the same cached connection as the login user.
  Result<std::string> output_of(const std::string& id, const std::string& command) {
    return use_connection(*state, id, std::nullopt, [&](ServerCall& call) -> Result<std::string> {
      return TRY(call.run(command)).stdout_text;
    });
  }

  void expect_capabilities(bool docker) {
    // The expected architecture is that of the machine running the test, so the server has to
    // share it.
    utsname local{};
    ::uname(&local);
    for (const std::string user : {"root", test::kNoSudoUser}) {
      SCOPED_TRACE(user);
      const auto caps = probe(save(user));
      // A fatal failure leaves this helper but not the calling test; a second user would then go
      // unprobed.
      ASSERT_TRUE(caps) << caps.error();
      // Compared as a whole, so a missing or additional field fails too. "sudo" is true even for
      // the user without sudo rights: it does not tell whether that user may use it. Only "root"
      // differs between the two logins.
      const Json expected = {
          {"distro", "Debian GNU/Linux 12 (bookworm)"},
          {"packageManager", "apt-get"},
          {"initSystem", "systemd"},
          {"systemd", true},
          {"docker", docker},
          {"podman", false},
          {"sudo", true},
          {"networkTool", "ss"},
          {"journalctl", true},
          {"logread", false},
          {"cron", true},
          {"architecture", local.machine},
          {"coreutilsVariant", "GNU"},
          {"root", user == "root"},
      };
      EXPECT_EQ(*caps, expected);
    }
  }

  // The firewall and Compose tools, found the way the firewall and Compose screens look for them.
  void expect_tools(const std::string& firewall, const std::string& compose) {
    const std::string id = save("root");
    // ufw is tried first and wins if both are there. The output keeps echo's newline, hence
    // "ufw\n" in the callers.
    const auto found_firewall =
        output_of(id,
                  "if command -v ufw >/dev/null 2>&1; then echo ufw; elif command -v firewall-cmd "
                  ">/dev/null 2>&1; then echo firewalld; fi");
    ASSERT_TRUE(found_firewall) << found_firewall.error();
    EXPECT_EQ(*found_firewall, firewall);
    // The plugin counts only if "docker compose version" succeeds; otherwise the standalone
    // docker-compose is tried. With neither, the output is empty, as the profiles without Docker
    // expect.
    const auto found_compose = output_of(
        id,
        "if command -v docker >/dev/null 2>&1 && docker compose version >/dev/null 2>&1; then echo "
        "'docker compose'; elif command -v docker-compose >/dev/null 2>&1; then echo "
        "docker-compose; fi");
    ASSERT_TRUE(found_compose) << found_compose.error();
    EXPECT_EQ(*found_compose, compose);
  }

  // Declared before the state, which is opened from this path, and so destroyed after it.
  test::TempDir data;
  std::unique_ptr<AppState> state = start_up(data.path()).value();
};

using PlainCapabilities = Capabilities<TestServerProfile::Plain>;
using FirewalldCapabilities = Capabilities<TestServerProfile::Firewalld>;
using DockerCapabilities = Capabilities<TestServerProfile::Docker>;

TEST_F(PlainCapabilities, SystemdJournalAndUfw) {
  expect_capabilities(false);
  expect_tools("ufw\n", "");
}

TEST_F(FirewalldCapabilities, SystemdJournalAndFirewalld) {
  expect_capabilities(false);
  expect_tools("firewalld\n", "");
}

TEST_F(DockerCapabilities, DockerAndComposeBesideUfw) {
  expect_capabilities(true);
  expect_tools("ufw\n", "docker compose\n");
}

}  // namespace
}  // namespace qm
