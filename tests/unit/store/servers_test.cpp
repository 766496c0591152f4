#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/server_commands.h"
#include "app/startup.h"
#include "core/decode.h"
#include "core/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

class ServersTest : public ::testing::Test {
 protected:
  ServersTest() {
    auto started = start_up(dir.path() / "data");
    if (!started) throw std::runtime_error(started.error());
    state = std::move(*started);
  }

  // The smallest draft that passes validation. The port is wider than a real port so that values
  // such as 65536 reach the check instead of wrapping to 0.
  static ServerDraft draft(std::string name, std::uint64_t port = 22) {
    ServerDraft d;
    d.name = std::move(name);
    d.host = "10.0.0.5";
    d.username = "ops";
    d.port = port;
    return d;
  }

  // For setup steps that must succeed. Throwing ends the test at once, where a refused save would
  // otherwise confuse later checks.
  ServerProfile save(const ServerDraft& d) {
    auto saved = save_server(*state, d);
    if (!saved) throw std::runtime_error(saved.error());
    return saved->server;
  }

  // Re-saves the stored profile with one change applied.
  Result<ServerSaveResult> edit(const std::string& id, auto&& change) {
    // Carries over just the name, port, id, host, bastion and notes; other fields fall back to the
    // defaults of draft(). Editing a profile with tags, a group or a key path would therefore
    // reset them.
    auto p = load_profile(state->db, id).value();
    ServerDraft d = draft(p.name, p.port);
    d.id = p.id;
    d.host = p.host;
    d.jump_host_id = p.jump_host_id;
    d.notes = p.notes;
    // Runs last, so the change can override any of the copied values.
    change(d);
    return save_server(*state, d);
  }

  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().c_str()};  // the user's own ~/.ssh stays unread
  test::ScopedEnv agent{"SSH_AUTH_SOCK", nullptr};   // and so does their agent
  std::unique_ptr<AppState> state;
};

TEST_F(ServersTest, NewProfileIsTrimmedStoredAndListed) {
  ServerDraft d = draft("  web  ");
  d.host = " web.example ";
  d.username = "\tdeploy\n";
  d.key_path = " ~/.ssh/id_ed25519 ";
  d.group_name = "  ";
  d.auth_method = AuthMethod::PrivateKey;
  d.favorite = true;
  auto saved = save_server(*state, d);
  ASSERT_TRUE(saved) << saved.error();
  const auto& p = saved->server;
  EXPECT_EQ(p.name, "web");
  EXPECT_EQ(p.host, "web.example");
  EXPECT_EQ(p.username, "deploy");
  EXPECT_EQ(p.key_path, " ~/.ssh/id_ed25519 ");  // stored as sent
  EXPECT_EQ(p.group_name, std::nullopt);         // blank group is none
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(p.last_connected_at, std::nullopt);
  EXPECT_EQ(saved->invalidated_server_ids, std::vector<std::string>{p.id});

  auto state_json = get_state(*state);
  ASSERT_TRUE(state_json);
  EXPECT_EQ((*state_json)["version"], 1);
  ASSERT_EQ((*state_json)["servers"].size(), 1u);
  EXPECT_EQ((*state_json)["servers"][0], to_json(p));
  EXPECT_EQ((*state_json)["sshKeys"], Json::array());
  EXPECT_EQ((*state_json)["sshConfigEntries"], Json::array());
  EXPECT_EQ((*state_json)["sshAgent"], Json::parse(R"({"running":false,"keys":0})"));
  const std::vector<std::string> keys = {"id",        "name",       "host",           "username",
                                         "port",      "authMethod", "keyPath",        "jumpHostId",
                                         "groupName", "tags",       "notes",          "favorite",
                                         "createdAt", "updatedAt",  "lastConnectedAt"};
  std::vector<std::string> order;
  const Json profile_json = to_json(p);
  for (const auto& [key, value] : profile_json.items()) order.push_back(key);
  EXPECT_EQ(order, keys);
}

