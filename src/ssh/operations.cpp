/*
 * Cancellation works through a token shared by the canceller and the running command, and the
 * table maps each id to that token. Cancel and registration both find or create the entry, so
 * either may come first and they still meet on one token. Each takes the table's lock for its
 * whole body. Pruning happens only inside a cancel.
 */
#include "ssh/operations.h"

#include <algorithm>
#include <vector>

namespace qm {

OperationRegistry::OperationRegistry(NowFn now)
    : m_now(std::move(now)), m_table(std::string(kOperationLockPoisoned)) {}

// Expects the caller to hold the table's lock. Registered entries have no `pending_since`, so
// neither the age limit nor the count limit removes them.
void OperationRegistry::prune(OperationTable& table) const {
  const auto now = m_now();
  std::erase_if(table, [&](const auto& item) {
    const auto& since = item.second.pending_since;
    return since && now - *since >= kPendingCancelLifetime;
  });
  std::vector<OperationTable::iterator> pending;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->second.pending_since) pending.push_back(it);
  }
  if (pending.size() <= kMaxPendingCancels) return;
  const auto excess = static_cast<std::ptrdiff_t>(pending.size() - kMaxPendingCancels);
  // Moves the oldest entries to the front without a full sort: with 1,026 pending, `excess` is 2
  // and the two oldest are erased. Erasing from a map leaves the other collected iterators valid.
  std::nth_element(pending.begin(), pending.begin() + excess, pending.end(),
                   [](const auto& a, const auto& b) {
                     return *a->second.pending_since < *b->second.pending_since;
                   });
  for (auto it = pending.begin(); it != pending.begin() + excess; ++it) table.erase(*it);
}

Result<> OperationRegistry::cancel(const std::string& operation_id) {
  auto table = TRY(m_table.lock());
  // Expired entries must go first: a 61-second-old one would be found and reused, then dropped by
  // the second prune, losing this cancel.
  prune(*table);
  auto found = table->find(operation_id);
  if (found == table->end()) {
    found = table->emplace(operation_id, OperationEntry{new_cancel_token(), m_now()}).first;
  }
  found->second.token->store(true);
  // The new entry may have made it 1,025. `found` may be erased here, so it must not be used
  // afterwards.
  prune(*table);
  return {};
}

CancelToken OperationRegistry::register_operation(const std::optional<std::string>& operation_id) {
  if (!operation_id) return nullptr;
  auto table = m_table.lock();
  if (!table) return new_cancel_token();
  auto found = (*table)->find(*operation_id);
  if (found == (*table)->end()) {
    found =
        (*table)->emplace(*operation_id, OperationEntry{new_cancel_token(), std::nullopt}).first;
  }
  // Shields the entry from pruning but leaves the token as it is, so an earlier cancel still
  // counts.
  found->second.pending_since.reset();
  return found->second.token;
}

void OperationRegistry::unregister_operation(const std::string& operation_id,
                                             const CancelToken& token) {
  auto table = m_table.lock();
  if (!table) return;
  auto found = (*table)->find(operation_id);
  if (found != (*table)->end() && found->second.token == token) (*table)->erase(found);
}

OperationRegistry& operation_registry() {
  static OperationRegistry registry;
  return registry;
}

Result<> cancel_operation(const std::string& operation_id) {
  return operation_registry().cancel(operation_id);
}

// `m_id` is declared before `m_token`, so it is already filled when registration reads it.
OperationRegistration::OperationRegistration(OperationRegistry& registry,
                                             std::optional<std::string> operation_id)
    : m_registry(registry),
      m_id(std::move(operation_id)),
      m_token(m_registry.register_operation(m_id)) {}

OperationRegistration::~OperationRegistration() {
  if (m_id) m_registry.unregister_operation(*m_id, m_token);
}

}  // namespace qm
