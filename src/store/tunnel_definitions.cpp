/*
 * Stores tunnel definitions in SQLite and converts them to and from JSON. Input is decoded into a
 * TunnelInput, checked and normalised by save_tunnel, and written as a TunnelConfig; reads go
 * through one column list and one row decoder. Each store operation takes the database lock itself
 * and holds it until it returns. Failures come back as a sentence with SQLite's text appended.
 */
#include "store/tunnel_definitions.h"

#include <fmt/format.h>

#include "core/decode.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"

namespace qm {
namespace {

// decode_row reads these columns by position, so the two must change together. The trailing space
// lets callers append a WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT id, server_id, name, kind, bind_host, bind_port, target_host, target_port FROM "
    "tunnels ";
// server_id is missing from the update list on purpose of the conflict branch: an existing row
// takes the new values but stays with its server.
constexpr std::string_view kUpsert =
    "INSERT INTO tunnels(id,server_id,name,kind,bind_host,bind_port,target_host,target_port) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET "
    "name=excluded.name,kind=excluded.kind,bind_host=excluded.bind_host,"
    "bind_port=excluded.bind_port,target_host=excluded.target_host,"
    "target_port=excluded.target_port";

// A NULL or a value of the wrong type in one column fails the row, and through collect_rows the
// entire read.
Result<TunnelConfig> decode_row(const Statement& row) {
  TunnelConfig t;
  t.id = TRY(text_column(row, 0));
  t.server_id = TRY(text_column(row, 1));
  t.name = TRY(text_column(row, 2));
  t.kind = TRY(text_column(row, 3));
  t.bind_host = TRY(text_column(row, 4));
  t.bind_port = TRY(port_column(row, 5));
  t.target_host = TRY(text_column(row, 6));
  t.target_port = TRY(port_column(row, 7));
  return t;
}

// Takes the full 64-bit number so that the range is tested before narrowing; cast first, 65537
// would pass as 1.
bool is_port(std::uint64_t port) {
  return port >= 1 && port <= 65535;
}

}  // namespace

Json to_json(const TunnelConfig& t) {
  Json json = Json::object();
  json["id"] = t.id;
  json["serverId"] = t.server_id;
  json["name"] = t.name;
  json["kind"] = t.kind;
  json["bindHost"] = t.bind_host;
  json["bindPort"] = t.bind_port;
  json["targetHost"] = t.target_host;
  json["targetPort"] = t.target_port;
  return json;
}

TunnelInput decode_tunnel_input(const Json& value) {
  expect_object(value, "TunnelInput");
  TunnelInput input;
  input.id = optional_string_field(value, "id");
  input.server_id = decode_string(required_field(value, "serverId"));
  input.name = decode_string(required_field(value, "name"));
  input.kind = decode_string(required_field(value, "kind"));
  input.bind_host = decode_string(required_field(value, "bindHost"));
  // The limit is the whole 64-bit range, so a port of 70000 gets through decoding and is answered
  // by the sentence in save_tunnel.
  input.bind_port = decode_unsigned(required_field(value, "bindPort"), UINT64_MAX, "u64");
  input.target_host = decode_string(required_field(value, "targetHost"));
  input.target_port = decode_unsigned(required_field(value, "targetPort"), UINT64_MAX, "u64");
  return input;
}

Result<std::vector<TunnelConfig>> tunnels_of_server(DatabaseHandle& handle,
                                                    const std::string& server_id) {
  auto db = TRY(handle.lock());
  auto stmt =
      db->prepare(std::string(kColumns) + "WHERE server_id=?1 ORDER BY name COLLATE NOCASE");
  // A failed prepare is not returned here: collect_rows receives it and adds the "Could not read
  // tunnels: " prefix. A failed bind surfaces there too, at the first step.
  if (stmt) stmt->bind(1, server_id);
  return collect_rows(std::move(stmt), decode_row,
                      "Could not read tunnels: ", "Could not decode tunnel: ");
}

Result<TunnelConfig> load_tunnel(DatabaseHandle& handle, const std::string& id) {
  auto db = TRY(handle.lock());
  auto stmt = db->prepare(std::string(kColumns) + "WHERE id=?1");
  if (stmt) stmt->bind(1, id);
  auto rows = TRY(collect_rows(std::move(stmt), decode_row,
                               "Could not read tunnel: ", "Could not decode tunnel: "));
  // The upsert's ON CONFLICT(id) requires id to be unique, so there is one row or none.
  if (rows.empty()) return fail("That tunnel no longer exists");
  return std::move(rows.front());
}

Result<TunnelConfig> save_tunnel(DatabaseHandle& handle, const TunnelInput& input) {
  // Only the check matters, the profile itself is dropped. load_profile is given the handle, so it
  // runs before this function takes its own lock.
  TRY(load_profile(handle, input.server_id));
  if (input.kind != "local" && input.kind != "remote" && input.kind != "socks") {
    return fail("Tunnel kind must be local, remote, or socks");
  }
  // Applies to all kinds, so a socks tunnel also needs a target port from 1 to 65535, although its
  // target host may be blank.
  if (!is_port(input.bind_port) || !is_port(input.target_port)) {
    return fail("Tunnel ports must be between 1 and 65535");
  }
  TunnelConfig t;
  t.name = TRY(required_text(input.name, "tunnel name"));
  t.bind_host = TRY(required_text(input.bind_host, "bind host"));
  // A SOCKS client names its own destination.
  t.target_host = input.kind == "socks" ? trim(input.target_host)
                                        : TRY(required_text(input.target_host, "target host"));
  // A missing or blank id, such as "  ", means a new tunnel. Any other id is used untrimmed: it
  // updates the row that has it, or inserts one if none does.
  t.id = input.id && !trim(*input.id).empty() ? *input.id : new_uuid_v4();
  t.server_id = input.server_id;
  t.kind = input.kind;
  t.bind_port = static_cast<std::uint16_t>(input.bind_port);
  t.target_port = static_cast<std::uint16_t>(input.target_port);

  auto db = TRY(handle.lock());
  // TRY returns from the enclosing function, so the lambda gathers prepare, bind and run failures
  // in one Result that gets a single prefix below. It also finalizes the statement while the lock
  // is still held.
  auto saved = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare(kUpsert));
    stmt.bind(1, t.id)
        .bind(2, t.server_id)
        .bind(3, t.name)
        .bind(4, t.kind)
        .bind(5, t.bind_host)
        .bind(6, std::int64_t{t.bind_port})
        .bind(7, t.target_host)
        .bind(8, std::int64_t{t.target_port});
    return stmt.run();
  }();
  if (!saved) return fail(fmt::format("Could not save tunnel: {}", saved.error()));
  return t;
}

Result<> delete_tunnel(DatabaseHandle& handle, const std::string& id) {
  auto db = TRY(handle.lock());
  auto deleted = [&]() -> Result<int> {
    auto stmt = TRY(db->prepare("DELETE FROM tunnels WHERE id=?1"));
    stmt.bind(1, id);
    return stmt.run();
  }();
  // The row count is not examined, so deleting an unknown id succeeds.
  if (!deleted) return fail(fmt::format("Could not delete tunnel: {}", deleted.error()));
  return {};
}

}  // namespace qm
