/*
 * Lists a server's systemd services a page at a time, inspects one and changes its state, by
 * building systemctl and journalctl command lines and reading the text they print. get_services
 * makes one call for the page's rows and a second for the enablement of just those units, then
 * joins the two by unit name. For an action, check_service_action turns two strings into a
 * ServiceAction, which service_action runs as root. The readers skip lines they cannot use instead
 * of failing.
 */
#include "screens/services.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/script_output.h"
#include "core/text.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

// A filter only: the order here has no effect on the order of the properties shown.
constexpr std::array<std::string_view, 9> kShownProperties = {
    "Description", "ActiveState", "SubState",      "UnitFileState", "FragmentPath",
    "MainPID",     "ExecStart",   "MemoryCurrent", "TasksCurrent"};

// In the order the command recognises them.
constexpr std::array<std::pair<std::string_view, ServiceVerb>, 6> kVerbs = {{
    {"start", ServiceVerb::Start},
    {"stop", ServiceVerb::Stop},
    {"restart", ServiceVerb::Restart},
    {"reload", ServiceVerb::Reload},
    {"enable", ServiceVerb::Enable},
    {"disable", ServiceVerb::Disable},
}};

// The search result is used without a test for the end, so each ServiceVerb must have a row in
// kVerbs; add the row together with a new verb.
std::string_view verb_word(ServiceVerb verb) {
  return std::ranges::find(kVerbs, verb, &std::pair<std::string_view, ServiceVerb>::second)->first;
}

// systemd marks failed, masked and missing units with "●", or "*" outside a UTF-8 locale.
bool is_status_bullet(std::string_view token) {
  return token == "\u25CF" || token == "*";
}

// systemd names units with these characters only; it escapes anything else ("\x2d").
bool is_unit_name(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
  });
}

// After the bullet is dropped, "● foo.service not-found inactive dead Foo daemon" gives the name
// foo.service, load state not-found, active state inactive, sub-state dead and the description
// "Foo daemon".
std::optional<ServiceInfo> service_row(std::string_view line) {
  auto tokens = split_words(line);
  if (!tokens.empty() && is_status_bullet(tokens.front())) tokens.erase(tokens.begin());
  // The size test comes first because it guards tokens[0] here and the indexes up to 3 below. The
  // suffix and character tests drop stray text that happens to have four words.
  if (tokens.size() < 4 || !tokens[0].ends_with(".service") || !is_unit_name(tokens[0])) {
    return std::nullopt;
  }
  ServiceInfo service;
  service.name = tokens[0];
  service.load_state = tokens[1];
  service.active_state = tokens[2];
  service.sub_state = tokens[3];
  // The description is the one column that may hold spaces, so everything from the fifth word on
  // belongs to it.
  service.description = join_words(tokens, 4);
  return service;
}

}  // namespace

Json to_json(const ServiceInfo& service) {
  Json json = Json::object();
  json["name"] = service.name;
  json["loadState"] = service.load_state;
  json["activeState"] = service.active_state;
  json["subState"] = service.sub_state;
  json["description"] = service.description;
  json["enabled"] = service.enabled ? Json(*service.enabled) : Json(nullptr);
  return json;
}

// Properties are written as two-element arrays rather than as one object, which keeps their order
// explicit.
Json to_json(const ServiceDetails& details) {
  Json json = Json::object();
  json["name"] = details.name;
  Json properties = Json::array();
  for (const auto& [key, value] : details.properties)
    properties.push_back(Json::array({key, value}));
  json["properties"] = std::move(properties);
  json["journal"] = details.journal;
  json["unitFile"] = details.unit_file ? Json(*details.unit_file) : Json(nullptr);
  return json;
}

std::string enablement_command_line(const std::vector<ServiceInfo>& services) {
  std::string units;
  for (const auto& service : services) {
    if (!units.empty()) units += ' ';
    units += shell_quote(service.name);
  }
  // is-enabled exits non-zero for a disabled unit yet still prints its state, so the status is
  // dropped and the printed word decides. A unit without an answer gives a line with an empty
  // state, which read_enablement skips.
  return fmt::format(
      "for unit in {}; do state=\"$(LC_ALL=C systemctl is-enabled \"$unit\" 2>/dev/null || "
      "true)\"; printf '%s\\t%s\\n' \"$unit\" \"$state\"; done",
      units);
}

