/*
 * Keeps secret bytes in a heap buffer whose whole capacity is zeroed before it is freed, and
 * compares byte spans in constant time. Growth goes through reserve(), which copies into a new
 * block and lets release() wipe the outgrown one, so no old copy is left behind in freed memory.
 * Moves hand the block over and leave the source empty.
 */
#include "common/secret.hpp"

#include <openssl/crypto.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace brelk {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

// Only the contents are compared in constant time: a length mismatch returns at once, so the
// timing can tell that the lengths differ.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t n) { resize(n); }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes::SecretBytes(std::initializer_list<std::uint8_t> bytes) {
  reserve(bytes.size());
  for (auto b : bytes) push_back(b);
}

SecretBytes SecretBytes::from_string(std::string_view s) {
  SecretBytes out;
  out.append(s);
  return out;
}

// The bytes start uninitialised, unlike those of SecretBytes(n), so the caller must write all n
// before reading any.
SecretBytes SecretBytes::for_overwrite(std::size_t n) {
  SecretBytes out;
  if (n == 0) return out;
  out.data_ = static_cast<std::uint8_t*>(::operator new(n));
  out.size_ = n;
  out.cap_ = n;
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), cap_(other.cap_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.cap_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    cap_ = other.cap_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
  if (data_ != nullptr) {
    secure_wipe(data_, cap_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  cap_ = 0;
}

void SecretBytes::reserve(std::size_t n) {
  if (n <= cap_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(n));
  std::memset(fresh, 0, n);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  // release() sets size_ to 0, so the count is saved first.
  std::size_t keep = size_;
  release();
  data_ = fresh;
  size_ = keep;
  cap_ = n;
}

void SecretBytes::resize(std::size_t n) {
  // Capacity at least doubles: from 32, a resize to 33 allocates 64, while one to 100 allocates
  // exactly 100.
  if (n > cap_) reserve(n > cap_ * 2 ? n : cap_ * 2);
  if (n > size_) std::memset(data_ + size_, 0, n - size_);
  else if (n < size_) secure_wipe(data_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::size_t need = size_ + bytes.size();
  if (need > cap_) reserve(need > cap_ * 2 ? need : cap_ * 2);
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
}

void SecretBytes::append(std::string_view s) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void SecretBytes::push_back(std::uint8_t b) {
  append(std::span<const std::uint8_t>(&b, 1));
}

// The block and its capacity stay for reuse; the wipe covers all of it.
void SecretBytes::clear() noexcept {
  secure_wipe(data_, cap_);
  size_ = 0;
}

}  // namespace brelk
