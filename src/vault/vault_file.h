// The encrypted credential vault file, "quillmere.credentials".
//
// Layout (vault_format.h): "QUILLMERE-CREDENTIALS", version byte 1, 16-byte Argon2id salt,
// 12-byte AES-GCM nonce, AES-256-GCM ciphertext of a compact JSON document, 16-byte tag. The key
// is Argon2id (v0x13,
// 64 MiB, 3 passes, 1 lane, 32 bytes) of the master password. Any implementation of those
// published algorithms reads and writes the same files.
//
//   auto opened = TRY(read_vault_with_key(path, password));        // derives the key once
//   auto& [contents, key] = opened;
//   TRY(write_vault(path, contents.secrets, key, contents.salt));  // never derives
//
// The derivation is the whole cost of an unlock, so an unlock should derive exactly once:
// read_vault_with_key hands back the key it derived; read_vault followed by derive_vault_key
// would pay for it twice.
//
// Writes go to a temporary file beside the vault that is renamed over it, so the old file stays
// intact whatever fails. A write cut short by a crash leaves its temporary file, an older copy of
// the secrets; the next write, and start-up through remove_stale_temporaries, delete such files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "vault/vault_format.h"

namespace qm {

struct VaultContents {
  VaultSalt salt{};
  SecretsMap secrets;
};

VaultSalt new_vault_salt();

// Fails only for inputs beyond Argon2's limits:
// "Could not derive the credential encryption key: {}".
[[nodiscard]] Result<VaultKey> derive_vault_key(std::string_view master_password,
                                                const VaultSalt& salt);

struct OpenedVault {
  VaultContents contents;
  VaultKey key;  // derived from the master password and contents.salt
};

// Reads the vault and keeps the key derived on the way, for later writes.
[[nodiscard]] Result<OpenedVault> read_vault_with_key(const std::filesystem::path& path,
                                                      std::string_view master_password);

// read_vault_with_key without the key, for callers that only look.
[[nodiscard]] Result<VaultContents> read_vault(const std::filesystem::path& path,
                                               std::string_view master_password);

// Removes the temporary files of earlier writes of `path` that never finished: regular files in
// its folder named as write_vault names them (".quillmere.credentials.<uuid>.tmp"), nothing
// else. Best effort: what cannot be removed stays for the next try.
void remove_stale_temporaries(const std::filesystem::path& path);

[[nodiscard]] Result<> write_vault(const std::filesystem::path& path, const SecretsMap& secrets,
                                   const VaultKey& key, const VaultSalt& salt);

}  // namespace qm