// sed cuts the window on the server, so only those lines cross the connection. It counts raw
// lines, before service_row rejects any, so a page can hold fewer rows than its window has lines.
std::string services_list_command_line(const PageWindow& window) {
  return fmt::format(
      "systemctl list-units --type=service --all --no-legend --no-pager 2>/dev/null | "
      "sed -n '{},{}p' || true",
      window.first_line(), window.last_line());
}

std::vector<ServiceInfo> read_service_rows(std::string_view output) {
  std::vector<ServiceInfo> rows;
  for (auto line : split_lines(output)) {
    if (auto row = service_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::map<std::string, std::string, std::less<>> read_enablement(std::string_view output) {
  std::map<std::string, std::string, std::less<>> states;
  for (auto line : split_lines(output)) {
    const auto pair = split_key_value(line);
    // Skipping an empty state keeps the unit out of the map, and get_services then leaves its
    // enabled field unset instead of false.
    if (!pair || pair->first.empty() || pair->second.empty()) continue;
    states.insert_or_assign(std::string(pair->first), std::string(pair->second));
  }
  return states;
}

std::vector<std::pair<std::string, std::string>> read_service_properties(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> properties;
  for (auto line : split_lines(output)) {
    // Only the first equals sign separates, since values may contain more: "ExecStart={
    // path=/bin/foo }" gives the key ExecStart and the value "{ path=/bin/foo }".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals + 1 == line.size()) continue;
    const auto key = line.substr(0, equals);
    if (std::ranges::find(kShownProperties, key) == kShownProperties.end()) continue;
    properties.emplace_back(key, line.substr(equals + 1));
  }
  return properties;
}

Result<Page<ServiceInfo>> get_services(ServerCall& call, std::uint64_t offset,
                                       std::uint64_t limit) {
  const PageWindow window = page_window(offset, limit);
  const auto listing = TRY(call.run_checked(services_list_command_line(window)));
  auto page = make_page(read_service_rows(listing.stdout_text), window);
  // With no rows there is no unit to ask about, so the second call is saved; a server without
  // systemd ends here.
  if (page.items.empty()) return page;

  const auto enablement = TRY(call.run(enablement_command_line(page.items)));
  const auto states = read_enablement(enablement.stdout_text);
  for (auto& service : page.items) {
    if (const auto found = states.find(service.name); found != states.end()) {
      // Only the exact word "enabled" gives true. Other states, such as "static", "masked" or
      // "enabled-runtime", give false.
      service.enabled = found->second == "enabled";
    }
  }
  return page;
}

Result<> check_service_name(const std::string& service) {
  // none_of is true for an empty string, hence the separate test. The rule is looser than
  // is_unit_name: a slash, for example, passes here.
  const bool valid = !service.empty() && std::ranges::none_of(service, [](char c) {
    return c == '\0' || c == '&' || c == ';' || c == '|' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '\v' || c == '\f';
  });
  if (!valid) return fail("Invalid systemd service name");
  return {};
}

Result<ServiceDetails> get_service_details(ServerCall& call, const std::string& service) {
  const std::string unit = shell_quote(service);
  const auto shown =
      TRY(call.run(fmt::format("systemctl show {} --no-pager 2>/dev/null || true", unit)));
  const auto journal = TRY(call.run(
      fmt::format("journalctl -u {} -n 60 --no-pager -o short-iso 2>/dev/null || true", unit)));
  const auto fragment = TRY(call.run(fmt::format(
      "systemctl show {} -p FragmentPath --value --no-pager 2>/dev/null || true", unit)));

  ServiceDetails details;
  details.name = service;
  details.properties = read_service_properties(shown.stdout_text);
  details.journal = journal.stdout_text;
  // unit_file holds the path of the unit file, not its text. A unit without one prints nothing but
  // white space, and the field stays unset.
  if (auto path = trim(fragment.stdout_text); !path.empty()) details.unit_file = std::move(path);
  return details;
}

Result<ServiceAction> check_service_action(const std::string& service, const std::string& action) {
  // The name is checked first, so when both arguments are bad the error is about the name.
  TRY(check_service_name(service));
  const auto known =
      std::ranges::find(kVerbs, action, &std::pair<std::string_view, ServiceVerb>::first);
  if (known == kVerbs.end()) return fail("Unsupported service action");
  return ServiceAction{service, known->second};
}

Result<> service_action(ServerCall& call, const ServiceAction& action) {
  // The verb comes from kVerbs and not from the caller's text, so only the unit name needs
  // quoting.
  TRY(call.privileged(
      fmt::format("systemctl {} {}", verb_word(action.verb), shell_quote(action.service))));
  return {};
}

}  // namespace qm
