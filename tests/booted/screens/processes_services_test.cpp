// The processes, network sockets and services commands on one booted Debian 12 server, through
// the command table the front ends use: root by key, and the password-sudo and no-sudo users
// with and without a stored sudo password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "ssh/connections.h"
#include "ssh/privileged.h"
#include "support/no_events.h"
#include "support/root_draft.h"
#include "support/test_server.h"

namespace qm {
namespace {

using test::kNoSudoUser;
using test::kSudoPasswordUser;
using testing::HasSubstr;
using testing::Not;

// Runs the process, socket and service commands through the dispatcher and checks their JSON
// replies against the state of the server itself. The fixture opens a fresh application state in a
// temporary directory, registers the commands on it and saves login profiles whose ids the calls
// carry. Tests prepare and inspect the server through its own shell, apart from the commands under
// test, so a reply is not its own proof. Several tests repeat one request under different profiles
// to show what root, a stored sudo password or neither changes.
constexpr const char* kMaster = "master password";

// Each test gets its own state and dispatcher. Members are built in the order they are declared,
// so the state finds its directory and the dispatcher its runtime ready.
class BootedServerScreens : public test::OnTestServer<test::TestServerProfile::Plain> {
 protected:
  BootedServerScreens() { register_commands(dispatcher, *state, events); }
  // Connections are dropped in the destructor's body, while the state and the events object still
  // exist; the members are destroyed after it.
  ~BootedServerScreens() override { drop_all_connections(); }

  std::string root_profile() {
    return save_server(*state, test::root_key_draft("root", server())).value().server.id;
  }
  // A password login of `user`, with or without its password stored as the sudo password.
  std::string user_profile(const std::string& user, bool store_sudo_password) {
    // The vault is unlocked before the draft with its passwords is saved. A test may ask for
    // several profiles, so unlocking again with the same master password has to succeed too.
    EXPECT_TRUE(unlock_credentials(state->vault, kMaster));
    // Starts from the root draft for the server's address, then replaces the login. The counter
    // keeps names apart when a test saves the same user twice: the first gets the suffix 1, the
    // next 2.
    ServerDraft draft = test::root_key_draft(user + std::to_string(++m_profiles), server());
    draft.username = user;
    draft.auth_method = AuthMethod::Password;
    // Without the key path the profile is left with the password as its login.
    draft.key_path.reset();
    draft.secrets.password = server().password(user);
    if (store_sudo_password) draft.secrets.sudo_password = server().password(user);
    return save_server(*state, draft).value().server.id;
  }

