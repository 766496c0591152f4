// The answers to the host-key prompt against the real OpenSSH test server: what they leave in
// ~/.ssh/known_hosts, whether OpenSSH's own client and ssh-keygen agree with it, and when they
// refuse and write nothing.
#include "ssh/host_key_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/startup.h"
#include "core/error_object.h"
#include "core/time_text.h"
#include "integration/ssh/openssh_oracle.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/host_keys.h"
#include "support/no_events.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::SshServer;
using test::SshTestEnv;
using test::TempDir;

// The tests compare these refusals as whole strings, so a change of wording in the command code
// has to be repeated here.
constexpr const char* kPromptStale = "The SSH host-key prompt no longer matches this bastion chain";
constexpr const char* kCycle = "Bastion profiles contain a connection cycle";
constexpr const char* kNoSuchServer = "That server no longer exists";

// Reads in binary, so line ends and a missing last line break survive for byte-for-byte
// comparison. A file that cannot be opened gives nullopt and an empty file gives "", which lets
// the tests tell "nothing was written" from "an empty file was created".
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the permission bits and drops the file type. A failed stat gives 0, which equals none of
// the modes expected below, so a missing file fails the check.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string bracketed(const std::string& host, std::uint16_t port) {
  return "[" + host + "]:" + std::to_string(port);
}

// A public key file's "type base64" and its fingerprint, both as OpenSSH tells them.
struct PublicKey {
  // Has no trailing comment, so a host name and a space in front of it make a complete known_hosts
  // line.
  std::string text;
  // Includes the "SHA256:" prefix, the form in which the tests pass it to both commands.
  std::string fingerprint;
};

// Takes just the first two words of the file, which leaves out the comment ssh-keygen puts after
// the key. The fingerprint comes from ssh-keygen and not from the code under test, so an error in
// our own hashing cannot cancel itself out.
PublicKey read_public_key(const fs::path& pub) {
  std::ifstream in(pub);
  std::string type;
  std::string base64;
  in >> type >> base64;
  const std::string listing = run_shell("ssh-keygen -l -E sha256 -f " + pub.string());
  // The listing reads like "256 SHA256:abc user@host (ED25519)". The cut runs from "SHA256:" to
  // the next space and yields "SHA256:abc".
  const auto start = listing.find("SHA256:");
  return {type + " " + base64, listing.substr(start, listing.find(' ', start) - start)};
}

// `type` is spliced in as options, so "-t rsa -b 2048" sets both type and size. The empty
// passphrase keeps ssh-keygen from asking for one, and `file` must not exist yet, or it would ask
// whether to overwrite it. The public half lands beside it with ".pub" added.
PublicKey generate_key(const fs::path& file, const std::string& type) {
  run_shell("ssh-keygen -q -N '' " + type + " -f " + file.string());
  return read_public_key(file.string() + ".pub");
}

