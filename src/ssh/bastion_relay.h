// Carries a target's SSH connection over a forwarded channel of its bastion's session.
//
// One thread per hop moves bytes between one end of a loopback socket pair (the target's SSH
// connection uses the other end) and the direct-tcpip channel, in 32 KiB blocks with each
// direction's queue bounded at 256 KiB. It owns the bastion's session and the channel, and stops
// when the channel reports end-of-file after the target closed its end, when the operation that
// built the chain is cancelled, or on an error (reported as one line on standard error).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/result.h"
#include "ssh/cancellation.h"
#include "ssh/libssh2_handles.h"
#include "ssh/session.h"
#include "ssh/socket.h"

namespace qm {

class BastionRelay {
 public:
  // Starts the thread; `relay_end` is the accepted end of the loopback pair.
  BastionRelay(Socket relay_end, ChannelHandle channel, SshSession bastion, CancelToken token);
  // Waits for the thread, which winds down once the target's end of the pair is closed.
  ~BastionRelay();
  BastionRelay(const BastionRelay&) = delete;
  BastionRelay& operator=(const BastionRelay&) = delete;

  bool running() const { return m_running.load(); }

 private:
  void run();
  [[nodiscard]] Result<> pump();

  // The channel belongs to the bastion session: declared after it, so released first.
  SshSession m_bastion;
  ChannelHandle m_channel;
  Socket m_socket;
  CancelToken m_token;
  std::atomic<bool> m_owner_gone{false};
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

// Connects a loopback socket pair: {the end the target session uses, the end the relay uses}.
[[nodiscard]] Result<std::pair<Socket, Socket>> loopback_pair();

}  // namespace qm
