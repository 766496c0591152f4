/*
 * Tests the encrypted credential vault as bytes on disk: key derivation, exchange with an
 * independent implementation, refusal of damaged files, decoding, and what a killed or failed
 * write leaves behind. One key is derived for the suite and used by write_vault and seal_vault;
 * read_vault starts from the password again, while unseal_vault takes the key directly. Many
 * checks count byte offsets: magic at 0 to 20, version at 21, salt at 22 to 37, nonce at 38 to 49,
 * ciphertext from 50, and a 16-byte tag at the end.
 */
#include "vault/vault_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error_object.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using namespace std::string_literals;

// The Argon2id vector: password "correct horse battery staple", salt the 16 ASCII bytes
// "quillmere-salt16", our parameters (v0x13, 65536 KiB, 3 passes, 1 lane, 32 bytes). Computed
// with Python's `cryptography` 48 (OpenSSL's Argon2id):
//   Argon2id(salt=b"quillmere-salt16", length=32, iterations=3, lanes=1, memory_cost=65536)
//       .derive(b"correct horse battery staple").hex()
// and confirmed with the reference `argon2` tool:
//   echo -n 'correct horse battery staple' | argon2 quillmere-salt16 -id -t 3 -m 16 -p 1 -l 32 -r
constexpr std::string_view kPassword = "correct horse battery staple";
// Has to stay exactly 16 bytes long, because SetUpTestSuite copies all of it into the salt array
// without a bounds check.
constexpr std::string_view kSaltText = "quillmere-salt16";
constexpr std::string_view kExpectedKeyHex =
    "6efc79a79c79fb7d358e6ca56e322fbfbf1f578f692d9cc5b795dde711789490";

// tests/fixtures/vault/sample.credentials was written by make_fixture.py beside it (Python's
// `cryptography`, no code of ours) with this master password.
constexpr std::string_view kFixturePassword = "fixture: pässwörd 🔐";

// Format, version and decoding problems each have a message of their own. Whatever fails while the
// seal is being opened gives kMasterPasswordInvalid instead, be it a wrong password or a changed
// byte.
constexpr std::string_view kUnsupportedFormat =
    "The encrypted credential vault has an unsupported format.";
constexpr std::string_view kUnsupportedVersion =
    "The encrypted credential vault has an unsupported version.";
constexpr std::string_view kNotDecoded = "The encrypted credential vault could not be decoded.";

// Later secrets default to unset, so secrets("pw") fills in the password alone. An unset secret
// and an empty one are different values and must stay so through a write and a read.
ServerSecrets secrets(std::optional<std::string> password,
                      std::optional<std::string> key_passphrase = std::nullopt,
                      std::optional<std::string> sudo_password = std::nullopt) {
  ServerSecrets s;
  s.password = std::move(password);
  s.key_passphrase = std::move(key_passphrase);
  s.sudo_password = std::move(sudo_password);
  return s;
}

// Escapes, non-ASCII text and an empty-but-present secret, with the exact document they must
// produce: compact, entries in id order, the three keys always present and in this order.
const SecretsMap& sample_secrets() {
  // Built on first use and kept until the process ends, so the returned reference stays valid.
  // Tests that need another entry copy the map first.
  static const SecretsMap map = {
      {"11111111-1111-4111-8111-111111111111", secrets("p\"w\\1\n", std::nullopt, "sudo ✓")},
      {"22222222-2222-4222-8222-222222222222", secrets(std::nullopt, "", std::nullopt)},
  };
  return map;
}
constexpr std::string_view kSampleJson =
    R"({"servers":{"11111111-1111-4111-8111-111111111111":{"password":"p\"w\\1\n",)"
    R"("key_passphrase":null,"sudo_password":"sudo ✓"},"22222222-2222-4222-8222-222222222222":)"
    R"({"password":null,"key_passphrase":"","sudo_password":null}}})";

