/*
 * Runs the credential commands on one lock-guarded VaultState. Unlocking loads key, salt and
 * secrets into memory; lookups are then answered from there, and each change to a stored vault
 * rewrites the whole file. Key and salt are set and dropped together, because the file must carry
 * the salt its key was derived from. Whether a vault exists is asked of the disk each time, not
 * remembered. Where disk and memory both change, a failed write or delete leaves the held state as
 * it was before.
 */
#include "vault/vault_state.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

constexpr std::size_t kMinimumMasterPasswordLength = 8;

// The error_code overload keeps exists() from throwing; a probe that fails counts as no file.
bool vault_file_exists(const VaultState& vault) {
  std::error_code ignored;
  return std::filesystem::exists(vault.path, ignored);
}

// Without a key the message depends on the disk: an existing file means the user must unlock it,
// no file means a master password has yet to be chosen.
Result<> require_key(const VaultState& vault) {
  if (vault.key) return {};
  return fail(std::string(vault_file_exists(vault) ? kMasterPasswordRequired
                                                   : kMasterPasswordSetupRequired));
}

// Writes the held secrets with the held key and salt.
Result<> persist(const VaultState& vault) {
  if (!vault.key) return fail("The credential vault is locked");
  if (!vault.salt) return fail("The credential vault has no encryption salt");
  return write_vault(vault.path, vault.secrets, *vault.key, *vault.salt);
}

// Runs `change` on the secrets map and persists it; the map is put back if the write fails.
template <class Change>
Result<> change_and_persist(VaultState& vault, Change&& change) {
  // A full copy, since `change` may touch the map in any way. Whichever map is discarded at the
  // end is wiped entry by entry through ~ServerSecrets.
  SecretsMap before = vault.secrets;
  change(vault.secrets);
  if (auto written = persist(vault); !written) {
    vault.secrets = std::move(before);
    return written;
  }
  return {};
}

// For an existing profile, an absent value keeps the stored secret, "" clears it and "abc"
// replaces it. For a new profile absent also clears, so nothing left under the same id is
// inherited.
void apply(std::optional<std::string>& secret, const std::optional<std::string>& value,
           ProfileAge age) {
  if (age == ProfileAge::Existing && !value) return;  // not given: keep what is stored
  if (value && !value->empty()) {
    secret = *value;
  } else {
    secret.reset();
  }
}

}  // namespace

Json to_json(const CredentialStatus& status) {
  Json json = Json::object();
  json["configured"] = status.configured;
  json["unlocked"] = status.unlocked;
  return json;
}

Result<SecretKind> parse_secret_kind(std::string_view kind) {
  if (kind == "password") return SecretKind::Password;
  if (kind == "key-passphrase") return SecretKind::KeyPassphrase;
  if (kind == "sudo-password") return SecretKind::SudoPassword;
  return fail("Unknown credential type");
}

bool has_non_empty_secret(const ServerSecrets& draft) {
  auto non_empty = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  return non_empty(draft.password) || non_empty(draft.key_passphrase) ||
         non_empty(draft.sudo_password);
}

Result<> check_master_password(std::string_view password) {
  std::size_t characters = 0;
  for (unsigned char byte : password) {
    // UTF-8 continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 is counted, A9 is not, so
    // eight of them pass as 8 characters although they take 16 bytes.
    if ((byte & 0xC0) != 0x80) ++characters;  // count lead bytes only
  }
  if (characters < kMinimumMasterPasswordLength) {
    return fail(fmt::format("A master password must be at least {} characters long.",
                            kMinimumMasterPasswordLength));
  }
  return {};
}

CredentialStatus get_credential_status(VaultHandle& handle) {
  auto vault = handle.lock();
  // The return type has no room for an error, so a failed lock is reported as neither configured
  // nor unlocked.
  if (!vault) return {};
  return {vault_file_exists(**vault), (*vault)->key.has_value()};
}

Result<CredentialStatus> unlock_credentials(VaultHandle& handle, std::string_view master_password) {
  TRY(check_master_password(master_password));
  auto vault = TRY(handle.lock());
  // State is assigned only after the read succeeds, so a wrong password leaves an already unlocked
  // vault as it was.
  if (vault_file_exists(*vault)) {
    // One key derivation: the read hands back the key it derived.
    auto opened = TRY(read_vault_with_key(vault->path, master_password));
    vault->key = std::move(opened.key);
    vault->salt = opened.contents.salt;
    vault->secrets = std::move(opened.contents.secrets);
  } else {
    // With no file there is nothing to check the password against, so it becomes the new master
    // password. Nothing is written yet: the result is configured false, unlocked true, and
    // unlocking again before a secret is stored simply replaces key and salt.
    const VaultSalt salt = new_vault_salt();
    auto key = TRY(derive_vault_key(master_password, salt));
    vault->key = std::move(key);
    vault->salt = salt;
    vault->secrets.clear();
  }
  return CredentialStatus{vault_file_exists(*vault), true};
}

