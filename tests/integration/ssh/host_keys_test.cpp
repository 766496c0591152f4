/*
 * Checks the verdict on a server's host key by making a real connection and comparing it with a
 * prepared known_hosts file. The fixture points HOME at a temporary directory, writes entries
 * there, shakes hands with the shared test server and passes the live session to
 * verify_host_key(). Success means the key is trusted; failures carry either a prefix with a JSON
 * payload, for unknown and changed keys, or a plain message. The later tests put the same files
 * before OpenSSH's own client as well and require the same verdict from both. The file must be
 * written before verify() is called, and HOME is put back after each test.
 */
#include "ssh/host_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error_object.h"
#include "core/json.h"
#include "integration/ssh/openssh_oracle.h"
#include "ssh/libssh2_handles.h"
#include "ssh/socket.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::SshServer;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A session that finished the handshake with a server and went no further: what
// verify_host_key() is given during establishment. The session is declared last so it says
// goodbye before the socket closes.
struct Handshaken {
  // Members are destroyed in reverse order, so this one outlives the session that sends through
  // it.
  Socket socket;
  SessionHandle session;
};

// Stops once the key exchange is done: the server's key is known by then, and nobody has logged
// in. Each failure is returned with its cause, and what was opened so far is released by the
// members of `connection`.
Result<Handshaken> handshake(const SshServer& server) {
  // libssh2 has to be initialised before a session is created.
  ensure_libssh2_initialized();
  Handshaken connection;
  connection.socket = TRY(connect_tcp(server.host(), server.port(), std::chrono::seconds(5)));
  TRY(tune_ssh_socket(connection.socket.fd(), std::chrono::seconds(10)));
  connection.session.reset(libssh2_session_init());
  if (!connection.session) return fail("libssh2_session_init failed");
  if (libssh2_session_handshake(connection.session.get(), connection.socket.fd()) != 0) {
    // The error text is read from the session, so it has to be fetched before the return destroys
    // it.
    return fail("handshake failed: " + ssh_error(connection.session.get()));
  }
  return connection;
}

// A key that is not the server's, with the fingerprint ssh-keygen gives it.
struct OtherKey {
  std::string text;  // "ssh-rsa AAAA...", as in a known_hosts line
  std::string fingerprint;
};

// Keeps the type and base64 of the .pub file and leaves out its comment. The fingerprint is cut
// from a listing such as "2048 SHA256:abc user@host (RSA)", from "SHA256:" to the next space.
OtherKey generate_key(const fs::path& file, const std::string& type) {
  run_shell("ssh-keygen -q -N '' " + type + " -f " + file.string());
  const std::string pub = file.string() + ".pub";
  std::ifstream in(pub);
  std::string key_type;
  std::string base64;
  in >> key_type >> base64;
  const std::string listing = run_shell("ssh-keygen -l -E sha256 -f " + pub);
  const auto start = listing.find("SHA256:");
  // Without this check a failed ssh-keygen would supply an arbitrary piece of text as the expected
  // fingerprint.
  if (start == std::string::npos) throw std::runtime_error("no fingerprint in " + listing);
  return {key_type + " " + base64, listing.substr(start, listing.find(' ', start) - start)};
}

// Which name a known_hosts entry is written under, and which key it holds.
enum class Name { ThisPort, BareHost, OtherPort, OtherHost, OtherHostAndThisPort };
// Server and BrokenBase64 have no entry in s_keys; key_text() handles them separately. A new value
// needs either a generated key or a case there.
enum class Key { Server, Rsa, Ed25519, Ecdsa, BrokenBase64 };
struct Entry {
  Name name;
  Key key;
};

