#include "ssh/host_key_trust.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.h"
#include "ssh/host_keys.h"
#include "ssh/known_hosts.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPromptStale =
    "The SSH host-key prompt no longer matches this bastion chain";
constexpr std::string_view kNoHostKey = "The SSH server did not present a host key";
constexpr std::string_view kNoHome =
    "Could not locate your home directory for SSH host verification";
constexpr std::string_view kUnknownAlgorithm = "Could not determine the SSH host key algorithm";
constexpr std::string_view kCreateSshDirFailure = "Could not create ~/.ssh: {}";
constexpr std::string_view kSaveFailure = "Could not save ~/.ssh/known_hosts: {}";
constexpr std::string_view kRecordFailure = "Could not record the new SSH host key: {}";

// Every command runs on its own worker, and the page may answer two prompts at once. Edits of
// the file take turns, so a replacement cannot put back a file that misses a line appended while
// it was being rewritten.
std::mutex g_known_hosts_edits;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A descriptor closed on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  // Closes now, for the callers that must hear about a failed close.
  int close() { return ::close(std::exchange(m_fd, -1)); }

 private:
  int m_fd;
};

// The server's profile first, its outermost bastion last.
Result<std::vector<ServerProfile>> bastion_chain(const SessionSources& sources,
                                                 const std::string& server_id) {
  std::vector<ServerProfile> chain;
  std::set<std::string> seen;
  std::optional<std::string> next = server_id;
  while (next) {
    if (!seen.insert(*next).second) return fail("Bastion profiles contain a connection cycle");
    chain.push_back(TRY(sources.load_profile(*next)));
    next = chain.back().jump_host_id;
  }
  return chain;
}

// The profiles of the chain at host:port, outermost first: that is the order establishment meets
// them in, so the first of them is the one whose key stopped the connection.
std::vector<ServerProfile> candidates(const std::vector<ServerProfile>& chain,
                                      const std::string& host, std::uint16_t port) {
  std::vector<ServerProfile> found;
  for (auto profile = chain.rbegin(); profile != chain.rend(); ++profile) {
    if (profile->host == host && profile->port == port) found.push_back(*profile);
  }
  return found;
}

// A handshake with one profile of the chain, reached the way a connection reaches it: the
// bastions beyond it are logged in to, their own keys checked on the way.
Result<SshSession> reach(const ServerProfile& profile, const SessionSources& sources,
                         const CancelToken& token) {
  BastionChain chain{profile.id};
  return open_transport(profile, chain, sources, token);
}

struct PresentedKey {
  std::string blob;
  int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
};

Result<PresentedKey> presented_key(LIBSSH2_SESSION* session) {
  std::size_t length = 0;
  int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  const char* key = libssh2_session_hostkey(session, &length, &type);
  if (!key || length == 0) return fail(std::string(kNoHostKey));
  return PresentedKey{std::string(key, length), type};
}

Result<fs::path> known_hosts_file() {
  auto path = known_hosts_path();
  if (!path) return fail(std::string(kNoHome));
  return *path;
}

// ~/.ssh is private to its owner, as OpenSSH makes it; only the folders above it are made the
// ordinary way.
Result<> ensure_ssh_dir(const fs::path& dir) {
  std::error_code error;
  if (fs::is_directory(dir, error)) return {};
  fs::create_directories(dir.parent_path(), error);
  if (error) return fail(fmt::format(kCreateSshDirFailure, error.message()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int mkdir_error = errno;
    // Someone else may have made it in the meantime; a file in its place is still a failure.
    if (mkdir_error == EEXIST && fs::is_directory(dir, error)) return {};
    return fail(fmt::format(kCreateSshDirFailure, errno_text(mkdir_error)));
  }
  return {};
}

// One write, so the line lands whole after whatever other programs append; a line cut short is
// taken back.
Result<> append_line(const fs::path& path, std::string_view line) {
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return fail(fmt::format("Could not open ~/.ssh/known_hosts: {}", errno_text(errno)));
  }
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  // A file whose last line has no line break would swallow the new line into it, breaking both
  // entries: start on a line of our own.
  std::string text(line);
  char last = '\n';
  if (before.st_size > 0 && ::pread(file.get(), &last, 1, before.st_size - 1) == 1 &&
      last != '\n') {
    text.insert(0, 1, '\n');
  }
  line = text;
  ssize_t written = -1;
  do {
    written = ::write(file.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  if (static_cast<std::size_t>(written) != line.size()) {
    static_cast<void>(::ftruncate(file.get(), before.st_size));
    return fail(fmt::format(kSaveFailure, "the line was only partly written"));
  }
  if (::fsync(file.get()) != 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  if (file.close() != 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  return {};
}

// The new text goes to a file beside the old one, which a rename then puts in its place: a write
// that fails half-way leaves the user's file as it was. The new file keeps the old one's
// permissions.
Result<> write_known_hosts(const fs::path& path, std::string_view text) {
  std::string temporary = path.string() + ".quillmere-XXXXXX";
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  struct Remover {
    const std::string& path;
    bool armed = true;
    ~Remover() {
      if (armed) ::unlink(path.c_str());
    }
  } remover{temporary};

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(file.get(), old.st_mode & 07777) != 0) {
    return fail(fmt::format(kSaveFailure, errno_text(errno)));
  }
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  if (file.close() != 0) return fail(fmt::format(kSaveFailure, errno_text(errno)));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(fmt::format(kSaveFailure, errno_text(errno)));
  }
  remover.armed = false;
  // The rename is done and cannot be taken back; syncing the folder only makes it last sooner.
  FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) static_cast<void>(::fsync(folder.get()));
  return {};
}

}  // namespace

