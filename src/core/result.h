// Errors are texts: every fallible operation returns its value or one English sentence.
//
//   Result<Profile> load(...);          // value or message
//   auto profile = TRY(load(id));       // early-return the message to the caller
//
// TRY is a GCC statement expression, so it works inside any function returning a Result.
#pragma once

#include <expected>
#include <string>

namespace qm {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace qm

#define TRY(...)                                                               \
  ({                                                                           \
    auto&& qm_try_result_ = (__VA_ARGS__);                                     \
    if (!qm_try_result_) return ::qm::fail(std::move(qm_try_result_).error()); \
    std::move(qm_try_result_).value();                                         \
  })
