#include "store/ssh_local.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Checks the stream only after the write, which also catches a failed open: a missing parent
// folder throws here instead of letting a test run against a file that was never made.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// A fake home folder with an empty ~/.ssh.
class SshLocalHome : public ::testing::Test {
 protected:
  // m_dir is constructed before this body runs, so ssh() already has a folder to point into.
  SshLocalHome() { fs::create_directory(ssh()); }

  const fs::path& home() const { return m_dir.path(); }
  fs::path ssh() const { return home() / ".ssh"; }

 private:
  // gtest builds a new fixture object for each test, so no test sees files left by another.
  test::TempDir m_dir;
};

using SshLocalKeys = SshLocalHome;

// Eight entries sit in the folder and two qualify. id_old and id_link both start with id_, so they
// are left out for being a folder and a link, not for their names. The id_rsa inside id_old shows
// that the search does not descend.
TEST_F(SshLocalKeys, ListsOnlyPrivateKeyFilesSortedByName) {
  write_file(ssh() / "id_ed25519", "ed25519 private");
  write_file(ssh() / "id_ed25519.pub", "ssh-ed25519 AAAA");
  write_file(ssh() / "config", "Host a\n");
  write_file(ssh() / "known_hosts", "a ssh-ed25519 AAAA\n");
  write_file(ssh() / "deploy.pem", "pem");
  write_file(ssh() / "notes.txt", "id_ lookalike content");
  fs::create_directory(ssh() / "id_old");
  write_file(ssh() / "id_old" / "id_rsa", "nested");
  fs::create_symlink(ssh() / "id_ed25519", ssh() / "id_link");

  const auto keys = discover_local_ssh(home()).keys;

  // ASSERT rather than EXPECT, since indexing a shorter list below would be undefined behaviour.
  // The sizes further down are the byte counts of the texts written above: "pem" is 3 and "ed25519
  // private" is 15.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "deploy.pem");
  EXPECT_EQ(keys[0].path, (ssh() / "deploy.pem").string());
  EXPECT_EQ(keys[0].kind, "Private key");
  EXPECT_EQ(keys[0].size_bytes, 3u);
  EXPECT_EQ(keys[1].name, "id_ed25519");
  EXPECT_EQ(keys[1].path, (ssh() / "id_ed25519").string());
  EXPECT_EQ(keys[1].kind, "Ed25519");
  EXPECT_EQ(keys[1].size_bytes, 15u);
}

// Byte order puts 'A' (0x41) before 'b' (0x62) before 'i' (0x69), and id_Z before id_rsa because
// 'Z' is 0x5A and 'r' is 0x72. An order that ignores case would swap the last two. The files are
// empty and are listed all the same.
TEST_F(SshLocalKeys, SortsByBytesNotLetterCase) {
  for (const char* name : {"id_rsa", "b.key", "A.pem", "id_Z"}) write_file(ssh() / name, "");
  std::vector<std::string> names;
  for (const auto& key : discover_local_ssh(home()).keys) names.push_back(key.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.pem", "b.key", "id_Z", "id_rsa"}));
}

struct KindCase {
  std::string file_name;
  std::optional<std::string> kind;  // unset: the file is not listed
};
// Keeps test names readable in listings instead of a dump of the bytes.
void PrintTo(const KindCase& c, std::ostream* out) {
  *out << c.file_name;
}

// Does not build on SshLocalHome, because a value-parameterized fixture needs the parameter
// interface; the test body makes its own home.
class SshLocalKeyKinds : public ::testing::TestWithParam<KindCase> {};

// With a single file per home the list holds one key or none, so a wrong result can only be about
// this name.
TEST_P(SshLocalKeyKinds, ClassifiesOneFile) {
  test::TempDir home;
  fs::create_directory(home.path() / ".ssh");
  write_file(home.path() / ".ssh" / GetParam().file_name, "x");

  const auto keys = discover_local_ssh(home.path()).keys;

  if (!GetParam().kind) {
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(keys.empty()) << keys.front().name;
    return;
  }
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, GetParam().file_name);
  EXPECT_EQ(keys[0].kind, *GetParam().kind);
}