// The quotes keep an empty secret ("") apart from an unset one (null) in failure messages.
std::string describe(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : "null";
}

// Gives one line per entry. An empty map gets a visible word, so a failure message does not end in
// nothing.
std::string describe(const SecretsMap& map) {
  std::string text;
  for (const auto& [id, s] : map) {
    text += fmt::format("{}: {} {} {}\n", id, describe(s.password), describe(s.key_passphrase),
                        describe(s.sudo_password));
  }
  return text.empty() ? "(empty)" : text;
}

// Pads each byte to two digits, so 0x0a becomes "0a" and the text is always twice as long as the
// data.
std::string hex(const unsigned char* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", data[i]);
  return text;
}

// istreambuf_iterator takes the raw characters; the formatted istream_iterator would skip bytes
// that look like whitespace.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so a short case written over a longer one leaves no tail of the old bytes.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Our own AES-256-GCM, straight on OpenSSL, so tests can seal documents the writer would never
// produce and look inside what it did produce, without a key derivation per file.
Bytes seal_vault(const VaultKey& key, const VaultSalt& salt, std::string_view plaintext) {
  // A new nonce for each call, because the whole suite seals under one key and GCM must not see
  // the same nonce twice with the same key.
  unsigned char nonce[12];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("RAND_bytes");
  constexpr std::string_view magic = "QUILLMERE-CREDENTIALS";
  // GCM ciphertext is as long as its plaintext, so the size is known beforehand: the 14 bytes of
  // {"servers":{}} make a file of 50 + 14 + 16 = 80 bytes.
  Bytes bytes(50 + plaintext.size() + 16);
  std::copy(magic.begin(), magic.end(), bytes.begin());
  // The magic text is 21 characters long and fills indexes 0 to 20, which puts the version byte
  // here.
  bytes[21] = 1;
  std::copy(salt.begin(), salt.end(), bytes.begin() + 22);
  std::copy(nonce, nonce + sizeof nonce, bytes.begin() + 38);
  const std::size_t start = 50;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed: the tag exists only after the final step. The header is not passed to the
  // cipher as associated data. write_vault works the same way, since unseal_vault opens its files
  // without supplying any.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes.data() + start, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes.data() + start + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                          bytes.data() + start + plaintext.size()) != 1) {
    throw std::runtime_error("test encryption failed");
  }
  return bytes;
}

// The plaintext of a vault file, or nothing when the tag does not verify under `key`.
std::optional<std::string> unseal_vault(const VaultKey& key, const Bytes& bytes) {
  // 66 is the 50-byte header plus the tag, the size of a file with an empty document. Anything
  // shorter would make the unsigned subtraction below wrap around to a huge size.
  if (bytes.size() < 66) return std::nullopt;
  std::size_t text_size = bytes.size() - 66;
  std::string text(text_size, '\0');
  // Copied because the control call takes a non-const pointer and the file's bytes are const.
  Bytes tag(bytes.end() - 16, bytes.end());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  // The update step fills the text before anything has been verified. Only the final step compares
  // the tag, which must be set before it, so the text is returned only after that step succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes.data() + 38) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, bytes.data() + 50, static_cast<int>(text_size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return std::nullopt;
  }
  return text;
}

