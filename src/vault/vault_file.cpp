#include "vault/vault_file.h"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/ids.h"
#include "core/json.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

constexpr std::string_view kMagic = "QUILLMERE-CREDENTIALS";
constexpr unsigned char kFormatVersion = 1;
constexpr std::size_t kVersionOffset = kMagic.size();
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kNonceOffset = kSaltOffset + std::tuple_size_v<VaultSalt>;
constexpr std::size_t kSealedOffset = kNonceOffset + kNonceSize;
constexpr std::size_t kTagSize = 16;
// Anything shorter cannot even hold one byte of sealed data, so it is not one of our files.
constexpr std::size_t kMinimumReadableSize = kSealedOffset + 1;

constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonMemoryKib = 65536;
constexpr std::uint32_t kArgonLanes = 1;

constexpr std::string_view kNotDecoded = "The encrypted credential vault could not be decoded.";

using Nonce = std::array<unsigned char, kNonceSize>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Plaintext and the JSON tree built from it hold every secret in the clear; these wipe them on
// every way out of a function, early returns included.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : m_text(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(m_text); }

 private:
  std::string& m_text;
};

template <class J>
void wipe_strings(J& value) {
  if (value.is_string()) {
    wipe(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

template <class J>
class WipeJsonOnExit {
 public:
  explicit WipeJsonOnExit(J& value) : m_value(value) {}
  WipeJsonOnExit(const WipeJsonOnExit&) = delete;
  WipeJsonOnExit& operator=(const WipeJsonOnExit&) = delete;
  ~WipeJsonOnExit() { wipe_strings(m_value); }

 private:
  J& m_value;
};

Result<std::vector<unsigned char>> read_whole_file(const std::filesystem::path& path) {
  auto failed = [](int error) {
    return fail(
        fmt::format("Could not read the encrypted credential vault: {}", errno_text(error)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::vector<unsigned char> bytes;
  std::array<unsigned char, 4096> chunk{};
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return bytes;
}

// Opens AES-256-GCM with our 12-byte nonce; `encrypt` picks the direction.
Result<CipherContext> start_cipher(const VaultKey& key, const Nonce& nonce, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("no cipher context");
  int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    return fail("cipher set-up failed");
  }
  return ctx;
}

// Appends ciphertext and tag to `out`.
Result<> seal(const VaultKey& key, const Nonce& nonce, std::string_view plaintext,
              std::vector<unsigned char>& out) {
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX - 64)) return fail("too large");
  auto ctx = TRY(start_cipher(key, nonce, true));
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data() + start, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + start + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + start + plaintext.size()) != 1) {
    return fail("encryption failed");
  }
  return {};
}

// Decrypts `sealed` (ciphertext then tag). Any failure, a short input included, is the one
// message that cannot tell a wrong password from a damaged file: there is no way to know which.
Result<std::string> open_sealed(const VaultKey& key, const Nonce& nonce,
                                std::span<const unsigned char> sealed) {
  auto invalid = [] { return fail(std::string(kMasterPasswordInvalid)); };
  if (sealed.size() < kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX))
    return invalid();
  std::size_t text_size = sealed.size() - kTagSize;
  auto ctx = start_cipher(key, nonce, false);
  if (!ctx) return invalid();
  // Built in place, so the plaintext never leaves a copy behind in a moved-from string.
  Result<std::string> plaintext(std::in_place, text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext->data());
  // The tag goes in before the ciphertext is processed; EVP_DecryptFinal_ex compares it in
  // constant time.
  std::array<unsigned char, kTagSize> tag{};
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  int written = 0;
  int final_written = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptUpdate(ctx->get(), out, &written, sealed.data(), static_cast<int>(text_size)) !=
          1 ||
      EVP_DecryptFinal_ex(ctx->get(), out + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != text_size) {
    wipe(*plaintext);
    return invalid();
  }
  return plaintext;
}