// The entries OpenSSH's own lookup (`ssh-keygen -F`) finds for `name`, hashed ones included, as
// they stand in the file.
std::vector<std::string> entries_for(const fs::path& file, const std::string& name) {
  const std::string found =
      run_shell("ssh-keygen -F '" + name + "' -f " + file.string() + " 2>/dev/null || true");
  std::vector<std::string> lines;
  std::istringstream in(found);
  for (std::string line; std::getline(in, line);) {
    // ssh-keygen prints a "# Host ... found: line N" heading before a hit. Dropping it also drops
    // the line number, so lists taken before and after a rewrite compare equal even when entries
    // have moved.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// Whether OpenSSH's client logs in as root trusting nothing but `known_hosts`, with strict
// checking and no prompt.
bool openssh_logs_in(const SshServer& server, const fs::path& known_hosts,
                     const std::string& host = "127.0.0.1") {
  // Personal configuration and the system-wide known_hosts are shut out, so the verdict rests on
  // the given file. UpdateHostKeys=no matters as well: otherwise ssh could add keys to the very
  // file whose bytes are being checked.
  const std::string command =
      "ssh -F /dev/null -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
      known_hosts.string() +
      " -o GlobalKnownHostsFile=/dev/null -o UpdateHostKeys=no -o BatchMode=yes"
      " -o ConnectTimeout=10 -i " +
      server.client_key().string() + " -p " + std::to_string(server.port()) + " root@" + host +
      " true >/dev/null 2>&1";
  // std::system returns a wait status, not an exit code, so it must be tested with WIFEXITED
  // before the code is taken from it; -1 means no process could be started. ssh passes on the exit
  // code of the remote `true`, so 0 means the login itself worked.
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two possible answers as a value, so one test body can run both.
enum class Command { Accept, Replace };

const char* command_name(Command command) {
  return command == Command::Accept ? "accept_host_key" : "replace_host_key";
}

// Both functions take the same arguments: the profile the user was connecting to, then the host,
// port and fingerprint the prompt showed. The host and port may belong to a bastion of that
// profile.
Result<> answer(Command command, const SessionSources& sources, const std::string& server_id,
                const std::string& host, std::uint16_t port, const std::string& fingerprint) {
  return command == Command::Accept ? accept_host_key(sources, server_id, host, port, fingerprint)
                                    : replace_host_key(sources, server_id, host, port, fingerprint);
}

// The keys generated here belong to no server and play the stale or foreign key. They are made
// once per suite, since key generation is slow, while each test gets a fresh m_env. The server is
// shared between tests and its key stays the same, so tests vary known_hosts and the fingerprint
// instead.
class HostKeyTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the map below is built, because generate_key writes into
    // it.
    s_key_dir = std::make_unique<TempDir>();
    s_keys = std::make_unique<std::map<std::string, PublicKey>>(std::map<std::string, PublicKey>{
        {"rsa", generate_key(s_key_dir->path() / "rsa", "-t rsa -b 2048")},
        {"ecdsa", generate_key(s_key_dir->path() / "ecdsa", "-t ecdsa -b 256")},
        {"ed25519", generate_key(s_key_dir->path() / "ed25519", "-t ed25519")},
    });
  }
  static void TearDownTestSuite() {
    s_keys.reset();
    s_key_dir.reset();
  }

  // at() throws on an unknown name, so a misspelt key fails the test instead of adding an empty
  // entry.
  static const PublicKey& key(const std::string& name) { return s_keys->at(name); }

  fs::path ssh_dir() const { return m_env.home() / ".ssh"; }
  fs::path known_hosts() const { return ssh_dir() / "known_hosts"; }
  std::string this_port() const { return bracketed(m_server.host(), m_server.port()); }
  // "ssh-ed25519 AAAA...", the server's key as its public key file has it.
  std::string server_key() const {
    const std::string line = m_server.known_hosts_line();
    return line.substr(line.find(' ') + 1);
  }

  // Replaces the whole file and creates ~/.ssh if needed. An empty list leaves an empty file, not
  // a missing one.
  void write_known_hosts(const std::vector<std::string>& lines) const {
    fs::create_directories(ssh_dir());
    std::ofstream out(known_hosts(), std::ios::trunc);
    for (const auto& line : lines) out << line << "\n";
  }
  // Creates a missing file but not a missing directory, so write_known_hosts() or
  // create_directories() has to run first.
  void append_known_hosts(const std::vector<std::string>& lines) const {
    std::ofstream out(known_hosts(), std::ios::app);
    for (const auto& line : lines) out << line << "\n";
  }
  // OpenSSH's `ssh-keygen -H` over the whole file; its backup is removed so that only our own
  // leftovers could show up beside known_hosts.
  void hash_known_hosts() const {
    run_shell("ssh-keygen -H -f " + known_hosts().string() + " >/dev/null 2>&1");
    fs::remove(known_hosts().string() + ".old");
  }
  // Shows whether a command left temporary or backup files behind. The names are sorted because
  // directory_iterator promises no order, and a missing directory counts as empty.
  std::vector<std::string> ssh_dir_listing() const {
    std::vector<std::string> names;
    if (!fs::exists(ssh_dir())) return names;
    for (const auto& entry : fs::directory_iterator(ssh_dir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts from the environment's own profile, changes the host and the bastion, and registers the
  // result. The bastion's id is not looked up here, which lets the chain tests build cycles and
  // point to profiles that do not exist.
  ServerProfile add_profile(const std::string& id, const std::string& host = "127.0.0.1",
                            std::optional<std::string> jump_host_id = std::nullopt) {
    ServerProfile profile = m_env.profile(id);
    profile.host = host;
    profile.jump_host_id = std::move(jump_host_id);
    m_env.add(profile);
    return profile;
  }

  // These two live in the base class, so the suites of the derived fixtures use the same pointers
  // one after another. TearDownTestSuite empties them and the next suite's SetUpTestSuite fills
  // them with new keys.
  static inline std::unique_ptr<TempDir> s_key_dir;
  static inline std::unique_ptr<std::map<std::string, PublicKey>> s_keys;

  // Must stay above m_env, whose initializer uses it; members are initialised in the order of
  // declaration.
  SshServer& m_server = SshServer::shared();
  SshTestEnv m_env{m_server};
};

// The three subclasses add nothing but a suite name, which groups the tests and lets a filter such
// as HostKeyTrustChain.* pick one group.
class HostKeyTrustAccept : public HostKeyTrustTest {};
class HostKeyTrustReplace : public HostKeyTrustTest {};
class HostKeyTrustChain : public HostKeyTrustTest {};

// Each case is judged three ways after the answer: by the exact bytes of the file, by OpenSSH's
// own client and by our own connection. The bytes pin the format, and the two logins show that the
// format works.
TEST_F(HostKeyTrustAccept, AppendsALineOpenSshAcceptsAndLeavesTheRestAlone) {
  struct Case {
    const char* name;
    // Run inside the loop and not when the table is built, because the case before it has left a
    // trusted entry behind.
    std::function<void()> prepare;
    // Says that the command itself has to create the directory, and the next field says the same
    // for the file. Modes are checked just in those cases, since otherwise they come from the
    // preparation.
    bool creates_ssh_dir;
    bool creates_file;
    std::string joint = "";  // what goes before the new line
  };
  const std::string other_lines =
      "127.0.0.2 " + key("rsa").text + "\n" + m_server.host() + " " + key("ecdsa").text + "\n";
  const std::vector<Case> cases = {
      {"no ~/.ssh at all", [&] { fs::remove_all(ssh_dir()); }, true, true},
      {"an empty ~/.ssh",
       [&] {
         fs::remove_all(ssh_dir());
         fs::create_directories(ssh_dir());
       },
       false, true},
      // Entries for other hosts, and for this host on port 22, vouch for nothing here.
      {"a file with other hosts' entries",
       [&] {
         fs::remove_all(ssh_dir());
         fs::create_directories(ssh_dir());
         // The temporary stream is destroyed at the end of the statement, so the text is on disk
         // before the command reads it.
         std::ofstream(known_hosts()) << other_lines;
       },
       false, false},
      // Without its last line break the last entry would swallow the new line.
      {"a file whose last line has no line break",
       [&] {
         fs::remove_all(ssh_dir());
         fs::create_directories(ssh_dir());
         // Cuts off the final "\n". The command has to supply it, which is why `joint` is "\n"
         // here and the expected file is the old text, a line break and the new line.
         std::ofstream(known_hosts()) << other_lines.substr(0, other_lines.size() - 1);
       },
       false, false, "\n"},
  };
  const std::string expected_line = this_port() + " " + server_key() + " added by Quillmere\n";
  // bracketed() adds the brackets itself, so what this checks is the address. Expected messages
  // further down spell out 127.0.0.1.
  ASSERT_TRUE(expected_line.starts_with("[127.0.0.1]:"));
  const auto target = add_profile("target");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string before = read_file(known_hosts()).value_or("");
    // Without this refusal beforehand, the successful login below could come from an entry that
    // was there all along and would say nothing about the new line.
    ASSERT_FALSE(openssh_logs_in(m_server, known_hosts()));

    const auto accepted = accept_host_key(m_env.sources(), target.id, m_server.host(),
                                          m_server.port(), m_server.host_key_fingerprint());
    ASSERT_TRUE(accepted) << accepted.error();

    // Compares an optional with a string, so a file that is still missing fails here too.
    EXPECT_EQ(read_file(known_hosts()), before + c.joint + expected_line);
    EXPECT_TRUE(openssh_logs_in(m_server, known_hosts()));
    const auto session = establish_session(target, m_env.sources(), nullptr);
    EXPECT_TRUE(session) << session.error();
    EXPECT_EQ(ssh_dir_listing(), std::vector<std::string>{"known_hosts"});
    // Exact modes, not whatever the umask of the test run would leave: 0700 for the directory and
    // 0600 for the file.
    if (c.creates_ssh_dir) {
      EXPECT_EQ(mode_of(ssh_dir()), 0700u);
    }
    if (c.creates_file) {
      EXPECT_EQ(mode_of(known_hosts()), 0600u);
    }
  }
}

// ECDSA P-384 blobs are 136 bytes, so their base64 ends in "=="; OpenSSH reads only the padded
// form, which the line must keep.
TEST_F(HostKeyTrustAccept, KeepsTheBase64PaddingOfTheKey) {
  const TempDir keys;
  const PublicKey ecdsa = generate_key(keys.path() / "host_ecdsa384", "-t ecdsa -b 384");
  // 136 bytes are 45 groups of three with one byte left over, and base64 writes a single leftover
  // byte as two characters and "==". If the key had no padding, the test would prove nothing.
  ASSERT_TRUE(ecdsa.text.ends_with("=="));
  // The shared server presents an Ed25519 key, so this case starts a server of its own.
  // HostKeyAlgorithms limits the negotiation to the P-384 key, whose fingerprint is passed below.
  SshServer server({"HostKey " + (keys.path() / "host_ecdsa384").string(),
                    "HostKeyAlgorithms ecdsa-sha2-nistp384"});
  SshTestEnv env(server);
  // The file is compared as a whole below, so it must not hold any earlier entry. Removing a file
  // that does not exist is no error.
  fs::remove(env.home() / ".ssh" / "known_hosts");
  const ServerProfile profile = env.profile("ecdsa");
  env.add(profile);

  const auto accepted =
      accept_host_key(env.sources(), profile.id, server.host(), server.port(), ecdsa.fingerprint);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(read_file(env.home() / ".ssh" / "known_hosts"),
            bracketed(server.host(), server.port()) + " " + ecdsa.text + " added by Quillmere\n");
  EXPECT_TRUE(openssh_logs_in(server, env.home() / ".ssh" / "known_hosts"));
}

// The prompt shows one fingerprint and the server then presents another. Accepting must fail, name
// both fingerprints and write nothing.
TEST_F(HostKeyTrustAccept, RefusesAKeyTheServerNoLongerPresents) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no ~/.ssh at all
  };
  const std::vector<Case> cases = {
      {"no ~/.ssh", std::nullopt},
      {"a file with another host", "127.0.0.2 " + key("rsa").text + "\n"},
  };
  const auto target = add_profile("target");
  // A valid fingerprint of a key this server does not have, so the comparison fails on the value
  // and not on its form.
  const std::string stale = key("ed25519").fingerprint;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ssh_dir());
    if (c.file) {
      fs::create_directories(ssh_dir());
      std::ofstream(known_hosts()) << *c.file;
    }
    const auto accepted =
        accept_host_key(m_env.sources(), target.id, m_server.host(), m_server.port(), stale);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(),
              "The SSH host key for 127.0.0.1 changed before it could be "
              "accepted. Expected " +
                  stale + ", but the server now presents " + m_server.host_key_fingerprint() +
                  ". Connect again to review it.");
    // Both sides are optionals: where there was no file, nullopt must equal nullopt, so even an
    // empty file created on the way to the refusal would fail. The next check asks the same of the
    // directory.
    EXPECT_EQ(read_file(known_hosts()), c.file);
    EXPECT_EQ(fs::exists(ssh_dir()), c.file.has_value());
  }
}

