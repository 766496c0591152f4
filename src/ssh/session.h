// Turning a server profile into an authenticated SSH session, directly or through a chain of
// bastion profiles.
//
//   auto session = TRY(establish_session(profile, sources, token));
//   run_command(*session, token, "uptime");   // see exec.h
//
// A session through a bastion carries its SSH connection over a loopback socket pair that a
// relay thread feeds from a forwarded channel on the bastion's own session. Dropping the
// session closes the socket; the relay then winds down by itself, hop by hop outwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/libssh2_handles.h"
#include "ssh/socket.h"
#include "store/local_data.h"
#include "store/servers.h"
#include "vault/vault_state.h"

namespace qm {

class BastionRelay;

class SshSession {
 public:
  SshSession(SessionHandle session, Socket socket, std::unique_ptr<BastionRelay> relay);
  SshSession(SshSession&&) noexcept;
  SshSession& operator=(SshSession&&) noexcept;
  ~SshSession();

  LIBSSH2_SESSION* get() const { return m_session.get(); }
  int fd() const { return m_socket.fd(); }
  // Waits for the socket in the directions libssh2 is blocked on, `timeout` at most.
  void wait(std::chrono::milliseconds timeout) const { wait_for_session(fd(), get(), timeout); }

 private:
  // Destroyed in reverse order: the session says goodbye, the socket closes, then the relay
  // (which owns the bastion's session) is released.
  std::unique_ptr<BastionRelay> m_relay;
  Socket m_socket;
  SessionHandle m_session;
};

// Where establishment finds bastion profiles and stored secrets.
struct SessionSources {
  std::function<Result<ServerProfile>(const std::string& id)> load_profile;
  std::function<Result<std::optional<std::string>>(const std::string& id, SecretKind kind)>
      lookup_secret;
};
// Sources backed by the profiles in the database and the secrets in the vault.
SessionSources session_sources(LocalData& data);

// The ids being connected in one establishment, innermost target first.
using BastionChain = std::vector<std::string>;

[[nodiscard]] Result<SshSession> establish_session(const ServerProfile& profile,
                                                   const SessionSources& sources,
                                                   const CancelToken& token);
[[nodiscard]] Result<SshSession> establish_session(const ServerProfile& profile,
                                                   BastionChain& chain,
                                                   const SessionSources& sources,
                                                   const CancelToken& token);

// Whether establishing a session failed for a reason another attempt cannot mend: the host key
// or the vault needs the user (a structured error), or the login was refused or lacks its
// secret or key file, where trying again would only count against the account.
[[nodiscard]] bool is_final_connect_failure(std::string_view error);

// A session that completed the handshake, not yet verified or authenticated.
[[nodiscard]] Result<SshSession> open_transport(const ServerProfile& profile, BastionChain& chain,
                                                const SessionSources& sources,
                                                const CancelToken& token);

}  // namespace qm
