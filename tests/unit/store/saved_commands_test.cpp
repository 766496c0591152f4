// Saved commands and tunnel definitions in a real SQLite database, through the command table the
// page calls.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/json.h"
#include "store/saved_commands.h"
#include "store/tunnel_definitions.h"
#include "support/no_events.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// Starts the application on a temporary data directory and registers its commands, so a call runs
// through argument decoding, the checks and SQLite. Each test gets its own directory and therefore
// an empty database.
class StoredLists : public ::testing::Test {
 protected:
  StoredLists() : dispatcher(runtime) {
    auto started = start_up(dir.path() / "data");
    // Throws because a constructor cannot use the fatal ASSERT macros; gtest reports the exception
    // as a failure of the test.
    if (!started) throw std::runtime_error(started.error());
    state = std::move(*started);
    register_commands(dispatcher, *state, events);
  }

  // Creates a server directly, not through the dispatcher, and returns its generated id for use as
  // serverId.
  std::string server(const std::string& name) {
    ServerDraft d;
    d.name = name;
    d.host = "10.0.0.5";
    d.username = "ops";
    d.port = 22;
    return save_server(*state, d).value().server.id;
  }

  // The reply's value, or its error text (a message object's text or a plain string).
  Json call(const std::string& command, const Json& args) {
    auto reply = dispatcher.call(command, args.dump());
    if (reply.ok) return reply.body;
    return reply.body.is_object() ? reply.body["message"] : reply.body;
  }
  Json save_command(Json input) { return call("save_saved_command", {{"input", input}}); }
  Json save_tunnel(Json input) { return call("save_tunnel", {{"input", input}}); }
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["name"]);
    return out;
  }

  test::TempDir dir;
  // Comes after dir, whose path it needs, and takes effect before the constructor body starts the
  // application.
  test::ScopedEnv home{"HOME", dir.path().c_str()};
  std::unique_ptr<AppState> state;
  test::NoEvents events;
  TaskRuntime runtime;
  // Declared after the runtime, events and state it works with, so it is destroyed before them.
  Dispatcher dispatcher;
};