// Replacing clears out all entries for this host and port, whatever their key type and whether
// hashed or plain, and leaves a single plain line. Entries under other names have to come through
// as they stood.
TEST_F(HostKeyTrustReplace, LeavesOnePlainEntryForTheHostAndKeepsOtherHosts) {
  // Same address, next port. It catches a rewrite that compares hosts and forgets the port.
  const std::string other_port = bracketed(m_server.host(), m_server.port() + 1);
  struct Case {
    const char* name;
    // `ssh-keygen -H` hashes a whole file at once, so these lines must be written and hashed
    // before the plain ones are appended.
    std::vector<std::string> hashed;  // written first and hashed by ssh-keygen -H
    std::vector<std::string> plain;   // appended after the hashing
  };
  const std::vector<Case> cases = {
      {"a changed key hashed, stale keys of other types in plain",
       {this_port() + " " + key("ed25519").text, "127.0.0.2 " + server_key(),
        this_port() + " " + key("ecdsa").text},
       {"127.0.0.3 " + key("ecdsa").text, this_port() + " " + key("rsa").text,
        other_port + " " + key("ed25519").text, this_port() + " " + key("ecdsa").text,
        m_server.host() + " " + key("rsa").text}},
      // The prompt may come from another window; a key saved meanwhile is rewritten all the same.
      {"the presented key already saved beside a stale one",
       {},
       {this_port() + " " + key("rsa").text, "127.0.0.2 " + key("ecdsa").text,
        this_port() + " " + server_key()}},
  };
  // The bare host is listed too: it names the server on port 22, whose entry has to survive a
  // replacement on this port.
  const std::vector<std::string> other_names = {"127.0.0.2", "127.0.0.3", other_port,
                                                m_server.host()};
  const auto target = add_profile("target");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ssh_dir());
    write_known_hosts(c.hashed);
    if (!c.hashed.empty()) hash_known_hosts();
    append_known_hosts(c.plain);
    // Deliberately not the 0600 a newly created file gets, so the mode check below shows that the
    // rewrite carried the old mode over.
    fs::permissions(known_hosts(), fs::perms(0644));
    // Taken after the hashing, because each run of `ssh-keygen -H` picks new salts. From here on a
    // hashed line has to stay the same, salt included.
    std::map<std::string, std::vector<std::string>> others_before;
    for (const auto& name : other_names) others_before[name] = entries_for(known_hosts(), name);
    const std::size_t entries_before = c.hashed.size() + c.plain.size();
    const std::size_t for_this_port_before = entries_for(known_hosts(), this_port()).size();
    // At least two entries must be found first, or ending up with one would not show that anything
    // was merged.
    ASSERT_GE(for_this_port_before, 2u);

    const auto replaced = replace_host_key(m_env.sources(), target.id, m_server.host(),
                                           m_server.port(), m_server.host_key_fingerprint());
    ASSERT_TRUE(replaced) << replaced.error();

    // Comparing the whole list rules out a leftover stale entry and a doubled new one, and the
    // text shows that the new line is not hashed.
    EXPECT_EQ(
        entries_for(known_hosts(), this_port()),
        std::vector<std::string>{this_port() + " " + server_key() + " replaced by Quillmere"});
    for (const auto& name : other_names) {
      EXPECT_EQ(entries_for(known_hosts(), name), others_before[name]) << name;
    }
    const std::string text = read_file(known_hosts()).value_or("");
    // All lines for the target go and one comes back. The first case has 8 entries, 4 of them for
    // this port, so 8 - 4 + 1 = 5 lines remain; the second has 3 and 2, which leaves 2.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
              entries_before - for_this_port_before + 1);
    EXPECT_EQ(mode_of(known_hosts()), 0644u);
    EXPECT_EQ(ssh_dir_listing(), std::vector<std::string>{"known_hosts"});
    EXPECT_TRUE(openssh_logs_in(m_server, known_hosts()));
    const auto session = establish_session(target, m_env.sources(), nullptr);
    EXPECT_TRUE(session) << session.error();
  }
}