// The kind follows how the name starts, so id_rsa_old is still RSA, while an id_ name of another
// sort, such as id_dsa, gets the general "Private key". The prefix has to open the name, which
// rules out my_id_rsa, and a .pub ending wins over it. The byte 0xFF cannot occur in UTF-8, so
// that name is not listed, whereas 0xC3 0xA9 is a valid two-byte letter.
INSTANTIATE_TEST_SUITE_P(
    Names, SshLocalKeyKinds,
    ::testing::Values(KindCase{"id_ed25519_sk", "Ed25519"}, KindCase{"id_rsa", "RSA"},
                      KindCase{"id_rsa_old", "RSA"}, KindCase{"id_ecdsa_sk", "ECDSA"},
                      KindCase{"id_dsa", "Private key"}, KindCase{"server.key", "Private key"},
                      KindCase{"work.pem", "Private key"},
                      KindCase{"id_cl\xC3\xA9", "Private key"},  // valid UTF-8 is fine
                      KindCase{"id_\xFF", std::nullopt}, KindCase{"id_rsa.pub", std::nullopt},
                      KindCase{"authorized_keys", std::nullopt},
                      KindCase{"known_hosts", std::nullopt}, KindCase{"config", std::nullopt},
                      KindCase{"notes.txt", std::nullopt}, KindCase{"my_id_rsa", std::nullopt}));

// Starts from a home without .ssh, unlike SshLocalHome, because the first test needs the folder to
// be absent.
class SshLocalDiscover : public ::testing::Test {
 protected:
  test::TempDir m_home;
};

// A missing folder is an ordinary result with two empty lists; the caller gets no error to handle.
TEST_F(SshLocalDiscover, NothingWithoutAReadableSshFolder) {
  LocalSsh found = discover_local_ssh(m_home.path());
  EXPECT_TRUE(found.keys.empty());
  EXPECT_TRUE(found.config_entries.empty());

  // A plain file where the folder should be can neither be listed nor hold a config.
  write_file(m_home.path() / ".ssh", "Host a\n");
  found = discover_local_ssh(m_home.path());
  EXPECT_TRUE(found.keys.empty());
  EXPECT_TRUE(found.config_entries.empty());
}

// The tilde has to resolve against the home passed in, not the one of the user running the tests.
// The expanded path then equals the path of the listed key, which lets the two results be matched
// up.
TEST_F(SshLocalDiscover, ReadsConfigAndExpandsKeyPathsAgainstThatHome) {
  const fs::path ssh = m_home.path() / ".ssh";
  fs::create_directory(ssh);
  write_file(ssh / "id_rsa", "k");
  write_file(ssh / "config", "Host web\n  HostName web.example\n  IdentityFile ~/.ssh/id_rsa\n");

  const LocalSsh found = discover_local_ssh(m_home.path());

  ASSERT_EQ(found.keys.size(), 1u);
  ASSERT_EQ(found.config_entries.size(), 1u);
  EXPECT_EQ(found.config_entries[0].alias, "web");
  EXPECT_EQ(found.config_entries[0].host, "web.example");
  EXPECT_EQ(found.config_entries[0].key_path, (ssh / "id_rsa").string());
}

// The two lists are gathered independently: losing the config must not cost the keys.
TEST_F(SshLocalDiscover, UnusableConfigGivesNoEntriesButKeysRemain) {
  const fs::path ssh = m_home.path() / ".ssh";
  fs::create_directory(ssh);
  write_file(ssh / "id_rsa", "k");

  // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows it. The whole file is given up,
  // including the plain ASCII Host line before the bad byte.
  write_file(ssh / "config", "Host web\n  HostName caf\xE9\n");  // Latin-1, not UTF-8
  LocalSsh found = discover_local_ssh(m_home.path());
  EXPECT_TRUE(found.config_entries.empty());
  EXPECT_EQ(found.keys.size(), 1u);

  // The file has to go first, as a folder cannot be created under a name that is taken.
  fs::remove(ssh / "config");
  fs::create_directory(ssh / "config");  // exists, but cannot be read as a file
  found = discover_local_ssh(m_home.path());
  EXPECT_TRUE(found.config_entries.empty());
  EXPECT_EQ(found.keys.size(), 1u);
}

