// What the tunnel table keeps for one started tunnel, shared with the tunnel's worker thread.
//
//   auto entry = std::make_shared<TunnelEntry>();
//   entry->stop();                      // any thread: clears the running flag, wakes the worker
//   // worker: poll on entry->wake_fd() with its sockets; entry->stopped() ends its loop
//   entry->finish(error);               // the worker's last act: error first, then not running
//
// A started tunnel reads running until its worker ends; a stopped one keeps no error, a tunnel
// that ended by itself keeps the text that ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "ssh/cancellation.h"
#include "ssh/socket.h"

namespace qm {

class TunnelEntry {
 public:
  TunnelEntry();
  TunnelEntry(const TunnelEntry&) = delete;
  TunnelEntry& operator=(const TunnelEntry&) = delete;

  bool running() const { return m_running.load(); }
  std::optional<std::string> error() const;
  void stop();

  // --- The worker's side ---
  bool stopped() const { return is_cancelled(m_stop); }
  // Set once stop() is called: session establishment gives up with it.
  const CancelToken& stop_token() const { return m_stop; }
  // Readable once stop() or wake() was called; drain() empties it.
  int wake_fd() const { return m_wake_read.fd(); }
  void wake();
  void drain();
  // The worker no longer holds its listening port (or never did).
  void release_port();
  // Waits at most `limit` for release_port(); a restart binds the same port again.
  void wait_port_released(std::chrono::milliseconds limit);
  void finish(std::optional<std::string> error);

 private:
  std::atomic<bool> m_running{true};
  CancelToken m_stop = new_cancel_token();
  Socket m_wake_read;
  Socket m_wake_write;
  mutable std::mutex m_mutex;
  std::condition_variable m_port_released_signal;
  bool m_port_released = false;
  std::optional<std::string> m_error;
};

}  // namespace qm