// The rewrite takes only the target out of the file: OpenSSH's verdict for every other name stays
// what it was, and every line that does not name the target keeps its bytes.
TEST_F(HostKeyTrustReplace, ChangesNoOtherHostsVerdictAndKeepsOtherLinesByteForByte) {
  using test::Verdict;
  const std::string t = this_port();
  const std::string k = server_key();
  const std::string ed = key("ed25519").text;
  const std::string rsa = key("rsa").text;
  const std::string ecdsa = key("ecdsa").text;
  // `ssh-keygen -H` of one line, for a hashed entry among plain ones.
  auto hashed = [&](const std::string& line) {
    // Uses known_hosts itself as scratch space and overwrites it, so the calls have to come before
    // the cases write their files. Salts are random, so each hashed line is made once and the same
    // string serves in `before` and `after`.
    write_known_hosts({line});
    hash_known_hosts();
    std::string text = read_file(known_hosts()).value_or("");
    return text.substr(0, text.find('\n'));
  };
  const std::string hashed_target = hashed(t + " " + ed);
  const std::string hashed_other = hashed("hashed.example " + k);
  // A negated pattern outweighs a matching one on the same line. So bad.wild.example is unknown
  // here although "*.wild.example" fits it, while a.wild.example is trusted.
  const std::string wild = "!bad.wild.example,*.wild.example " + k + "\n";

  // `before` and `after` are whole files, so the order of lines, line ends and comments are all
  // part of the check.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // In the second case the target is taken out in several ways. Its name is cut from a list of
  // hosts, its hashed entry and its indented plain entry disappear, and "[127.0.0.*]:*" keeps its
  // other hosts by gaining ",!" and the target's name. Comments, blank lines, marker lines and the
  // name without a key stay as they are. The "\r\n" of the wildcard line is kept, and the last
  // line, which had no line break, gets one before the new entry follows.
  const std::vector<Case> cases = {
      {"a negated host beside a wildcard", wild + t + " " + ed + "\n",
       wild + t + " " + k + " replaced by Quillmere\n"},
      {"every kind of line",
       "# my hosts\n\n" + wild + "other.example," + t + ",third.example " + ed + "\n" +
           "[127.0.0.*]:* " + rsa + "\r\n" + hashed_target + "\n" + hashed_other + "\n" +
           "@revoked * " + ecdsa + "\n" + "@cert-authority *.wild.example " + ed + "\n" + t + "\n" +
           "  " + t + " " + ecdsa + " old\n" + "last.example " + ed,
       "# my hosts\n\n" + wild + "other.example,third.example " + ed + "\n" + "[127.0.0.*]:*,!" +
           t + " " + rsa + "\r\n" + hashed_other + "\n" + "@revoked * " + ecdsa + "\n" +
           "@cert-authority *.wild.example " + ed + "\n" + t + "\n" + "last.example " + ed + "\n" +
           t + " " + k + " replaced by Quillmere\n"},
  };
  const std::vector<std::string> others = {"bad.wild.example", "a.wild.example", "other.example",
                                           "third.example",    "[127.0.0.2]:1",  "hashed.example",
                                           "last.example"};
  const auto target = add_profile("target");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(ssh_dir());
    std::ofstream(known_hosts(), std::ios::binary | std::ios::trunc) << c.before;
    // The file must start as a changed key in OpenSSH's eyes, or there would be nothing to
    // replace.
    ASSERT_EQ(test::openssh_verdict(m_server, known_hosts()), Verdict::Changed);
    std::map<std::string, Verdict> before;
    for (const auto& name : others)
      before[name] = test::openssh_verdict(m_server, known_hosts(), name);
    // Checks the wildcard line itself: if OpenSSH read the negation differently, the comparison of
    // verdicts before and after would still pass but test something else.
    EXPECT_EQ(before["bad.wild.example"], Verdict::Unknown);
    EXPECT_EQ(before["a.wild.example"], Verdict::Trusted);

    const auto replaced = replace_host_key(m_env.sources(), target.id, m_server.host(),
                                           m_server.port(), m_server.host_key_fingerprint());
    ASSERT_TRUE(replaced) << replaced.error();

    EXPECT_EQ(read_file(known_hosts()), c.after);
    EXPECT_EQ(test::openssh_verdict(m_server, known_hosts()), Verdict::Trusted);
    for (const auto& name : others) {
      EXPECT_EQ(test::openssh_verdict(m_server, known_hosts(), name), before[name]) << name;
    }
    EXPECT_EQ(ssh_dir_listing(), std::vector<std::string>{"known_hosts"});
  }
}

