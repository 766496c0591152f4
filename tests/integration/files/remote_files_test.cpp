// Listing, reading and writing remote files, and the single-entry actions, over SFTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "integration/files/files_test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::FilesTest;

// Sends the remote file commands through `invoke` and checks what they did to real entries. The
// test server works on this machine's own file system, so a test prepares entries under `at(...)`
// with std::filesystem, calls a command, then compares the reply with the disk. `list` fetches one
// page of a folder, and `error_of` takes the message from a refused call. The tests need root,
// since they change owners and expect uid 0. Tests about another account first save a second
// server profile and pass its id as `serverId`.
class RemoteFiles : public FilesTest {
 protected:
  // Passes offset and limit on as given, so a test can send values the command has to clamp.
  // EXPECT cannot stop the caller: after a refusal the error body is returned, and the caller's
  // own checks then fail too.
  Json list(const fs::path& folder, std::uint64_t offset, std::uint64_t limit, bool hidden) {
    const auto reply = invoke("list_remote_files", {{"request",
                                                     {{"path", folder.string()},
                                                      {"showHidden", hidden},
                                                      {"offset", offset},
                                                      {"limit", limit}}}});
    EXPECT_TRUE(reply.ok) << reply.body.dump();
    return reply.body;
  }
};

TEST_F(RemoteFiles, ListsOddNamesWithTheirKindsAndKeepsRawNamesUsable) {
  const std::string long_name(250, 'n');
  for (const std::string& name :
       std::vector<std::string>{"with space", "new\nline", "quote'\"", "-dash", long_name}) {
    // Each file holds its own name: "with space" is then 10 bytes, which the size check below
    // uses, and a later read can be compared with the name.
    write(at(name), name);
  }
  write(at("bad\xff.txt"), "raw bytes");
  write(at(".hidden"), "");
  fs::create_directory(at("folder"));
  fs::create_directory_symlink(at("folder"), at("link-to-folder"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  write(at("setuid"), "x");
  fs::permissions(at("setuid"), static_cast<fs::perms>(04755));

  const Json page = list(remote.path(), 0, 100, false);
  EXPECT_EQ(page["hasMore"], false);
  std::map<std::string, Json> by_name;
  for (const auto& item : page["items"]) by_name[item["name"].get<std::string>()] = item;
  // Five odd names, the one with byte 0xFF, the folder, two links and `setuid` make ten. The count
  // comes before the lookups because operator[] on a map adds an empty entry for a name it lacks.
  EXPECT_EQ(by_name.size(), 10u) << page.dump();
  EXPECT_FALSE(by_name.contains(".hidden"));
  EXPECT_EQ(by_name["folder"]["kind"], "directory");
  EXPECT_EQ(by_name["link-to-folder"]["kind"], "symlink");
  EXPECT_EQ(by_name["dangling"]["kind"], "symlink");
  EXPECT_EQ(by_name["with space"]["kind"], "file");
  EXPECT_EQ(by_name["with space"]["sizeBytes"], 10);
  EXPECT_EQ(by_name["with space"]["path"], at("with space").string());
  // Mode 04755 shows its nine read, write and execute letters; the set-user-ID bit does not turn
  // the owner's x into an s.
  EXPECT_EQ(by_name["setuid"]["permissions"], "rwxr-xr-x");
  EXPECT_EQ(by_name["setuid"]["uid"], 0);
  EXPECT_GT(by_name["setuid"]["modifiedAt"].get<std::int64_t>(), 1'600'000'000);
  EXPECT_EQ(by_name[long_name]["hidden"], false);
  EXPECT_FALSE(by_name["new\nline"].contains("rawPath"));

  // The name not in UTF-8 is shown with U+FFFD; its raw path still reaches the file.
  const Json& bad = by_name["bad\xef\xbf\xbd.txt"];
  // Has to stop the test on failure: `bad` is const, and reading a missing key from a const Json
  // is undefined.
  ASSERT_TRUE(bad.contains("rawPath")) << page.dump();
  EXPECT_EQ(bad["path"], at("bad\xef\xbf\xbd.txt").string());
  auto read = invoke("read_remote_file", {{"path", bad["rawPath"]}});
  ASSERT_TRUE(read.ok) << read.body.dump();
  EXPECT_EQ(read.body, "raw bytes");
  auto deleted = invoke("remote_file_action", {{"action", "delete"}, {"path", bad["rawPath"]}});
  ASSERT_TRUE(deleted.ok) << deleted.body.dump();
  EXPECT_FALSE(fs::exists(at("bad\xff.txt")));

  for (const std::string name : {"with space", "new\nline", "quote'\"", "-dash"}) {
    auto content = invoke("read_remote_file", {{"path", by_name[name]["path"]}});
    ASSERT_TRUE(content.ok) << name << content.body.dump();
    EXPECT_EQ(content.body, name);
  }
  // `showHidden` and `offset` are left out here, and the request still gets as far as the folder
  // itself.
  EXPECT_EQ(error_of(invoke("list_remote_files",
                            {{"request", {{"path", at("missing").string()}, {"limit", 5}}}})),
            "Could not list " + at("missing").string() + ": No such file or directory");
}

TEST_F(RemoteFiles, PagesThroughAFolderInTheServersOrder) {
  const fs::path big = at("big");
  fs::create_directory(big);
  // 5,001 visible and 3 hidden entries make 5,004, so the listing needs a second page with hidden
  // entries shown or not.
  for (int i = 0; i < 5001; ++i) std::ofstream(big / ("f" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) std::ofstream(big / (".h" + std::to_string(i)));

  const Json all = list(big, 0, 10'000, true);  // clamped to 5,000
  EXPECT_EQ(all["items"].size(), 5000u);
  EXPECT_EQ(all["hasMore"], true);
  const Json rest = list(big, 5000, 5000, true);
  EXPECT_EQ(rest["items"].size(), 4u);
  EXPECT_EQ(rest["hasMore"], false);
  // A limit of 0 is raised to 1 and still returns an entry.
  EXPECT_EQ(list(big, 0, 0, true)["items"].size(), 1u);

  // Without hidden entries, offsets count only the visible ones, in the same order.
  std::vector<Json> visible;
  for (const auto& item : all["items"]) {
    if (!item["hidden"].get<bool>()) visible.push_back(item);
  }
  for (const auto& item : rest["items"]) {
    if (!item["hidden"].get<bool>()) visible.push_back(item);
  }
  ASSERT_EQ(visible.size(), 5001u);
  const Json first = list(big, 0, 5000, false);
  EXPECT_EQ(first["hasMore"], true);
  // Counting hidden entries in the offset would shift this position by up to three. The comparison
  // also needs the folder's order to stay the same from one call to the next.
  EXPECT_EQ(first["items"][4999], visible[4999]);
  const Json last = list(big, 5000, 1, false);
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["items"][0], visible[5000]);
  EXPECT_EQ(last["hasMore"], false);
}

TEST_F(RemoteFiles, OpensOnlyTextTheEditorCanSaveUnchanged) {
  const std::string exact(5'242'880, 'a');
  write(at("exact"), exact);
  write(at("over"), exact + "a");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "text".
  write(at("zero"), std::string("text\0", 5));
  // In UTF-8, 0xE9 starts a three-byte character, and a newline cannot continue it. There is no
  // zero byte, so this reaches the UTF-8 check rather than the binary one.
  write(at("latin1"), "caf\xe9\n");
  auto read = invoke("read_remote_file", {{"path", at("exact").string()}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.body.get<std::string>().size(), exact.size());

  const std::pair<std::string, std::string> refused[] = {
      {"over", "This editor is limited to files smaller than 5 MB"},
      {"zero", "That file looks binary and cannot be previewed in the editor"},
      {"latin1", "That file is not UTF-8 text, and saving it from the editor would change it"},
      {"missing", "Could not open " + at("missing").string() + ": No such file or directory"},
  };
  for (const auto& [name, message] : refused) {
    EXPECT_EQ(error_of(invoke("read_remote_file", {{"path", at(name).string()}})), message);
  }
}

TEST_F(RemoteFiles, SavesThroughATemporaryFileKeepingTheModeButNotTheOwner) {
  write(at("app.conf"), "old\n");
  ASSERT_EQ(::chown(at("app.conf").c_str(), 1234, 1234),
            0);  // before the mode: chown clears set-user-ID
  fs::permissions(at("app.conf"), static_cast<fs::perms>(04755));

  // The blanks around the path are trimmed; the save still lands on app.conf.
  auto saved = invoke("write_remote_file",
                      {{"path", "  " + at("app.conf").string() + " "}, {"content", "new\n"}});
  ASSERT_TRUE(saved.ok) << saved.body.dump();
  EXPECT_EQ(read(at("app.conf")), "new\n");
  EXPECT_EQ(mode_of(at("app.conf")), 04755u);
  struct stat info {};
  ::stat(at("app.conf").c_str(), &info);
  // The root login made the file that took the old one's place, so the owner is 0 instead of 1234,
  // while the mode was carried over with its set-user-ID bit.
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_THAT(names_with(remote.path(), "quillmere"), testing::IsEmpty());

  // A new file, exactly at the size limit.
  const std::string exact(5'242'880, 'b');
  ASSERT_TRUE(invoke("write_remote_file", {{"path", at("new").string()}, {"content", exact}}).ok);
  EXPECT_EQ(read(at("new")), exact);
  EXPECT_EQ(mode_of(at("new")), 0644u);

  EXPECT_EQ(error_of(invoke("write_remote_file", {{"path", "."}, {"content", "x"}})),
            "Choose a file to save");
  // Checked before connecting: an unknown server is not even looked up.
  EXPECT_EQ(error_of(invoke("write_remote_file", {{"serverId", "no such server"},
                                                  {"path", at("new").string()},
                                                  {"content", exact + "b"}})),
            "This editor is limited to files smaller than 5 MB");
  EXPECT_EQ(read(at("new")), exact);
}

TEST_F(RemoteFiles, AFailedSaveLeavesTheTargetAsItWas) {
  // In a sticky folder another user's file cannot be replaced, although new files can be made.
  fs::create_directory(at("sticky"));
  // With the sticky bit, only a file's owner, the folder's owner or root may rename over or remove
  // an entry, and root owns both here. The save therefore runs as another user.
  fs::permissions(at("sticky"), static_cast<fs::perms>(01777));
  write(at("sticky/owned-by-root"), "precious\n");
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  ServerDraft draft;
  draft.name = "user";
  draft.host = server.host();
  draft.port = server.port();
  draft.username = test::kSudoPasswordUser;
  draft.secrets.password = test::kUserPassword;
  const auto user = save_server(*state, draft).value().server.id;

  const std::string target = at("sticky/owned-by-root").string();
  const auto error = error_of(
      invoke("write_remote_file", {{"serverId", user}, {"path", target}, {"content", "lost"}}));
  EXPECT_THAT(error, testing::StartsWith("Could not save " + target + ": "));
  // This is the text for EPERM, the sticky bit's refusal; a folder closed to the user would give
  // "Permission denied". It shows that replacing the target failed, not creating the temporary
  // file.
  EXPECT_THAT(error, testing::HasSubstr("Operation not permitted"));
  EXPECT_EQ(read(at("sticky/owned-by-root")), "precious\n");
  EXPECT_THAT(names_with(at("sticky"), "quillmere"), testing::IsEmpty());
}

TEST_F(RemoteFiles, ActionsChangeSingleEntries) {
  // Merges `more` into the request, so `target` or `mode` is sent just by the actions that use it.
  const auto act = [&](const std::string& action, const fs::path& path, Json more = {}) {
    Json args = {{"action", action}, {"path", path.string()}};
    for (auto& [key, value] : more.items()) args[key] = value;
    return invoke("remote_file_action", args);
  };
  ASSERT_TRUE(act("mkdir", at("made")).ok);
  EXPECT_EQ(mode_of(at("made")), 0755u);
  write(at("made/kept"), "content");
  ASSERT_TRUE(act("touch", at("made/kept")).ok);
  EXPECT_EQ(read(at("made/kept")), "content");
  ASSERT_TRUE(act("touch", at("made/empty")).ok);
  EXPECT_TRUE(fs::exists(at("made/empty")));

  // A target without a folder renames in place; an absolute one, as in the next call, moves the
  // entry there.
  ASSERT_TRUE(act("rename", at("made/empty"), {{"target", "renamed"}}).ok);
  EXPECT_TRUE(fs::exists(at("made/renamed")));
  ASSERT_TRUE(act("rename", at("made/renamed"), {{"target", at("moved").string()}}).ok);
  EXPECT_TRUE(fs::exists(at("moved")));

  // Modes are read as octal with or without a leading zero: "0751" and "700" both work, while 8 is
  // no octal digit.
  ASSERT_TRUE(act("chmod", at("moved"), {{"mode", "0751"}}).ok);
  EXPECT_EQ(mode_of(at("moved")), 0751u);
  ASSERT_TRUE(act("chmod", at("made"), {{"mode", "700"}}).ok) << "folders too";
  EXPECT_EQ(mode_of(at("made")), 0700u);
  EXPECT_EQ(error_of(act("chmod", at("moved"), {{"mode", "8"}})),
            "Permission mode must be octal, such as 644 or 755");

  // A link to a folder goes, the folder's contents stay.
  fs::create_directory_symlink(at("made"), at("made-link"));
  ASSERT_TRUE(act("delete", at("made-link")).ok);
  EXPECT_TRUE(fs::exists(at("made/kept")));
  write(at("made/deep/er/file"), "x");
  ASSERT_TRUE(act("delete", at("made")).ok);
  EXPECT_FALSE(fs::exists(at("made")));
  // The path is inspected before it is deleted, so a second delete is an error rather than a
  // silent success.
  EXPECT_EQ(error_of(act("delete", at("made"))),
            "Could not inspect remote path: No such file or directory");
  EXPECT_EQ(error_of(act("MKDIR", at("x"))), "Unsupported file action");
}

TEST_F(RemoteFiles, ChangesTheOwnerAsRootWithTheQuotedPath) {
  ASSERT_TRUE(unlock_credentials(state->vault, "master password"));
  ServerDraft draft;
  draft.name = "sudo";
  draft.host = server.host();
  draft.port = server.port();
  draft.username = test::kSudoPasswordUser;
  draft.secrets.password = test::kUserPassword;
  draft.secrets.sudo_password = test::kUserPassword;
  const auto with_sudo = save_server(*state, draft).value().server.id;

  // Run by a shell, the name would create this file in the account's home folder.
  const fs::path file = at("-x $(touch quillmere-pwned) 'q'");
  // The single quotes in the name matter too: they would end a plain single-quoted argument, and
  // the spaces would split an unquoted one.
  write(file, "x");
  for (const auto& [who, id] :
       {std::pair{"root login", server_id}, {"sudo with a password", with_sudo}}) {
    // `who` is a char pointer, so it goes through std::string to compare text, not addresses. Each
    // login sets its own owner, so the second pass cannot succeed on what the first left.
    const unsigned owner = who == std::string("root login") ? 1111 : 2222;
    // The group is the owner plus one, as in 1111:1112, so exchanging the two would show.
    const std::string target = std::to_string(owner) + ":" + std::to_string(owner + 1);
    auto changed = invoke(
        "remote_file_action",
        {{"serverId", id}, {"action", "chown"}, {"path", file.string()}, {"target", target}});
    ASSERT_TRUE(changed.ok) << who << changed.body.dump();
    struct stat info {};
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_uid, owner) << who;
    EXPECT_EQ(info.st_gid, owner + 1) << who;
  }
  for (const char* home : {"/root", "/home/qm-sudo-pw"}) {
    EXPECT_FALSE(fs::exists(fs::path(home) / "quillmere-pwned")) << home;
  }
}

}  // namespace
}  // namespace qm
