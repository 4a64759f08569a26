// Wiping helpers for library containers that must hold a secret: an
// allocator that zeroes every block it frees, and the full-capacity wipe of a
// std::string, also as a guard for the string's scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/secret.hpp"

namespace brelk {

// An allocator that wipes every block before freeing it, for library
// containers that must hold a secret (a parser's body buffer). Prefer a
// container without an inline small buffer (std::vector): a short
// std::string keeps its bytes inside the object, where no allocator sees
// them.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// A copyable byte buffer wiped when dropped. Unlike a string it has no
// inline storage, so no byte ever lives outside the wiped allocation.
using WipedBuffer = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Overwrites a std::string's whole storage (its capacity, not only its
// length) and empties it.
inline void wipe_string(std::string& s) noexcept {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

// Wipes a std::string as its scope ends, however it ends: for a secret that
// is held across a wait, where an exception out of the wait (a cancellation
// seen there, a failed allocation) would skip a wipe written after it. Not
// copyable: a copy would wipe the string again, perhaps once it is gone.
class WipeStringOnExit {
 public:
  explicit WipeStringOnExit(std::string& s) noexcept : s_(s) {}
  WipeStringOnExit(const WipeStringOnExit&) = delete;
  WipeStringOnExit& operator=(const WipeStringOnExit&) = delete;
  ~WipeStringOnExit() noexcept { wipe_string(s_); }

 private:
  std::string& s_;
};

}  // namespace brelk