// The keys are generated once for the suite, while each test gets an empty home directory of its
// own. verify_host_key() takes no path, so changing HOME is how the tests steer it to their file.
class HostKeyVerification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_key_dir = std::make_unique<TempDir>();
    // ECDSA P-384 has a blob whose base64 ends in "==", so the padding is exercised too.
    s_keys = std::make_unique<std::map<Key, OtherKey>>(std::map<Key, OtherKey>{
        {Key::Rsa, generate_key(s_key_dir->path() / "rsa", "-t rsa -b 2048")},
        {Key::Ed25519, generate_key(s_key_dir->path() / "ed25519", "-t ed25519")},
        {Key::Ecdsa, generate_key(s_key_dir->path() / "ecdsa", "-t ecdsa -b 384")},
    });
  }
  static void TearDownTestSuite() {
    s_keys.reset();
    s_key_dir.reset();
  }

  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned. The optional stays empty if HOME was not set, so TearDown can unset it again
    // instead of leaving it empty.
    if (const char* home = std::getenv("HOME")) m_saved_home = home;
    ::setenv("HOME", m_home.path().c_str(), 1);
  }
  void TearDown() override {
    m_saved_home ? ::setenv("HOME", m_saved_home->c_str(), 1) : ::unsetenv("HOME");
  }

  fs::path ssh_dir() const { return m_home.path() / ".ssh"; }
  fs::path known_hosts() const { return ssh_dir() / "known_hosts"; }

  std::string line(const Entry& entry) const {
    const std::string& host = m_server.host();
    const std::string port = std::to_string(m_server.port());
    // 65535 has no next port, so it falls back to 1; the result is a valid port that differs from
    // the server's.
    const std::string other_port =
        std::to_string(m_server.port() == 65535 ? 1 : m_server.port() + 1);
    std::string name;
    switch (entry.name) {
      case Name::ThisPort:
        name = "[" + host + "]:" + port;
        break;
      case Name::BareHost:
        name = host;
        break;
      case Name::OtherPort:
        name = "[" + host + "]:" + other_port;
        break;
      case Name::OtherHost:
        name = "[127.0.0.2]:" + port;
        break;
      case Name::OtherHostAndThisPort:
        name = "127.0.0.2,[" + host + "]:" + port;
        break;
    }
    return name + " " + key_text(entry.key);
  }

  std::string key_text(Key key) const {
    switch (key) {
      case Key::Server: {
        // known_hosts_line() is "[127.0.0.1]:PORT ssh-ed25519 AAAA...".
        const std::string server_line = m_server.known_hosts_line();
        return server_line.substr(server_line.find(' ') + 1);
      }
      case Key::BrokenBase64:
        // '!' is not a base64 character, so this text cannot be decoded into a key.
        return "ssh-ed25519 AAAA!!!notbase64";
      default:
        return s_keys->at(key).text;
    }
  }

  // Writes ~/.ssh/known_hosts; `hashed` runs OpenSSH's own `ssh-keygen -H` over it afterwards.
  void write_known_hosts(const std::vector<Entry>& entries, bool hashed) const {
    fs::create_directories(ssh_dir());
    std::ofstream out(known_hosts(), std::ios::trunc);
    for (const auto& entry : entries) out << line(entry) << "\n";
    // Flushes the buffered lines; ssh-keygen opens the file by name and would otherwise find it
    // incomplete.
    out.close();
    if (hashed) run_shell("ssh-keygen -H -f " + known_hosts().string() + " >/dev/null 2>&1");
  }

  // Makes a new connection for each call. A failed set-up is thrown and not returned, so a test
  // that expects a refusal cannot mistake a broken connection for one.
  Result<> verify() const {
    auto connection = handshake(m_server);
    if (!connection) throw std::runtime_error("test set-up: " + connection.error());
    return verify_host_key(connection->session.get(), m_server.host(), m_server.port());
  }

  // The JSON after the prefix, checked to be compact, with its keys in the given order.
  static Json payload(const std::string& error, std::string_view prefix,
                      const std::vector<std::string>& keys) {
    EXPECT_THAT(error, StartsWith(std::string(prefix)));
    // EXPECT_THAT reports a wrong prefix but carries on, so the function has to leave here before
    // it parses text that is not the payload.
    if (!error.starts_with(prefix)) return Json();
    const std::string text = error.substr(prefix.size());
    const Json value = Json::parse(text);
    // Writing the parsed value out again gives compact text, so an extra space after a colon in
    // the original would already make the two differ.
    EXPECT_EQ(value.dump(), text);
    std::vector<std::string> found;
    for (const auto& [key, ignored] : value.items()) found.push_back(key);
    EXPECT_EQ(found, keys);
    return value;
  }

  static inline std::unique_ptr<TempDir> s_key_dir;
  static inline std::unique_ptr<std::map<Key, OtherKey>> s_keys;

  SshServer& m_server = SshServer::shared();
  TempDir m_home;
  std::optional<std::string> m_saved_home;
};

