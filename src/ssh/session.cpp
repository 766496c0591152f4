#include "ssh/session.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/error_object.h"
#include "core/home.h"
#include "core/secret.h"
#include "core/text.h"
#include "ssh/bastion_relay.h"
#include "ssh/host_keys.h"
#include "ssh/keyboard_interactive.h"
#include "ssh/ssh_agent.h"

namespace qm {
namespace {

constexpr std::size_t kChainLimit = 16;
constexpr auto kConnectTimeout = std::chrono::seconds(12);
constexpr auto kIoTimeout = std::chrono::seconds(35);
constexpr long kSessionTimeoutMs = 35'000;
// During the handshake and the login, how long a wait for the server lasts before the cancel
// token is looked at again.
constexpr auto kCancelSlice = std::chrono::milliseconds(40);
constexpr std::string_view kServerSilent = "the server did not answer for 35 seconds";

// Runs one libssh2 step of the handshake or the login with the session non-blocking: `step` is
// called again while it reports LIBSSH2_ERROR_EAGAIN, the socket waited on in short slices in
// between, so a cancel ends it within a slice rather than after the server's silence runs out.
// The session's own time limit still holds: a server silent for kIoTimeout fails the step with
// `silent` (which gets kServerSilent). Returns the step's last result.
template <typename Step>
Result<int> drive(LIBSSH2_SESSION* session, int fd, const CancelToken& token, Step step,
                  std::string_view silent) {
  struct Blocking {
    LIBSSH2_SESSION* session;
    ~Blocking() { libssh2_session_set_blocking(session, 1); }
  } restore{session};
  libssh2_session_set_blocking(session, 0);
  const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  while (true) {
    const int rc = step();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    TRY(check_cancelled(token));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format(fmt::runtime(silent), kServerSilent));
    }
    wait_for_session(fd, session, kCancelSlice);
    TRY(check_cancelled(token));
  }
}

// The result of a libssh2 call that answers with a pointer: null and "would block" is EAGAIN.
int pointer_step(LIBSSH2_SESSION* session, const void* result) {
  if (result) return 0;
  return libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN ? LIBSSH2_ERROR_EAGAIN : -1;
}

// Phrases of the failures that another attempt cannot mend: a refused password or key, a
// missing secret or key file, a host key the user revoked. Compared in lower case with the whole
// error text.
constexpr std::array<std::string_view, 8> kFinalLoginPhrases{
    "authentication failed",        // "Password authentication failed for", "SSH key ..."
    "authentication was rejected",  // "SSH authentication was rejected by"
    "no password is stored",        // "No password is stored for"
    "private key does not exist",   // "The SSH private key does not exist"
    "choose an ssh private key",    // "Choose an SSH private key for"
    "has been revoked in ~/.ssh/known_hosts",
    "no ssh agent is running",
    "the ssh agent holds no keys",
};

// A stored secret; an empty one counts as none.
Result<std::optional<std::string>> stored_secret(const SessionSources& sources,
                                                 const ServerProfile& profile, SecretKind kind) {
  auto secret = sources.lookup_secret(profile.id, kind);
  if (secret && *secret && (*secret)->empty()) return std::optional<std::string>();
  return secret;
}

