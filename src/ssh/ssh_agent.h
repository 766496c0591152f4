// The user's ssh-agent, found at SSH_AUTH_SOCK: whether one runs and how many keys it holds (the
// server form offers agent logins by it), and its keys for a login (session.cpp tries them).
#pragma once

#include <libssh2.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm {

inline constexpr std::string_view kNoAgentRunning =
    "No SSH agent is running: start one or choose a key file";
inline constexpr std::string_view kAgentHoldsNoKeys =
    "The SSH agent holds no keys: add one with ssh-add or choose a key file";

// A connection to the agent with its list of keys, for one libssh2 session.
class SshAgent {
 public:
  // Fails with kNoAgentRunning when SSH_AUTH_SOCK is unset or nothing answers there.
  [[nodiscard]] static Result<SshAgent> open(LIBSSH2_SESSION* session);
  SshAgent(SshAgent&& other) noexcept;
  SshAgent& operator=(SshAgent&&) = delete;
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;
  ~SshAgent();

  LIBSSH2_AGENT* get() const { return m_agent; }
  // In the agent's order; the agent owns them.
  const std::vector<libssh2_agent_publickey*>& keys() const { return m_keys; }

 private:
  explicit SshAgent(LIBSSH2_AGENT* agent) : m_agent(agent) {}
  LIBSSH2_AGENT* m_agent;
  std::vector<libssh2_agent_publickey*> m_keys;
};

struct AgentStatus {
  bool running = false;
  std::size_t keys = 0;
};

// Asks the agent at SSH_AUTH_SOCK, without any server.
AgentStatus probe_ssh_agent();

}  // namespace qm
