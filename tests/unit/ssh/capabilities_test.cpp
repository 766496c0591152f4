/*
 * Checks how the text printed by the capability probe turns into a ServerCapabilities, and that
 * into JSON. The parser takes lines of a key, a tab and a value, and whatever it does not
 * recognise leaves the defaults alone. Captured and handwritten outputs are compared with expected
 * values through their JSON form. The last test joins both halves by running the real probe in the
 * local sh and parsing its output, so it passes only on a Debian machine with apt-get, sudo and
 * GNU coreutils.
 */
#include "ssh/capabilities.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/json.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// A file that cannot be opened gives an empty string, which parses to the defaults and so fails
// the case that expects a Debian server.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/capabilities/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts from the defaults and lets the callback alter them, so each case names only the fields
// its output should change.
ServerCapabilities with(auto change) {
  ServerCapabilities caps;
  change(caps);
  return caps;
}

TEST(Capabilities, ParsesProbeOutputWithItsDefaults) {
  const struct {
    const char* name;
    std::string output;
    ServerCapabilities expected;
  } cases[] = {
      {"empty output", "", {}},
      {"a Debian server (captured)", fixture("debian-root.txt"), with([](ServerCapabilities& c) {
         c.distro = "Debian GNU/Linux 12 (bookworm)";
         c.package_manager = "apt-get";
         c.docker = true;
         c.sudo = true;
         c.network_tool = "ss";
         c.journalctl = true;
         c.architecture = "x86_64";
         c.coreutils_variant = "GNU";
         c.root = true;
       })},
      {"a systemd server with both socket tools and CRLF lines",
       "distro\tUbuntu 24.04 LTS\r\narchitecture\taarch64\r\ncommand\tsystemctl\r\n"
       "command\tdocker\r\ncommand\tss\r\ncommand\tnetstat\r\ncommand\tjournalctl\r\n"
       "command\tcrontab\r\nroot\tfalse\r\nlogread\tfalse\r\ncoreutils\tGNU\r\n"
       "packageManager\tapt-get",
       with([](ServerCapabilities& c) {
         c.distro = "Ubuntu 24.04 LTS";
         c.package_manager = "apt-get";
         // The single line "command systemctl" sets both this name and the systemd flag below.
         c.init_system = "systemd";
         c.systemd = true;
         c.docker = true;
         // Both ss and netstat are listed, and ss is preferred.
         c.network_tool = "ss";
         c.journalctl = true;
         c.cron = true;
         // The carriage return of the CRLF line must be gone, or this would read "aarch64\r".
         c.architecture = "aarch64";
         c.coreutils_variant = "GNU";
       })},
      {"a BusyBox system without GNU ls or ss",
       "distro\tAlpine Linux v3.20\narchitecture\tx86_64\ncommand\tpodman\ncommand\tnetstat\n"
       "root\ttrue\nlogread\ttrue\ncoreutils\tBusyBox\npackageManager\tapk",
       with([](ServerCapabilities& c) {
         c.distro = "Alpine Linux v3.20";
         c.package_manager = "apk";
         c.podman = true;
         // Without ss, netstat is the fallback.
         c.network_tool = "netstat";
         c.logread = true;
         c.architecture = "x86_64";
         c.coreutils_variant = "BusyBox";
         c.root = true;
       })},
      {"garbled and partial lines keep the defaults",
       "distro\t  \nno tab here\nunknown\tvalue\ncommand\tkubectl\nroot\tyes\n"
       "packageManager\t\narchitecture\t",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing JSON makes a failure print the fields by name.
    EXPECT_EQ(to_json(parse_capabilities(c.output)), to_json(c.expected));
  }
}

TEST(Capabilities, JsonKeepsItsFieldOrder) {
  std::vector<std::string> keys;
  const Json json = to_json(ServerCapabilities{});
  // Relies on Json keeping members in the order they were inserted.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"distro", "packageManager", "initSystem", "systemd", "docker",
                                      "podman", "sudo", "networkTool", "journalctl", "logread",
                                      "cron", "architecture", "coreutilsVariant", "root"}));
  // An unknown distro is null, with its key still present.
  EXPECT_EQ(json["distro"], nullptr);
}

TEST(Capabilities, TheProbeIsOneLineThatRunsInAPosixShell) {
  const std::string probe(capabilities_probe());
  EXPECT_EQ(probe.find('\n'), std::string::npos);
  // Forty-six commands and clauses, each ending "; " (the case items' ";;" included).
  std::size_t pieces = 1;
  // The count starts at one for the text after the last separator, so 46 pieces mean 45
  // separators.
  for (auto at = probe.find("; "); at != std::string::npos; at = probe.find("; ", at + 2)) ++pieces;
  EXPECT_EQ(pieces, 46u);
  EXPECT_TRUE(probe.starts_with("printf 'distro\\t'; os_release=; "));
  // Run it here, in the shell servers use, and check what it finds about this machine.
  const std::string command = "sh -c " + shell_quote(probe);
  // The deleter closes the pipe on every way out, including a failed ASSERT below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  const auto caps = parse_capabilities(output);
  utsname machine{};
  ::uname(&machine);
  EXPECT_EQ(caps.architecture, machine.machine);
  EXPECT_EQ(caps.coreutils_variant, "GNU");
  EXPECT_EQ(caps.package_manager, "apt-get");
  EXPECT_TRUE(caps.sudo);
  EXPECT_EQ(caps.root, ::getuid() == 0);
  ASSERT_TRUE(caps.distro);
  EXPECT_TRUE(caps.distro->starts_with("Debian")) << *caps.distro;
}

}  // namespace
}  // namespace qm