// A key a @revoked line names is never written as trusted, whichever prompt is answered.
TEST_F(HostKeyTrustTest, RefusesARevokedKey) {
  const auto target = add_profile("target");
  const std::string revoked = "@revoked * " + server_key() + "\n";
  for (const Command command : {Command::Accept, Command::Replace}) {
    SCOPED_TRACE(command_name(command));
    // Replacing needs a stale entry for this port; with none saved it refuses for that reason, as
    // a later test shows. With the entry in place, the revocation is what causes the refusal.
    const std::string before = command == Command::Replace
                                   ? revoked + this_port() + " " + key("ed25519").text + "\n"
                                   : revoked;
    fs::create_directories(ssh_dir());
    std::ofstream(known_hosts(), std::ios::binary | std::ios::trunc) << before;
    const auto answered = answer(command, m_env.sources(), target.id, m_server.host(),
                                 m_server.port(), m_server.host_key_fingerprint());
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "The SSH host key presented by " + this_port() +
                                    " has been revoked in ~/.ssh/known_hosts and cannot be "
                                    "trusted");
    EXPECT_EQ(read_file(known_hosts()), before);
    EXPECT_EQ(test::openssh_verdict(m_server, known_hosts()), test::Verdict::Revoked);
    // Connecting refuses it too, without a prompt to accept it.
    const auto session = establish_session(target, m_env.sources(), nullptr);
    ASSERT_FALSE(session);
    EXPECT_FALSE(is_structured_error(session.error())) << session.error();
    EXPECT_TRUE(is_final_connect_failure(session.error()));
  }
}