Result<Socket> forward_through_bastion(const ServerProfile& profile, BastionChain& chain,
                                       const SessionSources& sources, const CancelToken& token,
                                       std::unique_ptr<BastionRelay>& relay) {
  auto bastion = sources.load_profile(*profile.jump_host_id);
  if (!bastion)
    return fail(fmt::format("The bastion selected for {} no longer exists", profile.name));
  auto bastion_session = establish_session(*bastion, chain, sources, token);
  if (!bastion_session) {
    // A bastion's unknown or changed host key, or a locked vault, must reach the page as
    // itself so the user can trust the key or unlock and retry; other failures name the hop.
    if (is_structured_error(bastion_session.error())) return fail(bastion_session.error());
    return fail(
        fmt::format("Could not connect through {}: {}", bastion->name, bastion_session.error()));
  }
  TRY(check_cancelled(token));
  LIBSSH2_SESSION* const bastion_handle = bastion_session->get();
  ChannelHandle channel;
  TRY(drive(
      bastion_handle, bastion_session->fd(), token,
      [&] {
        channel.reset(libssh2_channel_direct_tcpip_ex(bastion_handle, profile.host.c_str(),
                                                      profile.port, "127.0.0.1", 22));
        return pointer_step(bastion_handle, channel.get());
      },
      "Could not open forwarded SSH channel: {}"));
  if (!channel) {
    return fail(
        fmt::format("Could not open forwarded SSH channel: {}", ssh_error(bastion_session->get())));
  }
  auto pair = loopback_pair();
  if (!pair) return fail(fmt::format("Could not prepare the bastion relay: {}", pair.error()));
  static_cast<void>(tune_ssh_socket(pair->second.fd(), kIoTimeout));
  relay = std::make_unique<BastionRelay>(std::move(pair->second), std::move(channel),
                                         std::move(*bastion_session), token);
  return std::move(pair->first);
}

Result<> authenticate_with_key(LIBSSH2_SESSION* session, int fd, const ServerProfile& profile,
                               const SessionSources& sources, const CancelToken& token) {
  if (!profile.key_path) return fail(fmt::format("Choose an SSH private key for {}", profile.name));
  std::filesystem::path key_file = *profile.key_path;
  if (profile.key_path->starts_with("~/")) {
    if (auto home = home_directory()) key_file = *home / profile.key_path->substr(2);
  }
  std::error_code error;
  if (!std::filesystem::exists(key_file, error)) {
    return fail(fmt::format("The SSH private key does not exist: {}", key_file.string()));
  }
  auto passphrase = TRY(stored_secret(sources, profile, SecretKind::KeyPassphrase));
  const auto driven = drive(
      session, fd, token,
      [&] {
        return libssh2_userauth_publickey_fromfile_ex(
            session, profile.username.c_str(), static_cast<unsigned>(profile.username.size()),
            nullptr, key_file.c_str(), passphrase ? passphrase->c_str() : nullptr);
      },
      fmt::format("Could not log in to {}: {{}}", profile.name));
  if (passphrase) wipe(*passphrase);
  const int rc = TRY(driven);
  if (rc != 0) {
    return fail(
        fmt::format("SSH key authentication failed for {}: {}", profile.name, ssh_error(session)));
  }
  if (!libssh2_userauth_authenticated(session)) {
    return fail(fmt::format("SSH authentication was rejected by {}", profile.name));
  }
  return {};
}

// Offers the agent's keys in its order until the server accepts one. A key the server refuses,
// or one the agent will not sign with (a token unplugged, a confirmation declined), passes the
// turn to the next.
Result<> authenticate_with_agent(LIBSSH2_SESSION* session, int fd, const ServerProfile& profile,
                                 const CancelToken& token) {
  const auto agent = TRY(SshAgent::open(session));
  if (agent.keys().empty()) return fail(std::string(kAgentHoldsNoKeys));
  for (auto* key : agent.keys()) {
    const int rc = TRY(drive(
        session, fd, token,
        [&] { return libssh2_agent_userauth(agent.get(), profile.username.c_str(), key); },
        fmt::format("Could not log in to {}: {{}}", profile.name)));
    if (rc == 0 && libssh2_userauth_authenticated(session)) return {};
    if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED &&
        rc != LIBSSH2_ERROR_AGENT_PROTOCOL && rc != 0) {
      return fail(fmt::format("SSH agent authentication failed for {}: {}", profile.name,
                              ssh_error(session)));
    }
  }
  return fail(fmt::format(
      "SSH agent authentication failed for {}: the server accepted no key the agent offered",
      profile.name));
}

