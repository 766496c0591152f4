/*
 * Lists and changes the accounts of a Linux server by running shell lines through a ServerCall.
 * For a listing, get_accounts() runs four commands and read_accounts() joins their parsed output
 * into one snapshot. A change takes two steps: the check functions validate the input, and for
 * account actions also build the command line, then a second function runs it. That second step
 * does not validate names again, so the check has to come first. Which tools exist differs between
 * distributions, so the lines that change something choose one on the server and exit with 69 when
 * none is found.
 */
#include "screens/accounts.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/decode.h"
#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// getent comes first because it also asks other configured sources, such as LDAP, while the file
// holds local accounts only.
constexpr std::string_view kPasswdCommand =
    "if command -v getent >/dev/null 2>&1; then getent passwd; elif [ -r /etc/passwd ]; then cat "
    "/etc/passwd; else echo 'Neither getent nor a readable /etc/passwd is available' >&2; exit 69; "
    "fi";
constexpr std::string_view kGroupCommand =
    "if command -v getent >/dev/null 2>&1; then getent group; elif [ -r /etc/group ]; then cat "
    "/etc/group; else echo 'Neither getent nor a readable /etc/group is available' >&2; exit 69; "
    "fi";
// The C locale keeps the words "Never logged in" untranslated, since parse_lastlog() searches for
// them. A missing or failing lastlog yields success with whatever was printed, so the listing goes
// on without login times.
constexpr std::string_view kLastlogCommand = "LC_ALL=C lastlog 2>/dev/null || true";
// Has no error branch: with neither source available it prints nothing, and no user is shown as
// locked.
constexpr std::string_view kShadowCommand =
    "if command -v getent >/dev/null 2>&1; then getent shadow; elif [ -r /etc/shadow ]; then cat "
    "/etc/shadow; fi";
constexpr std::string_view kChpasswdCommand =
    "if command -v chpasswd >/dev/null 2>&1; then chpasswd; else echo 'Password changes require "
    "chpasswd, which is not installed on this server' >&2; exit 69; fi";

std::optional<std::uint32_t> parse_id(std::string_view text) {
  return parse_number<std::uint32_t>(text);
}

bool is_blank(const std::optional<std::string>& value) {
  return !value || trim(*value).empty();
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A comma-separated group list with blanks around the names and empty entries dropped.
Result<std::vector<std::string>> group_list(std::string_view text) {
  std::vector<std::string> groups;
  for (auto piece : split_fields(text, ',')) {
    std::string group = trim(piece);
    if (group.empty()) continue;
    // One bad name rejects the whole list instead of being skipped. "wheel, ,docker" gives wheel
    // and docker, while "wheel,a b" fails.
    if (!is_account_name(group)) return fail("Invalid group");
    groups.push_back(std::move(group));
  }
  return groups;
}

// "if usermod exists then {0}; elif ... then {1}; else fail" lines share this shape.
std::string with_fallback(std::string_view first_tool, std::string_view first,
                          std::string_view second_test, std::string_view second,
                          std::string_view missing) {
  // All pieces are pasted in as shell text. Callers must quote the arguments inside the commands
  // themselves, and the message must hold no apostrophe because it stands in single quotes.
  return fmt::format(
      "if command -v {} >/dev/null 2>&1; then {}; elif {}; then {}; else echo '{}' >&2; exit 69; "
      "fi",
      first_tool, first, second_test, second, missing);
}

std::string tool_test(std::string_view tool) {
  return fmt::format("command -v {} >/dev/null 2>&1", tool);
}

// Builds the line without running it. For the two group actions, the quoted name is that of a
// group, not of a user.
Result<std::string> account_line(const std::string& action, const std::string& name,
                                 const std::optional<std::string>& value) {
  const std::string user = shell_quote(name);
  if (action == "delete-user") {
    return with_fallback("userdel", "userdel -r " + user, tool_test("deluser"),
                         "deluser --remove-home " + user,
                         "User deletion requires userdel or deluser");
  }
  if (action == "lock" || action == "unlock") {
    const bool lock = action == "lock";
    // Both tools lock by putting a "!" before the password hash, which is the mark parse_locked()
    // looks for in the next listing.
    return with_fallback("usermod", fmt::format("usermod {} {}", lock ? "-L" : "-U", user),
                         tool_test("passwd"), fmt::format("passwd {} {}", lock ? "-l" : "-u", user),
                         "Account locking requires usermod or passwd");
  }
  if (action == "shell") {
    if (is_blank(value)) return fail("Enter a shell");
    const std::string shell = shell_quote(*value);
    return with_fallback("usermod", fmt::format("usermod -s {} {}", shell, user), tool_test("chsh"),
                         fmt::format("chsh -s {} {}", shell, user),
                         "Changing login shells requires usermod or chsh");
  }
  if (action == "groups") {
    // A missing or empty value is accepted and gives an empty list, which takes the user out of
    // all supplementary groups.
    const auto groups = TRY(group_list(value.value_or("")));
    // usermod -G without -a replaces the whole list, so groups left out are removed. There is no
    // second tool here, hence no with_fallback().
    return fmt::format(
        "if command -v usermod >/dev/null 2>&1; then usermod -G {} {}; else echo 'Replacing "
        "supplementary groups requires usermod on this Linux distribution' >&2; exit 69; fi",
        shell_quote(fmt::format("{}", fmt::join(groups, ","))), user);
  }
  if (action == "create-group") {
    // The Alpine file is tested as well because addgroup on other distributions can be a different
    // program with other options.
    return with_fallback(
        "groupadd", "groupadd " + user, "[ -e /etc/alpine-release ] && " + tool_test("addgroup"),
        "addgroup -S " + user, "Group creation requires groupadd or Alpine BusyBox addgroup");
  }
  if (action == "delete-group") {
    return with_fallback("groupdel", "groupdel " + user, tool_test("delgroup"), "delgroup " + user,
                         "Group deletion requires groupdel or delgroup");
  }
  return fail("Unsupported account action");
}

// chpasswd reads "name:password" lines on standard input.
Result<> set_password(ServerCall& call, const std::string& name, const SecretText& password) {
  SecretText input;
  // The 2 extra bytes are the colon and the line feed. Name "app" with an 8-character password
  // needs 3 + 8 + 2 = 13, and reserving them up front keeps the appends from moving the secret to
  // a new buffer.
  input.reserve(name.size() + password.size() + 2);
  input.append(name).append(":").append(password).append("\n");
  // The password goes in on standard input, so it doesn't appear in the command line, where a
  // process list would show it.
  TRY(call.privileged_input(kChpasswdCommand, input));
  return {};
}

}  // namespace

