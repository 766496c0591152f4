/*
 * Turns a map of credentials into the sealed bytes of a vault and back, without touching the disk
 * or the master password. Writing goes from seal_vault through encode_document to
 * seal_vault_document, which lays down an unencrypted header and has seal append ciphertext and
 * tag. Reading takes two calls, because the salt from read_vault_header is needed to derive the
 * key that open_vault_body takes; that call runs open_sealed, then decode_document. The functions
 * share no state: key, salt and nonce come from the caller, and scope guards wipe the plaintext
 * and JSON trees made on the way.
 */
#include "vault/vault_format.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "core/json.h"
#include "vault/vault_errors.h"

namespace qm {
namespace {

constexpr std::string_view kMagic = "QUILLMERE-CREDENTIALS";
constexpr unsigned char kFormatVersion = 1;
// Each offset is the end of the field before it: the magic has 21 bytes, so the version sits at
// 21, the salt at 22, the nonce at 38 and the sealed part at 50. Resizing a field shifts all that
// follow, and files already written could no longer be read.
constexpr std::size_t kVersionOffset = kMagic.size();
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::size_t kNonceOffset = kSaltOffset + std::tuple_size_v<VaultSalt>;
constexpr std::size_t kSealedOffset = kNonceOffset + std::tuple_size_v<VaultNonce>;
constexpr std::size_t kTagSize = 16;
// Anything shorter cannot even hold one byte of sealed data, so it is not one of our files.
constexpr std::size_t kMinimumReadableSize = kSealedOffset + 1;

constexpr std::string_view kNotDecoded = "The encrypted credential vault could not be decoded.";
constexpr std::string_view kNotEncrypted = "Could not encrypt the credential vault";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Plaintext and the JSON tree built from it hold every secret in the clear; these wipe them on
// every way out of a function, early returns included.
class WipeOnExit {
 public:
  // Declare the guard after the string it watches: locals are destroyed in reverse order, so the
  // wipe runs while the string is still alive.
  explicit WipeOnExit(std::string& text) : m_text(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(m_text); }