TEST_F(SshLocalDiscover, UsesHomeFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. The
  // optional keeps an unset HOME apart from one set to an empty text.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  fs::create_directory(m_home.path() / ".ssh");
  write_file(m_home.path() / ".ssh" / "config", "Host from-env\n");

  ::setenv("HOME", m_home.path().c_str(), 1);
  const LocalSsh found = discover_local_ssh();
  // Restored before the assertions: a failing ASSERT returns from the test at once, and later
  // tests in the process would inherit a home that no longer exists.
  if (previous) {
    ::setenv("HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  ASSERT_EQ(found.config_entries.size(), 1u);
  EXPECT_EQ(found.config_entries[0].alias, "from-env");
}

// alias, host, username, port, key path
using EntryFields = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                               std::optional<std::uint16_t>, std::optional<std::string>>;

// Tuples compare member by member and gtest can print them, so a mismatch shows the differing
// fields.
std::vector<EntryFields> fields_of(const std::vector<SshConfigEntry>& entries) {
  std::vector<EntryFields> fields;
  for (const auto& e : entries)
    fields.emplace_back(e.alias, e.host, e.username, e.port, e.key_path);
  return fields;
}

struct ConfigCase {
  // Becomes part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string label;
  std::string text;
  std::vector<EntryFields> expected;
};
void PrintTo(const ConfigCase& c, std::ostream* out) {
  *out << c.label;
}

class SshLocalConfig : public ::testing::TestWithParam<ConfigCase> {};

// The home is just text here; "/home/ana" need not exist, because the parser only puts it in place
// of the tilde.
TEST_P(SshLocalConfig, Parses) {
  EXPECT_EQ(fields_of(parse_ssh_config(GetParam().text, "/home/ana")), GetParam().expected);
}

constexpr auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, SshLocalConfig,
    ::testing::Values(
        ConfigCase{
            "TwoPatternsShareTheBlock",
            "Host web db\n  HostName 10.0.0.5\n  User ops\n  Port 2222\n",
            {{"db", "10.0.0.5", "ops", 2222, kNone}, {"web", "10.0.0.5", "ops", 2222, kNone}}},
        ConfigCase{"WildcardsAndNegationsAreLeftOut",
                   "Host * !bad web* h?st app\n  User ops\nHost *\n  User root\n",
                   {{"app", kNone, "ops", kNone, kNone}}},
        ConfigCase{
            "PortOfLettersIsNull", "Host a\nPort abc\n", {{"a", kNone, kNone, kNone, kNone}}},
        ConfigCase{
            "PortOutOfRangeIsNull", "Host a\nPort 70000\n", {{"a", kNone, kNone, kNone, kNone}}},
        ConfigCase{"PortWithPlusSign", "Host a\nPort +22\n", {{"a", kNone, kNone, 22, kNone}}},
        ConfigCase{"BadPortClearsAnEarlierOne",
                   "Host a\nPort 22\nPort 2x\n",
                   {{"a", kNone, kNone, kNone, kNone}}},
        ConfigCase{"PortWithEqualsSignIsNotAKeyword",
                   "Host a\nPort=22\n",
                   {{"a", kNone, kNone, kNone, kNone}}},
        ConfigCase{"TildeSlashExpandsToHome",
                   "Host a\nIdentityFile ~/keys/a\n",
                   {{"a", kNone, kNone, kNone, "/home/ana/keys/a"}}},
        ConfigCase{
            "OtherKeyPathsKeptAsWritten",
            "Host a\nIdentityFile C:\\keys\\a\nHost b\nIdentityFile ~bob/id\n",
            {{"a", kNone, kNone, kNone, "C:\\keys\\a"}, {"b", kNone, kNone, kNone, "~bob/id"}}},
        ConfigCase{"ValueWordsJoinedBySingleSpaces",
                   "Host a\nIdentityFile  ~/my \t keys/id  \n",
                   {{"a", kNone, kNone, kNone, "/home/ana/my keys/id"}}},
        ConfigCase{"ValuesBeforeTheFirstHostBelongToNoEntry",
                   "HostName early\nUser early\nHost a\n",
                   {{"a", kNone, kNone, kNone, kNone}}},
        ConfigCase{"ValuesDoNotCarryIntoTheNextBlock",
                   "Host a\nUser u\nHost b\n",
                   {{"a", kNone, "u", kNone, kNone}, {"b", kNone, kNone, kNone, kNone}}},
        ConfigCase{"CommentsAndCrlf",
                   "# top\r\nHost a # trailing\r\n  HostName h.example\r\n\r\n"
                   "   # indented\r\n  User u#x\r\n",
                   {{"a", "h.example", "u", kNone, kNone}}},
        ConfigCase{"KeywordsIgnoreLetterCase",
                   "HOST a\nhostNAME h\nUSER u\nIdentityFILE k\n",
                   {{"a", "h", "u", kNone, "k"}}},
        ConfigCase{"LaterSameKeywordReplaces",
                   "Host a\nUser one\nHostName x\nUser two\n",
                   {{"a", "x", "two", kNone, kNone}}},
        ConfigCase{"OtherKeywordsIgnored",
                   "Host a\nMatch host x\nInclude more\nForwardAgent yes\nUser u\n",
                   {{"a", kNone, "u", kNone, kNone}}},
        ConfigCase{"HostWithoutPatternsGivesNothing", "Host\nUser x\n", {}},
        ConfigCase{"SortedByAliasBytes",
                   "Host zed\nHost beta Alpha\n",
                   {{"Alpha", kNone, kNone, kNone, kNone},
                    {"beta", kNone, kNone, kNone, kNone},
                    {"zed", kNone, kNone, kNone, kNone}}}),
    [](const auto& info) { return info.param.label; });

// Include lines read the texts an include reader gives for their words.
class SshLocalInclude : public ::testing::Test {
 protected:
  std::vector<SshConfigEntry> parse(std::string_view text) {
    return parse_ssh_config(text, "/home/ana", [&](std::string_view word) {
      asked.emplace_back(word);
      const auto file = files.find(std::string(word));
      return file == files.end() ? std::vector<std::string>{} : file->second;
    });
  }
  std::map<std::string, std::vector<std::string>> files;
  std::vector<std::string> asked;
};

TEST_F(SshLocalInclude, IncludedHostsJoinTheListAndWordsAreReadInOrder) {
  files["a.conf"] = {"Host one\n  HostName one.example\n"};
  files["b/*"] = {"Host two\n  User t\n", "Host three\n"};
  const auto entries = parse("Include a.conf b/*\nHost four\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"a.conf", "b/*"}));
  EXPECT_EQ(fields_of(entries),
            (std::vector<EntryFields>{{"four", kNone, kNone, kNone, kNone},
                                      {"one", "one.example", kNone, kNone, kNone},
                                      {"three", kNone, kNone, kNone, kNone},
                                      {"two", kNone, "t", kNone, kNone}}));
}

TEST_F(SshLocalInclude, AnIncludedFileInsideABlockAddsToThatBlockUntilItsOwnHostLine) {
  // As ssh reads it: the included file's first lines belong to the block it stands in, its own
  // Host lines start blocks of their own, and after it the block it stands in goes on.
  files["defaults"] = {"User inherited\nPort 2200\nHost inner\nHostName inner.example\n"};
  const auto entries = parse("Host outer\nInclude defaults\nHostName outer.example\n");
  EXPECT_EQ(fields_of(entries),
            (std::vector<EntryFields>{{"inner", "inner.example", kNone, kNone, kNone},
                                      {"outer", "outer.example", "inherited", 2200, kNone}}));
}

TEST_F(SshLocalInclude, AFileThatIncludesItselfEnds) {
  files["loop"] = {"Include loop loop loop\nHost looped\n"};
  const auto entries = parse("Include loop\n");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().alias, "looped");
  EXPECT_LE(asked.size(), 300u) << "a bound on the files read, not only on their depth";
}

TEST_F(SshLocalInclude, ProxyJumpIsReadAndNoneMeansNone) {
  const auto entries = parse("Host a\nProxyJump ops@j:2200,k\nHost b\nProxyJump NONE\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].proxy_jump, "ops@j:2200,k");
  EXPECT_EQ(entries[1].proxy_jump, std::nullopt);
}

TEST_F(SshLocalHome, IncludeWordsResolveAsSshResolvesThem) {
  fs::create_directories(ssh() / "conf.d");
  write_file(ssh() / "conf.d" / "20-b.conf", "Host b\n");
  write_file(ssh() / "conf.d" / "10-a.conf", "Host a\n");
  write_file(ssh() / "conf.d" / "30-latin1.conf", "Host caf\xE9\n");
  fs::create_directory(ssh() / "conf.d" / "40-folder.conf");
  write_file(home() / "elsewhere", "Host c\n");

  EXPECT_EQ(read_included_files("conf.d/*.conf", home()),
            (std::vector<std::string>{"Host a\n", "Host b\n"}))
      << "relative to ~/.ssh, in name order, text files only";
  EXPECT_EQ(read_included_files("~/elsewhere", home()), (std::vector<std::string>{"Host c\n"}));
  EXPECT_EQ(read_included_files((home() / "elsewhere").native(), home()),
            (std::vector<std::string>{"Host c\n"}));
  EXPECT_TRUE(read_included_files("missing", home()).empty());
  EXPECT_TRUE(read_included_files("conf.d/*.none", home()).empty());
}

struct JumpCase {
  std::string value;
  // host, user, port of each hop; empty when ssh would refuse the value
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::uint16_t>>>
      hops;
};

TEST(SshLocalProxyJump, ReadsHopsAsSshDoes) {
  const JumpCase cases[] = {
      {"jump", {{"jump", kNone, kNone}}},
      {"ops@jump.example:2200", {{"jump.example", "ops", 2200}}},
      {"a,b@c:22", {{"a", kNone, kNone}, {"c", "b", 22}}},
      {"ssh://ops@jump:2222", {{"jump", "ops", 2222}}},
      {"[2001:db8::1]:2200", {{"2001:db8::1", kNone, 2200}}},
      {"me@[2001:db8::1]", {{"2001:db8::1", "me", kNone}}},
      {"first.last@corp@jump", {{"jump", "first.last@corp", kNone}}},  // the last "@" splits
      {"none", {}},
      {"", {}},
      {"jump:", {}},
      {"jump:0", {}},
      {"jump:70000", {}},
      {"jump:+22", {}},
      {"a,,b", {}},
      {"@jump", {}},
      {"[2001:db8::1", {}},
      {"two words", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::uint16_t>>>
        hops;
    for (const auto& hop : parse_proxy_jump(c.value))
      hops.emplace_back(hop.host, hop.username, hop.port);
    EXPECT_EQ(hops, c.hops) << c.value;
  }
  EXPECT_EQ(parse_proxy_jump("ops@j:2200,k").front().spec, "ops@j:2200") << "each hop as written";
}

// Compared as text, not as parsed JSON, because member order is part of what is checked. The size
// must come out as a number without quotes.
TEST(SshLocalJson, KeyMembersInOrder) {
  const SshKey key{"/h/.ssh/id_rsa", "id_rsa", "RSA", 42};
  EXPECT_EQ(to_json(key).dump(),
            R"({"path":"/h/.ssh/id_rsa","name":"id_rsa","kind":"RSA","sizeBytes":42})");
}

TEST(SshLocalJson, ConfigEntryMembersInOrderWithNulls) {
  const SshConfigEntry full{"web",
                            "10.0.0.5",
                            "ops",
                            2222,
                            "/h/k",
                            "j",
                            {SshJumpHost{"j", "j", "j.example", "me", 22, std::nullopt}}};
  EXPECT_EQ(
      to_json(full).dump(),
      R"({"alias":"web","host":"10.0.0.5","username":"ops","port":2222,"keyPath":"/h/k",)"
      R"("proxyJump":"j","jumpHosts":[{"spec":"j","name":"j","host":"j.example","username":"me",)"
      R"("port":22,"keyPath":null}]})");
  const SshConfigEntry bare{
      "web", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(to_json(bare).dump(),
            R"({"alias":"web","host":null,"username":null,"port":null,"keyPath":null,)"
            R"("proxyJump":null,"jumpHosts":[]})");
}

}  // namespace
}  // namespace qm
