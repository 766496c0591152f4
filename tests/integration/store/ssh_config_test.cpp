// The hosts of ~/.ssh/config as the server form gets them, with OpenSSH's own client installed
// (its `ssh -G` applies Include, Match, `Host *` defaults and ProxyJump) and without it (the
// values written in each alias's blocks, through Include lines).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "core/home.h"
#include "store/ssh_local.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// alias, host, username, port, key path, ProxyJump
using Entry = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                         std::optional<std::uint16_t>, std::optional<std::string>,
                         std::optional<std::string>>;
// spec, host, username, port, key path
using Hop =
    std::tuple<std::string, std::string, std::string, std::uint16_t, std::optional<std::string>>;

class SshConfigDiscovery : public ::testing::Test {
 protected:
  SshConfigDiscovery() {
    write_file(ssh() / "config",
               "Include conf.d/*.conf\n"
               "Host web\n"
               "  HostName web.internal\n"
               "  ProxyJump ops@jump:2200\n"
               "Host db\n"
               "  HostName db.internal\n"
               "  IdentityFile ~/.ssh/db_key\n"
               "  ProxyJump bastion,jump\n"
               "Match host db.internal\n"
               "  Port 5022\n"
               "Host *\n"
               "  User fleet\n"
               "  Port 2022\n");
    write_file(ssh() / "conf.d" / "10-jump.conf",
               "Host jump\n"
               "  HostName jump.example.net\n"
               "  User jumper\n"
               "Host bastion\n"
               "  HostName 10.0.0.9\n"
               "  IdentityFile ~/.ssh/bastion_key\n");
    write_file(ssh() / "bastion_key", "not read");
  }

  fs::path ssh() const { return m_home.path() / ".ssh"; }
  std::string at_home(const std::string& path) const { return (m_home.path() / path).native(); }

  static std::vector<Entry> entries_of(const LocalSsh& found) {
    std::vector<Entry> entries;
    for (const auto& e : found.config_entries) {
      entries.emplace_back(e.alias, e.host, e.username, e.port, e.key_path, e.proxy_jump);
    }
    return entries;
  }
  static std::vector<Hop> hops_of(const LocalSsh& found, const std::string& alias) {
    std::vector<Hop> hops;
    for (const auto& e : found.config_entries) {
      if (e.alias != alias) continue;
      for (const auto& h : e.jump_hosts)
        hops.emplace_back(h.spec, h.host, h.username, h.port, h.key_path);
    }
    return hops;
  }

  test::TempDir m_home;
  test::ScopedEnv m_env{"HOME", m_home.path().c_str()};
};

TEST_F(SshConfigDiscovery, OpensshResolvesEveryAliasAndHopAsSshWould) {
  ASSERT_EQ(std::system("command -v ssh >/dev/null"), 0) << "the tests need OpenSSH's client";
  const LocalSsh found = discover_local_ssh();

  // `Host *` gives its user and port to everyone; for db, the Match block came first.
  EXPECT_EQ(entries_of(found),
            (std::vector<Entry>{
                {"bastion", "10.0.0.9", "fleet", 2022, at_home(".ssh/bastion_key"), std::nullopt},
                {"db", "db.internal", "fleet", 5022, at_home(".ssh/db_key"), "bastion,jump"},
                {"jump", "jump.example.net", "jumper", 2022, std::nullopt, std::nullopt},
                {"web", "web.internal", "fleet", 2022, std::nullopt, "ops@jump:2200"},
            }));
  // A hop's own user and port come before the configuration's.
  EXPECT_EQ(hops_of(found, "web"),
            (std::vector<Hop>{{"ops@jump:2200", "jump.example.net", "ops", 2200, std::nullopt}}));
  EXPECT_EQ(hops_of(found, "db"),
            (std::vector<Hop>{
                {"bastion", "10.0.0.9", "fleet", 2022, at_home(".ssh/bastion_key")},
                {"jump", "jump.example.net", "jumper", 2022, std::nullopt},
            }));
}

TEST_F(SshConfigDiscovery, WithoutOpensshTheWrittenValuesStand) {
  const test::TempDir empty;
  const test::ScopedEnv path("PATH", empty.path().c_str());
  const LocalSsh found = discover_local_ssh();

  // No `Host *` defaults; Match is not understood, so the Port after it stays with db.
  EXPECT_EQ(entries_of(found),
            (std::vector<Entry>{
                {"bastion", "10.0.0.9", std::nullopt, std::nullopt, at_home(".ssh/bastion_key"),
                 std::nullopt},
                {"db", "db.internal", std::nullopt, 5022, at_home(".ssh/db_key"), "bastion,jump"},
                {"jump", "jump.example.net", "jumper", std::nullopt, std::nullopt, std::nullopt},
                {"web", "web.internal", std::nullopt, std::nullopt, std::nullopt, "ops@jump:2200"},
            }));
  const std::string me = local_user_name().value_or("");
  EXPECT_EQ(hops_of(found, "web"),
            (std::vector<Hop>{{"ops@jump:2200", "jump.example.net", "ops", 2200, std::nullopt}}));
  EXPECT_EQ(hops_of(found, "db"), (std::vector<Hop>{
                                      {"bastion", "10.0.0.9", me, 22, at_home(".ssh/bastion_key")},
                                      {"jump", "jump.example.net", "jumper", 22, std::nullopt},
                                  }));
}

TEST_F(SshConfigDiscovery, WhatSshRefusesKeepsItsWrittenValues) {
  // ssh takes no host name with "|" in it; the other aliases still come from ssh.
  write_file(ssh() / "conf.d" / "20-odd.conf", "Host odd|name\n  HostName odd.example\n");
  LocalSsh found = discover_local_ssh();
  auto entry = [&](const std::string& alias) {
    const auto at = std::ranges::find(found.config_entries, alias, &SshConfigEntry::alias);
    EXPECT_NE(at, found.config_entries.end()) << alias;
    return at != found.config_entries.end() ? *at : SshConfigEntry{};
  };
  EXPECT_EQ(entry("odd|name").host, "odd.example");
  EXPECT_EQ(entry("odd|name").port, std::nullopt);
  EXPECT_EQ(entry("web").port, 2022);

  // A line ssh cannot read makes it refuse the whole file: every alias keeps its written values.
  write_file(ssh() / "conf.d" / "20-odd.conf", "Host odd\n  HostName two words\n");
  found = discover_local_ssh();
  EXPECT_EQ(entry("odd").host, "two words");
  EXPECT_EQ(entry("web").port, std::nullopt);
  EXPECT_EQ(entry("web").jump_hosts.size(), 1u);
}

}  // namespace
}  // namespace qm
