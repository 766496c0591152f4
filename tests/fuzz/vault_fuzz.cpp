// The vault reader after key derivation, with a fixed key (a real unlock pays for one Argon2id
// derivation per try, far too slow to fuzz). The first byte picks what the rest is:
//   even: a whole vault file, read as it is. Beyond not crashing: a header that reads back gives
//         salt, nonce and sealed part at their places, and a body that was never sealed under
//         the key is refused as a wrong password.
//   odd:  the decrypted document, sealed under the fixed key first. Beyond not crashing: when it
//         decodes, sealing what it gave and reading that again gives the same secrets, and any
//         flipped byte of the sealed part is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "vault/vault_errors.h"
#include "vault/vault_format.h"

namespace {

const qm::VaultKey& fixed_key() {
  static const qm::VaultKey key = [] {
    qm::VaultKey made;
    for (std::size_t i = 0; i < made.size(); ++i)
      made.data()[i] = static_cast<unsigned char>(i * 7 + 1);
    return made;
  }();
  return key;
}

constexpr qm::VaultSalt kSalt{'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r',
                              'e', '-', 's', 'a', 'l', 't', '1', '6'};
constexpr qm::VaultNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void read_file(std::span<const unsigned char> bytes) {
  const auto header = qm::read_vault_header(bytes);
  if (!header) return;
  if (header->sealed.data() + header->sealed.size() != bytes.data() + bytes.size() ||
      header->sealed.empty() ||
      !std::equal(header->salt.begin(), header->salt.end(), bytes.begin() + 22) ||
      !std::equal(header->nonce.begin(), header->nonce.end(), bytes.begin() + 38)) {
    std::abort();
  }
  // A tag that fits this key by chance is out of reach; anything else is the password's fault.
  const auto opened = qm::open_vault_body(*header, fixed_key());
  if (opened || opened.error() != qm::kMasterPasswordInvalid) std::abort();
}

void read_document(std::string_view plaintext) {
  const auto sealed = qm::seal_vault_document(plaintext, fixed_key(), kSalt, kNonce);
  if (!sealed) std::abort();
  const auto header = qm::read_vault_header(*sealed);
  if (!header || header->salt != kSalt || header->nonce != kNonce) std::abort();
  const auto secrets = qm::open_vault_body(*header, fixed_key());
  if (!secrets) {
    if (secrets.error() == qm::kMasterPasswordInvalid) std::abort();
    return;
  }
  const auto again = qm::seal_vault(*secrets, fixed_key(), kSalt, kNonce);
  if (!again) std::abort();
  const auto header_again = qm::read_vault_header(*again);
  if (!header_again) std::abort();
  const auto reread = qm::open_vault_body(*header_again, fixed_key());
  if (!reread || *reread != *secrets) std::abort();

  std::vector<unsigned char> damaged = *sealed;
  const std::size_t at = 38 + 12 + plaintext.size() % (damaged.size() - 50);
  damaged[at] ^= 0x20;
  const auto damaged_header = qm::read_vault_header(damaged);
  if (!damaged_header) std::abort();
  const auto refused = qm::open_vault_body(*damaged_header, fixed_key());
  if (refused || refused.error() != qm::kMasterPasswordInvalid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_file(rest);
  } else {
    read_document(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