// The cases differ in what has become outdated: the saved entries, the fingerprint in the prompt,
// or both. Each refusal has to leave the file and the directory as they were.
TEST_F(HostKeyTrustReplace, RefusesAndLeavesTheFileWhenThePromptIsOutdated) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> lines;  // nullopt: no file
    std::string fingerprint;                        // "": the key the server presents
    std::string error;                              // the whole text, or a prefix ending in ':'
  };
  const std::string saved_changed =
      "The saved SSH host key for 127.0.0.1 changed before it could be replaced. Connect again "
      "to review it.";
  // In the first two cases no entry for this port is left to replace. In the third the server's
  // key is already trusted, so the other fingerprint belongs to an outdated prompt. In the fourth
  // the key is still a mismatch but not the one shown, so the answer is a new mismatch error
  // describing the key the server presents now.
  const std::vector<Case> cases = {
      {"no known_hosts file", std::nullopt, "", saved_changed},
      {"only other hosts saved",
       std::vector<std::string>{"127.0.0.2 " + server_key(),
                                m_server.host() + " " + key("rsa").text},
       "", saved_changed},
      {"the server's key saved meanwhile, another key in the prompt",
       std::vector<std::string>{this_port() + " " + server_key()}, key("rsa").fingerprint,
       kPromptStale},
      {"another key saved, another key in the prompt",
       std::vector<std::string>{this_port() + " " + key("ecdsa").text}, key("rsa").fingerprint,
       std::string(kHostKeyMismatchPrefix)},
  };
  const auto target = add_profile("target");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ssh_dir());
    fs::create_directories(ssh_dir());
    if (c.lines) write_known_hosts(*c.lines);
    const auto before = read_file(known_hosts());

    const auto replaced =
        replace_host_key(m_env.sources(), target.id, m_server.host(), m_server.port(),
                         c.fingerprint.empty() ? m_server.host_key_fingerprint() : c.fingerprint);
    ASSERT_FALSE(replaced);
    // The last character tells the two kinds of expectation apart. The mismatch prefix ends in ':'
    // and is followed by details, while the complete messages end in a full stop or a letter.
    if (c.error.ends_with(':')) {
      EXPECT_TRUE(replaced.error().starts_with(c.error)) << replaced.error();
    } else {
      EXPECT_EQ(replaced.error(), c.error);
    }
    EXPECT_EQ(read_file(known_hosts()), before);
    // The directory was created even where there is no file, so in that case it must still be
    // empty.
    EXPECT_EQ(ssh_dir_listing(),
              c.lines ? std::vector<std::string>{"known_hosts"} : std::vector<std::string>{});
  }
}

// Establishment stops at the first unknown key on the way, which may be a bastion's; the prompt
// then names the bastion's host and port, and that is the profile whose key gets trusted.
TEST_F(HostKeyTrustChain, TrustsTheBastionFoundByHostAndPort) {
  const std::string bastion_name = bracketed("localhost", m_server.port());
  struct Case {
    Command command;
    // No lines make the bastion's key unknown, which calls for Accept; two stale keys make it a
    // mismatch, which calls for Replace.
    std::vector<std::string> bastion_lines;
    const char* refused_kind;
    const char* comment;
  };
  const std::vector<Case> cases = {
      {Command::Accept, {}, "hostKeyUnknown", "added by Quillmere"},
      {Command::Replace,
       {bastion_name + " " + key("rsa").text, bastion_name + " " + key("ecdsa").text},
       "hostKeyMismatch",
       "replaced by Quillmere"},
  };
  add_profile("bastion", "localhost");
  const auto target = add_profile("target", "127.0.0.1", "bastion");
  // The target is trusted from the start, so the bastion is the sole thing that can stop the
  // connection.
  const std::string target_line = this_port() + " " + server_key();

  for (const auto& c : cases) {
    SCOPED_TRACE(command_name(c.command));
    fs::remove_all(ssh_dir());
    write_known_hosts({target_line});
    append_known_hosts(c.bastion_lines);
    const auto refused = establish_session(target, m_env.sources(), nullptr);
    ASSERT_FALSE(refused);
    const Json prompt = to_error_object(refused.error());
    ASSERT_EQ(prompt["kind"], c.refused_kind) << refused.error();
    ASSERT_EQ(prompt["host"], "localhost");

    // The id is still the target's, while host and port are the bastion's as the prompt named
    // them. The command has to find the matching profile along the chain.
    const auto answered = answer(c.command, m_env.sources(), target.id, "localhost",
                                 m_server.port(), m_server.host_key_fingerprint());
    ASSERT_TRUE(answered) << answered.error();

    EXPECT_EQ(entries_for(known_hosts(), bastion_name),
              std::vector<std::string>{bastion_name + " " + server_key() + " " + c.comment});
    // Trusting the bastion must not touch the entry of the target behind it.
    EXPECT_EQ(entries_for(known_hosts(), this_port()), std::vector<std::string>{target_line});
    auto session = establish_session(target, m_env.sources(), nullptr);
    ASSERT_TRUE(session) << session.error();
    // Running a command shows that the session works from end to end through the bastion, beyond
    // passing the key checks.
    EXPECT_EQ(test::remote_output(*session, "echo through"), "through\n");
  }
}

