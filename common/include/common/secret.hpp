// Zeroizing containers for key material and frame buffers. Every byte they
// ever held is wiped on destruction, on move-from and before reallocation, so
// no copy of a secret outlives its owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace brelk {

// Overwrites n bytes in a way the compiler may not optimise away.
void secure_wipe(void* p, std::size_t n) noexcept;

// Constant-time equality of two byte ranges; ranges of different lengths are
// unequal (the length itself is not secret).
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// A growable byte buffer for secrets. It never reallocates without wiping the
// old storage first.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n);  // n zero bytes
  SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(std::initializer_list<std::uint8_t> bytes);
  static SecretBytes from_string(std::string_view s);
  // n bytes of storage that are not zero-filled first, for a buffer that is
  // about to be overwritten in full (a frame body read from a socket). The
  // storage is still wiped when released, whatever it holds by then.
  static SecretBytes for_overwrite(std::size_t n);
  // No implicit copies: a second owner of key material is spelled out as
  // clone(), so every copy is visible in review.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const { return SecretBytes(span()); }
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + size_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  void reserve(std::size_t n);
  void resize(std::size_t n);  // new bytes are zero
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view s);
  void push_back(std::uint8_t b);
  // Wipes the content and sets the size to 0 (capacity kept, wiped).
  void clear() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return ct_equal(a.span(), b.span());
  }

 private:
  void release() noexcept;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// A fixed-size secret (a key, a scalar, a nonce).
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(const std::array<std::uint8_t, N>& b) noexcept : bytes_(b) {}
  explicit Secret(std::span<const std::uint8_t, N> b) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = b[i];
  }
  // No implicit copies (see SecretBytes): clone() makes the second owner.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret clone() const noexcept { return Secret(bytes_); }
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return ct_equal(a.span(), b.span());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Wipes an object's bytes when the guard leaves scope (for locals that hold
// secrets in plain arrays, e.g. a libsodium output buffer).
class WipeGuard {
 public:
  WipeGuard(void* p, std::size_t n) noexcept : p_(p), n_(n) {}
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  ~WipeGuard() { secure_wipe(p_, n_); }

 private:
  void* p_;
  std::size_t n_;
};

}  // namespace brelk