  Reply call(const std::string& command, Json args) {
    return dispatcher.call(command, args.dump());
  }
  // For calls that should succeed. A failure is recorded but does not stop the test, and the body
  // is returned either way.
  Json ok(const std::string& command, Json args) {
    const Reply reply = call(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.body.dump();
    return reply.body;
  }
  // For calls that should fail: gives the message field of an error object. Any other body comes
  // back as JSON text, so a plain string would keep its quotes and not equal a bare message.
  std::string error(const std::string& command, Json args) {
    const Reply reply = call(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << " succeeded";
    return reply.body.is_object() ? reply.body.value("message", reply.body.dump())
                                  : reply.body.dump();
  }

  // Starts `sleep <seconds>` as `user`, detached, and returns its pid.
  std::string start_sleep(const std::string& seconds, const std::string& user = "root") {
    // The redirections keep the sleep from holding the command's output open. A background job of
    // a non-interactive shell is no process group leader, so setsid runs sleep in place without
    // forking and $! is the pid of sleep itself.
    const std::string pid = server().run("su -s /bin/sh -c 'setsid sleep " + seconds +
                                         " >/dev/null 2>&1 </dev/null & echo $!' " + user);
    // Cuts the trailing newline, "4321\n" to "4321", because the pid is later placed in the middle
    // of a shell command.
    return pid.substr(0, pid.find('\n'));
  }
  bool running(const std::string& pid) {
    // Signal 0 delivers nothing; kill only checks that the process can be signalled.
    return server().run("kill -0 " + pid + " 2>/dev/null && echo yes || echo no") == "yes\n";
  }
  std::string unit_state(const std::string& query) {
    // systemctl is-active exits with an error for a stopped unit, though it still prints the
    // state. The "|| true" keeps that from counting as a failed command.
    return server().run("systemctl " + query + " ticker.service || true");
  }

  int m_profiles = 0;
  test::TempDir data;
  std::unique_ptr<AppState> state = start_up(data.path()).value();
  test::NoEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
};

// Matches the whole command line and gives null when there is none. The pointer leads into the
// page, so the caller must keep the page alive.
const Json* find_process(const Json& page, const std::string& command) {
  for (const auto& item : page["items"]) {
    if (item["command"] == command) return &item;
  }
  return nullptr;
}

TEST_F(BootedServerScreens, ProcessesListTheSleepWeStartedAndTermEndsIt) {
  const std::string id = root_profile();
  // The odd fraction makes the command line unique, so the lookup by text cannot hit another
  // sleep.
  const std::string pid = start_sleep("1000.4242");
  const Json all = {{"serverId", id}, {"offset", 0}, {"limit", 5000}};

  const Json first = ok("get_processes", all);
  const Json* sleeper = find_process(first, "sleep 1000.4242");
  ASSERT_NE(sleeper, nullptr) << first.dump();
  EXPECT_EQ((*sleeper)["pid"], std::stoul(pid));
  EXPECT_EQ((*sleeper)["user"], "root");
  EXPECT_GT((*sleeper)["rssBytes"].get<std::uint64_t>(), 0u);
  const auto runtime_before = (*sleeper)["runtimeSeconds"].get<std::uint64_t>();
  EXPECT_FALSE(first["hasMore"]);

  // Runtimes are whole seconds. A wait of 2.1 seconds adds at least 2 wherever in a second the
  // first reading fell: 7.95 reads as 7, and 10.05 reads as 10.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Json later = ok("get_processes", all);
  ASSERT_NE(find_process(later, "sleep 1000.4242"), nullptr);
  EXPECT_GE((*find_process(later, "sleep 1000.4242"))["runtimeSeconds"].get<std::uint64_t>(),
            runtime_before + 2);

  // limit 0 is one row, and there is more; 100,000 is capped.
  const Json one = ok("get_processes", {{"serverId", id}, {"offset", 0}, {"limit", 0}});
  EXPECT_EQ(one["items"].size(), 1u);
  EXPECT_TRUE(one["hasMore"]);
  const Json capped = ok("get_processes", {{"serverId", id}, {"offset", 0}, {"limit", 100000}});
  EXPECT_GT(capped["items"].size(), 10u);  // all of them: the server has far fewer than 5,000
  EXPECT_FALSE(capped["hasMore"]);

  EXPECT_TRUE(ok("signal_process", {{"serverId", id}, {"pid", std::stoul(pid)}, {"force", false}})
                  .is_null());
  // The signal call may return before the process has ended, so this polls for up to 40 times 50
  // ms, about two seconds.
  for (int i = 0; i < 40 && running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(running(pid));
  // PID 0 is refused before anything connects: this server id does not even exist.
  EXPECT_EQ(error("signal_process", {{"serverId", "nowhere"}, {"pid", 0}, {"force", true}}),
            "Refusing to signal PID 0");
}

TEST_F(BootedServerScreens, AnotherUsersProcessNeedsSudo) {
  const std::string pid = start_sleep("1000.777", kNoSudoUser);
  // Holds everything but the server id, which each attempt below fills in with another profile for
  // the same pid.
  const Json kill = {{"pid", std::stoul(pid)}, {"force", true}};

  // The user's name is whole in the list, though longer than ps's default column.
  const std::string without = user_profile(kSudoPasswordUser, false);
  const Json page = ok("get_processes", {{"serverId", without}, {"offset", 0}, {"limit", 5000}});
  ASSERT_NE(find_process(page, "sleep 1000.777"), nullptr);
  EXPECT_EQ((*find_process(page, "sleep 1000.777"))["user"], kNoSudoUser);

  Json args = kill;
  args["serverId"] = without;
  EXPECT_EQ(error("signal_process", args), kSudoPasswordMissing);
  // The refusal must come without effect: the process is still there for the next attempt.
  EXPECT_TRUE(running(pid));

  args["serverId"] = user_profile(kSudoPasswordUser, true);
  ok("signal_process", args);
  for (int i = 0; i < 40 && running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(running(pid));

  // Gone now: the failure says so, and no sudo is tried (this user has none to try).
  args["serverId"] = user_profile(kNoSudoUser, false);
  const std::string gone = error("signal_process", args);
  EXPECT_THAT(gone, HasSubstr("No such process"));
  EXPECT_THAT(gone, Not(HasSubstr("sudo")));
}

// Address and state must both match exactly. Like the process lookup, it returns a pointer into
// the page, or null.
const Json* find_socket(const Json& page, const std::string& local, const std::string& state) {
  for (const auto& item : page["items"]) {
    if (item["localAddress"] == local && item["state"] == state) return &item;
  }
  return nullptr;
}

TEST_F(BootedServerScreens, SocketsShowSshdToRootOnly) {
  const Json root = ok("get_ports", {{"serverId", root_profile()}, {"offset", 0}, {"limit", 150}});
  const Json* sshd = find_socket(root, "0.0.0.0:22", "LISTEN");
  ASSERT_NE(sshd, nullptr) << root.dump();
  EXPECT_EQ((*sshd)["protocol"], "tcp");
  // The text follows the form ss uses for socket owners, with the quoted program name followed by
  // its pid.
  EXPECT_THAT((*sshd)["process"].get<std::string>(), HasSubstr("\"sshd\",pid="));
  EXPECT_TRUE((*sshd)["pid"].is_number());
  // Our own connection, established with the host side of the server's link.
  bool ours = false;
  for (const auto& item : root["items"]) {
    // The last number of the server's address is replaced by 1, so a.b.c.7 gives the prefix
    // "a.b.c.1:". The colon keeps .1 from also matching .10 or .100, and the remote port stays
    // open.
    ours = ours || (item["state"] == "ESTAB" &&
                    item["remoteAddress"].get<std::string>().starts_with(
                        server().host().substr(0, server().host().rfind('.')) + ".1:"));
  }
  EXPECT_TRUE(ours) << root.dump();

  const Json user = ok(
      "get_ports", {{"serverId", user_profile(kNoSudoUser, false)}, {"offset", 0}, {"limit", 1}});
  EXPECT_EQ(user["items"].size(), 1u);
  EXPECT_TRUE(user["hasMore"]);
  const Json all = ok(
      "get_ports", {{"serverId", user_profile(kNoSudoUser, false)}, {"offset", 0}, {"limit", 150}});
  const Json* hidden = find_socket(all, "0.0.0.0:22", "LISTEN");
  ASSERT_NE(hidden, nullptr);
  // A user without root still sees the socket, but ss cannot name its owner: the process is an
  // empty string and the pid null.
  EXPECT_EQ((*hidden)["process"], "");
  EXPECT_TRUE((*hidden)["pid"].is_null());
}

TEST_F(BootedServerScreens, ServicesPageByPageWithAFailedUnitAndTheirEnablement) {
  // The doubled backslashes leave \n for the remote printf to turn into line breaks. systemd knows
  // the new unit only after daemon-reload, and /bin/false makes its start end in failure.
  server().run(
      "printf '[Unit]\\nDescription=Fails at every start\\n[Service]\\nExecStart=/bin/false\\n' "
      "> /etc/systemd/system/qm-broken.service && systemctl daemon-reload && "
      "(systemctl start qm-broken.service || true)");
  const std::string id = root_profile();
  auto page = [&](int offset, int limit) {
    return ok("get_services", {{"serverId", id}, {"offset", offset}, {"limit", limit}});
  };
  const Json all = page(0, 5000);
  const std::size_t total = all["items"].size();
  // Fatal, because the paging checks below index row 10 and expect more rows after the first ten.
  ASSERT_GT(total, 20u);
  EXPECT_FALSE(all["hasMore"]);

  // Both stay null if their unit is not listed, and the comparisons below then fail.
  Json broken, ticker;
  for (const auto& item : all["items"]) {
    if (item["name"] == "qm-broken.service") broken = item;
    if (item["name"] == "ticker.service") ticker = item;
  }
  EXPECT_EQ(broken["activeState"], "failed") << all.dump();
  EXPECT_EQ(broken["description"], "Fails at every start");
  EXPECT_EQ(broken["enabled"], false);  // static: no [Install] section
  EXPECT_EQ(ticker["activeState"], "active");
  EXPECT_EQ(ticker["enabled"], true);

  const Json first = page(0, 10);
  const Json second = page(10, 10);
  EXPECT_EQ(first["items"].size(), 10u);
  EXPECT_TRUE(first["hasMore"]);
  EXPECT_EQ(first["items"][0], all["items"][0]);
  // The page at offset 10 must begin with row 10 of the full list, so neighbouring pages neither
  // overlap nor leave a gap.
  EXPECT_EQ(second["items"][0], all["items"][10]);
  // Units come and go while the server runs (a login's user manager, for one): near the end
  // and past it leave room for that.
  const Json tail = page(static_cast<int>(total) - 5, 100);
  EXPECT_FALSE(tail["items"].empty());
  EXPECT_FALSE(tail["hasMore"]);
  const Json past = page(static_cast<int>(total) + 50, 10);
  EXPECT_TRUE(past["items"].empty());
  EXPECT_FALSE(past["hasMore"]);
  // A failed unit stays listed after its file is gone, so reset-failed is needed to clear it as
  // well.
  server().run(
      "rm /etc/systemd/system/qm-broken.service && systemctl daemon-reload && "
      "systemctl reset-failed");
}

TEST_F(BootedServerScreens, DetailsOfSshWithItsJournal) {
  const std::string id = root_profile();
  const Json details = ok("get_service_details", {{"serverId", id}, {"service", "ssh.service"}});
  EXPECT_EQ(details["name"], "ssh.service");
  EXPECT_EQ(details["unitFile"], "/lib/systemd/system/ssh.service");
  std::map<std::string, std::string> properties;
  // The properties arrive as name and value pairs; the map makes the checks independent of their
  // order. A missing name reads as an empty string and fails its comparison.
  for (const auto& pair : details["properties"]) properties[pair[0]] = pair[1];
  EXPECT_EQ(properties["Description"], "OpenBSD Secure Shell server");
  EXPECT_EQ(properties["ActiveState"], "active");
  EXPECT_EQ(properties["UnitFileState"], "enabled");
  EXPECT_THAT(properties["ExecStart"], HasSubstr("/usr/sbin/sshd"));
  // Our own logins are in sshd's journal, in short-iso form.
  EXPECT_THAT(details["journal"].get<std::string>(), HasSubstr("Accepted publickey for root"));

  // An unknown unit still gets a successful reply, with no unit file and without journal lines
  // from sshd.
  const Json unknown =
      ok("get_service_details", {{"serverId", id}, {"service", "no-such.service"}});
  EXPECT_TRUE(unknown["unitFile"].is_null());
  EXPECT_THAT(unknown["journal"].get<std::string>(), Not(HasSubstr("sshd")));
}

TEST_F(BootedServerScreens, ActionsChangeTheUnitAndNamesStayQuoted) {
  const std::string id = root_profile();
  auto act = [&](const std::string& action) {
    return call("service_action",
                {{"serverId", id}, {"service", "ticker.service"}, {"action", action}});
  };
  ASSERT_TRUE(act("stop").ok);
  EXPECT_EQ(unit_state("is-active"), "inactive\n");
  ASSERT_TRUE(act("start").ok);
  EXPECT_EQ(unit_state("is-active"), "active\n");
  // The unit is active before and after a restart, so only a changed main pid shows that it really
  // happened.
  const std::string pid_before = unit_state("show -p MainPID --value");
  ASSERT_TRUE(act("restart").ok);
  EXPECT_EQ(unit_state("is-active"), "active\n");
  EXPECT_NE(unit_state("show -p MainPID --value"), pid_before);
  ASSERT_TRUE(act("disable").ok);
  EXPECT_EQ(unit_state("is-enabled"), "disabled\n");
  // Enabling comes after disabling, which leaves ticker active and enabled, as the listing test
  // expects to find it.
  ASSERT_TRUE(act("enable").ok);
  EXPECT_EQ(unit_state("is-enabled"), "enabled\n");
  // ticker has no ExecReload: systemd's own refusal comes back.
  const Reply reload = act("reload");
  EXPECT_FALSE(reload.ok);
  EXPECT_THAT(reload.body.dump(), HasSubstr("ticker.service"));

  // Quotes and $(…) reach systemctl as part of the name, never the shell.
  const std::string hostile =
      "x'$(touch${IFS}/tmp/qm-quoted)'\"`touch${IFS}/tmp/qm-quoted`\".service";
  const Reply start =
      call("service_action", {{"serverId", id}, {"service", hostile}, {"action", "start"}});
  EXPECT_FALSE(start.ok);
  ok("get_service_details", {{"serverId", id}, {"service", hostile}});
  // Checked after both calls, so it covers the action and the details alike.
  EXPECT_EQ(server().run("test -e /tmp/qm-quoted && echo made || echo none"), "none\n");
  // The server id does not exist, so getting this message shows that the name is checked before
  // the server is looked up.
  EXPECT_EQ(
      error("service_action", {{"serverId", "nowhere"}, {"service", "a;b"}, {"action", "stop"}}),
      "Invalid systemd service name");
  // Action names are case-sensitive: "Restart" is refused although "restart" works.
  EXPECT_EQ(error("service_action",
                  {{"serverId", "nowhere"}, {"service", "ticker.service"}, {"action", "Restart"}}),
            "Unsupported service action");
}

TEST_F(BootedServerScreens, ActionsAsAUserGoThroughSudo) {
  const Json restart = {{"service", "ticker.service"}, {"action", "restart"}};
  const std::string pid_before = unit_state("show -p MainPID --value");

  Json args = restart;
  args["serverId"] = user_profile(kSudoPasswordUser, false);
  EXPECT_EQ(error("service_action", args), kSudoPasswordMissing);
  // The same main pid shows that the refused restart did not touch the service.
  EXPECT_EQ(unit_state("show -p MainPID --value"), pid_before);

  args["serverId"] = user_profile(kSudoPasswordUser, true);
  ok("service_action", args);
  EXPECT_NE(unit_state("show -p MainPID --value"), pid_before);
  EXPECT_EQ(unit_state("is-active"), "active\n");

  // Listing needs no root: the same user sees the services without sudo.
  const Json page =
      ok("get_services", {{"serverId", args["serverId"]}, {"offset", 0}, {"limit", 3}});
  EXPECT_EQ(page["items"].size(), 3u);
}

}  // namespace
}  // namespace qm
