// Keeping secrets out of memory once they are no longer needed.
//
// wipe() overwrites a string's whole buffer (the compiler may not drop it); SecretBytes<N> is a
// fixed-size key that wipes itself. Use them for keys, passwords and decrypted plaintext.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <string>

namespace qm {

inline void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), N); }

  unsigned char* data() { return m_bytes.data(); }
  const unsigned char* data() const { return m_bytes.data(); }
  static constexpr std::size_t size() { return N; }
  bool operator==(const SecretBytes&) const = default;

 private:
  std::array<unsigned char, N> m_bytes{};
};

}  // namespace qm
