// Cancellable operations: the page names a long SSH command with an operation id, and
// cancel_operation(id) sets that command's cancel token.
//
//   OperationRegistration operation(args.optional_operation_id());
//   auto output = TRY(run_command(session, operation.token(), "uptime"));
//
// The page may cancel before the command has registered (the two calls race through separate
// worker threads), so a cancel for an unknown id leaves a pending entry with a set token that a
// later registration under that id picks up. Pending entries nobody claims are forgotten after
// 60 seconds, and at most 1,024 of them are kept, so ids the page never uses again cannot pile
// up. Two commands registered under one id share one token: cancelling the id stops both.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/result.h"
#include "ssh/cancellation.h"

namespace qm {

inline constexpr std::string_view kOperationLockPoisoned = "SSH operation lock was poisoned";
inline constexpr std::chrono::seconds kPendingCancelLifetime{60};
inline constexpr std::size_t kMaxPendingCancels = 1024;

struct OperationEntry {
  CancelToken token;
  // Set while the entry is only a cancel waiting for its command; such entries are pruned.
  std::optional<std::chrono::steady_clock::time_point> pending_since;
};
using OperationTable = std::map<std::string, OperationEntry, std::less<>>;

class OperationRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit OperationRegistry(NowFn now = [] { return Clock::now(); });
  OperationRegistry(const OperationRegistry&) = delete;
  OperationRegistry& operator=(const OperationRegistry&) = delete;

  // Sets the token of `operation_id`, leaving a pending entry when no command holds it yet.
  [[nodiscard]] Result<> cancel(const std::string& operation_id);

  // The token for a command running under `operation_id`; null without an id. A poisoned
  // table still gives a working token, only one that nobody can cancel.
  [[nodiscard]] CancelToken register_operation(const std::optional<std::string>& operation_id);
  // Removes the entry unless a newer command has since taken the id over.
  void unregister_operation(const std::string& operation_id, const CancelToken& token);

  // The table itself, for inspection.
  Guarded<OperationTable>& table() { return m_table; }

 private:
  void prune(OperationTable& table) const;

  NowFn m_now;
  Guarded<OperationTable> m_table;
};

// The process-wide registry the commands use.
OperationRegistry& operation_registry();

// The `cancel_operation` command.
[[nodiscard]] Result<> cancel_operation(const std::string& operation_id);

// Registers a command for its lifetime.
class OperationRegistration {
 public:
  OperationRegistration(OperationRegistry& registry, std::optional<std::string> operation_id);
  explicit OperationRegistration(std::optional<std::string> operation_id)
      : OperationRegistration(operation_registry(), std::move(operation_id)) {}
  ~OperationRegistration();
  OperationRegistration(const OperationRegistration&) = delete;
  OperationRegistration& operator=(const OperationRegistration&) = delete;

  const CancelToken& token() const { return m_token; }

 private:
  OperationRegistry& m_registry;
  std::optional<std::string> m_id;
  CancelToken m_token;
};

}  // namespace qm