// Derives the one key the suite shares: the derivation is the slow part of every read, so the
// suite does it once and builds its files with it.
class VaultFileTest : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite. The salt must be filled in before
  // the derivation that uses it.
  static void SetUpTestSuite() {
    std::copy(kSaltText.begin(), kSaltText.end(), s_salt.begin());
    s_derived.emplace(derive_vault_key(kPassword, s_salt));
  }
  static void TearDownTestSuite() { s_derived.reset(); }

  // A failed derivation shows up as an exception in each test that asks for the key, carrying the
  // original message. The first star opens the optional and the second the Result.
  static const VaultKey& key() {
    if (!*s_derived) throw std::runtime_error(s_derived->error());
    return **s_derived;
  }
  static const VaultSalt& salt() { return s_salt; }

  fs::path vault_path() const { return dir.path() / "quillmere.credentials"; }

  // Names of the temporary files a write of `vault` could leave behind in its folder.
  static std::vector<std::string> leftovers(const fs::path& vault) {
    std::vector<std::string> found;
    // Appended piece by piece: GCC 12 at -O3 takes "." + string&& for an overlapping copy.
    std::string prefix = ".";
    prefix += vault.filename().string();
    prefix += '.';
    // With an error code, a folder that cannot be opened counts as having no leftovers instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vault.parent_path(), ec)) {
      std::string name = entry.path().filename().string();
      // Accepts anything between the vault name and .tmp, which is wider than what the writer
      // cleans up: a name with "not-a-uuid" in the middle matches here but survives a write.
      if (name.starts_with(prefix) && name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
  }

  test::TempDir dir;
  static inline VaultSalt s_salt{};
  // Filled only between suite setup and teardown. The optional allows the derivation to wait for
  // setup instead of running at program start.
  static inline std::optional<Result<VaultKey>> s_derived;
};

// Anchors the round-trip tests: a writer and a reader with the same wrong parameters would still
// agree with each other, but not with this value.
TEST_F(VaultFileTest, KeyDerivationMatchesAnIndependentArgon2id) {
  EXPECT_EQ(hex(key().data(), key().size()), kExpectedKeyHex);
}

// Comparing with a value-initialized salt catches a function that returns its array unfilled. Two
// equal salts by chance have odds of 1 in 2^128.
TEST(VaultSalt, IsSixteenFreshRandomBytesEachTime) {
  VaultSalt a = new_vault_salt();
  VaultSalt b = new_vault_salt();
  EXPECT_NE(a, b);
  EXPECT_NE(a, VaultSalt{});
}

TEST_F(VaultFileTest, ReadsAVaultWrittenByAnIndependentImplementation) {
  auto contents = read_vault(fs::path(QM_SOURCE_DIR) / "tests/fixtures/vault/sample.credentials",
                             kFixturePassword);
  ASSERT_TRUE(contents) << contents.error();
  VaultSalt expected_salt{};
  for (std::size_t i = 0; i < expected_salt.size(); ++i) {
    // The fixture's salt simply counts up, from 0x10 to 0x1f. It differs from the suite's salt, so
    // this read cannot succeed with the shared key.
    expected_salt[i] = static_cast<unsigned char>(0x10 + i);
  }
  EXPECT_EQ(contents->salt, expected_salt);
  SecretsMap expected = {
      {"5b1f8c0e-2a4d-4e6f-9a1b-3c5d7e9f0a2b",
       secrets("pässwörd ✓ 🔑", std::nullopt, "sudo \"quoted\" \\ back\tslash")},
      {"c3d4e5f6-0718-4293-a4b5-c6d7e8f90a1b",
       secrets(std::nullopt, "passphrase only", std::nullopt)},
  };
  EXPECT_TRUE(contents->secrets == expected) << describe(contents->secrets);
}

TEST_F(VaultFileTest, WrittenVaultOpensWithAnIndependentImplementation) {
  ASSERT_TRUE(write_vault(vault_path(), sample_secrets(), key(), salt()));
  // Each argument stands in single quotes for the shell, so neither the paths nor the password may
  // contain a single quote.
  std::string command = fmt::format("python3 '{}/tests/fixtures/vault/open_vault.py' '{}' '{}'",
                                    QM_SOURCE_DIR, vault_path().string(), kPassword);
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  ASSERT_TRUE(pipe) << "popen failed";
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, got);
  }
  // Closed by hand because the exit status is needed. release() gives up ownership first;
  // otherwise the deleter would close the same stream a second time.
  int status = pclose(pipe.release());
  ASSERT_TRUE(WIFEXITED(status));
  // 127 is the shell's status for a command it cannot find. Both values mean that the tools are
  // absent, which says nothing about the vault, so the test is skipped and not failed.
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "python3 with cryptography >= 44 (Argon2id) is not available";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << output;
  // An exact comparison, so it also checks the compact form, the key order and the explicit nulls.
  EXPECT_EQ(output, kSampleJson);
}

