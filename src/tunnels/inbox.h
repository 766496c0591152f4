// Results that helper threads hand to a tunnel worker. A helper registers the socket it works
// on, so that the worker can cut it short when the tunnel ends instead of waiting for it.
//
//   auto inbox = std::make_shared<Inbox<Waiting>>(entry);
//   std::thread([inbox, fd] { if (!inbox->track(fd)) return; ...; inbox->deliver(fd, item); })
//       .detach();
//   for (auto& item : inbox->take()) ...   // in the worker, after its poll woke
//   inbox->close();                        // the worker is ending: later deliveries are dropped
#pragma once

#include <sys/socket.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "tunnels/tunnel_entry.h"

namespace qm {

template <class Item>
class Inbox {
 public:
  explicit Inbox(std::shared_ptr<TunnelEntry> entry) : m_entry(std::move(entry)) {}

  // False once the worker is gone: the helper then lets go at once. A helper without a socket
  // of its own passes -1.
  bool track(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    if (fd >= 0) m_busy.insert(fd);
    return true;
  }

  // Hands over the helper's result (none when it came to nothing) and wakes the worker.
  void deliver(int fd, std::optional<Item> item) {
    std::optional<Item> dropped;
    {
      std::lock_guard lock(m_mutex);
      m_busy.erase(fd);
      if (m_closed) {
        dropped = std::move(item);  // released outside the lock
      } else if (item) {
        m_items.push_back(std::move(*item));
      }
    }
    m_entry->wake();
  }

  std::deque<Item> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_items, {});
  }

  void close() {
    std::deque<Item> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped = std::exchange(m_items, {});
    for (int fd : m_busy) ::shutdown(fd, SHUT_RDWR);  // a blocked read returns at once
  }

 private:
  std::shared_ptr<TunnelEntry> m_entry;
  std::mutex m_mutex;
  bool m_closed = false;
  std::set<int> m_busy;
  std::deque<Item> m_items;
};

}  // namespace qm