Result<std::optional<std::string>> decode_field(const nlohmann::json& entry, const char* name) {
  auto found = entry.find(name);
  if (found == entry.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(std::string(kNotDecoded));
  return std::optional<std::string>(found->get_ref<const std::string&>());
}

Result<SecretsMap> decode_document(std::string_view plaintext) {
  // The parser refuses malformed UTF-8 inside strings, so a decoded vault never holds text the
  // page could not show or that a later write could not encode.
  auto doc = nlohmann::json::parse(plaintext, nullptr, false);
  WipeJsonOnExit wipe_doc(doc);
  if (doc.is_discarded() || !doc.is_object()) return fail(std::string(kNotDecoded));
  SecretsMap secrets;
  auto servers = doc.find("servers");
  if (servers == doc.end()) return secrets;
  if (!servers->is_object()) return fail(std::string(kNotDecoded));
  for (const auto& item : servers->items()) {
    const auto& entry = item.value();
    if (!entry.is_object()) return fail(std::string(kNotDecoded));
    ServerSecrets s;
    s.password = TRY(decode_field(entry, "password"));
    s.key_passphrase = TRY(decode_field(entry, "key_passphrase"));
    s.sudo_password = TRY(decode_field(entry, "sudo_password"));
    secrets.emplace(item.key(), std::move(s));
  }
  return secrets;
}

Result<std::string> encode_document(const SecretsMap& secrets) {
  Json servers = Json::object();
  WipeJsonOnExit wipe_servers(servers);
  auto field = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  for (const auto& [id, s] : secrets) {
    Json entry = Json::object();
    entry["password"] = field(s.password);
    entry["key_passphrase"] = field(s.key_passphrase);
    entry["sudo_password"] = field(s.sudo_password);
    servers[id] = std::move(entry);
  }
  Json doc = Json::object();
  WipeJsonOnExit wipe_doc(doc);
  doc["servers"] = std::move(servers);
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's own text quotes the offending byte, which may belong to a password.
    return fail("Could not encode the encrypted credential vault: a value is not valid UTF-8 text");
  }
}

// The temporary file of one write: removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : m_path(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_created && !m_renamed) ::unlink(m_path.c_str());
  }

  Result<> create() {
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      return fail(
          fmt::format("Could not create the encrypted credential vault: {}", errno_text(errno)));
    }
    m_created = true;
    return {};
  }

  Result<> write_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      ssize_t put = ::write(m_fd, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(
            fmt::format("Could not write the encrypted credential vault: {}", errno_text(errno)));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
  }

  // Some file systems report a failed write-back only at close, so close counts as flushing.
  Result<> flush_and_close() {
    int error = ::fsync(m_fd) == 0 ? 0 : errno;
    if (::close(m_fd) != 0 && error == 0) error = errno;
    m_fd = -1;
    if (error != 0) {
      return fail(
          fmt::format("Could not flush the encrypted credential vault: {}", errno_text(error)));
    }
    return {};
  }

  // rename(2) replaces the old vault in one step: at every moment the path holds either the
  // complete old file or the complete new one, and a failed rename leaves the old one alone.
  Result<> rename_over(const std::filesystem::path& target) {
    if (::rename(m_path.c_str(), target.c_str()) != 0) {
      return fail(
          fmt::format("Could not finalize the encrypted credential vault: {}", errno_text(errno)));
    }
    m_renamed = true;
    return {};
  }

 private:
  std::filesystem::path m_path;
  int m_fd = -1;
  bool m_created = false;
  bool m_renamed = false;
};

// The start of every temporary name of a vault: ".quillmere.credentials.".
std::string temporary_prefix(const std::filesystem::path& vault) {
  return fmt::format(".{}.", vault.filename().string());
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36 || text[14] != '4' ||
      std::string_view("89ab").find(text[19]) == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
    if (hyphen ? text[i] != '-' : !hex) return false;
  }
  return true;
}

// Makes the rename itself survive a power cut. Best effort: the new file is complete either way,
// and a folder that cannot be opened or synced is no reason to report a saved vault as failed.
void sync_folder(const std::filesystem::path& folder) {
  const char* name = folder.empty() ? "." : folder.c_str();
  int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

ServerSecrets::~ServerSecrets() {
  if (password) wipe(*password);
  if (key_passphrase) wipe(*key_passphrase);
  if (sudo_password) wipe(*sudo_password);
}

VaultSalt new_vault_salt() {
  VaultSalt salt{};
  // As with ids: RAND_bytes fails only when the system has no entropy source at all.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("The system's random source is unavailable");
  }
  return salt;
}