 private:
  std::string& m_text;
};

template <class J>
void wipe_strings(J& value) {
  // Recursion reaches strings at any depth; numbers, booleans and nulls are skipped. Iterating an
  // object yields its values, so keys, here profile ids and field names, are left as they are.
  if (value.is_string()) {
    wipe(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// A template so that one guard serves both the nlohmann::json parsed in decode_document and the
// Json built in encode_document.
template <class J>
class WipeJsonOnExit {
 public:
  explicit WipeJsonOnExit(J& value) : m_value(value) {}
  WipeJsonOnExit(const WipeJsonOnExit&) = delete;
  WipeJsonOnExit& operator=(const WipeJsonOnExit&) = delete;
  ~WipeJsonOnExit() { wipe_strings(m_value); }

 private:
  J& m_value;
};

// Opens AES-256-GCM with our 12-byte nonce; `encrypt` picks the direction.
Result<CipherContext> start_cipher(const VaultKey& key, const VaultNonce& nonce, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("no cipher context");
  int enc = encrypt ? 1 : 0;
  // The order matters: the nonce length can be set only once a cipher is chosen, and must be set
  // before the nonce is loaded. Hence two init calls, the first with the algorithm alone, the
  // second with key and nonce.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    return fail("cipher set-up failed");
  }
  return ctx;
}

// Appends ciphertext and tag to `out`.
Result<> seal(const VaultKey& key, const VaultNonce& nonce, std::string_view plaintext,
              std::vector<unsigned char>& out) {
  // OpenSSL takes lengths as int, so this bound keeps the cast below from overflowing.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX - 64)) return fail("too large");
  auto ctx = TRY(start_cipher(key, nonce, true));
  // GCM adds no padding, so ciphertext is as long as plaintext. With a 50-byte header in `out` and
  // 100 bytes of text, the buffer grows to 166: ciphertext at 50 to 149, tag at 150 to 165. On
  // failure `out` stays enlarged, so the caller must discard it.
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data() + start, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + start + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + start + plaintext.size()) != 1) {
    return fail("encryption failed");
  }
  return {};
}

// Decrypts `sealed` (ciphertext then tag). Any failure, a short input included, is the one
// message that cannot tell a wrong password from a damaged file: there is no way to know which.
Result<std::string> open_sealed(const VaultKey& key, const VaultNonce& nonce,
                                std::span<const unsigned char> sealed) {
  auto invalid = [] { return fail(std::string(kMasterPasswordInvalid)); };
  if (sealed.size() < kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX))
    return invalid();
  std::size_t text_size = sealed.size() - kTagSize;
  // TRY is not used here, since it would pass on start_cipher's own message instead of the single
  // one promised above.
  auto ctx = start_cipher(key, nonce, false);
  if (!ctx) return invalid();
  // Built in place, so the plaintext never leaves a copy behind in a moved-from string.
  Result<std::string> plaintext(std::in_place, text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext->data());
  // The tag goes in before the ciphertext is processed; EVP_DecryptFinal_ex compares it in
  // constant time.
  std::array<unsigned char, kTagSize> tag{};
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  int written = 0;
  int final_written = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptUpdate(ctx->get(), out, &written, sealed.data(), static_cast<int>(text_size)) !=
          1 ||
      EVP_DecryptFinal_ex(ctx->get(), out + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != text_size) {
    // EVP_DecryptUpdate writes plaintext before the tag has been compared, so a failed check can
    // leave unauthenticated text in the buffer; it is erased and never returned.
    wipe(*plaintext);
    return invalid();
  }
  return plaintext;
}

// A missing field and a null both give an empty optional, which matches encode_document writing
// null for an absent secret. An empty string stays a present value, and any other JSON type
// rejects the whole document.
Result<std::optional<std::string>> decode_field(const nlohmann::json& entry, const char* name) {
  auto found = entry.find(name);
  if (found == entry.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(std::string(kNotDecoded));
  return std::optional<std::string>(found->get_ref<const std::string&>());
}

Result<SecretsMap> decode_document(std::string_view plaintext) {
  // The parser refuses malformed UTF-8 inside strings, so a decoded vault never holds text the
  // page could not show or that a later write could not encode.
  auto doc = nlohmann::json::parse(plaintext, nullptr, false);
  // Placed before the first check so that the early returns below wipe the tree too. With
  // exceptions switched off, a syntax error yields a discarded value, which the next line catches.
  WipeJsonOnExit wipe_doc(doc);
  if (doc.is_discarded() || !doc.is_object()) return fail(std::string(kNotDecoded));
  SecretsMap secrets;
  auto servers = doc.find("servers");
  // A document without "servers" is a valid vault with no secrets, not an error.
  if (servers == doc.end()) return secrets;
  if (!servers->is_object()) return fail(std::string(kNotDecoded));
  for (const auto& item : servers->items()) {
    const auto& entry = item.value();
    if (!entry.is_object()) return fail(std::string(kNotDecoded));
    ServerSecrets s;
    // If a later field or entry fails, `s` and the entries already in `secrets` are destroyed, and
    // ~ServerSecrets wipes them.
    s.password = TRY(decode_field(entry, "password"));
    s.key_passphrase = TRY(decode_field(entry, "key_passphrase"));
    s.sudo_password = TRY(decode_field(entry, "sudo_password"));
    secrets.emplace(item.key(), std::move(s));
  }
  return secrets;
}

Result<std::string> encode_document(const SecretsMap& secrets) {
  Json servers = Json::object();
  // Two guards are needed because ownership moves. This one covers the entries if something throws
  // while they are being built; after the move into `doc`, `servers` is null and `wipe_doc` covers
  // the same strings.
  WipeJsonOnExit wipe_servers(servers);
  auto field = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  for (const auto& [id, s] : secrets) {
    Json entry = Json::object();
    entry["password"] = field(s.password);
    entry["key_passphrase"] = field(s.key_passphrase);
    entry["sudo_password"] = field(s.sudo_password);
    servers[id] = std::move(entry);
  }
  Json doc = Json::object();
  WipeJsonOnExit wipe_doc(doc);
  doc["servers"] = std::move(servers);
  // dump() throws when a string is not valid UTF-8. Profile ids are written as keys, so a
  // malformed id ends up here as well.
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's own text quotes the offending byte, which may belong to a password.
    return fail("Could not encode the encrypted credential vault: a value is not valid UTF-8 text");
  }
}

}  // namespace