Result<CredentialStatus> change_master_password(VaultHandle& handle,
                                                std::string_view current_password,
                                                std::string_view new_password) {
  TRY(check_master_password(current_password));
  TRY(check_master_password(new_password));
  auto vault = TRY(handle.lock());
  if (!vault_file_exists(*vault)) return fail(std::string(kMasterPasswordNotConfigured));
  // Reading from disk proves the current password and supplies the secrets, so this also works
  // while the vault is locked.
  auto contents = TRY(read_vault(vault->path, current_password));
  const VaultSalt salt = new_vault_salt();
  auto key = TRY(derive_vault_key(new_password, salt));
  // The file is written before memory changes. If it fails, the held key and salt are still the
  // earlier pair.
  TRY(write_vault(vault->path, contents.secrets, key, salt));
  vault->key = std::move(key);
  vault->salt = salt;
  vault->secrets = std::move(contents.secrets);
  return CredentialStatus{true, true};
}

Result<> reset_credentials(VaultHandle& handle, std::string_view master_password) {
  TRY(check_master_password(master_password));
  auto vault = TRY(handle.lock());
  if (vault_file_exists(*vault)) {
    // The contents are discarded; the read only proves the password, and a failure returns before
    // anything is deleted.
    TRY(read_vault(vault->path, master_password));
    std::error_code error;
    // remove() returns false without an error when the file is already gone, which counts as
    // success here.
    if (!std::filesystem::remove(vault->path, error) && error) {
      return fail(
          fmt::format("Could not reset the encrypted credential vault: {}", error.message()));
    }
  }
  vault->key.reset();
  vault->salt.reset();
  vault->secrets.clear();
  return {};
}

Result<std::optional<std::string>> lookup_credential(VaultHandle& handle,
                                                     const std::string& profile_id,
                                                     SecretKind kind) {
  auto vault = TRY(handle.lock());
  // Unlike require_key, a vault that was never set up is no error here: it simply has no secret to
  // offer.
  if (!vault->key) {
    if (vault_file_exists(*vault)) return fail(std::string(kMasterPasswordRequired));
    return std::optional<std::string>();
  }
  auto entry = vault->secrets.find(profile_id);
  // An unknown profile and a known one lacking this kind of secret both give an empty optional.
  if (entry == vault->secrets.end()) return std::optional<std::string>();
  switch (kind) {
    case SecretKind::Password:
      return entry->second.password;
    case SecretKind::KeyPassphrase:
      return entry->second.key_passphrase;
    case SecretKind::SudoPassword:
      return entry->second.sudo_password;
  }
  return std::optional<std::string>();
}

// The lock is released on return, so the answer may be outdated by the next call; update_secrets
// therefore checks again under its own lock.
Result<> check_vault_ready(VaultHandle& handle) {
  auto vault = TRY(handle.lock());
  return require_key(*vault);
}

Result<> update_secrets(VaultHandle& handle, const std::string& profile_id, ProfileAge age,
                        const ServerSecrets& draft) {
  auto vault = TRY(handle.lock());
  TRY(require_key(*vault));
  return change_and_persist(*vault, [&](SecretsMap& secrets) {
    // operator[] creates the entry if the profile has none. If it is still empty after the three
    // fields are applied, it is erased again, which must come last because `entry` refers into the
    // map.
    ServerSecrets& entry = secrets[profile_id];
    apply(entry.password, draft.password, age);
    apply(entry.key_passphrase, draft.key_passphrase, age);
    apply(entry.sudo_password, draft.sudo_password, age);
    if (entry.empty()) secrets.erase(profile_id);
  });
}

Result<> remove_secrets(VaultHandle& handle, const std::string& profile_id) {
  auto vault = TRY(handle.lock());
  // Without a file the removal needs no key, so a profile can be deleted before any master
  // password is set. Once a file exists a key is required, and removing the last entry still
  // writes a vault, just an empty one.
  if (!vault_file_exists(*vault)) {
    vault->secrets.erase(profile_id);
    return {};
  }
  TRY(require_key(*vault));
  return change_and_persist(*vault, [&](SecretsMap& secrets) { secrets.erase(profile_id); });
}

}  // namespace qm