TEST_F(VaultFileTest, MalformedFilesAreRefusedWithTheirOwnMessage) {
  ASSERT_TRUE(write_vault(vault_path(), sample_secrets(), key(), salt()));
  const Bytes good = read_bytes(vault_path());
  const std::string invalid(kMasterPasswordInvalid);
  auto prefix = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + size); };
  // Changes a single bit, the smallest damage possible. at() throws if an offset lies outside the
  // file.
  auto flipped = [&](std::size_t offset) {
    Bytes bytes = good;
    bytes.at(offset) ^= 0x01;
    return bytes;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string password;
    std::string expected;
  };
  // The tag is the last 16 bytes, so end - 16 is its first byte and end - 17 is the last byte of
  // ciphertext.
  const std::size_t end = good.size();
  // The cases follow the file from front to back. Up to 50 bytes it is a format error; from 51 on,
  // a file too short to hold a tag reads as a wrong password. A changed salt byte leads to a
  // different key, so it ends the same way as a changed nonce, ciphertext or tag. The version
  // cases use the right password to show that the version is reported in its own right.
  std::vector<Case> cases = {
      {"empty file", Bytes{}, std::string(kPassword), std::string(kUnsupportedFormat)},
      {"50 bytes: header without sealed data", prefix(50), std::string(kPassword),
       std::string(kUnsupportedFormat)},
      {"51 bytes: sealed data shorter than a tag", prefix(51), std::string(kPassword), invalid},
      {"60 bytes", prefix(60), std::string(kPassword), invalid},
      {"65 bytes: one short of an empty document", prefix(65), std::string(kPassword), invalid},
      {"wrong magic", flipped(0), std::string(kPassword), std::string(kUnsupportedFormat)},
      {"last magic byte wrong", flipped(20), std::string(kPassword),
       std::string(kUnsupportedFormat)},
      {"version 2, right password",
       [&] {
         Bytes b = good;
         b[21] = 2;
         return b;
       }(),
       std::string(kPassword), std::string(kUnsupportedVersion)},
      {"version 0",
       [&] {
         Bytes b = good;
         b[21] = 0;
         return b;
       }(),
       std::string(kPassword), std::string(kUnsupportedVersion)},
      {"salt byte flipped", flipped(30), std::string(kPassword), invalid},
      {"first nonce byte flipped", flipped(38), std::string(kPassword), invalid},
      {"first ciphertext byte flipped", flipped(50), std::string(kPassword), invalid},
      {"last ciphertext byte flipped", flipped(end - 17), std::string(kPassword), invalid},
      {"first tag byte flipped", flipped(end - 16), std::string(kPassword), invalid},
      {"last tag byte flipped", flipped(end - 1), std::string(kPassword), invalid},
      {"wrong password", good, "correct horse battery stapler", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir.path() / "case.credentials";
    write_bytes(path, c.bytes);
    auto result = read_vault(path, c.password);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }

  // The system's own error text follows the fixed prefix, so a missing file and a folder can be
  // told apart.
  auto missing = read_vault(dir.path() / "missing.credentials", kPassword);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Could not read the encrypted credential vault: No such file or directory");
  auto folder = read_vault(dir.path(), kPassword);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Could not read the encrypted credential vault: Is a directory");
}

