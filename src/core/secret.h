// Keeping secrets out of memory once they are no longer needed.
//
// wipe() overwrites a string's whole buffer (the compiler may not drop it); SecretBytes<N> is a
// fixed-size key that wipes itself. Use them for keys, passwords and decrypted plaintext.
//
// SecretText is a string whose every buffer is wiped before it goes back to the heap, also the
// ones it leaves behind when it grows. Use it for text that may hold a secret and is built up
// piece by piece, such as a request read from a socket: a plain std::string would leave a copy
// of what it held in each buffer it outgrew. wipe_stack_below() clears what a thread's finished
// calls left on its stack.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace qm {

inline void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// The destructor also clears short texts, which live inside the object rather than on the heap.
class SecretText : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

 public:
  using Base::Base;
  SecretText() = default;
  SecretText(const SecretText&) = default;
  SecretText(SecretText&&) = default;
  SecretText& operator=(const SecretText&) = default;
  SecretText& operator=(SecretText&&) = default;
  ~SecretText() { OPENSSL_cleanse(data(), capacity()); }
};

// Clears the whole buffer, also the bytes past the end that erase() and clear() leave in place.
inline void wipe(SecretText& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Drops the first `count` bytes and clears the tail they vacate.
inline void erase_front(SecretText& text, std::size_t count) {
  text.erase(0, count);
  OPENSSL_cleanse(text.data() + text.size(), text.capacity() - text.size());
}

// Clears the stack below the caller's frame, where finished calls leave what they held: short
// strings, and vector registers that the dynamic linker saves there when it binds a function on
// its first call, which may still carry bytes of a password just copied. For threads that have
// handled secrets, once they are back at the top of their loop.
[[gnu::noinline]] inline void wipe_stack_below() {
  unsigned char scratch[64 * 1024];
  OPENSSL_cleanse(scratch, sizeof scratch);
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
