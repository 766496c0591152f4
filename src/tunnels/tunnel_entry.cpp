#include "tunnels/tunnel_entry.h"

#include <fcntl.h>
#include <unistd.h>

namespace qm {

TunnelEntry::TunnelEntry() {
  int fds[2] = {-1, -1};
  // Without a pipe the worker still notices a stop at its next poll timeout.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_wake_read = Socket(fds[0]);
    m_wake_write = Socket(fds[1]);
  }
}

std::optional<std::string> TunnelEntry::error() const {
  std::lock_guard lock(m_mutex);
  return m_error;
}

void TunnelEntry::stop() {
  m_running.store(false);
  m_stop->store(true);
  wake();
}

void TunnelEntry::wake() {
  const char byte = 1;
  static_cast<void>(::write(m_wake_write.fd(), &byte, 1));  // a full pipe wakes all the same
}

void TunnelEntry::drain() {
  char bytes[64];
  while (::read(m_wake_read.fd(), bytes, sizeof(bytes)) > 0) {
  }
}

void TunnelEntry::release_port() {
  {
    std::lock_guard lock(m_mutex);
    m_port_released = true;
  }
  m_port_released_signal.notify_all();
}

void TunnelEntry::wait_port_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  m_port_released_signal.wait_for(lock, limit, [this] { return m_port_released; });
}

void TunnelEntry::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
  }
  release_port();
  m_running.store(false);
}

}  // namespace qm