Result<VaultKey> derive_vault_key(std::string_view master_password, const VaultSalt& salt) {
  auto failed = [](int code) {
    return fail(fmt::format("Could not derive the credential encryption key: {}",
                            argon2_error_message(code)));
  };
  if (master_password.size() > ARGON2_MAX_PWD_LENGTH) return failed(ARGON2_PWD_TOO_LONG);
  VaultKey key;
  // Filled in field by field rather than through argon2id_hash_raw so the algorithm version is
  // pinned here, not taken from whatever the installed library calls its default.
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // Only ARGON2_FLAG_CLEAR_PASSWORD would write through this pointer, and it is not set.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(master_password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(master_password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKib;
  ctx.lanes = kArgonLanes;
  ctx.threads = kArgonLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int code = argon2_ctx(&ctx, Argon2_id);
  if (code != ARGON2_OK) return failed(code);
  return key;
}

Result<OpenedVault> read_vault_with_key(const std::filesystem::path& path,
                                        std::string_view master_password) {
  auto bytes = TRY(read_whole_file(path));
  if (bytes.size() < kMinimumReadableSize ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes.begin(),
                  [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
    return fail("The encrypted credential vault has an unsupported format.");
  }
  if (bytes[kVersionOffset] != kFormatVersion) {
    return fail("The encrypted credential vault has an unsupported version.");
  }
  Result<OpenedVault> opened(std::in_place);
  VaultSalt& salt = opened->contents.salt;
  Nonce nonce{};
  std::copy_n(bytes.begin() + kSaltOffset, salt.size(), salt.begin());
  std::copy_n(bytes.begin() + kNonceOffset, nonce.size(), nonce.begin());
  std::span<const unsigned char> sealed(bytes.begin() + kSealedOffset, bytes.end());

  opened->key = TRY(derive_vault_key(master_password, salt));
  auto plaintext = TRY(open_sealed(opened->key, nonce, sealed));
  WipeOnExit wipe_plaintext(plaintext);
  opened->contents.secrets = TRY(decode_document(plaintext));
  return opened;
}

Result<VaultContents> read_vault(const std::filesystem::path& path,
                                 std::string_view master_password) {
  auto opened = TRY(read_vault_with_key(path, master_password));
  return std::move(opened.contents);
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const auto prefix = temporary_prefix(path);
  constexpr std::string_view kSuffix = ".tmp";
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix) ||
        !is_uuid_v4(std::string_view(name).substr(prefix.size(),
                                                  name.size() - prefix.size() - kSuffix.size())) ||
        !entry.is_regular_file(error) || entry.is_symlink(error)) {
      continue;
    }
    std::filesystem::remove(entry.path(), error);
  }
}

Result<> write_vault(const std::filesystem::path& path, const SecretsMap& secrets,
                     const VaultKey& key, const VaultSalt& salt) {
  remove_stale_temporaries(path);
  auto plaintext = TRY(encode_document(secrets));
  WipeOnExit wipe_plaintext(plaintext);

  // A nonce must never repeat under one key, and the key lives as long as the salt; a fresh
  // random nonce per write keeps repeats out of reach for any realistic number of saves.
  Nonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail("Could not encrypt the credential vault");
  }
  std::vector<unsigned char> bytes(kSealedOffset);
  bytes.reserve(kSealedOffset + plaintext.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  bytes[kVersionOffset] = kFormatVersion;
  std::copy(salt.begin(), salt.end(), bytes.begin() + kSaltOffset);
  std::copy(nonce.begin(), nonce.end(), bytes.begin() + kNonceOffset);
  if (!seal(key, nonce, plaintext, bytes)) return fail("Could not encrypt the credential vault");

  // Same folder, so the rename below never crosses file systems; the leading dot keeps it out of
  // sight, and the random part keeps two writers from ever sharing one temporary file.
  std::filesystem::path folder = path.parent_path();
  TempFile temp(folder / fmt::format("{}{}.tmp", temporary_prefix(path), new_uuid_v4()));
  TRY(temp.create());
  TRY(temp.write_all(bytes));
  TRY(temp.flush_and_close());
  TRY(temp.rename_over(path));
  sync_folder(folder);
  return {};
}

}  // namespace qm
