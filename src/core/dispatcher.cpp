/*
 * Finds a command by name, parses its argument text into a tree, runs the handler on the calling
 * thread or as a task, and hands the outcome to the callback. A bad call travels as BadCall,
 * whether thrown by the parser or by an Args getter inside the handler, and is answered with a
 * plain string; a failed Result or another exception becomes an error object. Both modes run the
 * command, wipe the argument strings and then reply, in that order. Tasks keep a pointer into the
 * command table, so registration has to be finished before spawned commands are dispatched.
 */
#include "core/dispatcher.h"

#include <fmt/format.h>

#include <future>
#include <limits>
#include <memory>
#include <set>

#include "core/error_object.h"
#include "core/secret.h"

namespace qm {
namespace {

// Internal: a call that never reaches its command body. Caught in this file only.
struct BadCall {
  std::string message;
};

// Whether arrays and objects in JSON text nest deeper than `limit`. Read from the text, so a
// hostile document never becomes a tree too deep to copy, wipe or free on a worker's stack.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // Brackets inside strings do not count. With a limit of 2, "[[]]" passes and "[[[" is refused at
  // its third bracket.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth test keeps a stray closing bracket from wrapping the unsigned counter; the
      // parser rejects such text later.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Parses the argument object and rejects a key given twice anywhere in it, naming the
// top-level argument it was found in.
Json parse_arguments(std::string_view command, std::string_view text) {
  // Blank text stands for no arguments, so a command without any can be called with an empty
  // string.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  if (nests_deeper_than(text, kMaxArgumentNesting)) {
    throw BadCall{Args::invalid_args_message(
        "args", command, fmt::format("nested deeper than {} levels", kMaxArgumentNesting))};
  }
  // One set of seen keys for each object still open, innermost last. Equal keys in nested or
  // sibling objects therefore do not clash: {"a":{"a":1}} is accepted.
  std::vector<std::set<std::string>> open_objects;
  std::string current_argument;
  std::optional<std::pair<std::string, std::string>> duplicate;
  // The finished tree holds one value per key, so a repeated key can only be noticed while
  // parsing. For {"s":{"x":1,"x":2}} this records "s" as the argument and "x" as the field.
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Depth 1 is directly inside the outermost object, so deeper keys leave the argument name
        // unchanged.
        if (depth == 1) current_argument = key;
        if (!open_objects.empty() && !open_objects.back().insert(key).second && !duplicate) {
          duplicate.emplace(current_argument, key);
        }
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the tree.
    return true;
  };
  Json object = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  // A syntax error yields a discarded value. This test comes before the duplicate one, so broken
  // text is reported as broken even if a key was repeated in it.
  if (object.is_discarded() || !object.is_object()) {
    throw BadCall{Args::invalid_args_message("args", command, "expected a JSON object")};
  }
  if (duplicate) {
    throw BadCall{Args::invalid_args_message(
        duplicate->first, command, fmt::format("duplicate field `{}`", duplicate->second))};
  }
  return object;
}

// Arguments may carry passwords; overwrite every string once the command is done with them.
void wipe_strings(Json& value) {
  // The recursion is bounded because parse_arguments has already refused deep nesting.
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

Reply run_command(const Command& command, const Json& arguments) {
  try {
    Args args(command.name, arguments);
    auto result = command.run(args);
    if (result) return Reply{true, std::move(*result)};
    return Reply{false, to_error_object(result.error())};
  } catch (const BadCall& bad) {
    // BadCall is not a std::exception, so without this clause its message would be lost in the
    // catch-all below.
    return Reply{false, Json(bad.message)};
  } catch (const std::exception& e) {
    // A fault, not an ordinary failure: answer anyway so the page never waits forever.
    return Reply{false,
                 to_error_object(fmt::format("Quillmere hit an internal error: {}", e.what()))};
  } catch (...) {
    return Reply{false, to_error_object("Quillmere hit an internal error.")};
  }
}

}  // namespace