TEST_F(StoredLists, SavedCommandsAreCheckedInOrderAndStoredTrimmed) {
  const std::string big(20'000, 'x');
  // The first row breaks two rules at once, a blank name and an empty command; the name's message
  // must win. The last row passes the text checks and fails on the server lookup.
  const struct {
    Json input;
    const char* error;
  } refused[] = {
      {{{"name", "  "}, {"command", ""}}, "Enter a command name"},
      {{{"name", "n"}, {"command", " \n"}}, "Enter a command"},
      {{{"name", "n"}, {"command", big + "y"}}, "Saved commands are limited to 20 KB"},
      {{{"name", "n"}, {"command", "ls"}, {"serverId", "gone"}}, "That server no longer exists"},
  };
  for (const auto& c : refused) EXPECT_EQ(save_command(c.input), c.error) << c.input.dump();
  // None of the refused inputs may have left a row behind.
  EXPECT_EQ(call("get_saved_commands", Json::object()), Json::array());
  // A missing field is refused while the arguments are decoded, so the message names the argument
  // and the command instead of a saving rule.
  EXPECT_TRUE(call("save_saved_command", {{"input", {{"name", "n"}}}})
                  .get<std::string>()
                  .starts_with("invalid args `input` for command `save_saved_command`"));

  // 20,000 bytes after trimming fit; the white space around them does not count.
  const Json saved = save_command({{"name", " Big "}, {"command", "  " + big + "\n"}});
  // The input had no id, so the generated one is taken from the reply to complete the expected
  // object.
  EXPECT_EQ(saved,
            (Json{{"id", saved["id"]}, {"serverId", nullptr}, {"name", "Big"}, {"command", big}}));
  EXPECT_EQ(saved["id"].get<std::string>().size(), 36u);
  // Position 1 is directly after the opening brace, so id is the first key.
  EXPECT_EQ(saved.dump().find("\"id\""), 1u);  // keys in the documented order
}

TEST_F(StoredLists, ServersSeeGlobalAndTheirOwnCommandsInOneCaseBlindOrder) {
  const auto web = server("web");
  const auto db = server("db");
  save_command({{"name", "beta"}, {"command", "b"}});
  save_command({{"name", "Alpha"}, {"command", "a"}, {"serverId", web}});
  save_command({{"name", "gamma"}, {"command", "g"}, {"serverId", db}});
  // An id that is not stored yet creates a new command under exactly that id.
  const Json moved =
      save_command({{"id", "fixed id"}, {"name", "Delta"}, {"command", "d"}, {"serverId", web}});
  EXPECT_EQ(moved["id"], "fixed id");

  // Without a serverId just the global commands are listed; those tied to a server are not mixed
  // in.
  EXPECT_EQ(names(call("get_saved_commands", Json::object())), std::vector<std::string>{"beta"});
  // The global beta sorts between the server's own two. A byte-wise order would put the capital D
  // first and give Alpha, Delta, beta.
  EXPECT_EQ(names(call("get_saved_commands", {{"serverId", web}})),
            (std::vector<std::string>{"Alpha", "beta", "Delta"}));
  // Saving with another server moves it; without one makes it global.
  save_command({{"id", "fixed id"}, {"name", "Delta"}, {"command", "d"}, {"serverId", db}});
  EXPECT_EQ(names(call("get_saved_commands", {{"serverId", db}})),
            (std::vector<std::string>{"beta", "Delta", "gamma"}));
  save_command({{"id", "fixed id"}, {"name", "Delta"}, {"command", "d"}});
  EXPECT_EQ(names(call("get_saved_commands", Json::object())),
            (std::vector<std::string>{"beta", "Delta"}));

  EXPECT_EQ(call("delete_saved_command", {{"id", "fixed id"}}), nullptr);
  // Deleting an id that does not exist succeeds as well, so a repeated delete does no harm.
  EXPECT_EQ(call("delete_saved_command", {{"id", "never was"}}), nullptr);
  EXPECT_EQ(names(call("get_saved_commands", {{"serverId", db}})),
            (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(StoredLists, TunnelDefinitionsAreCheckedInOrder) {
  const auto web = server("web");
  // A valid tunnel whose texts carry spaces, so that saving it later also shows the trimming.
  const Json good = {{"serverId", web},           {"name", " Web "},  {"kind", "local"},
                     {"bindHost", " 127.0.0.1 "}, {"bindPort", 8080}, {"targetHost", " localhost "},
                     {"targetPort", 80}};
  // Copies the valid input and replaces one field, so each refused row fails for that field alone.
  auto with = [&](const char* key, Json value) {
    Json input = good;
    input[key] = std::move(value);
    return input;
  };
  const struct {
    Json input;
    const char* error;
  } refused[] = {
      {with("serverId", "gone"), "That server no longer exists"},
      {with("kind", "Local"), "Tunnel kind must be local, remote, or socks"},
      {with("bindPort", 0), "Tunnel ports must be between 1 and 65535"},
      {with("targetPort", 65536), "Tunnel ports must be between 1 and 65535"},
      {with("name", " "), "Enter a tunnel name"},
      {with("bindHost", ""), "Enter a bind host"},
      {with("targetHost", " "), "Enter a target host"},
  };
  for (const auto& c : refused) EXPECT_EQ(save_tunnel(c.input), c.error) << c.input.dump();

  const Json saved = save_tunnel(good);
  EXPECT_EQ(saved, (Json{{"id", saved["id"]},
                         {"serverId", web},
                         {"name", "Web"},
                         {"kind", "local"},
                         {"bindHost", "127.0.0.1"},
                         {"bindPort", 8080},
                         {"targetHost", "localhost"},
                         {"targetPort", 80}}));
  // A SOCKS proxy needs no target host, but still a target port.
  Json socks = with("kind", "socks");
  socks["targetHost"] = "  ";
  // A blank target host is trimmed to an empty string and accepted for this kind, where a local
  // tunnel is refused.
  EXPECT_EQ(save_tunnel(socks)["targetHost"], "");
  socks["targetPort"] = 0;
  EXPECT_EQ(save_tunnel(socks), "Tunnel ports must be between 1 and 65535");
}

TEST_F(StoredLists, ATunnelKeepsItsServerAndDeletingAServerKeepsGlobalCommands) {
  const auto web = server("web");
  const auto db = server("db");
  // The fixed id lets later saves address the same row.
  const Json base = {{"id", "t1"},
                     {"serverId", web},
                     {"name", "b"},
                     {"kind", "remote"},
                     {"bindHost", "0.0.0.0"},
                     {"bindPort", 9000},
                     {"targetHost", "127.0.0.1"},
                     {"targetPort", 22}};
  save_tunnel(base);
  Json second = base;
  second["id"] = "t2";
  // Saved second but listed first, so the list must follow the names and not the order of saving.
  second["name"] = "A";
  save_tunnel(second);
  Json moved = base;
  moved["serverId"] = db;
  EXPECT_EQ(save_tunnel(moved)["serverId"], db);                   // the answer echoes the input...
  EXPECT_EQ(load_tunnel(state->db, "t1").value().server_id, web);  // ...the row keeps its server
  EXPECT_EQ(names(call("get_tunnels", {{"serverId", web}})), (std::vector<std::string>{"A", "b"}));
  // An unknown server is no error here; it simply has no tunnels.
  EXPECT_EQ(call("get_tunnels", {{"serverId", "unknown"}}), Json::array());
  EXPECT_EQ(load_tunnel(state->db, "none").error(), "That tunnel no longer exists");

  save_command({{"name", "global"}, {"command", "g"}});
  save_command({{"name", "own"}, {"command", "o"}, {"serverId", web}});
  // Takes the server's tunnels and its own commands along, while a command without a server stays
  // visible everywhere.
  ASSERT_TRUE(delete_server(*state, web));
  EXPECT_EQ(call("get_tunnels", {{"serverId", web}}), Json::array());
  EXPECT_EQ(names(call("get_saved_commands", {{"serverId", web}})),
            std::vector<std::string>{"global"});
  // This tunnel already went with its server, and deleting it again still answers null.
  EXPECT_EQ(call("delete_tunnel", {{"id", "t2"}}), nullptr);
}

TEST_F(StoredLists, UndecodableRowsAreNamedAsSuch) {
  const auto web = server("web");
  {
    // Writes the rows directly, since the save commands would refuse such values. The block ends
    // the lock before the calls below read the database.
    auto db = state->db.lock().value();
    // Each row has one bad value: a port of 70000, above the 65535 limit, and a blob where the
    // command text belongs.
    ASSERT_TRUE(db->exec("INSERT INTO tunnels VALUES('bad','" + web +
                         "','n','local','h',70000,'t',1);"
                         "INSERT INTO saved_commands VALUES('x',NULL,'n',X'41');"));
  }
  // Columns count from zero, so bind_port, the sixth value inserted, is index 5. One undecodable
  // row fails the whole list instead of being skipped.
  EXPECT_EQ(call("get_tunnels", {{"serverId", web}}),
            "Could not decode tunnel: Integral value out of range at index: 5, name: bind_port: "
            "70000");
  EXPECT_EQ(call("get_saved_commands", Json::object()),
            "Could not decode saved command: Invalid column type Blob at index: 3, name: "
            "command");
}

}  // namespace
}  // namespace qm
