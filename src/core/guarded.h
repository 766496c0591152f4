// Guarded<T>: a shared table reachable only through a lock guard.
//
//   Guarded<Db> db{"Quillmere database lock was poisoned", std::move(handle)};
//   auto guard = TRY(db.lock());        // fails with the table's message once poisoned
//   guard->exec(...);
//
// A guard released while an exception unwinds through its holder poisons the lock for good:
// the table may have been left half-changed, so every later lock attempt fails with the
// table's fixed message, while other tables keep working.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace qm {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& owner) : Guard(owner, std::unique_lock<std::mutex>(owner.m_mutex)) {}
    Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
        : m_owner(&owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_owner && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) {
        m_owner->m_poisoned.store(true);
      }
    }
    T& operator*() { return m_owner->m_value; }
    T* operator->() { return &m_owner->m_value; }

   private:
    Guarded* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
  };

  template <class... Args>
  explicit Guarded(std::string poisoned_message, Args&&... args)
      : m_poisoned_message(std::move(poisoned_message)), m_value(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Result<Guard> lock() {
    if (m_poisoned.load()) return fail(m_poisoned_message);
    Guard guard(*this);
    // The holder we waited for may have poisoned it.
    if (m_poisoned.load()) return fail(m_poisoned_message);
    return guard;
  }

  // Like lock(), but never waits: nullopt while another holder has it.
  [[nodiscard]] Result<std::optional<Guard>> try_lock() {
    if (m_poisoned.load()) return fail(m_poisoned_message);
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<Guard>();
    if (m_poisoned.load()) return fail(m_poisoned_message);
    return std::optional<Guard>(std::in_place, *this, std::move(lock));
  }

  bool poisoned() const { return m_poisoned.load(); }

 private:
  std::string m_poisoned_message;
  std::mutex m_mutex;
  std::atomic<bool> m_poisoned{false};
  T m_value;
};

}  // namespace qm
