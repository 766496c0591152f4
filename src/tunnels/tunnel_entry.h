// What the tunnel table keeps for one started tunnel, shared with the tunnel's worker thread.
//
//   auto entry = std::make_shared<TunnelEntry>();
//   entry->set_worker(std::thread(...));  // once, before anyone else can see the entry
//   entry->stop();                        // any thread: clears the running flag, wakes the worker
//   entry->join();                        // any other thread: returns once the worker has ended
//   // worker: poll on entry->wake_fd() with its sockets; entry->stopped() ends its loop
//   entry->finish(error);                 // the worker's last act: error first, then not running
//
// A started tunnel reads running until its worker ends; a stopped one keeps no error, a tunnel
// that ended by itself keeps the text that ended it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ssh/cancellation.h"
#include "ssh/socket.h"

namespace qm {

class TunnelEntry {
 public:
  TunnelEntry();
  TunnelEntry(const TunnelEntry&) = delete;
  TunnelEntry& operator=(const TunnelEntry&) = delete;
  // Stops and joins a worker that is still running (the end of the process).
  ~TunnelEntry();

  bool running() const { return m_running.load(); }
  std::optional<std::string> error() const;
  void stop();
  void set_worker(std::thread worker);
  // Waits until the worker thread has ended: its sockets are closed, its sessions freed and its
  // helper threads joined. Never called by the worker itself.
  void join();

  // --- The worker's side ---
  bool stopped() const { return is_cancelled(m_stop); }
  // Set once stop() is called: session establishment gives up with it.
  const CancelToken& stop_token() const { return m_stop; }
  // Readable once stop() or wake() was called; drain() empties it.
  int wake_fd() const { return m_wake_read.fd(); }
  void wake();
  void drain();
  void finish(std::optional<std::string> error);

 private:
  std::atomic<bool> m_running{true};
  CancelToken m_stop = new_cancel_token();
  Socket m_wake_read;
  Socket m_wake_write;
  mutable std::mutex m_mutex;
  std::optional<std::string> m_error;
  std::mutex m_join_mutex;  // one joiner at a time; the others wait for it
  std::thread m_worker;
};

}  // namespace qm