// libssh2 hands the session's abstract pointer to the keyboard-interactive callback.
void answer_prompts(const char*, int, const char*, int, int count,
                    const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                    LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  if (count <= 0 || !prompts || !responses || !abstract || !*abstract) return;
  auto* responder = static_cast<KeyboardInteractiveResponder*>(*abstract);
  std::vector<KeyboardPrompt> asked;
  for (int i = 0; i < count; ++i) {
    asked.push_back({std::string(prompts[i].text ? prompts[i].text : "", prompts[i].length),
                     prompts[i].echo != 0});
  }
  auto answers = responder->respond(asked);
  for (int i = 0; i < count; ++i) {
    // libssh2 frees the answers with free().
    auto* text = static_cast<char*>(std::malloc(answers[i].size() + 1));
    if (!text) continue;
    std::memcpy(text, answers[i].c_str(), answers[i].size() + 1);
    responses[i].text = text;
    responses[i].length = static_cast<unsigned>(answers[i].size());
    wipe(answers[i]);
  }
}

std::vector<std::string> split_methods(std::string_view list) {
  std::vector<std::string> methods;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    methods.push_back(trim(list.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return methods;
}

Result<> authenticate_with_password(LIBSSH2_SESSION* session, int fd, const ServerProfile& profile,
                                    const SessionSources& sources, const CancelToken& token) {
  auto password = TRY(stored_secret(sources, profile, SecretKind::Password));
  if (!password) {
    return fail(
        fmt::format("No password is stored for {}. Edit its connection to add it.", profile.name));
  }
  struct Wiper {
    std::string& text;
    ~Wiper() { wipe(text); }
  } wiper{*password};

  const char* user = profile.username.c_str();
  const auto user_length = static_cast<unsigned>(profile.username.size());
  const std::string silent = fmt::format("Could not log in to {}: {{}}", profile.name);
  const char* offered = nullptr;
  TRY(drive(
      session, fd, token,
      [&] {
        offered = libssh2_userauth_list(session, user, user_length);
        return pointer_step(session, offered);
      },
      silent));
  if (!offered && libssh2_userauth_authenticated(session)) return {};  // "none" was enough
  const std::string list = offered ? offered : "";
  const auto methods = split_methods(list);
  const bool known = !list.empty();
  auto offers = [&](std::string_view method) {
    return !known || std::find(methods.begin(), methods.end(), method) != methods.end();
  };
  if (!offers("password") && !offers("keyboard-interactive")) {
    return fail(fmt::format(
        "Password authentication is not supported by {} (server offers: {}). Try using an SSH "
        "private key.",
        profile.name, list));
  }

  std::optional<std::string> password_error;
  std::optional<std::string> keyboard_error;
  if (offers("password")) {
    const int rc = TRY(drive(
        session, fd, token,
        [&] {
          return libssh2_userauth_password_ex(session, user, user_length, password->c_str(),
                                              static_cast<unsigned>(password->size()), nullptr);
        },
        silent));
    if (rc != 0) password_error = ssh_error(session);
  }
  KeyboardInteractiveResponder responder(*password);
  if (offers("keyboard-interactive") && !libssh2_userauth_authenticated(session)) {
    void** abstract = libssh2_session_abstract(session);
    *abstract = &responder;
    const auto rc = drive(
        session, fd, token,
        [&] {
          return libssh2_userauth_keyboard_interactive_ex(session, user, user_length,
                                                          answer_prompts);
        },
        silent);
    *abstract = nullptr;
    if (!rc) return fail(rc.error());
    if (*rc != 0) keyboard_error = ssh_error(session);
  }
  if (libssh2_userauth_authenticated(session)) return {};
  if (responder.challenge()) {
    return fail(fmt::format(
        "Authentication for {} requires multi-factor authentication or an interactive challenge "
        "('{}'), which is not supported for stored password connections. Consider using an SSH "
        "key.",
        profile.name, *responder.challenge()));
  }
  std::string detail = "Authentication rejected";
  if (password_error && keyboard_error) {
    detail = *password_error == *keyboard_error
                 ? *password_error
                 : fmt::format("password attempt: {}; keyboard-interactive attempt: {}",
                               *password_error, *keyboard_error);
  } else if (password_error || keyboard_error) {
    detail = password_error ? *password_error : *keyboard_error;
  }
  return fail(fmt::format("Password authentication failed for {}: {}", profile.name, detail));
}

}  // namespace

SshSession::SshSession(SessionHandle session, Socket socket, std::unique_ptr<BastionRelay> relay)
    : m_relay(std::move(relay)), m_socket(std::move(socket)), m_session(std::move(session)) {}
SshSession::SshSession(SshSession&&) noexcept = default;

SshSession& SshSession::operator=(SshSession&& other) noexcept {
  if (this != &other) {
    SshSession ending(std::move(*this));  // the session held so far ends in the usual order
    m_relay = std::move(other.m_relay);
    m_socket = std::move(other.m_socket);
    m_session = std::move(other.m_session);
  }
  return *this;
}

SshSession::~SshSession() {
  // Freeing a session closes the channels still open on it, and closing one waits for the
  // server's answer: a session in non-blocking mode then gives up and stays allocated, one in
  // blocking mode waits as long as the server takes. A session being dropped has nothing more
  // to say (a goodbye, if any, was said before), so its socket is shut first and the free
  // completes at once; the server sees the connection end.
  if (m_session && m_socket) ::shutdown(m_socket.fd(), SHUT_RDWR);
}

bool is_final_connect_failure(std::string_view error) {
  return is_structured_error(error) || contains_any(to_lower_ascii(error), kFinalLoginPhrases);
}

SessionSources session_sources(LocalData& data) {
  return SessionSources{[&data](const std::string& id) { return load_profile(data.db, id); },
                        [&data](const std::string& id, SecretKind kind) {
                          return lookup_credential(data.vault, id, kind);
                        }};
}

Result<SshSession> open_transport(const ServerProfile& profile, BastionChain& chain,
                                  const SessionSources& sources, const CancelToken& token) {
  TRY(check_cancelled(token));
  std::unique_ptr<BastionRelay> relay;
  Socket socket = profile.jump_host_id
                      ? TRY(forward_through_bastion(profile, chain, sources, token, relay))
                      : TRY(connect_tcp(profile.host, profile.port, kConnectTimeout));
  static_cast<void>(tune_ssh_socket(socket.fd(), kIoTimeout));

  ensure_libssh2_initialized();
  SessionHandle session(libssh2_session_init());
  if (!session) return fail("Could not create SSH session: out of memory");
  libssh2_session_set_timeout(session.get(), kSessionTimeoutMs);
  const int rc = TRY(drive(
      session.get(), socket.fd(), token,
      [&] { return libssh2_session_handshake(session.get(), socket.fd()); },
      "SSH handshake failed: {}"));
  if (rc != 0) return fail(fmt::format("SSH handshake failed: {}", ssh_error(session.get())));
  TRY(check_cancelled(token));
  return SshSession(std::move(session), std::move(socket), std::move(relay));
}

Result<SshSession> establish_session(const ServerProfile& profile, BastionChain& chain,
                                     const SessionSources& sources, const CancelToken& token) {
  if (std::find(chain.begin(), chain.end(), profile.id) != chain.end()) {
    return fail("Bastion profiles contain a connection cycle");
  }
  if (chain.size() >= kChainLimit) return fail("Bastion chains are limited to 16 profiles");
  chain.push_back(profile.id);

  auto session = TRY(open_transport(profile, chain, sources, token));
  // The key is checked before any credential leaves this machine.
  TRY(verify_host_key(session.get(), profile.host, profile.port));
  switch (profile.auth_method) {
    case AuthMethod::PrivateKey:
      TRY(authenticate_with_key(session.get(), session.fd(), profile, sources, token));
      break;
    case AuthMethod::Agent:
      TRY(authenticate_with_agent(session.get(), session.fd(), profile, token));
      break;
    case AuthMethod::Password:
      TRY(authenticate_with_password(session.get(), session.fd(), profile, sources, token));
      break;
  }
  libssh2_keepalive_config(session.get(), 1, 15);
  TRY(check_cancelled(token));
  chain.pop_back();
  return session;
}

Result<SshSession> establish_session(const ServerProfile& profile, const SessionSources& sources,
                                     const CancelToken& token) {
  BastionChain chain;
  return establish_session(profile, chain, sources, token);
}

}  // namespace qm
