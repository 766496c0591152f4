// Reading `ssh -G` output captured from OpenSSH 9.2 (Debian 12), and choosing the key file that
// a configuration names.
#include "store/openssh_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/home.h"
#include "support/temp_dir.h"
#include "unit/screens/fixture_file.h"

namespace qm {
namespace {

TEST(OpensshOptions, ReadsTheValuesAProfileNeeds) {
  const auto view = read_openssh_options(test::fixture_file("ssh_config", "openssh-9.2-web.txt"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->host, "web.internal");
  EXPECT_EQ(view->username, "deploy");
  EXPECT_EQ(view->port, 2222);
  EXPECT_EQ(view->identity_files,
            (std::vector<std::string>{"~/.ssh/%r@%h.key", "~/.ssh/id_ed25519"}));
  EXPECT_EQ(view->proxy_jump, "ops@jump.example.net:2200,[2001:db8::7]");

  const auto bare =
      read_openssh_options(test::fixture_file("ssh_config", "openssh-9.2-no-config.txt"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "localhost");
  EXPECT_EQ(bare->proxy_jump, std::nullopt);
  EXPECT_EQ(bare->identity_files.size(), 7u) << "ssh's default identity files";

  EXPECT_EQ(read_openssh_options("user root\nport 22\n"), std::nullopt) << "no host named";
  EXPECT_EQ(read_openssh_options(""), std::nullopt);
}

TEST(OpensshOptions, KeyPathOnlyWhenTheConfigurationNamesOne) {
  const test::TempDir home;
  const auto defaults =
      read_openssh_options(test::fixture_file("ssh_config", "openssh-9.2-no-config.txt"))
          ->identity_files;
  OpensshView view{"db.internal", "ops", 5022, defaults, std::nullopt};
  EXPECT_EQ(configured_key_path(view, defaults, "db", home.path()), std::nullopt);

  // Tokens expanded; none of the files exists, so the first is named.
  view.identity_files = {"~/.ssh/%r@%h-%p.key", "%d/keys/%n", "~/.ssh/%%literal%C"};
  EXPECT_EQ(configured_key_path(view, defaults, "db", home.path()),
            (home.path() / ".ssh/ops@db.internal-5022.key").native());

  // The first that exists wins.
  std::filesystem::create_directories(home.path() / "keys");
  std::ofstream(home.path() / "keys" / "db") << "key";
  EXPECT_EQ(configured_key_path(view, defaults, "db", home.path()),
            (home.path() / "keys/db").native());
  view.identity_files = {"~/.ssh/%%literal%C"};
  EXPECT_EQ(configured_key_path(view, defaults, "db", home.path()),
            (home.path() / ".ssh/%literal%C").native())
      << "a token that needs a connection stays as written";
  view.identity_files = {"/etc/ssh/keys/%u"};
  EXPECT_EQ(configured_key_path(view, defaults, "db", home.path()),
            "/etc/ssh/keys/" + local_user_name().value_or(""));
}

}  // namespace
}  // namespace qm
