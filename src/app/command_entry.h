// Helpers that keep each entry of the command table (command_table.cpp) to one line.
//
// A server command is a function of a ServerCall (ssh/server_call.h) and its own arguments:
//
//   Result<Json> get_dashboard(ServerCall& call);
//   Result<Page<ProcessInfo>> get_processes(ServerCall& call, std::uint64_t offset,
//                                           std::uint64_t limit);
//
//   d.add(server_command("get_dashboard", state, get_dashboard));
//   d.add(server_command("get_processes", state, get_processes, arg::Unsigned{"offset"},
//                        arg::Unsigned{"limit"}));
//
// Its arguments are decoded in the table's order — `serverId`, the command's own in the order
// given, then `operationId` — and the first that does not decode answers the call with the
// dispatcher's plain string before anything runs. Then the function runs in the frame of
// use_connection, and its result becomes JSON through as_json().
//
// Input that must be checked before any connection is made gets a check of its own, which sees
// the same values; its error ends the command. When it returns a value (Result<P> rather than
// Result<>), the body gets that value instead of the arguments:
//
//   Result<ServiceAction> check_service_action(const std::string& service,
//                                              const std::string& action);
//   Result<> service_action(ServerCall& call, const ServiceAction& action);
//   d.add(server_command("service_action", state, checked(check_service_action, service_action),
//                        arg::String{"service"}, arg::String{"action"}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/dispatcher.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "ssh/server_call.h"
#include "store/local_data.h"

namespace qm {

// A command's result as the page gets it: null for Result<>; a record (or a Page of them)
// through its to_json; JSON, text, numbers and lists of them as they are; a list of records
// through to_json_array.
template <class T>
Result<Json> as_json(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else if constexpr (requires { to_json(*result); }) {
    return to_json(*result);
  } else if constexpr (std::is_constructible_v<Json, T&>) {
    return Json(std::move(*result));
  } else {
    return to_json_array(*result);
  }
}

// Decoders of one argument each, by its name.
namespace arg {

struct String {
  std::string_view key;
  std::string operator()(const Args& args) const { return args.string(key); }
};
// A password or passphrase, in a copy that clears itself.
struct Secret {
  std::string_view key;
  SecretText operator()(const Args& args) const { return args.secret(key); }
};
struct OptionalString {
  std::string_view key;
  std::optional<std::string> operator()(const Args& args) const {
    return args.optional_string(key);
  }
};
struct Bool {
  std::string_view key;
  bool operator()(const Args& args) const { return args.boolean(key); }
};
struct U16 {
  std::string_view key;
  std::uint16_t operator()(const Args& args) const { return args.u16(key); }
};
struct U32 {
  std::string_view key;
  std::uint32_t operator()(const Args& args) const { return args.u32(key); }
};
struct OptionalU32 {
  std::string_view key;
  std::optional<std::uint32_t> operator()(const Args& args) const { return args.optional_u32(key); }
};
struct OptionalInteger {
  std::string_view key;
  std::optional<std::int64_t> operator()(const Args& args) const {
    return args.optional_integer(key);
  }
};
struct Unsigned {
  std::string_view key;
  std::uint64_t operator()(const Args& args) const { return args.unsigned_number(key); }
};
// A record, through its decoder (which throws DecodeError on bad input).
template <class Decode>
struct Record {
  std::string_view key;
  Decode decode;
  auto operator()(const Args& args) const { return args.record(key, decode); }
};
template <class Decode>
Record(std::string_view, Decode) -> Record<Decode>;

}  // namespace arg

template <class Check, class Body>
struct Checked {
  Check check;
  Body body;
};
template <class Check, class Body>
Checked<Check, Body> checked(Check check, Body body) {
  return {std::move(check), std::move(body)};
}

namespace detail {

template <class T>
inline constexpr bool kIsChecked = false;
template <class Check, class Body>
inline constexpr bool kIsChecked<Checked<Check, Body>> = true;

// Arguments may carry passwords; overwrite the decoded copies once the command is done (a
// SecretText, from arg::Secret, clears itself).
template <class Value>
void wipe_decoded(Value& value) {
  if constexpr (std::is_same_v<Value, std::string>) {
    wipe(value);
  } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    if (value) wipe(*value);
  }
}
template <class... Values>
void wipe_decoded(std::tuple<Values...>& values) {
  std::apply([](auto&... value) { (wipe_decoded(value), ...); }, values);
}

template <class Body, class... Values>
Result<Json> run_on_server(LocalData& data, const std::string& server_id,
                           const std::optional<std::string>& operation_id, const Body& body,
                           std::tuple<Values...>& values) {
  return std::apply(
      [&](auto&... value) {
        return as_json(use_connection(data, server_id, operation_id,
                                      [&](ServerCall& call) { return body(call, value...); }));
      },
      values);
}

template <class Body, class... Values>
Result<Json> check_and_run(LocalData& data, const std::string& server_id,
                           const std::optional<std::string>& operation_id, const Body& body,
                           std::tuple<Values...>& values) {
  if constexpr (!kIsChecked<Body>) {
    return run_on_server(data, server_id, operation_id, body, values);
  } else {
    auto prepared = std::apply(body.check, values);
    if (!prepared) return fail(std::move(prepared).error());
    if constexpr (std::is_void_v<typename decltype(prepared)::value_type>) {
      return run_on_server(data, server_id, operation_id, body.body, values);
    } else {
      std::tuple<typename decltype(prepared)::value_type> checked_values{std::move(*prepared)};
      return run_on_server(data, server_id, operation_id, body.body, checked_values);
    }
  }
}

}  // namespace detail

// The table entry of a server command; see the header note.
template <class Body, class... Decoders>
Command server_command(std::string name, LocalData& data, Body body, Decoders... decoders) {
  return {std::move(name), Mode::Spawned,
          [&data, body = std::move(body), decoders...](const Args& args) -> Result<Json> {
            const std::string server_id = args.string("serverId");
            std::tuple values{decoders(args)...};  // braces: decoded left to right
            const auto operation_id = args.optional_operation_id();
            auto result = detail::check_and_run(data, server_id, operation_id, body, values);
            detail::wipe_decoded(values);
            return result;
          }};
}

}  // namespace qm
