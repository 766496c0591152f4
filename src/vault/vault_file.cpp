#include "vault/vault_file.h"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/ids.h"

namespace qm {
namespace {

constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonMemoryKib = 65536;
constexpr std::uint32_t kArgonLanes = 1;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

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
  const auto bytes = TRY(read_whole_file(path));
  const VaultHeader header = TRY(read_vault_header(bytes));
  Result<OpenedVault> opened(std::in_place);
  opened->contents.salt = header.salt;
  opened->key = TRY(derive_vault_key(master_password, header.salt));
  opened->contents.secrets = TRY(open_vault_body(header, opened->key));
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
  const auto bytes = TRY(seal_vault(secrets, key, salt, TRY(new_vault_nonce())));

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