// One matching entry is enough, wherever it stands: a different key saved for the same host and
// port does not spoil it.
TEST_F(HostKeyVerification, AcceptsAKeyRecordedForThisPort) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"the server's own line", {{Name::ThisPort, Key::Server}}, false},
      {"after another key for the host",
       {{Name::ThisPort, Key::Rsa}, {Name::ThisPort, Key::Server}},
       false},
      {"one name in a list", {{Name::OtherHostAndThisPort, Key::Server}}, false},
      // As ssh does, a key unknown under "[host]:port" is looked up under the bare name.
      {"under the bare host name", {{Name::BareHost, Key::Server}}, false},
      {"hashed by ssh-keygen -H",
       {{Name::OtherHost, Key::Rsa}, {Name::ThisPort, Key::Server}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.entries, c.hashed);
    const auto verified = verify();
    EXPECT_TRUE(verified) << verified.error();
  }
}

// An unknown key is one for which nothing is recorded under this host and port. A stored key for
// another host or port must not turn it into a changed one.
TEST_F(HostKeyVerification, ReportsAnUnknownKey) {
  struct Case {
    const char* name;
    std::optional<std::vector<Entry>> entries;  // nullopt: no ~/.ssh at all
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"no known_hosts file", std::nullopt, false},
      {"an empty known_hosts file", std::vector<Entry>{}, false},
      // OpenSSH files keys for other ports under "[host]:port"; the bare name vouches only for
      // the very key it holds.
      {"another key under the bare host name", std::vector<Entry>{{Name::BareHost, Key::Rsa}},
       false},
      {"the key under another port", std::vector<Entry>{{Name::OtherPort, Key::Server}}, false},
      {"the key for another host, hashed",
       std::vector<Entry>{{Name::OtherHost, Key::Server}, {Name::BareHost, Key::Rsa}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the case without entries, which would otherwise run against the file of the case
    // before.
    fs::remove_all(ssh_dir());
    if (c.entries) write_known_hosts(*c.entries, c.hashed);
    const auto verified = verify();
    ASSERT_FALSE(verified);
    // Checks just the form of the message, meaning its prefix, compactness and order of keys. The
    // values are compared after to_error_object() has turned it into an object.
    payload(verified.error(), kHostKeyUnknownPrefix, {"host", "port", "keyType", "fingerprint"});
    EXPECT_EQ(to_error_object(verified.error()),
              (Json{{"kind", "hostKeyUnknown"},
                    {"host", m_server.host()},
                    {"port", m_server.port()},
                    {"keyType", "Ed25519"},
                    {"fingerprint", m_server.host_key_fingerprint()}}));
  }
}

TEST_F(HostKeyVerification, ReportsAChangedKeyWithTheRecordedFingerprints) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool hashed;
    std::vector<Key> recorded;  // whose fingerprints oldFingerprints lists, in order
  };
  // Seven entries, four of them for this host and port: the first, third, sixth and seventh. That
  // gives RSA, Ed25519, ECDSA and RSA again, so the expected list shows file order and a repeated
  // fingerprint.
  const std::vector<Entry> mixed = {
      {Name::ThisPort, Key::Rsa}, {Name::OtherHost, Key::Ecdsa}, {Name::ThisPort, Key::Ed25519},
      {Name::BareHost, Key::Rsa}, {Name::OtherPort, Key::Rsa},   {Name::ThisPort, Key::Ecdsa},
      {Name::ThisPort, Key::Rsa},
  };
  const std::vector<Key> mixed_recorded = {Key::Rsa, Key::Ed25519, Key::Ecdsa, Key::Rsa};
  // Hashing hides the names but must not change the list. In the last case the undecodable key is
  // passed over without ending the search, so the entry after it is still reported, although its
  // name stands second in a list of hosts.
  const std::vector<Case> cases = {
      {"other hosts and ports left out, file order and repeats kept", mixed, false, mixed_recorded},
      {"hashed by ssh-keygen -H", mixed, true, mixed_recorded},
      {"a key text that is not base64 is skipped",
       {{Name::ThisPort, Key::Rsa},
        {Name::ThisPort, Key::BrokenBase64},
        {Name::OtherHostAndThisPort, Key::Ed25519}},
       false,
       {Key::Rsa, Key::Ed25519}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_known_hosts(c.entries, c.hashed);
    const auto verified = verify();
    ASSERT_FALSE(verified);
    payload(verified.error(), kHostKeyMismatchPrefix,
            {"host", "port", "keyType", "oldFingerprints", "newFingerprint"});
    Json expected_old = Json::array();
    for (const Key key : c.recorded) expected_old.push_back(s_keys->at(key).fingerprint);
    EXPECT_EQ(to_error_object(verified.error()),
              (Json{{"kind", "hostKeyMismatch"},
                    {"host", m_server.host()},
                    {"port", m_server.port()},
                    {"keyType", "Ed25519"},
                    {"oldFingerprints", expected_old},
                    {"newFingerprint", m_server.host_key_fingerprint()}}));
  }
}