Result<std::string> host_key_algorithm(std::string_view key_blob) {
  if (key_blob.size() < 4) return fail(std::string(kUnknownAlgorithm));
  const auto* bytes = reinterpret_cast<const unsigned char*>(key_blob.data());
  const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  if (length == 0 || key_blob.size() - 4 < length) return fail(std::string(kUnknownAlgorithm));
  const std::string_view name = key_blob.substr(4, length);
  if (!is_valid_utf8(name)) return fail(std::string(kUnknownAlgorithm));
  return std::string(name);
}

Result<> accept_host_key(const SessionSources& sources, const std::string& server_id,
                         const std::string& expected_host, std::uint16_t expected_port,
                         const std::string& expected_fingerprint, const CancelToken& token) {
  const auto chain = TRY(bastion_chain(sources, server_id));
  const auto found = candidates(chain, expected_host, expected_port);
  if (found.empty()) return fail(std::string(kPromptStale));
  const ServerProfile& candidate = found.front();

  PresentedKey key;
  {
    auto session = TRY(reach(candidate, sources, token));
    key = TRY(presented_key(session.get()));
  }
  const std::string presented = host_key_fingerprint(key.blob);
  if (presented != expected_fingerprint) {
    return fail(fmt::format(
        "The SSH host key for {} changed before it could be accepted. Expected {}, but the server "
        "now presents {}. Connect again to review it.",
        candidate.host, expected_fingerprint, presented));
  }

  TRY(check_cancelled(token));
  const fs::path path = TRY(known_hosts_file());
  TRY(ensure_ssh_dir(path.parent_path()));
  const std::string algorithm = TRY(host_key_algorithm(key.blob));
  const std::string name = known_hosts_name(candidate.host, candidate.port);
  const std::string line =
      fmt::format("{} {} {} added by Quillmere\n", name, algorithm, encode_base64(key.blob));
  const std::lock_guard lock(g_known_hosts_edits);
  // A key the user revoked stays refused, however the prompt was answered.
  const std::string text = TRY(read_known_hosts(path));
  if (check_host_key(text, candidate.host, candidate.port, key.blob).verdict ==
      KnownHostVerdict::Revoked) {
    return fail(revoked_host_key_text(candidate.host, candidate.port));
  }
  return append_line(path, line);
}

Result<> replace_host_key(const SessionSources& sources, const std::string& server_id,
                          const std::string& expected_host, std::uint16_t expected_port,
                          const std::string& expected_fingerprint, const CancelToken& token) {
  const auto chain = TRY(bastion_chain(sources, server_id));
  std::optional<SshSession> session;
  const ServerProfile* target = nullptr;
  PresentedKey key;
  const auto found = candidates(chain, expected_host, expected_port);
  for (const ServerProfile& candidate : found) {
    auto connected = TRY(reach(candidate, sources, token));
    auto presented = TRY(presented_key(connected.get()));
    if (host_key_fingerprint(presented.blob) == expected_fingerprint) {
      session = std::move(connected);
      target = &candidate;
      key = std::move(presented);
      break;
    }
    // A profile whose key is already trusted is not the one the prompt was about; any other
    // key is a prompt of its own.
    TRY(verify_host_key(connected.get(), candidate.host, candidate.port));
  }
  if (!session) return fail(std::string(kPromptStale));
  session.reset();
  TRY(check_cancelled(token));

  const fs::path path = TRY(known_hosts_file());
  const std::string name = known_hosts_name(target->host, target->port);
  if (!is_plain_host_name(name)) {
    return fail(fmt::format(kRecordFailure, "the host name holds characters known_hosts cannot"));
  }
  const std::string algorithm = TRY(host_key_algorithm(key.blob));
  const std::lock_guard lock(g_known_hosts_edits);
  const std::string text = TRY(read_known_hosts(path));
  // The user was shown a changed key; if the file no longer records any key for the host, it was
  // edited since, and what they agreed to replace is gone.
  const KnownHostVerdict verdict =
      check_host_key(text, target->host, target->port, key.blob).verdict;
  if (verdict == KnownHostVerdict::Revoked) {
    return fail(revoked_host_key_text(target->host, target->port));
  }
  if (verdict != KnownHostVerdict::Trusted && verdict != KnownHostVerdict::Changed) {
    return fail(fmt::format(
        "The saved SSH host key for {} changed before it could be replaced. Connect again to "
        "review it.",
        target->host));
  }
  std::string edited = remove_known_host(text, name);
  if (!edited.empty() && edited.back() != '\n') edited.push_back('\n');
  edited +=
      fmt::format("{} {} {} replaced by Quillmere\n", name, algorithm, encode_base64(key.blob));
  TRY(ensure_ssh_dir(path.parent_path()));
  return write_known_hosts(path, edited);
}

Result<> accept_host_key(LocalData& data, const std::string& server_id,
                         const std::string& expected_host, std::uint16_t expected_port,
                         const std::string& expected_fingerprint, const CancelToken& token) {
  return accept_host_key(session_sources(data), server_id, expected_host, expected_port,
                         expected_fingerprint, token);
}

Result<> replace_host_key(LocalData& data, const std::string& server_id,
                          const std::string& expected_host, std::uint16_t expected_port,
                          const std::string& expected_fingerprint, const CancelToken& token) {
  return replace_host_key(session_sources(data), server_id, expected_host, expected_port,
                          expected_fingerprint, token);
}

}  // namespace qm
