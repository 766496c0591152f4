// The bytes of the credential vault file, without the file and without the key derivation.
//
// Layout: "QUILLMERE-CREDENTIALS", version byte 1, 16-byte Argon2id salt, 12-byte AES-GCM nonce,
// AES-256-GCM ciphertext of a compact JSON document, 16-byte tag.
//
//   const VaultHeader header = TRY(read_vault_header(bytes));    // magic, version, salt, nonce
//   ... derive the key from the master password and header.salt (vault_file.h), then:
//   SecretsMap secrets = TRY(open_vault_body(header, key));      // decrypts and decodes
//   const auto sealed = TRY(seal_vault(secrets, key, salt, TRY(new_vault_nonce())));
//
// Keeping this apart from the file and from Argon2 lets the parsing after key derivation run
// with a fixed key, millions of times (tests/fuzz/vault_fuzz.cpp).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"

namespace qm {

using VaultKey = SecretBytes<32>;
using VaultSalt = std::array<unsigned char, 16>;
using VaultNonce = std::array<unsigned char, 12>;

// One profile's secrets; none of them present means the entry can go.
struct ServerSecrets {
  std::optional<std::string> password;
  std::optional<std::string> key_passphrase;
  std::optional<std::string> sudo_password;

  ServerSecrets() = default;
  ServerSecrets(const ServerSecrets&) = default;
  ServerSecrets(ServerSecrets&&) = default;
  ServerSecrets& operator=(const ServerSecrets&) = default;
  ServerSecrets& operator=(ServerSecrets&&) = default;
  ~ServerSecrets();

  bool empty() const { return !password && !key_passphrase && !sudo_password; }
  bool operator==(const ServerSecrets&) const = default;
};

// Profile id to that profile's secrets.
using SecretsMap = std::map<std::string, ServerSecrets>;

// The parts of a vault file before decryption. `sealed` (ciphertext then tag) points into the
// bytes the header was read from.
struct VaultHeader {
  VaultSalt salt{};
  VaultNonce nonce{};
  std::span<const unsigned char> sealed;
};

// Fails with "The encrypted credential vault has an unsupported format." (too short, another
// magic) or "... unsupported version.".
[[nodiscard]] Result<VaultHeader> read_vault_header(std::span<const unsigned char> bytes);

// Decrypts and decodes the document. A failed decryption, however it failed, is
// kMasterPasswordInvalid (vault_errors.h): nothing can tell a wrong password from a damaged
// file. A document that decrypts but is not the expected JSON is "The encrypted credential vault
// could not be decoded.".
[[nodiscard]] Result<SecretsMap> open_vault_body(const VaultHeader& header, const VaultKey& key);

// A fresh random nonce: one must never repeat under one key, and the key lives as long as the
// salt. Fails only when the system has no random source: "Could not encrypt the credential vault".
[[nodiscard]] Result<VaultNonce> new_vault_nonce();

// The whole file: header, then `plaintext` sealed under `key` and `nonce`.
[[nodiscard]] Result<std::vector<unsigned char>> seal_vault_document(std::string_view plaintext,
                                                                     const VaultKey& key,
                                                                     const VaultSalt& salt,
                                                                     const VaultNonce& nonce);

// The whole file for `secrets`, encoded as the compact JSON document.
[[nodiscard]] Result<std::vector<unsigned char>> seal_vault(const SecretsMap& secrets,
                                                            const VaultKey& key,
                                                            const VaultSalt& salt,
                                                            const VaultNonce& nonce);

}  // namespace qm
