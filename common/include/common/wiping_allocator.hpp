// An allocator that wipes storage before giving it back, for containers that
// must stay copyable yet hold secrets (a response body that carries a key):
// every buffer they drop on growth or destruction is wiped first.
// (SecretBytes is the move-only buffer for secrets.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/secret.hpp"

namespace brelk {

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

}  // namespace brelk