TEST_F(VaultFileTest, DocumentsDecodeOrAreRefused) {
  struct Case {
    std::string name;
    std::string plaintext;
    std::optional<SecretsMap> expected;  // none: refused as undecodable
  };
  std::vector<Case> cases = {
      {"no servers", R"({"servers":{}})", SecretsMap{}},
      {"no servers key", "{}", SecretsMap{}},
      {"only a password", R"({"servers":{"a":{"password":"pw"}}})",
       SecretsMap{{"a", secrets("pw")}}},
      {"nulls, unknown keys and whitespace",
       "{ \"version\": 7,\n \"servers\": {\"a\": {\"password\": null, \"sudo_password\": "
       "\"s\\u00e9\\ud83d\\udd11\", \"extra\": [1]}}}",
       SecretsMap{{"a", secrets(std::nullopt, std::nullopt, "sé🔑")}}},
      {"invalid UTF-8 in a secret", "{\"servers\":{\"a\":{\"password\":\"p\xff\"}}}", std::nullopt},
      {"overlong UTF-8 in an id", "{\"servers\":{\"\xc0\xaf\":{}}}", std::nullopt},
      {"not JSON", "servers: none", std::nullopt},
      {"a list, not an object", "[]", std::nullopt},
      {"servers not an object", R"({"servers":[]})", std::nullopt},
      {"an entry not an object", R"({"servers":{"a":"pw"}})", std::nullopt},
      {"a secret that is a number", R"({"servers":{"a":{"key_passphrase":5}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed correctly under the real key, so the tag verifies and a refusal can come only from
    // decoding the text.
    write_bytes(vault_path(), seal_vault(key(), salt(), c.plaintext));
    auto result = read_vault(vault_path(), kPassword);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->salt, salt());
      EXPECT_TRUE(result->secrets == *c.expected) << describe(result->secrets);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), kNotDecoded);
    }
  }
}

TEST_F(VaultFileTest, WriteThenReadGivesBackEverySecretAndTheKey) {
  SecretsMap map = sample_secrets();
  // The s suffix keeps all ten characters; as a plain C string the value would end at "nul".
  // Together these secrets cover a NUL, control characters and multi-byte text.
  map["33333333-3333-4333-8333-333333333333"] =
      secrets("nul\0inside"s, "tab\tand \x01 control", "пароль 🔑");
  ASSERT_TRUE(write_vault(vault_path(), map, key(), salt()));
  auto opened = read_vault_with_key(vault_path(), kPassword);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->contents.salt, salt());
  EXPECT_TRUE(opened->contents.secrets == map) << describe(opened->contents.secrets);
  // The key that comes back is the one later writes seal with, so it must be the real one.
  EXPECT_EQ(hex(opened->key.data(), opened->key.size()), kExpectedKeyHex);
}

TEST_F(VaultFileTest, WrittenFileIsPrivateCompactAndFreshlySealedEachTime) {
  // With no umask to help, the mode can only come from the writer itself.
  mode_t old_mask = ::umask(0);
  auto first = write_vault(vault_path(), sample_secrets(), key(), salt());
  ::umask(old_mask);
  // Checked only after the umask is back, so a failure here cannot leave the process creating
  // files open to everyone.
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(vault_path().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so a stray setuid or
  // sticky bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const Bytes a = read_bytes(vault_path());
  ASSERT_TRUE(write_vault(vault_path(), sample_secrets(), key(), salt()));
  const Bytes b = read_bytes(vault_path());

  // 66 bytes of header and tag plus a ciphertext as long as the JSON: no padding and no extra
  // whitespace.
  EXPECT_EQ(a.size(), 66 + kSampleJson.size());
  // Magic, version and salt repeat from write to write, while the nonce has to change, because
  // both files are sealed under the same key.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 22), Bytes(b.begin(), b.begin() + 22));
  EXPECT_EQ(Bytes(a.begin() + 22, a.begin() + 38), Bytes(salt().begin(), salt().end()));
  EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 38), Bytes(salt().begin(), salt().end()));
  EXPECT_NE(Bytes(a.begin() + 38, a.begin() + 50), Bytes(b.begin() + 38, b.begin() + 50))
      << "the nonce was reused";
  EXPECT_NE(a, b);
  // Opened with the shared key, both files give the same text, so the difference between them
  // comes from the sealing alone.
  EXPECT_EQ(unseal_vault(key(), a), kSampleJson);
  EXPECT_EQ(unseal_vault(key(), b), kSampleJson);
  EXPECT_TRUE(leftovers(vault_path()).empty());
}