Json to_json(const LinuxUser& user) {
  Json json = Json::object();
  json["name"] = user.name;
  json["uid"] = user.uid;
  json["gid"] = user.gid;
  json["home"] = user.home;
  json["shell"] = user.shell;
  json["groups"] = user.groups;
  json["lastLogin"] = user.last_login ? Json(*user.last_login) : Json(nullptr);
  json["locked"] = user.locked;
  return json;
}

Json to_json(const LinuxGroup& group) {
  Json json = Json::object();
  json["name"] = group.name;
  json["gid"] = group.gid;
  json["members"] = group.members;
  return json;
}

Json to_json(const AccountSnapshot& snapshot) {
  Json json = Json::object();
  json["users"] = to_json_array(snapshot.users);
  json["groups"] = to_json_array(snapshot.groups);
  return json;
}

UserCreateInput decode_user_create_input(const Json& value) {
  expect_object(value, "UserCreateInput");
  UserCreateInput input;
  input.name = decode_string(required_field(value, "name"));
  if (const Json* home = optional_field(value, "home")) input.home = decode_string(*home);
  if (const Json* shell = optional_field(value, "shell")) input.shell = decode_string(*shell);
  if (const Json* groups = optional_field(value, "groups")) {
    input.groups = decode_string_array(*groups);
  }
  if (const Json* password = optional_field(value, "password")) {
    std::string text = decode_string(*password);
    input.password.emplace(text.begin(), text.end());
    // The decoder returns an ordinary string, so this plain copy is overwritten once the secret
    // one exists.
    wipe(text);
  }
  return input;
}

// Takes name, uid, gid, home and shell from fields 0, 2, 3, 5 and 6.
// "app:x:1001:1001:App:/srv/app:/bin/sh" gives uid 1001 and home /srv/app. Short lines and
// unreadable ids are skipped without an error; read_accounts() fills in the groups, last login and
// lock state.
std::vector<LinuxUser> parse_passwd(std::string_view output) {
  std::vector<LinuxUser> users;
  for (auto line : split_lines(output)) {
    const auto fields = split_fields(line, ':');
    // A line without a name is no account the screen could show or change.
    if (fields.size() < 7 || fields[0].empty()) continue;
    const auto uid = parse_id(fields[2]);
    const auto gid = parse_id(fields[3]);
    if (!uid || !gid) continue;
    users.push_back({.name = std::string(fields[0]),
                     .uid = *uid,
                     .gid = *gid,
                     .home = std::string(fields[5]),
                     .shell = std::string(fields[6]),
                     .groups = {},
                     .last_login = std::nullopt,
                     .locked = false});
  }
  return users;
}

