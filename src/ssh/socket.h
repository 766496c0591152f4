// TCP sockets for SSH transports: an owning file descriptor, connecting with a timeout, and
// waiting for the readiness a libssh2 session asks for.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/result.h"

namespace qm {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : m_fd(fd) {}
  Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void reset();
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd = -1;
};

// Resolves "host:port" and connects to the first address within `timeout`. Errors are
// "Could not resolve {}: {}", "Could not resolve {}" and "Could not reach {}: {}".
[[nodiscard]] Result<Socket> connect_tcp(const std::string& host, std::uint16_t port,
                                         std::chrono::milliseconds timeout);

// TCP_NODELAY (each SSH round trip otherwise waits for delayed acknowledgements) and the
// read and write timeouts that bound blocking calls.
[[nodiscard]] Result<> tune_ssh_socket(int fd, std::chrono::seconds io_timeout);

// Waits until the socket is ready in the directions libssh2 is blocked on, or `timeout` passes.
void wait_for_session(int fd, LIBSSH2_SESSION* session, std::chrono::milliseconds timeout);

std::string errno_text(int error);

}  // namespace qm