std::string Args::invalid_args_message(std::string_view key, std::string_view command,
                                       std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void Args::fail_argument(std::string_view key, std::string_view reason) const {
  throw BadCall{invalid_args_message(key, m_command, reason)};
}

// Null is treated as missing. The reference points into the borrowed argument object.
const Json& Args::present(std::string_view key) const {
  auto found = m_object.find(key);
  if (found == m_object.end() || found->is_null()) {
    fail_argument(key, fmt::format("command {} missing required key {}", m_command, key));
  }
  return *found;
}

// Decoders do not know which argument they read; the key is added here by turning their
// DecodeError into a BadCall. No return follows the catch because fail_argument does not return.
template <class T, class F>
T Args::decode_with(std::string_view key, F&& f) const {
  const Json& value = present(key);
  try {
    return f(value);
  } catch (const DecodeError& e) {
    fail_argument(key, e.what());
  }
}

std::string Args::string(std::string_view key) const {
  return decode_with<std::string>(key, decode_string);
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  auto found = m_object.find(key);
  if (found == m_object.end() || found->is_null()) return std::nullopt;
  // Only null and absence give none; a value of another type still fails the call.
  return string(key);
}

SecretText Args::secret(std::string_view key) const {
  return decode_with<SecretText>(key, [](const Json& value) {
    if (!value.is_string()) throw_invalid_type(value, "a string");
    // Read by reference, since decode_string would leave a plain std::string copy of the secret
    // that nothing clears.
    const auto& text = value.get_ref<const std::string&>();
    return SecretText(text.data(), text.size());
  });
}

std::string Args::operation_id() const {
  return decode_with<std::string>("operationId", [](const Json& value) {
    auto id = decode_string(value);
    // Counts bytes, not characters: 128 pass, 129 fail.
    if (id.size() > kMaxOperationIdBytes) {
      throw DecodeError(fmt::format("invalid length {}, expected at most {} bytes", id.size(),
                                    kMaxOperationIdBytes));
    }
    return id;
  });
}

std::optional<std::string> Args::optional_operation_id() const {
  auto found = m_object.find("operationId");
  if (found == m_object.end() || found->is_null()) return std::nullopt;
  return operation_id();
}

bool Args::boolean(std::string_view key) const {
  return decode_with<bool>(key, decode_bool);
}

std::uint16_t Args::u16(std::string_view key) const {
  return decode_with<std::uint16_t>(key, [](const Json& v) {
    // The cast loses nothing, as decode_unsigned has already refused 65536 and above.
    return static_cast<std::uint16_t>(decode_unsigned(v, 65535, "u16"));
  });
}

std::uint32_t Args::u32(std::string_view key) const {
  return decode_with<std::uint32_t>(key, [](const Json& v) {
    return static_cast<std::uint32_t>(
        decode_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
  });
}

std::optional<std::uint32_t> Args::optional_u32(std::string_view key) const {
  auto found = m_object.find(key);
  if (found == m_object.end() || found->is_null()) return std::nullopt;
  return u32(key);
}

std::uint64_t Args::unsigned_number(std::string_view key) const {
  return decode_with<std::uint64_t>(key, [](const Json& v) {
    // "usize" is only the name used in the message. A number past the unsigned 64-bit range is
    // parsed as floating point and so fails as an invalid type.
    return decode_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
  });
}

std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
  auto found = m_object.find(key);
  if (found == m_object.end() || found->is_null()) return std::nullopt;
  return decode_with<std::int64_t>(key, [](const Json& value) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // A plain cast would turn 9223372036854775808 into a negative number; it becomes
      // 9223372036854775807 instead.
      return number > kMax ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) throw_invalid_type(value, "i64");
    return value.get<std::int64_t>();
  });
}

// Names are not checked for repeats, and dispatch takes the first match. Adding may move the
// stored commands, which would invalidate the pointers held by running tasks.
void Dispatcher::add(Command command) {
  m_commands.push_back(std::move(command));
}

std::string Dispatcher::unknown_command_message(std::string_view name) {
  return fmt::format("command {} not found", name);
}

void Dispatcher::dispatch(std::string_view name, std::string_view args_json, ReplyFn reply) {
  const Command* command = nullptr;
  for (const auto& candidate : m_commands) {
    if (candidate.name == name) {
      command = &candidate;
      break;
    }
  }
  if (!command) {
    reply(Reply{false, Json(unknown_command_message(name))});
    return;
  }
  Json arguments;
  try {
    arguments = parse_arguments(command->name, args_json);
  } catch (const BadCall& bad) {
    reply(Reply{false, Json(bad.message)});
    return;
  }
  if (command->mode == Mode::Inline) {
    // Inline mode replies before dispatch returns, on the caller's own thread.
    Reply answer = run_command(*command, arguments);
    wipe_strings(arguments);
    reply(std::move(answer));
    return;
  }
  // The task owns the parsed arguments and the callback but only points at the command, so the
  // dispatcher must outlive it. It is mutable because wiping changes the captured arguments.
  m_runtime.spawn([command, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
    Reply answer = run_command(*command, arguments);
    wipe_strings(arguments);
    reply(std::move(answer));
  });
}

Reply Dispatcher::call(std::string_view name, std::string_view args_json) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  dispatch(name, args_json, [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return future.get();
}

}  // namespace qm
