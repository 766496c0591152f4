// Cancellation tokens: a shared flag set once by cancel_operation and polled by the running
// command at every SSH step. A null token means the command cannot be cancelled.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace qm {

using CancelToken = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kOperationCancelled = "Operation cancelled";

inline CancelToken new_cancel_token() {
  return std::make_shared<std::atomic<bool>>(false);
}

inline bool is_cancelled(const CancelToken& token) {
  return token && token->load();
}

[[nodiscard]] inline Result<> check_cancelled(const CancelToken& token) {
  if (is_cancelled(token)) return fail(std::string(kOperationCancelled));
  return {};
}

}  // namespace qm
