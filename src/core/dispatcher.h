// The command dispatcher: the one door from the page to the backend.
//
// Front ends call dispatch(name, args_json, reply). The reply callback runs exactly once, on
// whichever thread finishes the call, with either the command's JSON result or an error body:
// the error object for a failed command body, or a plain JSON string when the call itself was
// bad (unknown command, missing or mistyped argument). A page promise never hangs.
//
// Commands are registered in table order with a handler that reads its arguments through Args
// and returns Result<Json>. Inline commands run on the calling thread and must not block;
// spawned commands run as one task on the task runtime.
//
// The argument text is read before dispatch returns, so the caller may clear it then. Arguments
// nested deeper than 128 levels are refused before any tree is built. Once the command is done,
// every string of its arguments is overwritten; passwords are read with Args::secret, whose copy
// clears itself too. Commands that take an `operationId` read it with Args::operation_id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/task_runtime.h"

namespace qm {

struct Reply {
  bool ok = false;
  Json body;  // the result, or the error object / plain error string
};
using ReplyFn = std::function<void(Reply)>;

inline constexpr std::size_t kMaxArgumentNesting = 128;
inline constexpr std::size_t kMaxOperationIdBytes = 128;

// The arguments of one call. Getters throw an internal error that the dispatcher answers with
// "invalid args `{}` for command `{}`: {}".
class Args {
 public:
  // Borrows `object`, which must outlive these arguments.
  Args(std::string_view command, const Json& object) : m_command(command), m_object(object) {}

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  // A password or passphrase: the copy clears itself when it goes.
  SecretText secret(std::string_view key) const;
  // `operationId`, at most 128 bytes: ids wait in the cancellation table, so they stay short.
  std::string operation_id() const;
  std::optional<std::string> optional_operation_id() const;
  bool boolean(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  // None for null and absence.
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  std::uint64_t unsigned_number(std::string_view key) const;
  // Any whole number, or none for null and absence; numbers past the signed 64-bit range read as
  // its nearest end, for the command's own range check to refuse.
  std::optional<std::int64_t> optional_integer(std::string_view key) const;

  // A record argument; `decode` throws DecodeError on bad input.
  template <class Decode>
  auto record(std::string_view key, Decode&& decode) const {
    const Json& value = present(key);
    try {
      return decode(value);
    } catch (const DecodeError& e) {
      fail_argument(key, e.what());
    }
  }

  // The message for a bad argument, as the page sees it.
  static std::string invalid_args_message(std::string_view key, std::string_view command,
                                          std::string_view reason);

 private:
  const Json& present(std::string_view key) const;
  template <class T, class F>
  T decode_with(std::string_view key, F&& f) const;
  [[noreturn]] void fail_argument(std::string_view key, std::string_view reason) const;

  std::string m_command;
  const Json& m_object;
};

enum class Mode { Inline, Spawned };

struct Command {
  std::string name;
  Mode mode = Mode::Spawned;
  std::function<Result<Json>(const Args&)> run;
};

class Dispatcher {
 public:
  explicit Dispatcher(TaskRuntime& runtime) : m_runtime(runtime) {}

  void add(Command command);
  void dispatch(std::string_view name, std::string_view args_json, ReplyFn reply);

  // Dispatch and wait for the reply, for tests.
  Reply call(std::string_view name, std::string_view args_json);

  static std::string unknown_command_message(std::string_view name);

 private:
  TaskRuntime& m_runtime;
  std::vector<Command> m_commands;
};

}  // namespace qm