std::vector<LinuxGroup> parse_groups(std::string_view output) {
  std::vector<LinuxGroup> groups;
  for (auto line : split_lines(output)) {
    const auto fields = split_fields(line, ':');
    if (fields.size() < 4 || fields[0].empty()) continue;
    const auto gid = parse_id(fields[2]);
    if (!gid) continue;
    LinuxGroup group{std::string(fields[0]), *gid, {}};
    for (auto member : split_fields(fields[3], ',')) {
      // A group without members, as in "docker:x:999:", has an empty last field, which must not
      // turn into a member with no name.
      if (!member.empty()) group.members.emplace_back(member);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::map<std::string, std::string, std::less<>> parse_lastlog(std::string_view output) {
  std::map<std::string, std::string, std::less<>> logins;
  const auto lines = split_lines(output);
  // Starts at 1 to skip the column headings; empty output has no lines, so the loop doesn't run.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    // These users get no map entry, so their last login stays unset and becomes null in the JSON.
    if (line.find("Never logged in") != std::string_view::npos) continue;
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    // When nothing follows the name, the search returns npos; min() turns that into the line's
    // length, so the rest is empty.
    const auto end = std::min(line.find_first_of(" \t", start), line.size());
    // Port, host and time stay together as one text: "app  pts/0 host Mon" gives the key "app" and
    // the value "pts/0 host Mon".
    std::string rest = trim(line.substr(end));
    // Removes quotes, ampersands and angle brackets, which have a meaning in HTML, from text that
    // includes a remote host name.
    std::erase_if(
        rest, [](char c) { return std::string_view("\"&'<>").find(c) != std::string_view::npos; });
    logins.insert_or_assign(std::string(line.substr(start, end - start)), std::move(rest));
  }
  return logins;
}

std::set<std::string, std::less<>> parse_locked(std::string_view shadow) {
  std::set<std::string, std::less<>> locked;
  for (auto line : split_lines(shadow)) {
    const auto fields = split_fields(line, ':');
    // A leading "*" counts as locked too: like "!", it can't begin a valid hash, so no password
    // matches. An empty password field is not reported as locked.
    if (fields.size() >= 2 && (fields[1].starts_with('!') || fields[1].starts_with('*'))) {
      locked.emplace(fields[0]);
    }
  }
  return locked;
}

// Works on text alone and needs no server. Users are matched to groups by gid and by member name,
// and to logins and lock state by user name.
AccountSnapshot read_accounts(std::string_view passwd, std::string_view group,
                              std::string_view lastlog, std::string_view shadow) {
  AccountSnapshot snapshot{parse_passwd(passwd), parse_groups(group)};
  std::map<std::uint32_t, std::string> group_names;
  // If two groups share a gid, the later one gives the primary group its name.
  for (const auto& g : snapshot.groups) group_names.insert_or_assign(g.gid, g.name);
  const auto logins = parse_lastlog(lastlog);
  const auto locked = parse_locked(shadow);
  for (auto& user : snapshot.users) {
    // The primary group comes first in the user's list. It is looked up by gid because the group's
    // own member list often leaves such users out.
    if (auto primary = group_names.find(user.gid); primary != group_names.end()) {
      user.groups.push_back(primary->second);
    }
    for (const auto& g : snapshot.groups) {
      // The second condition keeps the primary group from appearing twice when it does name the
      // user. User app with gid 1001 who is also listed in docker ends up with app, docker.
      if (std::ranges::find(g.members, user.name) != g.members.end() &&
          std::ranges::find(user.groups, g.name) == user.groups.end()) {
        user.groups.push_back(g.name);
      }
    }
    if (auto login = logins.find(user.name); login != logins.end()) user.last_login = login->second;
    user.locked = locked.contains(user.name);
  }
  return snapshot;
}

// A leading "-" is refused because a tool would read the name as an option. Without colons, commas
// or blanks, a name also fits in front of the password for chpasswd and in a comma-separated group
// list.
bool is_account_name(std::string_view name) {
  return !name.empty() && !name.starts_with('-') && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

Result<> check_user_create(const UserCreateInput& input) {
  if (!is_account_name(input.name)) return fail("Invalid username");
  if (!std::ranges::all_of(input.groups, is_account_name)) return fail("Invalid group");
  // A line break would end the record early and make chpasswd read the remainder as another one.
  // An empty password passes here, and create_user() then sets none.
  if (input.password && has_line_break(*input.password)) return fail("Enter a password");
  return {};
}

// Builds the line for both tool families side by side. Name app with groups wheel and docker
// gives, quoting aside, "useradd -m -G wheel,docker app" and "adduser -D app && addgroup app wheel
// && addgroup app docker".
std::string create_user_line(const UserCreateInput& input) {
  std::string shadow = "useradd -m";
  std::string busybox = "adduser -D";
  if (!is_blank(input.home)) {
    shadow += " -d " + shell_quote(*input.home);
    busybox += " -h " + shell_quote(*input.home);
  }
  if (!is_blank(input.shell)) {
    shadow += " -s " + shell_quote(*input.shell);
    busybox += " -s " + shell_quote(*input.shell);
  }
  if (!input.groups.empty())
    shadow += " -G " + shell_quote(fmt::format("{}", fmt::join(input.groups, ",")));
  const std::string user = shell_quote(input.name);
  shadow += " " + user;
  busybox += " " + user;
  // BusyBox adduser takes no list of supplementary groups, so each one is a separate call. The
  // "&&" stops at the first failure, when the user already exists.
  for (const auto& group : input.groups) {
    busybox += fmt::format(" && addgroup {} {}", user, shell_quote(group));
  }
  return fmt::format(
      "if command -v useradd >/dev/null 2>&1; then {}; elif [ -e /etc/alpine-release ] && "
      "command -v adduser >/dev/null 2>&1 && command -v addgroup >/dev/null 2>&1; then {}; else "
      "echo 'User creation requires shadow-utils/useradd or Alpine BusyBox adduser/addgroup' >&2; "
      "exit 69; fi",
      shadow, busybox);
}

Result<AccountChange> check_account_action(const std::string& action, const std::string& name,
                                           const std::optional<std::string>& value) {
  const bool is_group = action == "create-group" || action == "delete-group";
  if (!is_account_name(name)) return fail(is_group ? "Invalid group" : "Invalid username");
  // The second value marks the actions that could shut someone out; account_action() tests it
  // before running the line. An unknown action fails inside account_line().
  return AccountChange{name, action == "delete-user" || action == "lock",
                       TRY(account_line(action, name, value))};
}

Result<> check_password_reset(const std::string& name, const SecretText& password) {
  if (!is_account_name(name)) return fail("Invalid username");
  // Unlike user creation, a reset has nothing else to do, so an empty password is an error here.
  if (password.empty() || has_line_break(password)) return fail("Enter a password");
  return {};
}

Result<AccountSnapshot> get_accounts(ServerCall& call) {
  // Users and groups are required, so a failing command ends the listing here, unlike the two
  // optional sources below.
  const auto passwd = TRY(call.run_checked(kPasswdCommand));
  const auto group = TRY(call.run_checked(kGroupCommand));
  const auto lastlog = TRY(call.run(kLastlogCommand));
  // Without root there is no lock state to show; that is no reason to fail the listing.
  const auto shadow = call.privileged(kShadowCommand);
  // A failed shadow read becomes an empty text, which leaves every user unlocked in the snapshot.
  // The views point into the results above, but the snapshot holds its own strings.
  return read_accounts(passwd.stdout_text, group.stdout_text, lastlog.stdout_text,
                       shadow ? std::string_view(shadow->stdout_text) : std::string_view());
}

Result<> create_user(ServerCall& call, const UserCreateInput& input) {
  TRY(call.privileged(create_user_line(input)));
  // Runs as a second command, since chpasswd needs the account to exist. If it fails, the error is
  // returned and the new account stays.
  if (input.password && !input.password->empty())
    TRY(set_password(call, input.name, *input.password));
  return {};
}

Result<> account_action(ServerCall& call, const AccountChange& change) {
  // Checked here because the login name comes from the call's profile, which
  // check_account_action() doesn't receive. Unlocking and changes of shell or groups are still
  // allowed for these users.
  if (change.protects_login && (change.name == "root" || change.name == call.profile().username)) {
    return fail("Refusing to delete or lock root or the active SSH user");
  }
  TRY(call.privileged(change.command_line));
  return {};
}

Result<> reset_user_password(ServerCall& call, const std::string& name,
                             const SecretText& password) {
  return set_password(call, name, password);
}

}  // namespace qm