// These refusals come from the stored profiles, so both commands have to give the same message and
// leave known_hosts alone.
TEST_F(HostKeyTrustChain, RefusesPromptsTheChainCannotAnswer) {
  struct Case {
    const char* name;
    std::string server_id;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  add_profile("bastion", "localhost");
  add_profile("target", "127.0.0.1", "bastion");
  // loop-a and loop-b name each other, self names itself, and orphan names an id that was not
  // added.
  add_profile("loop-a", "127.0.0.1", "loop-b");
  add_profile("loop-b", "127.0.0.1", "loop-a");
  add_profile("self", "127.0.0.1", "self");
  add_profile("orphan", "127.0.0.1", "gone");
  const std::uint16_t port = m_server.port();
  // Host and port must match together: "localhost" is in the chain, but not with port 22. The loop
  // and orphan cases ask for the starting profile's own host and still get the cycle or
  // missing-server message, so a match at the start does not hide a broken chain behind it.
  const std::vector<Case> cases = {
      {"a host outside the chain", "target", "127.0.0.2", port, kPromptStale},
      {"a port outside the chain", "target", "127.0.0.1", static_cast<std::uint16_t>(port + 1),
       kPromptStale},
      {"the bastion's host on another port", "target", "localhost", 22, kPromptStale},
      {"two profiles reaching each other", "loop-a", "127.0.0.1", port, kCycle},
      {"a profile that is its own bastion", "self", "127.0.0.1", port, kCycle},
      {"a server that no longer exists", "nobody", "127.0.0.1", port, kNoSuchServer},
      {"a bastion that no longer exists", "orphan", "127.0.0.1", port, kNoSuchServer},
  };
  const auto before = read_file(known_hosts());
  // A file has to exist here, so that the comparisons below are about content and not about two
  // missing files.
  ASSERT_TRUE(before);
  for (const Command command : {Command::Accept, Command::Replace}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command_name(command)) + ": " + c.name);
      const auto answered = answer(command, m_env.sources(), c.server_id, c.host, c.port,
                                   m_server.host_key_fingerprint());
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error(), c.error);
      EXPECT_EQ(read_file(known_hosts()), before);
    }
  }
}

// Builds an SSH string: four length bytes, highest first, then the data. 19 becomes 00 00 00 13 in
// hex. The length is passed apart from the data so that cases can state a wrong one.
std::string length_prefixed(std::uint32_t length, std::string_view rest) {
  std::string blob;
  for (const int shift : {24, 16, 8, 0})
    blob.push_back(static_cast<char>((length >> shift) & 0xFF));
  return blob + std::string(rest);
}

// The blob of a public key file, decoded by base64(1) rather than by our code.
std::string blob_of(const fs::path& pub) {
  // The second field of a .pub file is the base64 of the blob. printf adds no line break, so
  // base64 gets the key text and nothing else.
  return run_shell("awk '{printf \"%s\", $2}' " + pub.string() + " | base64 -d");
}

