// The credential vault as the running program holds it: locked at every start, unlocked with the
// master password, after which the derived key stays in memory so secrets can be read and stored
// without asking again.
//
// Every operation takes the vault lock for its whole duration (including key derivation and the
// file write) and never while the database lock is held. The vault file appears with the first
// stored secret; "configured" means it exists on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "vault/vault_file.h"

namespace qm {

inline constexpr std::string_view kVaultLockPoisoned = "Credential vault lock was poisoned";

struct VaultState {
  explicit VaultState(std::filesystem::path vault_path) : path(std::move(vault_path)) {}

  std::filesystem::path path;
  SecretsMap secrets;
  std::optional<VaultKey> key;  // present: unlocked
  std::optional<VaultSalt> salt;
};
using VaultHandle = Guarded<VaultState>;

struct CredentialStatus {
  bool configured = false;
  bool unlocked = false;
};
Json to_json(const CredentialStatus& status);

enum class SecretKind { Password, KeyPassphrase, SudoPassword };
// "password", "key-passphrase", "sudo-password"; anything else: "Unknown credential type".
[[nodiscard]] Result<SecretKind> parse_secret_kind(std::string_view kind);

// Whether a profile draft's secrets (absent = "not given", "" = clear) give a value to store.
bool has_non_empty_secret(const ServerSecrets& draft);

// At least 8 characters, counted as Unicode scalar values.
[[nodiscard]] Result<> check_master_password(std::string_view password);

// Commands. change and reset expect the caller to have ended live sessions first.
CredentialStatus get_credential_status(VaultHandle& vault);
[[nodiscard]] Result<CredentialStatus> unlock_credentials(VaultHandle& vault,
                                                          std::string_view master_password);
[[nodiscard]] Result<CredentialStatus> change_master_password(VaultHandle& vault,
                                                              std::string_view current_password,
                                                              std::string_view new_password);
[[nodiscard]] Result<> reset_credentials(VaultHandle& vault, std::string_view master_password);

// Operations for other subsystems.
[[nodiscard]] Result<std::optional<std::string>> lookup_credential(VaultHandle& vault,
                                                                   const std::string& profile_id,
                                                                   SecretKind kind);
// Ready when a key is held; otherwise the setup-required or unlock-required text.
[[nodiscard]] Result<> check_vault_ready(VaultHandle& vault);
enum class ProfileAge { New, Existing };
[[nodiscard]] Result<> update_secrets(VaultHandle& vault, const std::string& profile_id,
                                      ProfileAge age, const ServerSecrets& draft);
[[nodiscard]] Result<> remove_secrets(VaultHandle& vault, const std::string& profile_id);

}  // namespace qm
