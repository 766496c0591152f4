// One forwarded connection: a TCP socket on this machine and an SSH channel, with a bounded
// queue of bytes each way. The worker that owns the channel's session calls pump() whenever
// either side may have moved, and polls on poll_events() when nothing did.
//
//   Link link(std::move(client), channel);
//   auto done = link.pump(session, moved);   // error text, or whether the connection ended
//
// Bytes move in blocks of 32 KiB, and a side is not read while 256 KiB wait in its direction,
// so a slow reader holds back the fast side instead of growing memory. End-of-file order: once
// the socket has ended and its queue is written, the channel gets end-of-file, once; the link
// ends when the channel has ended and everything it sent has reached the socket.
#pragma once

#include <libssh2.h>
#include <poll.h>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ssh/session.h"
#include "ssh/socket.h"

namespace qm {

inline constexpr std::size_t kTunnelBlock = 32'768;
inline constexpr std::size_t kTunnelQueueLimit = 262'144;

// A FIFO of bytes that drops its front without moving the rest on every write.
class ByteQueue {
 public:
  std::size_t size() const { return m_bytes.size() - m_head; }
  bool empty() const { return size() == 0; }
  std::string_view front() const { return std::string_view(m_bytes).substr(m_head); }
  void append(const char* data, std::size_t length) { m_bytes.append(data, length); }
  void consume(std::size_t length);
  void clear();

 private:
  std::string m_bytes;
  std::size_t m_head = 0;
};

// When a link ends. A local or SOCKS client (the socket) is done once the server's side has
// ended and been delivered. A remote tunnel's client is the channel: its end-of-file only shuts
// the target's write side, and the link ends once the target has ended too, so that what the
// target still answers after a client's half-close reaches the client.
enum class LinkEnd { WhenChannelEnds, WhenBothEnd };

class Link {
 public:
  // Takes the channel; the caller frees it through close() or with the session.
  Link(Socket socket, LIBSSH2_CHANNEL* channel, LinkEnd end = LinkEnd::WhenChannelEnds);
  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;

  // Moves what can move without waiting; `moved` becomes true when anything did. True when
  // the connection has ended; an error ends it too, with "Tunnel socket read failed: {}" and
  // its three siblings. ssh_error_code() then tells whether the session itself broke.
  [[nodiscard]] Result<bool> pump(LIBSSH2_SESSION* session, bool& moved);
  // What to poll the socket for.
  short poll_events() const;
  // Whether this link would act on input from the SSH socket: it can take channel data, or it
  // waits for the server to open its window or to take end-of-file. A link whose client is not
  // reading wants nothing: the server's further data for it waits in the server's window.
  bool wants_ssh_input() const;
  // Whether the next pump can move something without any socket stirring: libssh2 already holds
  // input for this channel (read from the SSH socket while serving another channel), or the
  // server has since opened its window for bytes that wait here.
  bool can_move_now() const;
  int fd() const { return m_socket.fd(); }
  int ssh_error_code() const { return m_ssh_error; }
  // Closes the socket and hands the channel over for closing.
  LIBSSH2_CHANNEL* close();

 private:
  Result<> socket_to_channel(LIBSSH2_SESSION* session, bool& moved);
  Result<> channel_to_socket(LIBSSH2_SESSION* session, bool& moved);

  Socket m_socket;
  LIBSSH2_CHANNEL* m_channel;
  ByteQueue m_to_channel;
  ByteQueue m_to_socket;
  bool m_socket_eof = false;
  bool m_eof_sent = false;
  bool m_channel_eof = false;
  bool m_socket_shut = false;
  LinkEnd m_end;
  int m_ssh_error = 0;
};

// The wait of a worker whose pass moved nothing: polls `fds` (the caller's own: wake-up pipe,
// listener) together with the SSH socket and every link's socket, one second at most. The SSH
// socket is polled for input only when `ssh_input` or a link wants it, since input nobody
// reads would keep it ready and the wait would spin; for output when libssh2 waits to write.
// When libssh2 already holds something a link can move, it returns at once instead, but only
// every other time, so that a session stalled inside libssh2 (a key exchange) never spins. True
// when fds[0] became ready.
bool wait_for_links(std::vector<pollfd> fds, const SshSession* session, bool ssh_input,
                    const std::list<Link>& links, bool& skipped_last);

// Whether a libssh2 error code means the session (not just one channel) is broken.
bool is_session_failure(int code);

// Frees channels of a session in non-blocking mode: a channel's close waits for the server's
// answer, so those that cannot be freed at once are tried again on later passes.
class ChannelCloser {
 public:
  void add(LIBSSH2_CHANNEL* channel);
  void retry();
  bool empty() const { return m_closing.empty(); }
  // The session is going away and frees what is left with it.
  void forget() { m_closing.clear(); }

 private:
  std::vector<LIBSSH2_CHANNEL*> m_closing;
};

}  // namespace qm
