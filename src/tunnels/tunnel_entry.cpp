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

TunnelEntry::~TunnelEntry() {
  stop();
  std::lock_guard lock(m_join_mutex);
  if (!m_worker.joinable()) return;
  // The worker holds a reference too, so it may be the one letting go last.
  if (m_worker.get_id() == std::this_thread::get_id()) {
    m_worker.detach();
  } else {
    m_worker.join();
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

void TunnelEntry::set_worker(std::thread worker) {
  std::lock_guard lock(m_join_mutex);
  m_worker = std::move(worker);
}

void TunnelEntry::join() {
  std::lock_guard lock(m_join_mutex);
  if (m_worker.joinable()) m_worker.join();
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

void TunnelEntry::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
  }
  m_running.store(false);
}

}  // namespace qm