// A write killed part-way leaves its temporary file behind: an older copy of the secrets. The
// next write removes every such file, and nothing that only looks like one.
TEST_F(VaultFileTest, TheNextWriteRemovesWhatKilledWritesLeftBehind) {
  const fs::path vault = vault_path();
  // The child starts with a copy of this process's memory, so it already has the derived key and
  // can write at full speed.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Runs until it is killed, so the child does not go on to the assertions below or to the rest
    // of the suite.
    for (;;) (void)write_vault(vault, sample_secrets(), key(), salt());
  }
  // Freeze the writer now and then until it is caught between creating its temporary file and
  // renaming it, then end it there, as a crash would.
  bool caught = false;
  // Which moment a stop hits is a matter of luck, so it is tried up to 5000 times, with at least
  // 0.1 ms of running between stops.
  for (int attempt = 0; attempt < 5000 && !caught; ++attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(writer, SIGSTOP);
    ::waitpid(writer, nullptr, WUNTRACED);
    // waitpid has returned only once the child has really stopped, so the folder cannot change
    // between this look and the kill. A child that is caught stays frozen; SIGKILL works on a
    // stopped process too.
    caught = !leftovers(vault).empty();
    if (!caught) ::kill(writer, SIGCONT);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // Asserted after the child is killed and reaped, so a failure does not leave it writing in the
  // background.
  ASSERT_TRUE(caught) << "the writer was never caught in the middle of a write";

  const fs::path outside = dir.path() / "elsewhere";
  write_bytes(outside, Bytes{'x'});
  // The first four differ from a real temporary name in one respect each: no UUID, an ending after
  // .tmp, capital hex digits, another vault's name. The last two have a fitting name but are not
  // regular files.
  const std::vector<std::string> lookalikes = {
      ".quillmere.credentials.not-a-uuid.tmp",
      ".quillmere.credentials.11111111-1111-4111-8111-111111111111.tmp.keep",
      ".quillmere.credentials.AAAAAAAA-1111-4111-8111-111111111111.tmp",
      ".other.credentials.11111111-1111-4111-8111-111111111111.tmp",
      ".quillmere.credentials.22222222-2222-4222-8222-222222222222.tmp",  // a folder
      ".quillmere.credentials.33333333-3333-4333-8333-333333333333.tmp",  // a link
  };
  // Goes by position: the first four are plain files, index 4 becomes the folder and index 5 the
  // link, so the list above must keep its order.
  for (std::size_t i = 0; i < 4; ++i) write_bytes(dir.path() / lookalikes[i], Bytes{'k'});
  fs::create_directory(dir.path() / lookalikes[4]);
  fs::create_symlink(outside, dir.path() / lookalikes[5]);

  ASSERT_TRUE(write_vault(vault, sample_secrets(), key(), salt()));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A full listing, so it proves both halves at once: the killed writer's file is gone, and the
  // lookalikes and the link's target are still there.
  std::vector<std::string> expected = lookalikes;
  expected.insert(expected.end(), {"elsewhere", "quillmere.credentials"});
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::ranges::sort(names);
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);
}

// Everything already on disk at a vault path: a file's bytes, or a folder's names and bytes.
std::vector<std::pair<std::string, Bytes>> snapshot(const fs::path& path) {
  std::vector<std::pair<std::string, Bytes>> found;
  if (fs::is_regular_file(path)) {
    // A path that does not exist gives an empty list, so comparing snapshots also reveals a file
    // that was newly created.
    found.emplace_back(".", read_bytes(path));
  } else if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      // Subfolders are recorded by name with no bytes, so losing an empty one would still show.
      found.emplace_back(fs::relative(entry.path(), path).string(),
                         entry.is_regular_file() ? read_bytes(entry.path()) : Bytes{});
    }
    std::sort(found.begin(), found.end());
  }
  return found;
}

