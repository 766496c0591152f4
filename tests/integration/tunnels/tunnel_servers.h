// Small TCP servers and clients for the tunnel tests: an echo server that answers end-of-file
// with a trailer, a source that writes as fast as it may, and blocking client helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "ssh/socket.h"

namespace qm::test {

// The address of `family`'s loopback with `port`.
inline sockaddr_storage loopback(int family, std::uint16_t port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
  }
  return storage;
}

inline socklen_t address_size(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A port nobody listens on right now.
inline std::uint16_t unused_port() {
  Socket probe(::socket(AF_INET, SOCK_STREAM, 0));
  auto address = loopback(AF_INET, 0);
  socklen_t length = address_size(AF_INET);
  ::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A blocking client with 10 s read and write timeouts; an invalid socket when nobody answers.
inline Socket connect_loopback(std::uint16_t port, int family = AF_INET) {
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopback(family, port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), address_size(family)) != 0) {
    return Socket();
  }
  timeval limit{10, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return socket;
}

// Connects once the port answers, 5 s at most.
inline Socket connect_when_listening(std::uint16_t port, int family = AF_INET) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto socket = connect_loopback(port, family)) return socket;
    if (std::chrono::steady_clock::now() > deadline) return Socket();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until `count` bytes came, the peer closed, or a read failed or timed out.
inline std::string receive(int fd, std::size_t count) {
  std::string all;
  char buffer[65536];
  while (all.size() < count) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), count - all.size()), 0);
    if (got <= 0) break;
    all.append(buffer, static_cast<std::size_t>(got));
  }
  return all;
}
inline std::string receive_all(int fd) {
  return receive(fd, SIZE_MAX);
}

// Whether the peer closed the connection within `limit`.
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Accepts on a loopback port and serves each connection on a thread of its own.
class TestTcpServer {
 public:
  enum class Mode {
    Echo,    // echoes; at end-of-file sends "bye" and closes
    Source,  // writes zeros until the peer goes, counting them
  };
  explicit TestTcpServer(Mode mode, int family = AF_INET) : m_mode(mode) {
    m_listener = Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = loopback(family, 0);
    socklen_t length = address_size(family);
    ::bind(m_listener.fd(), reinterpret_cast<sockaddr*>(&address), length);
    ::listen(m_listener.fd(), 64);
    ::getsockname(m_listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    m_acceptor = std::thread([this] { accept_loop(); });
  }
  ~TestTcpServer() {
    m_stopping = true;
    ::shutdown(m_listener.fd(), SHUT_RDWR);
    m_acceptor.join();
    std::lock_guard lock(m_mutex);
    for (auto& [socket, thread] : m_connections) ::shutdown(socket.fd(), SHUT_RDWR);
    for (auto& [socket, thread] : m_connections) thread.join();
  }

  std::uint16_t port() const { return m_port; }
  int connections() const { return m_accepted.load(); }
  int ends_of_file() const { return m_eofs.load(); }
  std::uint64_t bytes_sent() const { return m_sent.load(); }

 private:
  void accept_loop() {
    for (;;) {
      Socket client(::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client || m_stopping) return;
      ++m_accepted;
      std::lock_guard lock(m_mutex);
      auto& entry = m_connections.emplace_back(std::move(client), std::thread());
      const int fd = entry.first.fd();
      entry.second = std::thread([this, fd] { m_mode == Mode::Echo ? echo(fd) : source(fd); });
    }
  }
  void echo(int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got == 0) {
        ++m_eofs;
        send_all(fd, "bye");
        ::shutdown(fd, SHUT_WR);
        return;
      }
      if (got < 0 || !send_all(fd, std::string_view(buffer, static_cast<std::size_t>(got)))) {
        return;
      }
    }
  }
  void source(int fd) {
    const std::string block(65536, '\0');
    while (!m_stopping) {
      const ssize_t sent = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      m_sent += static_cast<std::uint64_t>(sent);
    }
  }

  Mode m_mode;
  Socket m_listener;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_eofs{0};
  std::atomic<std::uint64_t> m_sent{0};
  std::mutex m_mutex;
  std::list<std::pair<Socket, std::thread>> m_connections;
  std::thread m_acceptor;
};

}  // namespace qm::test
