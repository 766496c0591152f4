/*
 * Exercises the credential vault through its public operations and the server commands that store
 * secrets in it, checking returned values, error kinds and the vault file's bytes. The lifecycle
 * tests share a fixture that holds one temporary data folder and the application state started on
 * it. A restart discards that state and starts again on the same folder, so what is readable
 * afterwards must have come from disk. After a restart with a vault file present, the master
 * password has to be given again before secrets can be read.
 */
#include "vault/vault_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/server_commands.h"
#include "app/startup.h"
#include "core/error_object.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

// At 13 and 14 characters both pass the length rule, so a refusal of either one comes from a later
// check.
constexpr const char* kMaster = "correct horse";
constexpr const char* kOther = "battery staple";

std::string file_bytes(const std::filesystem::path& path) {
  // Binary mode prevents newline translation, which matters because callers compare exact contents
  // and fixed offsets. A file that cannot be opened yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A data folder that can be "started" several times, as the program would be.
class VaultLifecycle : public ::testing::Test {
 protected:
  VaultLifecycle() { restart(); }

  void restart() {
    // The old state is destroyed before the new one starts, so two states never use the folder at
    // once and no unlocked key carries over.
    state.reset();
    auto started = start_up(dir.path());
    // Throws because gtest's ASSERT macros cannot be used in a constructor, and the constructor
    // calls this.
    if (!started) throw std::runtime_error(started.error());
    state = std::move(*started);
  }

  CredentialStatus status() { return get_credential_status(state->vault); }
  const std::filesystem::path& vault_path() { return state->paths.vault; }

  // The draft carries no id, so each call creates a new profile. The vault must already be
  // unlocked, otherwise the save fails and this throws.
  ServerProfile save_with_password(const std::string& name, const std::string& password) {
    ServerDraft d;
    d.name = name;
    d.host = "h";
    d.username = "u";
    d.port = 22;
    d.secrets.password = password;
    auto saved = save_server(*state, d);
    if (!saved) throw std::runtime_error(saved.error());
    return saved->server;
  }

  std::optional<std::string> password_of(const std::string& id) {
    // An absent secret comes back as nullopt, but a failed lookup has no value to return. Tests
    // that expect an error therefore call lookup_credential directly.
    return lookup_credential(state->vault, id, SecretKind::Password).value();
  }

  // Declared before the state so that it is destroyed after it: the state lets go of its files
  // before the folder is removed.
  test::TempDir dir;
  std::unique_ptr<AppState> state;
};

TEST(MasterPasswordRule, CountsCharactersNotBytes) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string seven;
  // Seven two-byte characters make 14 bytes, so a byte count would wrongly accept this string. One
  // more character gives 16 bytes and 8 characters, the shortest accepted length.
  for (int i = 0; i < 7; ++i) seven += two_byte;
  const struct {
    std::string password;
    bool accepted;
  } cases[] = {{"1234567", false},
               {"12345678", true},
               {seven, false},
               {seven + two_byte, true},
               {"", false}};
  for (const auto& c : cases) {
    auto checked = check_master_password(c.password);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.password;
    if (!checked) {
      EXPECT_EQ(checked.error(), "A master password must be at least 8 characters long.");
    }
  }
}

TEST(SecretKinds, AreNamedAsThePageNamesThem) {
  EXPECT_EQ(parse_secret_kind("password").value(), SecretKind::Password);
  EXPECT_EQ(parse_secret_kind("key-passphrase").value(), SecretKind::KeyPassphrase);
  EXPECT_EQ(parse_secret_kind("sudo-password").value(), SecretKind::SudoPassword);
  // Matching is case-sensitive.
  EXPECT_EQ(parse_secret_kind("Password").error(), "Unknown credential type");
}