TEST_F(ServersTest, EveryLoginMethodIsStoredAndReadBack) {
  for (const auto method : {AuthMethod::Password, AuthMethod::PrivateKey, AuthMethod::Agent}) {
    ServerDraft d = draft(std::string(auth_method_text(method)));
    d.auth_method = method;
    const auto id = save(d).id;
    const auto loaded = load_profile(state->db, id);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->auth_method, method);
    EXPECT_EQ(decode_server_draft(
                  Json::parse(fmt::format(R"({{"name":"n","host":"h","username":"u","port":22,)"
                                          R"("authMethod":"{}"}})",
                                          auth_method_text(method))))
                  .auth_method,
              method);
  }
}

TEST_F(ServersTest, StateListsTheUsersKeysAndConfigHosts) {
  std::filesystem::create_directories(dir.path() / ".ssh");
  // The unnamed stream closes at the end of the statement, so the file is complete before
  // get_state reads it.
  std::ofstream(dir.path() / ".ssh" / "id_ed25519") << "key";
  std::ofstream(dir.path() / ".ssh" / "config")
      << "Host web\n  HostName web.example\n  Port 2222\n";
  auto snapshot = get_state(*state);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ((*snapshot)["sshKeys"].size(), 1u);
  EXPECT_EQ((*snapshot)["sshKeys"][0]["name"], "id_ed25519");
  // The file holds nothing but the word key, so the kind cannot have been read from its contents.
  EXPECT_EQ((*snapshot)["sshKeys"][0]["kind"], "Ed25519");
  ASSERT_EQ((*snapshot)["sshConfigEntries"].size(), 1u);
  EXPECT_EQ((*snapshot)["sshConfigEntries"][0]["alias"], "web");
  EXPECT_EQ((*snapshot)["sshConfigEntries"][0]["port"], 2222);
}