// To be accepted, a name must be non-empty, lie wholly inside the blob and be valid UTF-8. What
// follows it is not judged here, and it need not be a name that SSH knows.
TEST(HostKeyTrustAlgorithm, ReadsTheNameThatOpensTheBlob) {
  struct Case {
    std::string name;
    std::string blob;
    std::optional<std::string> algorithm;  // nullopt: refused
  };
  const TempDir keys;
  // The lengths sit right at the limits. "ssh-ed25519" has 11 bytes, so 12 is one too many.
  // 0xFFFFFFFF plus the 4 length bytes wraps to 3 in 32-bit arithmetic, so a check that added them
  // that way would let it through. The non-ASCII name counts 17 because its two special characters
  // take 2 and 4 bytes. A length of 2 cuts the three-byte sign after "a" to its first byte.
  std::vector<Case> cases = {
      {"a name that ends the blob", length_prefixed(19, "ecdsa-sha2-nistp384"),
       "ecdsa-sha2-nistp384"},
      {"UTF-8 beyond ASCII", length_prefixed(17, "schl\xc3\xbcssel-\xf0\x9f\x94\x91-x"),
       "schl\xc3\xbcssel-\xf0\x9f\x94\x91-x"},
      {"an empty blob", "", std::nullopt},
      {"three bytes", std::string("\0\0\0", 3), std::nullopt},
      {"a zero length", length_prefixed(0, "ssh-ed25519"), std::nullopt},
      {"a length one past the end", length_prefixed(12, "ssh-ed25519"), std::nullopt},
      {"the largest length", length_prefixed(0xFFFFFFFF, "ssh-rsa"), std::nullopt},
      {"a stray continuation byte", length_prefixed(3, "a\x80z"), std::nullopt},
      {"an overlong slash", length_prefixed(2, "\xc0\xaf"), std::nullopt},
      {"a UTF-16 surrogate", length_prefixed(3, "\xed\xa0\x80"), std::nullopt},
      {"a sequence cut off by the length", length_prefixed(2, "a\xe2\x82\xac"), std::nullopt},
      {"a code point past U+10FFFF", length_prefixed(4, "\xf4\x90\x80\x80"), std::nullopt},
  };
  // Real blobs from ssh-keygen: the name is followed by the key itself.
  for (const auto& [type, algorithm] : std::vector<std::pair<std::string, std::string>>{
           {"ed25519", "ssh-ed25519"}, {"rsa", "ssh-rsa"}, {"ecdsa", "ecdsa-sha2-nistp256"}}) {
    // No size is given for ECDSA, so ssh-keygen uses 256 bits, hence the expected nistp256.
    generate_key(keys.path() / type, "-t " + type);
    cases.push_back({"ssh-keygen's " + type, blob_of(keys.path() / (type + ".pub")), algorithm});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = host_key_algorithm(c.blob);
    if (c.algorithm) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.algorithm);
    } else {
      ASSERT_FALSE(read) << *read;
      EXPECT_EQ(read.error(), "Could not determine the SSH host key algorithm");
    }
  }
}

using test::NoEvents;

// Both commands through the real table and a real database, the way the page calls them.
TEST(HostKeyTrustCommands, AnswerThroughTheCommandTable) {
  SshServer& server = SshServer::shared();
  SshTestEnv env(server);
  const fs::path known_hosts = env.home() / ".ssh" / "known_hosts";
  // The file is compared as a whole after each command, so it has to start out absent.
  fs::remove(known_hosts);
  const TempDir data;
  auto state = start_up(data.path());
  ASSERT_TRUE(state) << state.error();
  ServerProfile profile = env.profile("table-target");
  profile.created_at = profile.updated_at = now_text();
  // The profile goes into the database of the started application and not into `env`, because the
  // commands registered below work on that state.
  ASSERT_TRUE(store_profile((*state)->db, profile, now_text()));

  NoEvents events;
  // Locals are destroyed in reverse order, so the dispatcher goes first, while the runtime, the
  // events and the state it was set up with still exist.
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);
  register_commands(dispatcher, **state, events);
  // The port is taken as Json and not as a 16-bit number, so a test can pass a value no port can
  // have.
  auto args = [&](const std::string& id, Json port) {
    return Json{{"serverId", id},
                {"expectedHost", server.host()},
                {"expectedPort", std::move(port)},
                {"expectedFingerprint", server.host_key_fingerprint()}}
        .dump();
  };
  const std::string name = bracketed(server.host(), server.port());
  const std::string key_text = server.known_hosts_line().substr(name.size() + 1);

  const auto accepted = dispatcher.call("accept_host_key", args(profile.id, server.port()));
  ASSERT_TRUE(accepted.ok) << accepted.body.dump();
  // A successful command has no result of its own and answers with JSON null.
  EXPECT_EQ(accepted.body, Json(nullptr));
  EXPECT_EQ(read_file(known_hosts), name + " " + key_text + " added by Quillmere\n");

  // The presented key is already saved at this point, and replacing it still succeeds. The changed
  // comment at the end of the line shows that the entry was rewritten.
  const auto replaced = dispatcher.call("replace_host_key", args(profile.id, server.port()));
  ASSERT_TRUE(replaced.ok) << replaced.body.dump();
  EXPECT_EQ(replaced.body, Json(nullptr));
  EXPECT_EQ(read_file(known_hosts), name + " " + key_text + " replaced by Quillmere\n");

  for (const char* command : {"accept_host_key", "replace_host_key"}) {
    SCOPED_TRACE(command);
    const auto missing = dispatcher.call(command, args("nobody", server.port()));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body, (Json{{"kind", "message"}, {"message", kNoSuchServer}}));
    // 65536 is one above the largest 16-bit value. It is refused while the arguments are read,
    // which gives a plain string, whereas an error from the command itself is an object with a
    // "kind".
    const auto bad_port = dispatcher.call(command, args(profile.id, 65536));
    EXPECT_FALSE(bad_port.ok);
    ASSERT_TRUE(bad_port.body.is_string()) << bad_port.body.dump();
    EXPECT_TRUE(bad_port.body.get<std::string>().starts_with(
        std::string("invalid args `expectedPort` for command `") + command + "`: "))
        << bad_port.body.dump();
  }
  // None of the four failed calls above may have changed the file.
  EXPECT_EQ(read_file(known_hosts), name + " " + key_text + " replaced by Quillmere\n");
}

}  // namespace
}  // namespace qm