TEST_F(VaultLifecycle, WalksFromFirstUnlockToResetThroughEveryState) {
  // Locked, not configured: nothing to read, nothing stored.
  EXPECT_FALSE(status().configured);
  EXPECT_FALSE(status().unlocked);
  // With no vault file, a lookup while locked is an empty result and not an error; once a file
  // exists, the same lookup fails.
  EXPECT_EQ(password_of("any"), std::nullopt);
  EXPECT_EQ(unlock_credentials(state->vault, "1234567").error(),
            "A master password must be at least 8 characters long.");

  // A profile with a password cannot be saved before the vault exists, and nothing is written.
  ServerDraft d;
  d.name = "web";
  d.host = "h";
  d.username = "u";
  d.port = 22;
  d.secrets.password = "pw";
  auto refused = save_server(*state, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error_object(refused.error())["kind"], "masterPasswordSetupRequired");
  EXPECT_TRUE(list_profiles(state->db)->empty());

  // Unlocked, not configured: the file appears with the first secret.
  auto unlocked = unlock_credentials(state->vault, kMaster);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_FALSE(unlocked->configured);
  EXPECT_TRUE(unlocked->unlocked);
  // Unlocking an unconfigured vault only sets up the key in memory.
  EXPECT_FALSE(std::filesystem::exists(vault_path()));
  const auto web = save_with_password("web", "pw");
  EXPECT_TRUE(status().configured);
  EXPECT_EQ(password_of(web.id), "pw");
  EXPECT_EQ(password_of("no-entry"), std::nullopt);

  // Locked, configured: a new start.
  restart();
  EXPECT_TRUE(status().configured);
  EXPECT_FALSE(status().unlocked);
  auto locked_lookup = lookup_credential(state->vault, web.id, SecretKind::Password);
  ASSERT_FALSE(locked_lookup);
  EXPECT_EQ(to_error_object(locked_lookup.error())["kind"], "masterPasswordRequired");
  EXPECT_EQ(to_error_object(unlock_credentials(state->vault, kOther).error())["kind"],
            "masterPasswordInvalid");
  EXPECT_FALSE(status().unlocked);

  // Unlocked, configured; a wrong password now leaves it unlocked with the old key.
  ASSERT_TRUE(unlock_credentials(state->vault, kMaster));
  EXPECT_EQ(password_of(web.id), "pw");
  // The failed attempt must not replace or drop the key already in use, which the next two checks
  // confirm.
  EXPECT_FALSE(unlock_credentials(state->vault, kOther));
  EXPECT_TRUE(status().unlocked);
  EXPECT_EQ(password_of(web.id), "pw");

  // Reset with the wrong password changes nothing; with the right one the file goes, profiles stay.
  EXPECT_EQ(to_error_object(reset_credentials(state->vault, kOther).error())["kind"],
            "masterPasswordInvalid");
  EXPECT_TRUE(std::filesystem::exists(vault_path()));
  ASSERT_TRUE(reset_credentials(state->vault, kMaster));
  EXPECT_FALSE(std::filesystem::exists(vault_path()));
  EXPECT_FALSE(status().configured);
  EXPECT_FALSE(status().unlocked);
  // The one row is the profile saved after unlocking; the draft refused earlier left none behind.
  EXPECT_EQ(list_profiles(state->db)->size(), 1u);
}

TEST_F(VaultLifecycle, ChangingTheMasterPasswordReEncryptsUnderANewSalt) {
  EXPECT_EQ(change_master_password(state->vault, kMaster, kOther).error(),
            kMasterPasswordNotConfigured);
  ASSERT_TRUE(unlock_credentials(state->vault, kMaster));
  const auto web = save_with_password("web", "pw");
  const std::string before = file_bytes(vault_path());

  // The current password comes first and the new one second, so this call fails on the current
  // one.
  EXPECT_EQ(to_error_object(change_master_password(state->vault, kOther, kMaster).error())["kind"],
            "masterPasswordInvalid");
  EXPECT_EQ(file_bytes(vault_path()), before);

  auto changed = change_master_password(state->vault, kMaster, kOther);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->configured && changed->unlocked);
  const std::string after = file_bytes(vault_path());
  // Compares the 16 bytes at offsets 22 to 37, which ties the test to the file layout: if the salt
  // moves, both offsets here must move with it.
  EXPECT_NE(after.substr(22, 16), before.substr(22, 16));
  EXPECT_EQ(password_of(web.id), "pw");

  // Dropping the key in memory proves that the file itself now opens with the new password only.
  restart();
  EXPECT_FALSE(unlock_credentials(state->vault, kMaster));
  ASSERT_TRUE(unlock_credentials(state->vault, kOther));
  EXPECT_EQ(password_of(web.id), "pw");
}

