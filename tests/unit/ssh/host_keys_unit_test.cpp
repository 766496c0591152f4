#include "ssh/host_keys.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ssh/libssh2_handles.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::run_shell;

using test::ScopedEnv;

// ssh-keygen makes a key and reports its fingerprint; the blob comes from the public key file
// through base64(1), so neither side of the comparison goes through our code.
TEST(HostKeyFingerprint, MatchesSshKeygen) {
  const test::TempDir dir;
  // The digest is 32 bytes, so its base64 always ends in one '=' that OpenSSH leaves out; the
  // key blobs differ in length, which catches a fingerprint of the wrong bytes.
  for (const char* type : {"-t ed25519", "-t rsa -b 2048", "-t ecdsa -b 384", "-t ecdsa -b 521"}) {
    SCOPED_TRACE(type);
    const fs::path key = dir.path() / "key";
    fs::remove(key);
    fs::remove(key.string() + ".pub");
    run_shell(std::string("ssh-keygen -q -N '' ") + type + " -f " + key.string());
    const std::string pub = key.string() + ".pub";
    const std::string blob = run_shell("cut -d' ' -f2 " + pub + " | base64 -d");
    const std::string listing = run_shell("ssh-keygen -l -E sha256 -f " + pub);
    const auto start = listing.find("SHA256:");
    ASSERT_NE(start, std::string::npos) << listing;
    EXPECT_EQ(host_key_fingerprint(blob), listing.substr(start, listing.find(' ', start) - start));
  }
  // SHA-256 of nothing, a published value.
  EXPECT_EQ(host_key_fingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(HostKeyKnownHostsName, BracketsEveryPortButTwentyTwo) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"example.com", 22, "example.com"},
      {"example.com", 2222, "[example.com]:2222"},
      {"127.0.0.1", 22, "127.0.0.1"},
      {"127.0.0.1", 23, "[127.0.0.1]:23"},
      {"::1", 22, "::1"},
      {"::1", 65535, "[::1]:65535"},
      {"db.internal", 0, "[db.internal]:0"},
      {"db.internal", 220, "[db.internal]:220"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(known_hosts_name(c.host, c.port), c.expected) << c.host << ":" << c.port;
  }
}

TEST(HostKeyTypeName, NamesLibssh2KeyTypes) {
  const std::pair<int, const char*> cases[] = {
      {LIBSSH2_HOSTKEY_TYPE_UNKNOWN, "Unknown"},
      {LIBSSH2_HOSTKEY_TYPE_RSA, "Rsa"},
      {LIBSSH2_HOSTKEY_TYPE_DSS, "Dss"},
      {LIBSSH2_HOSTKEY_TYPE_ECDSA_256, "Ecdsa256"},
      {LIBSSH2_HOSTKEY_TYPE_ECDSA_384, "Ecdsa384"},
      {LIBSSH2_HOSTKEY_TYPE_ECDSA_521, "Ecdsa521"},
      {LIBSSH2_HOSTKEY_TYPE_ED25519, "Ed25519"},
      {LIBSSH2_HOSTKEY_TYPE_ED25519 + 1, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(host_key_type_name(type), name) << type;
}

TEST(HostKeyPath, FollowsHomeThenThePasswordDatabase) {
  {
    const ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(known_hosts_path(), fs::path("/home/someone/.ssh/known_hosts"));
  }
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* unusable : {static_cast<const char*>(nullptr), ""}) {
    const ScopedEnv home("HOME", unusable);
    EXPECT_EQ(known_hosts_path(), fs::path(entry->pw_dir) / ".ssh" / "known_hosts");
  }
}

// Before a handshake libssh2 has no host key to give; verification must refuse rather than
// compare an empty key.
TEST(HostKeyVerifyWithoutHandshake, RefusesASessionWithoutHostKey) {
  ensure_libssh2_initialized();
  const SessionHandle session(libssh2_session_init());
  ASSERT_TRUE(session);
  const auto verified = verify_host_key(session.get(), "127.0.0.1", 22);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "The SSH server did not present a host key");
}

}  // namespace
}  // namespace qm
