// The authorized-keys screen's pure half: the listing as a server printed it for a file with
// options, comments, blank lines, every key type and a last line it could not fingerprint
// (tests/fixtures/authorized_keys/), the ids, the argument checks, and finding the public half of
// the key a profile logs in with.
#include "screens/authorized_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "support/temp_dir.h"
#include "unit/screens/screen_fixtures.h"

namespace qm {
namespace {

std::string fixture(const std::string& name) {
  return test::screen_fixture("authorized_keys", name);
}

TEST(AuthorizedKeys, IdsAreSipHash13OfTheLineAndAnEndByte) {
  // Values of Rust's std DefaultHasher (SipHash-1-3, zero keys) hashing these strings.
  EXPECT_EQ(authorized_key_id(""), "30406ea523c53def");
  EXPECT_EQ(authorized_key_id("abcdefgh"), "5cd7657fa7f96c16");
  EXPECT_EQ(authorized_key_id("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9ok"
                              "Wi0dh2l9GKJl user@host"),
            "3dd32342295bcbc6");
}

TEST(AuthorizedKeys, ACapturedListingOfEveryKind) {
  const std::string output = fixture("listing-debian12.txt");
  const auto keys = parse_authorized_keys(output);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].kind, "ssh-rsa");
  EXPECT_EQ(keys[0].fingerprint, "SHA256:eKyhIno7Z70owo0GVGxUyFRcDxZJolhGeqdhZp5Zu1k");
  EXPECT_EQ(keys[0].comment, "ops@laptop");

  // Options before the type, with a quoted "ssh-agent" that must not pass for the type.
  EXPECT_EQ(keys[1].kind, "ecdsa-sha2-nistp256");
  EXPECT_EQ(keys[1].comment, "deploy key 2024");
  EXPECT_TRUE(
      keys[1].key.starts_with("restrict,command=\"/usr/local/bin/backup --from ssh-agent\""));

  EXPECT_EQ(keys[2].kind, "ssh-ed25519");
  EXPECT_EQ(keys[2].comment, "");
  EXPECT_EQ(keys[3].kind, "sk-ssh-ed25519@openssh.com");
  EXPECT_EQ(keys[3].comment, "yubikey@desk");
  // The same line twice lists twice with one id.
  EXPECT_EQ(keys[4].id, keys[2].id);
  EXPECT_NE(keys[1].id, keys[2].id);
  EXPECT_EQ(keys[0].id, authorized_key_id(keys[0].key));
  // The file's lines come back unchanged.
  const std::string file = fixture("authorized_keys");
  for (const auto& key : keys) EXPECT_NE(file.find(key.key + "\n"), std::string::npos) << key.key;
}

TEST(AuthorizedKeys, OldFingerprintsAndLinesWithoutAKeyOrATab) {
  auto keys = parse_authorized_keys(fixture("listing-centos6-md5.txt"));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].fingerprint, "16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48");
  EXPECT_EQ(parse_authorized_keys("no tab here\n"
                                  "SHA256:x\tno key type here\n"
                                  "SHA256:y\tfrom=\"h\" ssh-ed25519\n"),
            std::vector<AuthorizedKey>{});
}

TEST(AuthorizedKeys, MarksTheKeyInUseByItsKeyData) {
  const auto keys =
      parse_authorized_keys(fixture("listing-debian12.txt"),
                            "AAAAC3NzaC1lZDI1NTE5AAAAIEkntUuPvjnyW80qca/fSsm3vMbLQQw2DCrJN6pCv62x");
  std::vector<bool> in_use;
  for (const auto& key : keys) in_use.push_back(key.in_use);
  EXPECT_THAT(in_use, testing::ElementsAre(false, false, true, false, true));
  EXPECT_EQ(to_json(keys[2])["inUse"], true);
}

TEST(AuthorizedKeys, FindsThePublicHalfBesideOrInsideAnOpenSshKey) {
  test::TempDir dir;
  const std::string key = (dir.path() / "id_test").string();
  ASSERT_EQ(
      std::system(("ssh-keygen -q -t ed25519 -N 'pass phrase' -C me -f '" + key + "'").c_str()), 0);
  std::ifstream pub(key + ".pub");
  std::string type, blob;
  pub >> type >> blob;
  EXPECT_EQ(public_key_blob(key), blob);
  // Without the .pub file the (encrypted) key file still holds the public key in the clear.
  std::filesystem::remove(key + ".pub");
  EXPECT_EQ(public_key_blob(key), blob);

  std::ofstream(dir.path() / "legacy")
      << "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(public_key_blob((dir.path() / "legacy").string()), std::nullopt);
  EXPECT_EQ(public_key_blob((dir.path() / "missing").string()), std::nullopt);
}

TEST(AuthorizedKeyAction, ChecksBeforeConnecting) {
  const std::string key = "ssh-ed25519 AAAAC3Nza me";
  EXPECT_EQ(check_authorized_key_action("add", key), (KeyChange{KeyVerb::Add, key}));
  EXPECT_EQ(check_authorized_key_action("remove", "anything at all"),
            (KeyChange{KeyVerb::Remove, "anything at all"}));
  const std::string longest = "ssh-rsa " + std::string(kMaxAuthorizedKeyBytes - 8, 'A');
  EXPECT_TRUE(check_authorized_key_action("add", longest).has_value());
  const std::pair<std::string, std::string> refused[] = {
      {"Add", key},        {"delete", key},    {"add", longest + "A"},
      {"add", key + "\n"}, {"remove", "a\rb"},
  };
  for (const auto& [action, text] : refused) {
    EXPECT_EQ(check_authorized_key_action(action, text), fail("Invalid SSH key action")) << action;
  }
  EXPECT_EQ(check_authorized_key_action("add", "AAAAC3Nza me"),
            fail("Enter a valid OpenSSH public key"));
}

TEST(AuthorizedKeyAction, TheKeyIsOneQuotedWordInBothLines) {
  const KeyChange hostile{KeyVerb::Add, "ssh-ed25519 AAAA $(touch /tmp/x) `id` \"q\" 'it's'"};
  const std::string quoted = "'ssh-ed25519 AAAA $(touch /tmp/x) `id` \"q\" '\\''it'\\''s'\\'''";
  const std::string add = authorized_key_command_line(hostile);
  EXPECT_NE(add.find("grep -Fqx -- " + quoted + " ~/.ssh/authorized_keys"), std::string::npos);
  EXPECT_NE(add.find("printf '%s\\n' " + quoted + " >>"), std::string::npos);
  const std::string remove = authorized_key_command_line({KeyVerb::Remove, hostile.key});
  EXPECT_NE(remove.find("grep -Fvx -- " + quoted + " \"$f\""), std::string::npos);
}

}  // namespace
}  // namespace qm