// A known_hosts that exists but cannot be read must not pass for an empty one. That would report
// the key as unknown and offer to accept it, although a different key may be on record.
TEST_F(HostKeyVerification, FailsOnAnUnreadableKnownHostsFile) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& known_hosts);
    const char* reason;
  };
  const Case cases[] = {
      {"a directory in its place", [](const fs::path& path) { fs::create_directories(path); },
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ssh_dir());
    fs::create_directories(ssh_dir());
    c.make(known_hosts());
    const auto verified = verify();
    ASSERT_FALSE(verified);
    const std::string prefix = "Could not read ~/.ssh/known_hosts: ";
    EXPECT_THAT(verified.error(), StartsWith(prefix));
    // Something has to follow the prefix, so that the user learns the cause.
    EXPECT_GT(verified.error().size(), prefix.size());
    EXPECT_THAT(verified.error(), HasSubstr(c.reason));
  }
}

// The line as `ssh-keygen -H` hashes it.
std::string hashed(const std::string& line) {
  // A directory of its own keeps the fixture's known_hosts out of this, and the backup ssh-keygen
  // writes disappears with it.
  const TempDir dir;
  const fs::path file = dir.path() / "hosts";
  std::ofstream(file) << line << "\n";
  run_shell("ssh-keygen -H -f " + file.string() + " >/dev/null 2>&1");
  std::ifstream in(file);
  std::string out;
  // Leaves out the line break; the cases add their own.
  std::getline(in, out);
  return out;
}

// Turns our result into the terms the OpenSSH oracle uses. A revoked key has no prefix and is
// recognised by its wording, so that message cannot be reworded without a change here. Other
// errors become Other, which no case expects, so they fail the comparison.
test::Verdict verdict_of(const Result<>& verified) {
  if (verified) return test::Verdict::Trusted;
  if (verified.error().starts_with(kHostKeyUnknownPrefix)) return test::Verdict::Unknown;
  if (verified.error().starts_with(kHostKeyMismatchPrefix)) return test::Verdict::Changed;
  if (verified.error().find("has been revoked") != std::string::npos) return test::Verdict::Revoked;
  return test::Verdict::Other;
}

