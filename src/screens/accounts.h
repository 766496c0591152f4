// The users-and-groups screen: the server's local users (with their groups, last login and lock
// state) and groups, and the changes — create, delete, lock and unlock a user, change its shell
// or supplementary groups, reset its password, create and delete groups.
//
//   d.add(server_command("get_accounts", state, get_accounts));  // app/command_table.cpp
//
// Reading runs as the login user, except the shadow file, which needs root and only adds the
// lock state (without root every user reads as unlocked). Every change runs as root, and each
// command line carries its own fallbacks for servers without the shadow tools (BusyBox adduser,
// addgroup, deluser, delgroup; passwd; chsh). A password goes to chpasswd on standard input,
// never on a command line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "core/secret.h"
#include "ssh/server_call.h"

namespace qm {

struct LinuxUser {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
  std::vector<std::string> groups;  // the primary group first, then the supplementary ones
  std::optional<std::string> last_login;
  bool locked = false;

  bool operator==(const LinuxUser&) const = default;
};
Json to_json(const LinuxUser& user);

struct LinuxGroup {
  std::string name;
  std::uint32_t gid = 0;
  std::vector<std::string> members;

  bool operator==(const LinuxGroup&) const = default;
};
Json to_json(const LinuxGroup& group);

struct AccountSnapshot {
  std::vector<LinuxUser> users;
  std::vector<LinuxGroup> groups;
};
Json to_json(const AccountSnapshot& snapshot);

struct UserCreateInput {
  std::string name;
  std::optional<std::string> home;
  std::optional<std::string> shell;
  std::vector<std::string> groups;
  std::optional<SecretText> password;
};
[[nodiscard]] UserCreateInput decode_user_create_input(const Json& value);

// --- Reading ---------------------------------------------------------------------------------

// passwd lines, without the groups, last logins and lock states.
[[nodiscard]] std::vector<LinuxUser> parse_passwd(std::string_view output);
[[nodiscard]] std::vector<LinuxGroup> parse_groups(std::string_view output);
// `lastlog`: user name -> what it printed after the name.
[[nodiscard]] std::map<std::string, std::string, std::less<>> parse_lastlog(
    std::string_view output);
// The names whose shadow password field begins with "!" or "*".
[[nodiscard]] std::set<std::string, std::less<>> parse_locked(std::string_view shadow);
// The four listings joined into users with their groups, last logins and lock states.
[[nodiscard]] AccountSnapshot read_accounts(std::string_view passwd, std::string_view group,
                                            std::string_view lastlog, std::string_view shadow);

// --- Checks made before connecting -----------------------------------------------------------

// Letters, digits, "+", "-", ".", "_", not empty; a leading "-" would read as an option.
[[nodiscard]] bool is_account_name(std::string_view name);

[[nodiscard]] Result<> check_user_create(const UserCreateInput& input);
// The privileged command line that creates the user (without the password).
[[nodiscard]] std::string create_user_line(const UserCreateInput& input);

struct AccountChange {
  std::string name;
  bool protects_login = false;  // refused for root and the login user
  std::string command_line;
};
[[nodiscard]] Result<AccountChange> check_account_action(const std::string& action,
                                                         const std::string& name,
                                                         const std::optional<std::string>& value);
[[nodiscard]] Result<> check_password_reset(const std::string& name, const SecretText& password);

// --- The commands ----------------------------------------------------------------------------

[[nodiscard]] Result<AccountSnapshot> get_accounts(ServerCall& call);
[[nodiscard]] Result<> create_user(ServerCall& call, const UserCreateInput& input);
[[nodiscard]] Result<> account_action(ServerCall& call, const AccountChange& change);
[[nodiscard]] Result<> reset_user_password(ServerCall& call, const std::string& name,
                                           const SecretText& password);

}  // namespace qm