TEST_F(ServersTest, ValidationMessagesComeBeforeAnyWrite) {
  struct Case {
    const char* name;
    ServerDraft draft;
    const char* expected;
  };
  // Changes one thing in a valid draft, so each case can be refused for that reason alone.
  auto with = [](auto change) {
    ServerDraft d = draft("ok");
    change(d);
    return d;
  };
  const Case cases[] = {
      {"blank name", with([](ServerDraft& d) { d.name = "   "; }), "Enter a server name"},
      {"blank host", with([](ServerDraft& d) { d.host = ""; }), "Enter a host"},
      {"blank username", with([](ServerDraft& d) { d.username = " \t"; }), "Enter a username"},
      {"port 0", with([](ServerDraft& d) { d.port = 0; }), "Port must be between 1 and 65535"},
      {"port 65536", with([](ServerDraft& d) { d.port = 65536; }),
       "Port must be between 1 and 65535"},
      {"notes over 100,000 bytes", with([](ServerDraft& d) { d.notes.assign(100'001, 'n'); }),
       "Server notes are limited to 100 KB"},
      {"missing bastion", with([](ServerDraft& d) { d.jump_host_id = "gone"; }),
       "The selected bastion profile no longer exists"},
      {"bastion is itself", with([](ServerDraft& d) {
         d.id = "self";
         // The spaces are trimmed before the comparison, otherwise this would count as a missing
         // bastion. A draft with its own id also needs an open vault, but the cycle is reported
         // first.
         d.jump_host_id = " self ";
       }),
       "Bastion profiles cannot contain a connection cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_server(*state, c.draft);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.expected);
  }
  // None of the refused drafts reached the table.
  EXPECT_TRUE(list_profiles(state->db)->empty());
}

TEST_F(ServersTest, PortAndNotesBoundariesAreAccepted) {
  // The lowest and highest valid ports, each with notes of exactly 100,000 bytes, the largest size
  // allowed.
  for (std::uint64_t port : {1u, 65535u}) {
    ServerDraft d = draft("p", port);
    d.notes.assign(100'000, 'n');
    auto saved = save_server(*state, d);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->server.port, port);
    EXPECT_EQ(saved->server.notes.size(), 100'000u);
  }
}

TEST_F(ServersTest, TagsAreTrimmedOfSpaceAndHashes) {
  ServerDraft d = draft("t");
  // Spaces and leading hashes go, so "  #web " becomes web and "##prod" becomes prod. Entries with
  // nothing left are dropped, but the duplicate web stays.
  d.tags = {"  #web ", "", "##prod", "web", " # "};
  EXPECT_EQ(save(d).tags, (std::vector<std::string>{"web", "prod", "web"}));
}

TEST_F(ServersTest, BastionCyclesAreRefused) {
  const auto a = save(draft("a"));
  ServerDraft b = draft("b");
  b.jump_host_id = a.id;
  const auto saved_b = save(b);
  // b already connects through a, so sending a through b would close the loop a, b, a.
  auto cycle = edit(a.id, [&](ServerDraft& d) { d.jump_host_id = saved_b.id; });
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "Bastion profiles cannot contain a connection cycle");
  // The refused edit must leave the stored profile as it was.
  EXPECT_EQ(load_profile(state->db, a.id)->jump_host_id, std::nullopt);
}

TEST_F(ServersTest, InvalidatedIdsFollowConnectionChanges) {
  // Builds a chain in which further connects through behind and behind through bastion, plus one
  // server outside it.
  const auto bastion = save(draft("bastion"));
  ServerDraft behind = draft("behind");
  behind.jump_host_id = bastion.id;
  const auto first = save(behind);
  ServerDraft further = draft("further");
  further.jump_host_id = first.id;
  const auto second = save(further);
  const auto unrelated = save(draft("unrelated"));

  // Notes play no part in connecting, so open connections may stay.
  auto notes_only = edit(bastion.id, [](ServerDraft& d) { d.notes = "rebooted on Monday"; });
  ASSERT_TRUE(notes_only) << notes_only.error();
  EXPECT_TRUE(notes_only->invalidated_server_ids.empty());
  EXPECT_EQ(notes_only->server.notes, "rebooted on Monday");

  auto renamed = edit(bastion.id, [](ServerDraft& d) { d.name = "jump"; });
  EXPECT_TRUE(renamed->invalidated_server_ids.empty());

  // Secrets need the vault; a new sudo password alone ends nothing.
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  auto sudo_only = edit(bastion.id, [](ServerDraft& d) { d.secrets.sudo_password = "s3cret"; });
  EXPECT_TRUE(sudo_only->invalidated_server_ids.empty());

  // A new port on the bastion affects whoever connects through it, directly or not: bastion,
  // behind and further are listed, unrelated is not.
  auto port = edit(bastion.id, [](ServerDraft& d) { d.port = 2222; });
  ASSERT_TRUE(port);
  std::vector<std::string> expected{bastion.id, first.id, second.id};
  // The ids are generated, so their order is not known in advance; the result is expected in
  // ascending order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(port->invalidated_server_ids, expected);
  EXPECT_EQ(port->server.created_at, bastion.created_at);

  // An empty password is a request to clear the secret, unlike an absent one. It invalidates the
  // server even though no password was stored, and nobody connects through this server.
  auto password = edit(unrelated.id, [](ServerDraft& d) { d.secrets.password = ""; });
  EXPECT_EQ(password->invalidated_server_ids, std::vector<std::string>{unrelated.id});
}

TEST_F(ServersTest, AnEditKeepsCreationAndConnectionTimes) {
  const auto p = save(draft("x"));
  {
    // A draft has no connection time to send, so the column is set directly. The block gives the
    // lock back before the edit needs it.
    auto db = state->db.lock().value();
    auto stmt = db->prepare("UPDATE servers SET last_connected_at = ?1 WHERE id = ?2").value();
    stmt.bind(1, "2026-01-01T00:00:00+00:00").bind(2, p.id);
    ASSERT_TRUE(stmt.run());
  }
  auto edited = edit(p.id, [](ServerDraft& d) { d.favorite = true; });
  ASSERT_TRUE(edited);
  // Both times come from the stored row and not from the draft.
  EXPECT_EQ(edited->server.created_at, p.created_at);
  EXPECT_EQ(edited->server.last_connected_at, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(edited->server.favorite);
}

TEST_F(ServersTest, AnIdChosenByThePageIsKeptAsSent) {
  // A new profile with an id of the page's may have stored secrets: the vault must be open.
  ServerDraft d = draft("chosen");
  // The refusal happens before anything is stored, so this id remains unused.
  d.id = "page-id";
  auto refused = save_server(*state, d);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("MASTER_PASSWORD_SETUP_REQUIRED:"));
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  d.id = " page-id ";
  // The id keeps its spaces, unlike the name and host, so later lookups must use exactly the same
  // text.
  EXPECT_EQ(save(d).id, " page-id ");
  ServerDraft blank = draft("blank");
  blank.id = "  ";
  // A blank id counts as none and is replaced by a generated one.
  EXPECT_NE(save(blank).id, "  ");
}

TEST_F(ServersTest, ListPutsFavouritesFirstThenNamesWithoutCase) {
  save(draft("beta"));
  save(draft("Alpha"));
  ServerDraft fav = draft("zulu");
  fav.favorite = true;
  save(fav);
  save(draft("alpha2"));
  std::vector<std::string> names;
  const auto profiles = list_profiles(state->db).value();
  for (const auto& p : profiles) names.push_back(p.name);
  // The favourite comes first although its name sorts last; the others follow by name, not in the
  // order they were saved.
  EXPECT_EQ(names, (std::vector<std::string>{"zulu", "Alpha", "alpha2", "beta"}));
}

TEST_F(ServersTest, RenameTrimsAndReportsMissingProfiles) {
  const auto p = save(draft("old"));
  auto renamed = rename_server(*state, p.id, "  new name ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "new name");
  // The blank name is refused although the profile exists, and the missing profile below is
  // refused although the name is good.
  EXPECT_EQ(rename_server(*state, p.id, "   ").error(), "Enter a server name");
  EXPECT_EQ(rename_server(*state, "missing", "x").error(), "That server no longer exists");
}

TEST_F(ServersTest, DeletingABastionClearsItsDependants) {
  const auto bastion = save(draft("bastion"));
  ServerDraft behind = draft("behind");
  behind.jump_host_id = bastion.id;
  behind.notes = "keep me";
  const auto dependant = save(behind);
  ASSERT_TRUE(delete_server(*state, bastion.id));
  EXPECT_EQ(load_profile(state->db, bastion.id).error(), "That server no longer exists");
  const auto after = load_profile(state->db, dependant.id).value();
  // The dependant itself survives and loses just the link, so it does not point to a profile that
  // is gone.
  EXPECT_EQ(after.jump_host_id, std::nullopt);
  EXPECT_EQ(after.notes, "keep me");
  // Deleting an unknown id is a success, so the caller need not check first.
  EXPECT_TRUE(delete_server(*state, "never-existed"));
}

// The source has a value in each optional field of interest, so a field that the copy forgets
// shows up as a difference.
TEST_F(ServersTest, DuplicateCopiesEverythingButIdentityAndFavourite) {
  const auto bastion = save(draft("bastion"));
  ServerDraft d = draft("db");
  d.favorite = true;
  d.tags = {"prod"};
  d.notes = "primary";
  d.group_name = "Databases";
  d.jump_host_id = bastion.id;
  d.auth_method = AuthMethod::PrivateKey;
  d.key_path = "~/.ssh/db";
  const auto source = save(d);
  auto copy = duplicate_server(*state, source.id);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_NE(copy->id, source.id);
  EXPECT_EQ(copy->name, "db copy");
  EXPECT_FALSE(copy->favorite);
  // Compares the connection settings in one step instead of field by field.
  EXPECT_EQ(connection_key(*copy), connection_key(source));
  EXPECT_EQ(copy->tags, source.tags);
  EXPECT_EQ(copy->notes, "primary");
  EXPECT_EQ(copy->group_name, "Databases");
  EXPECT_EQ(duplicate_server(*state, "missing").error(), "That server no longer exists");
}

TEST_F(ServersTest, OddStoredValuesReadLeniently) {
  const auto p = save(draft("odd"));
  {
    auto db = state->db.lock().value();
    // There is one profile in the table, so the update needs no WHERE clause.
    ASSERT_TRUE(db->exec("UPDATE servers SET tags_json = 'not json', auth_method = 'kerberos'"));
  }
  const auto read = load_profile(state->db, p.id).value();
  // Unreadable tags become an empty list and an unknown method becomes Password, so the profile
  // still loads and can be edited.
  EXPECT_TRUE(read.tags.empty());
  EXPECT_EQ(read.auth_method, AuthMethod::Password);
  {
    auto db = state->db.lock().value();
    ASSERT_TRUE(db->exec("UPDATE servers SET tags_json = '[\"a\", 1]'"));
  }
  // One element that is not a string discards the whole list, including the valid "a".
  EXPECT_TRUE(load_profile(state->db, p.id)->tags.empty());
}

TEST_F(ServersTest, UndecodableRowsFailWithTheDecodeMessage) {
  const auto p = save(draft("bad"));
  {
    auto db = state->db.lock().value();
    // Unlike odd tags or methods, a port of 70000 has no harmless fallback, since it does not fit
    // the valid range.
    ASSERT_TRUE(db->exec("UPDATE servers SET port = 70000"));
  }
  auto loaded = load_profile(state->db, p.id);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Could not decode server: ")) << loaded.error();
  // A single bad row fails the whole list, so the other profiles cannot be listed until it is
  // repaired.
  EXPECT_TRUE(list_profiles(state->db).error().starts_with("Could not decode server: "));
}

TEST_F(ServersTest, APoisonedDatabaseLockFailsEveryDatabaseStep) {
  // The lock is still held when the exception leaves the block, and its release during unwinding
  // marks it as poisoned.
  EXPECT_THROW(
      {
        auto db = state->db.lock();
        throw std::runtime_error("holder died");
      },
      std::runtime_error);
  EXPECT_EQ(get_state(*state).error(), "Quillmere database lock was poisoned");
  EXPECT_EQ(save_server(*state, draft("x")).error(), "Quillmere database lock was poisoned");
  // Input checks need no lock and keep answering.
  EXPECT_EQ(rename_server(*state, "id", " ").error(), "Enter a server name");
}

TEST(ServerDraftDecoding, AppliesDefaultsAndRejectsBadFields) {
  const auto d = decode_server_draft(
      Json::parse(R"({"name":"n","host":"h","username":"u","port":22,"unknown":1,"id":null})"));
  EXPECT_EQ(d.id, std::nullopt);
  EXPECT_EQ(d.auth_method, AuthMethod::Password);
  EXPECT_TRUE(d.tags.empty());
  EXPECT_EQ(d.notes, "");
  EXPECT_FALSE(d.favorite);
  EXPECT_TRUE(d.secrets.empty());

  const auto secrets = decode_server_draft(Json::parse(
      R"({"name":"n","host":"h","username":"u","port":22,"password":"","sudoPassword":"s"})"));
  EXPECT_EQ(secrets.secrets.password, "");  // present and empty: clears the secret
  EXPECT_EQ(secrets.secrets.sudo_password, "s");
  EXPECT_EQ(secrets.secrets.key_passphrase, std::nullopt);

  const struct {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"host":"h","username":"u","port":22})", "missing field `name`"},
      {R"({"name":"n","host":"h","username":"u","port":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","host":"h","username":"u","port":22,"authMethod":"kerberos"})",
       "unknown variant `kerberos`, expected one of `password`, `privateKey`, `agent`"},
      {R"({"name":"n","host":"h","username":"u","port":22,"tags":"web"})",
       "invalid type: string \"web\", expected a sequence"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    try {
      decode_server_draft(Json::parse(c.json));
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qm