// Each case file is judged by OpenSSH's own ssh and by verify_host_key; both must give the
// verdict the table expects. The names are "[127.0.0.1]:PORT" since the server is not on 22.
TEST_F(HostKeyVerification, AgreesWithOpenSshOnEveryCaseFile) {
  using test::Verdict;
  const std::string port = std::to_string(m_server.port());
  const std::string name = "[" + m_server.host() + "]:" + port;
  const std::string server = key_text(Key::Server);
  const std::string other = key_text(Key::Ed25519);
  const std::string rsa = key_text(Key::Rsa);
  const std::string mine = name + " " + server;
  std::string long_list;  // about 6.7 KB of other hosts
  for (int i = 0; i < 420; ++i) long_list += "host" + std::to_string(i) + ".example,";
  // Removes the last comma, so that the list does not end in an empty name.
  long_list.pop_back();
  // The base64 of the server's key under a type word it does not have.
  const std::string wrong_type = "ssh-rsa " + server.substr(server.find(' ') + 1);

  struct Case {
    std::string name;
    std::string text;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"plain", mine + "\n", Verdict::Trusted},
      {"plain, another key", name + " " + other + "\n", Verdict::Changed},
      {"plain, another key type", name + " " + rsa + "\n", Verdict::Changed},
      // ssh looks an unknown key up again under the bare name, and trusts it if found there.
      {"the bare host", m_server.host() + " " + server + "\n", Verdict::Trusted},
      {"the bare host with another key", m_server.host() + " " + other + "\n", Verdict::Unknown},
      {"the bare host beside a changed key",
       m_server.host() + " " + server + "\n" + name + " " + other + "\n", Verdict::Changed},
      {"another port", "[" + m_server.host() + "]:1 " + server + "\n", Verdict::Unknown},
      {"hashed", hashed(mine) + "\n", Verdict::Trusted},
      {"hashed, another key", hashed(name + " " + other) + "\n", Verdict::Changed},
      {"hashed for another name", hashed("[127.0.0.2]:" + port + " " + server) + "\n",
       Verdict::Unknown},
      {"a hash with a bad salt", "|1|AAAA|AAAA " + server + "\n" + mine + "\n", Verdict::Trusted},
      {"wildcard *", "* " + server + "\n", Verdict::Trusted},
      {"wildcard in host and port", "[127.0.0.*]:* " + server + "\n", Verdict::Trusted},
      {"wildcard ?", "[127.0.0.?]:" + port + " " + server + "\n", Verdict::Trusted},
      {"wildcard ? needs one character", "[127.0.0.1?]:" + port + " " + server + "\n",
       Verdict::Unknown},
      {"negation wins over a wildcard", "!*127.0.0.1*,* " + server + "\n", Verdict::Unknown},
      {"negation after the wildcard", "*,!*127.0.0.1* " + server + "\n", Verdict::Unknown},
      {"negating the port leaves the bare host", "!" + name + ",* " + server + "\n",
       Verdict::Trusted},
      {"negation of another host", "!127.0.0.2,* " + server + "\n", Verdict::Trusted},
      {"only a negation", "!127.0.0.2 " + server + "\n", Verdict::Unknown},
      {"several hosts on a line", "a.example," + name + ",b.example " + server + "\n",
       Verdict::Trusted},
      {"cert-authority is no host key", "@cert-authority " + name + " " + server + "\n",
       Verdict::Unknown},
      {"cert-authority beside another key",
       "@cert-authority * " + server + "\n" + name + " " + other + "\n", Verdict::Changed},
      {"revoked with a wildcard", "@revoked * " + server + "\n" + mine + "\n", Verdict::Revoked},
      {"revoked alone", "@revoked " + name + " " + server + "\n", Verdict::Revoked},
      {"revoked after a changed key", name + " " + other + "\n@revoked * " + server + "\n",
       Verdict::Revoked},
      {"another key revoked", "@revoked * " + other + "\n" + mine + "\n", Verdict::Trusted},
      {"an unknown marker", "@trusted " + mine + "\n", Verdict::Unknown},
      {"CRLF line ends", "# keys\r\n" + mine + "\r\n", Verdict::Trusted},
      {"a CRLF blank line", "\r\n" + mine + "\n", Verdict::Trusted},
      {"no final newline", "127.0.0.2 " + other + "\n" + mine, Verdict::Trusted},
      {"comments and blank lines", "# first\n\n   \n\t# indented\n" + mine + " a comment\n#last",
       Verdict::Trusted},
      {"a truncated line", name + " ssh-ed25519\n" + mine + "\n", Verdict::Trusted},
      {"a truncated line alone", name + " ssh-ed25519\n", Verdict::Unknown},
      {"a host without a key", name + "\n" + mine + "\n", Verdict::Trusted},
      {"a garbage line", "garbage\n" + mine + "\n", Verdict::Trusted},
      {"a key that is not base64", name + " ssh-ed25519 AAAA!!!notbase64\n" + mine + "\n",
       Verdict::Trusted},
      {"a key under the wrong type", name + " " + wrong_type + "\n", Verdict::Unknown},
      {"a 6.7 KB host list", long_list + " " + other + "\n" + mine + "\n", Verdict::Trusted},
      {"a 6.7 KB host list naming the host", long_list + "," + name + " " + server + "\n",
       Verdict::Trusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(ssh_dir());
    // Binary mode and no added line break, because several cases are about "\r\n" or a missing end
    // of line.
    std::ofstream(known_hosts(), std::ios::binary | std::ios::trunc) << c.text;
    std::string said;
    // Checks the table against OpenSSH before our code is judged by it. `said` is printed if the
    // two disagree.
    EXPECT_EQ(test::openssh_verdict(m_server, known_hosts(), std::nullopt, &said), c.expected)
        << said;
    const auto verified = verify();
    EXPECT_EQ(verdict_of(verified), c.expected) << (verified ? "" : verified.error());
  }
}

