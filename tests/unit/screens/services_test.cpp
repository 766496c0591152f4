// The services screen's reading half on outputs captured from a booted Debian 12 server
// (tests/fixtures/services/): list-units with failed, masked and missing units, the is-enabled
// loop with every state systemd prints, `systemctl show` of a running, a masked and a missing
// unit; and the checks that run before connecting.
#include "screens/services.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture_file.h"

namespace qm {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// Returns a pointer into rows, valid only while that vector lives unchanged, or nullptr when no
// row has the name. The first match wins.
const ServiceInfo* find_unit(const std::vector<ServiceInfo>& rows, std::string_view name) {
  for (const auto& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

TEST(ServiceRows, FailedMaskedAndMissingUnitsKeepTheirRows) {
  const auto rows = read_service_rows(test::fixture_file("services", "debian-12-list-units.txt"));
  ASSERT_EQ(rows.size(), 74u);  // every line, the 15 behind a status bullet included

  const auto* failed = find_unit(rows, "broken-demo.service");
  ASSERT_NE(failed, nullptr);
  // The last member, the enabled flag, stays nullopt because list-units does not print it;
  // enablement comes from a separate command, read by read_enablement.
  EXPECT_EQ(*failed,
            (ServiceInfo{"broken-demo.service", "loaded", "failed", "failed",
                         "Quillmere broken example that always fails at start", std::nullopt}));
  // "masked" and "not-found" stand in the load column, so these rows show that it is kept as
  // printed and not reduced to loaded or not.
  EXPECT_EQ(find_unit(rows, "ufw.service")->load_state, "masked");
  EXPECT_EQ(find_unit(rows, "auditd.service")->load_state, "not-found");
  EXPECT_EQ(find_unit(rows, "ticker.service")->description,
            "Prints a numbered line every two seconds");
}

TEST(ServiceRows, TheBulletOutsideAUtf8LocaleIsAnAsterisk) {
  const auto rows = read_service_rows(test::fixture_file("services", "c-locale-list-units.txt"));
  ASSERT_EQ(rows.size(), 8u);
  // The name must come out without the asterisk, and the columns after it must not shift by one.
  EXPECT_EQ(rows[3].name, "broken-demo.service");
  EXPECT_EQ(rows[3].active_state, "failed");
}

TEST(ServiceRows, LinesThatAreNoServiceRowAreIgnored) {
  const auto rows = read_service_rows(
      "  cron.service loaded active\n"                       // three tokens
      "  dev-sda1.device loaded active plugged /dev/sda1\n"  // not a service
      "●\n"
      "● \n"
      "●glued.service loaded failed failed x\n"        // no unit is named with a bullet
      "● ● twice.service loaded failed failed x\n"     // one bullet, not two
      "  caf\u00e9.service loaded active running x\n"  // systemd escapes such names
      "  bare.service loaded inactive dead\n");        // no description
  // Only the last line survives. Four tokens, name, load, active and sub state, are enough for a
  // row, and a missing description becomes an empty string; the first line has three tokens and is
  // dropped.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ServiceInfo{"bare.service", "loaded", "inactive", "dead", "", std::nullopt}));
}

TEST(Enablement, EveryStateSystemdPrints) {
  const auto states = read_enablement(test::fixture_file("services", "debian-12-is-enabled.txt"));
  // A sample of the units in the capture, one or more for each state, with the word kept as
  // systemd prints it.
  const std::pair<const char*, const char*> expected[] = {
      {"ssh.service", "enabled"},
      {"ticker.service", "enabled"},
      {"console-getty.service", "enabled-runtime"},
      {"ufw.service", "masked"},
      {"generated-demo.service", "generated"},
      {"indirect-demo.service", "indirect"},
      {"sshd.service", "alias"},
      {"apt-daily.service", "static"},
  };
  for (const auto& [unit, state] : expected) {
    ASSERT_TRUE(states.contains(unit)) << unit;
    EXPECT_EQ(states.at(unit), state) << unit;
  }
  EXPECT_FALSE(states.contains("auditd.service"));  // not found: an empty state

  // Lines without a tab, without a unit or without a state are skipped. a.service appears twice
  // and the later line wins, so "disabled" is replaced by "enabled" and one entry remains.
  const auto edited = read_enablement(
      "a.service\tdisabled\nno tab\n\tenabled\nb.service\t\n"
      "a.service\tenabled\n");
  EXPECT_EQ(edited, (std::map<std::string, std::string, std::less<>>{{"a.service", "enabled"}}));
}

TEST(ServiceProperties, TheNineShownOnesInPrintedOrderWithoutEmptyValues) {
  // The vectors are compared element by element, so the printed order counts too. "[not set]" is
  // text like any other and is kept; only an empty value drops a property.
  EXPECT_EQ(read_service_properties(test::fixture_file("services", "show-ssh.txt")),
            (Properties{
                {"MainPID", "66"},
                {"ExecStart",
                 "{ path=/usr/sbin/sshd ; argv[]=/usr/sbin/sshd -D $SSHD_OPTS ; "
                 "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; "
                 "status=0/0 }"},
                {"MemoryCurrent", "[not set]"},
                {"TasksCurrent", "[not set]"},
                {"Description", "OpenBSD Secure Shell server"},
                {"ActiveState", "active"},
                {"SubState", "running"},
                {"FragmentPath", "/lib/systemd/system/ssh.service"},
                {"UnitFileState", "enabled"},
            }));
  // A masked unit has no ExecStart; a missing one has no unit file state or path either.
  const auto masked =
      read_service_properties(test::fixture_file("services", "show-masked-ufw.txt"));
  // Nine shown properties less ExecStart.
  EXPECT_EQ(masked.size(), 8u);
  for (const auto& [key, value] : masked) EXPECT_NE(key, "ExecStart");
  const auto missing =
      read_service_properties(test::fixture_file("services", "show-missing-unit.txt"));
  // Nine less ExecStart, UnitFileState and FragmentPath.
  EXPECT_EQ(missing.size(), 6u);
  // Keys and values as printed: no trimming, only the first "=" splits.
  EXPECT_EQ(read_service_properties("Description= two  words \nExecStart=a=b\n description=x\n"),
            (Properties{{"Description", " two  words "}, {"ExecStart", "a=b"}}));
}

TEST(ServiceDetailsJson, MembersInOrder) {
  // Properties are written as an array of pairs, which keeps their order, and a unit file that is
  // nullopt becomes null rather than being left out.
  const ServiceDetails details{"ssh.service", {{"MainPID", "66"}}, "line\n", std::nullopt};
  EXPECT_EQ(to_json(details).dump(),
            R"({"name":"ssh.service","properties":[["MainPID","66"]],"journal":"line\n",)"
            R"("unitFile":null})");
  // An enabled flag that is set to false must print as false, distinct from the null of an unknown
  // one.
  EXPECT_EQ(to_json(ServiceInfo{"a.service", "loaded", "active", "running", "A", false}).dump(),
            R"({"name":"a.service","loadState":"loaded","activeState":"active",)"
            R"("subState":"running","description":"A","enabled":false})");
}

TEST(ServiceCommandLines, PagingAndQuotedUnitNames) {
  EXPECT_EQ(services_list_command_line(page_window(0, 0)),
            "systemctl list-units --type=service --all --no-legend --no-pager 2>/dev/null | "
            "sed -n '1,2p' || true");
  // The limit of 10,000 is cut to 5,000: the first line is 200+1=201 and the last
  // 200+5,000+1=5,201.
  EXPECT_NE(services_list_command_line(page_window(200, 10'000)).find("sed -n '201,5201p'"),
            std::string::npos);
  std::vector<ServiceInfo> units(2);
  units[0].name = "ssh.service";
  units[1].name = "it's.service";
  // The quote in "it's" closes the quoted string, adds an escaped quote and opens it again. "||
  // true" matters because is-enabled exits non-zero for states such as disabled while still
  // printing them. The loop prints unit, tab, state, the form read_enablement takes.
  EXPECT_EQ(enablement_command_line(units),
            "for unit in 'ssh.service' 'it'\\''s.service'; do state=\"$(LC_ALL=C systemctl "
            "is-enabled \"$unit\" 2>/dev/null || true)\"; printf '%s\\t%s\\n' \"$unit\" "
            "\"$state\"; done");
}

TEST(ServiceChecks, NamesAndActionsBeforeConnecting) {
  for (const std::string& bad :
       std::vector<std::string>{"", " ", "a b.service", "a;b", "a&b", "a|b", "a\tb",
                                "ssh.service\n", std::string("a\0b", 3)}) {
    EXPECT_EQ(check_service_name(bad).error(), "Invalid systemd service name") << bad;
    EXPECT_EQ(check_service_action(bad, "start").error(), "Invalid systemd service name") << bad;
  }
  // Quotes, "$" and parentheses pass the check, so a command line built from a checked name still
  // has to quote it, as enablement_command_line does.
  for (const std::string good : {"ssh.service", "getty@tty1.service", "it's$(x)\"q\".service"}) {
    EXPECT_TRUE(check_service_name(good)) << good;
  }
  // Verbs are matched with their case, and "mask" is refused although systemctl knows it.
  EXPECT_EQ(check_service_action("ssh.service", "Restart").error(), "Unsupported service action");
  EXPECT_EQ(check_service_action("ssh.service", "mask").error(), "Unsupported service action");
  const auto action = check_service_action("ssh.service", "disable");
  // The result is dereferenced below, so a refusal has to end the test here.
  ASSERT_TRUE(action);
  EXPECT_EQ(action->verb, ServiceVerb::Disable);
  EXPECT_EQ(action->service, "ssh.service");
}

}  // namespace
}  // namespace qm