TEST_F(VaultLifecycle, SecretsFollowTheirProfile) {
  ASSERT_TRUE(unlock_credentials(state->vault, kMaster));
  ServerDraft d;
  d.name = "db";
  d.host = "h";
  d.username = "u";
  d.port = 22;
  d.secrets.password = "login";
  d.secrets.sudo_password = "root";
  d.secrets.key_passphrase = "";
  auto saved = save_server(*state, d);
  ASSERT_TRUE(saved);
  const auto id = saved->server.id;
  // An empty passphrase in a new draft stores nothing, so it reads back as absent and not as an
  // empty string.
  EXPECT_EQ(lookup_credential(state->vault, id, SecretKind::KeyPassphrase).value(), std::nullopt);

  // An edit changes only the secrets it names; an empty string clears one.
  ServerDraft edit = d;
  edit.id = id;
  // Clears the values copied from the first draft, leaving the login password unnamed. Unnamed
  // means keep, while the empty sudo password set next means remove.
  edit.secrets = {};
  edit.secrets.sudo_password = "";
  ASSERT_TRUE(save_server(*state, edit));
  EXPECT_EQ(password_of(id), "login");
  EXPECT_EQ(lookup_credential(state->vault, id, SecretKind::SudoPassword).value(), std::nullopt);

  // A duplicate carries the secrets under its own id.
  auto copy = duplicate_server(*state, id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "db copy");
  EXPECT_EQ(password_of(copy->id), "login");

  // Locked with a file: duplicate and delete fail, and the rows stay.
  restart();
  EXPECT_EQ(to_error_object(duplicate_server(*state, id).error())["kind"],
            "masterPasswordRequired");
  EXPECT_EQ(to_error_object(delete_server(*state, id).error())["kind"], "masterPasswordRequired");
  EXPECT_TRUE(load_profile(state->db, id));

  ASSERT_TRUE(unlock_credentials(state->vault, kMaster));
  ASSERT_TRUE(delete_server(*state, id));
  // Checked once in memory and again after a restart, so the removal must also have reached the
  // file. The copy's password survives because it is stored under a separate id.
  EXPECT_EQ(password_of(id), std::nullopt);
  restart();
  ASSERT_TRUE(unlock_credentials(state->vault, kMaster));
  EXPECT_EQ(password_of(id), std::nullopt);
  EXPECT_EQ(password_of(copy->id), "login");
}

TEST_F(VaultLifecycle, AFailedWriteRestoresTheSecretsInMemory) {
  ASSERT_TRUE(unlock_credentials(state->vault, kMaster));
  const auto web = save_with_password("web", "old");
  const std::string before = file_bytes(vault_path());

  // Something else now sits where the vault is replaced: the write cannot finish.
  const auto moved = dir.path() / "moved";
  // Keeps the real file aside so that it can be put back and compared at the end.
  std::filesystem::rename(vault_path(), moved);
  // The inner directory keeps the path non-empty, so it cannot be replaced as an empty directory
  // might be.
  std::filesystem::create_directories(vault_path() / "occupied");

  ServerDraft edit;
  edit.id = web.id;
  edit.name = "web";
  edit.host = "h";
  edit.username = "u";
  edit.port = 22;
  edit.secrets.password = "new";
  auto failed = save_server(*state, edit);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not finalize the encrypted credential vault: "))
      << failed.error();
  // Memory must agree with the last successful write, or the session would show a password that a
  // restart loses.
  EXPECT_EQ(password_of(web.id), "old");
  // The blocking directory has to go first, since a file cannot be renamed over it.
  std::filesystem::remove_all(vault_path());
  std::filesystem::rename(moved, vault_path());
  EXPECT_EQ(file_bytes(vault_path()), before);
}

TEST_F(VaultLifecycle, APoisonedVaultLockReadsAsLockedAndFailsOperations) {
  EXPECT_THROW(
      {
        auto vault = state->vault.lock();
        throw std::runtime_error("holder died");
      },
      std::runtime_error);
  // Status has no error to return, so a poisoned lock shows as both flags false, while the
  // operations below report it by message.
  EXPECT_FALSE(status().configured);
  EXPECT_FALSE(status().unlocked);
  EXPECT_EQ(unlock_credentials(state->vault, kMaster).error(),
            "Credential vault lock was poisoned");
  EXPECT_EQ(lookup_credential(state->vault, "x", SecretKind::Password).error(),
            "Credential vault lock was poisoned");
  // The database keeps working.
  EXPECT_TRUE(get_state(*state));
}

}  // namespace
}  // namespace qm