// 50,000 lines of other hosts, half of them hashed, before the server's own line.
TEST_F(HostKeyVerification, AgreesWithOpenSshOnALargeFile) {
  using test::Verdict;
  const std::string name = "[" + m_server.host() + "]:" + std::to_string(m_server.port());
  fs::create_directories(ssh_dir());
  {
    // The braces close the stream, so all lines are on disk before ssh-keygen reads the file.
    std::ofstream out(known_hosts(), std::ios::trunc);
    for (int i = 0; i < 25'000; ++i) {
      // Dividing by 250 keeps the address parts in range and the addresses distinct: i = 24,999
      // gives 10.0.99.249.
      out << "h" << i << ".example,10.0." << (i / 250) << "." << (i % 250) << " "
          << key_text(i % 2 ? Key::Rsa : Key::Ecdsa) << "\n";
    }
  }
  // Has to run before the plain lines are appended, since it hashes whatever the file holds.
  run_shell("ssh-keygen -H -f " + known_hosts().string() + " >/dev/null 2>&1");
  {
    std::ofstream out(known_hosts(), std::ios::app);
    // One fewer than 25,000, which leaves room for the server's line added in the loop below.
    for (int i = 0; i < 24'999; ++i) {
      out << "p" << i << ".example " << key_text(Key::Ed25519) << "\n";
    }
  }
  // Both runs share the same large base and differ in the last line. The verdict hangs on that
  // line, so a reader that stopped early would report an unknown key in both.
  for (const auto& [last, expected] : {std::pair{key_text(Key::Server), Verdict::Trusted},
                                       std::pair{key_text(Key::Ed25519), Verdict::Changed}}) {
    SCOPED_TRACE(verdict_name(expected));
    // Keeps a copy without the server's line. The rename at the end of the loop puts it back, or
    // the second run would still find the trusted key of the first.
    fs::copy_file(known_hosts(), known_hosts().string() + ".base",
                  fs::copy_options::overwrite_existing);
    std::ofstream(known_hosts(), std::ios::app) << name << " " << last << "\n";
    std::ifstream in(known_hosts());
    // Guards the size, so the test cannot quietly shrink to a small file if the generation above
    // changes.
    EXPECT_GE(std::count(std::istreambuf_iterator<char>(in), {}, '\n'), 50'000);
    EXPECT_EQ(test::openssh_verdict(m_server, known_hosts()), expected);
    EXPECT_EQ(verdict_of(verify()), expected);
    fs::rename(known_hosts().string() + ".base", known_hosts());
  }
}

}  // namespace
}  // namespace qm