TEST_F(VaultFileTest, FailedWriteLeavesTheOldVaultAndNoTemporaryFile) {
  const fs::path vault = vault_path();
  auto old_vault = [&] {
    // Throws because ASSERT macros return void and cannot be used in a lambda that returns a path.
    if (auto written = write_vault(vault, sample_secrets(), key(), salt()); !written) {
      throw std::runtime_error(written.error());
    }
    return vault;
  };
  SecretsMap next = sample_secrets();
  next["44444444-4444-4444-8444-444444444444"] = secrets("new secret");
  SecretsMap not_utf8 = sample_secrets();
  // 0xFE never occurs in UTF-8, so the document cannot be encoded and the write fails before it
  // has anything to seal.
  not_utf8["44444444-4444-4444-8444-444444444444"] = secrets("bad\xfe secret");

  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // returns the vault path to write
    std::function<Result<>(const fs::path&)> write;
    std::string expected_prefix;
  };
  auto plain_write = [&](const SecretsMap& map) {
    // Keeps a reference to the map, not a copy, so the map must outlive the case list. A temporary
    // passed here would dangle.
    return [&map](const fs::path& path) { return write_vault(path, map, key(), salt()); };
  };
  // The cases fail at different stages: creating the temporary file, renaming it into place,
  // writing it, and encoding the document. /proc takes no new files even from root, who would get
  // past ordinary permission bits. A file cannot be renamed over a folder, so the second case gets
  // as far as the last step.
  std::vector<Case> cases = {
      {"a folder that takes no new files",
       [] { return fs::path("/proc/self/quillmere.credentials"); }, plain_write(next),
       "Could not create the encrypted credential vault: "},
      {"the vault path is a folder that is not empty",
       [&] {
         fs::create_directories(vault / "inside");
         write_bytes(vault / "inside" / "keep.txt", Bytes{'k', 'e', 'e', 'p'});
         return vault;
       },
       plain_write(next), "Could not finalize the encrypted credential vault: "},
      // The file size limit makes the write itself fail part-way, as a full disk would.
      {"the disk takes only part of the file", old_vault,
       [&](const fs::path& path) {
         rlimit old_limit{};
         ::getrlimit(RLIMIT_FSIZE, &old_limit);
         // Only the soft limit is lowered. An unprivileged process may raise that again up to the
         // hard limit, but could not undo a lowered hard limit.
         rlimit small = old_limit;
         // 40 bytes is less than even the 50-byte header, so any vault runs into the limit. The
         // old vault was written earlier, by prepare, without it.
         small.rlim_cur = 40;
         // Exceeding the limit sends SIGXFSZ, which ends the process by default. Ignored, it lets
         // the write return an error instead, so this must be in place before the limit is set.
         auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &small);
         auto result = write_vault(path, next, key(), salt());
         ::setrlimit(RLIMIT_FSIZE, &old_limit);
         std::signal(SIGXFSZ, old_handler);
         return result;
       },
       "Could not write the encrypted credential vault: "},
      {"a secret that is not UTF-8", old_vault, plain_write(not_utf8),
       "Could not encode the encrypted credential vault: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left: the folder from the second case would otherwise stop the
    // third from writing its old vault.
    fs::remove_all(vault);
    fs::path path = c.prepare();
    // Taken after prepare and before the write, so it holds exactly the state that a failed write
    // has to leave alone.
    auto before = snapshot(path);
    auto result = c.write(path);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.expected_prefix)) << result.error();
    // Neither a secret nor one of its bytes (the JSON library would quote it as "0xFE").
    EXPECT_EQ(result.error().find("secret"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("0xFE"), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(path), before);
    EXPECT_TRUE(leftovers(path).empty());
  }
}

}  // namespace
}  // namespace qm
