// Helper threads of a tunnel worker and the results they hand back. The inbox starts the helpers
// and joins them: those that finished whenever the worker takes the results, the others when it
// closes, after telling them through cancel_fd() to give up. So no helper outlives its worker.
//
//   Inbox<Waiting> inbox(entry);
//   inbox.spawn([&inbox, fd] { ... poll on fd and inbox.cancel_fd() ...; return item; });
//   for (auto& item : inbox.take()) ...   // in the worker, after its poll woke
//   inbox.close();                        // the worker is ending: results still to come are
//   dropped
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ssh/socket.h"
#include "tunnels/tunnel_entry.h"

namespace qm {

template <class Item>
class Inbox {
 public:
  explicit Inbox(std::shared_ptr<TunnelEntry> entry) : m_entry(std::move(entry)) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      m_cancel_read = Socket(fds[0]);
      m_cancel_write = Socket(fds[1]);
    }
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() { close(); }

  // Readable once the inbox closes: every wait of a helper includes it.
  int cancel_fd() const { return m_cancel_read.fd(); }

  // Runs `work` (returning std::optional<Item>, none when it came to nothing) on a helper thread
  // and wakes the worker when it is done. Nothing runs once the inbox is closed.
  template <class Work>
  void spawn(Work work) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    const int id = m_next_id++;
    m_helpers.emplace(id, std::thread([this, id, work = std::move(work)]() mutable {
                        std::optional<Item> item = work();
                        {
                          std::lock_guard done(m_mutex);
                          if (!m_closed && item) m_items.push_back(std::move(*item));
                          m_finished.push_back(id);
                        }
                        m_entry->wake();
                      }));
  }

  // The results so far; joins the helpers that delivered them.
  std::deque<Item> take() {
    std::vector<std::thread> finished;
    std::deque<Item> items;
    {
      std::lock_guard lock(m_mutex);
      items = std::exchange(m_items, {});
      for (int id : std::exchange(m_finished, {})) {
        auto helper = m_helpers.extract(id);
        if (!helper.empty()) finished.push_back(std::move(helper.mapped()));
      }
    }
    for (auto& helper : finished) helper.join();  // each has only its last step left
    return items;
  }

  // Tells every helper to give up, waits for them and drops what they bring.
  void close() {
    std::map<int, std::thread> helpers;
    std::deque<Item> dropped;
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
      helpers = std::exchange(m_helpers, {});
      dropped = std::exchange(m_items, {});
    }
    const char byte = 1;
    static_cast<void>(::write(m_cancel_write.fd(), &byte, 1));
    for (auto& [id, helper] : helpers) helper.join();
  }

 private:
  std::shared_ptr<TunnelEntry> m_entry;
  Socket m_cancel_read;
  Socket m_cancel_write;
  std::mutex m_mutex;
  bool m_closed = false;
  int m_next_id = 0;
  std::map<int, std::thread> m_helpers;
  std::vector<int> m_finished;
  std::deque<Item> m_items;
};

}  // namespace qm
