#include "ssh/ssh_agent.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "ssh/libssh2_handles.h"

namespace qm {

Result<SshAgent> SshAgent::open(LIBSSH2_SESSION* session) {
  const char* socket = std::getenv("SSH_AUTH_SOCK");
  if (!socket || !*socket) return fail(std::string(kNoAgentRunning));
  LIBSSH2_AGENT* handle = libssh2_agent_init(session);
  if (!handle) return fail("Could not reach the SSH agent: out of memory");
  SshAgent agent(handle);
  if (libssh2_agent_connect(handle) != 0) return fail(std::string(kNoAgentRunning));
  if (libssh2_agent_list_identities(handle) != 0) {
    return fail(fmt::format("The SSH agent did not list its keys: {}", ssh_error(session)));
  }
  libssh2_agent_publickey* key = nullptr;
  while (libssh2_agent_get_identity(handle, &key, key) == 0) agent.m_keys.push_back(key);
  return agent;
}

SshAgent::SshAgent(SshAgent&& other) noexcept
    : m_agent(std::exchange(other.m_agent, nullptr)), m_keys(std::move(other.m_keys)) {}

SshAgent::~SshAgent() {
  if (!m_agent) return;
  libssh2_agent_disconnect(m_agent);
  libssh2_agent_free(m_agent);
}

AgentStatus probe_ssh_agent() {
  ensure_libssh2_initialized();
  SessionHandle session(libssh2_session_init());
  if (!session) return {};
  auto agent = SshAgent::open(session.get());
  if (!agent) return {};
  return {true, agent->keys().size()};
}

}  // namespace qm