// Runs for copies and temporaries too, so maps of secrets need no wiping code of their own. Moving
// from an optional leaves it engaged, so whatever string remains in a moved-from entry is wiped as
// well.
ServerSecrets::~ServerSecrets() {
  if (password) wipe(*password);
  if (key_passphrase) wipe(*key_passphrase);
  if (sudo_password) wipe(*sudo_password);
}

Result<VaultHeader> read_vault_header(std::span<const unsigned char> bytes) {
  // The size test must come first: it keeps the magic comparison and the fixed-offset copies below
  // within the buffer.
  if (bytes.size() < kMinimumReadableSize ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes.begin(),
                  [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
    return fail("The encrypted credential vault has an unsupported format.");
  }
  if (bytes[kVersionOffset] != kFormatVersion) {
    return fail("The encrypted credential vault has an unsupported version.");
  }
  VaultHeader header;
  std::copy_n(bytes.begin() + kSaltOffset, header.salt.size(), header.salt.begin());
  std::copy_n(bytes.begin() + kNonceOffset, header.nonce.size(), header.nonce.begin());
  // At least one byte is left here, but not necessarily a whole tag: a 51-byte file passes with
  // one sealed byte, and open_sealed then rejects it for being under 16.
  header.sealed = bytes.subspan(kSealedOffset);
  return header;
}

Result<SecretsMap> open_vault_body(const VaultHeader& header, const VaultKey& key) {
  auto plaintext = TRY(open_sealed(key, header.nonce, header.sealed));
  WipeOnExit wipe_plaintext(plaintext);
  return decode_document(plaintext);
}

Result<VaultNonce> new_vault_nonce() {
  VaultNonce nonce{};
  // RAND_bytes returns 1 only on success. Going on after a failure could use the zero-filled nonce
  // again and again, and a repeated nonce under one key breaks GCM.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail(std::string(kNotEncrypted));
  }
  return nonce;
}

Result<std::vector<unsigned char>> seal_vault_document(std::string_view plaintext,
                                                       const VaultKey& key, const VaultSalt& salt,
                                                       const VaultNonce& nonce) {
  // The vector starts at exactly header size because seal appends at its current end. The reserve
  // leaves room for ciphertext and tag, so that growth does not reallocate.
  std::vector<unsigned char> bytes(kSealedOffset);
  bytes.reserve(kSealedOffset + plaintext.size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  bytes[kVersionOffset] = kFormatVersion;
  std::copy(salt.begin(), salt.end(), bytes.begin() + kSaltOffset);
  std::copy(nonce.begin(), nonce.end(), bytes.begin() + kNonceOffset);
  // seal's specific reason is replaced by the general message, and the half-filled buffer is
  // dropped.
  if (!seal(key, nonce, plaintext, bytes)) return fail(std::string(kNotEncrypted));
  return bytes;
}

Result<std::vector<unsigned char>> seal_vault(const SecretsMap& secrets, const VaultKey& key,
                                              const VaultSalt& salt, const VaultNonce& nonce) {
  // An encoding error reaches the caller unchanged, so invalid UTF-8 stays distinguishable from a
  // cipher failure. Pass a new nonce on each call, even when the secrets have not changed.
  auto plaintext = TRY(encode_document(secrets));
  WipeOnExit wipe_plaintext(plaintext);
  return seal_vault_document(plaintext, key, salt, nonce);
}

}  // namespace qm
