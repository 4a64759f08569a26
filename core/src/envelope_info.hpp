// HKDF info of the envelope keys: the ASCII label followed by n as a u64
// big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/endian.hpp"

namespace vesk_core::detail {

template <std::size_t L>
std::array<std::uint8_t, L - 1 + 8> label_and_n(const char (&label)[L], std::uint64_t n) noexcept {
  std::array<std::uint8_t, L - 1 + 8> info{};
  std::copy_n(label, L - 1, info.begin());
  auto be = brelk::endian::be_bytes(n);
  std::copy(be.begin(), be.end(), info.begin() + (L - 1));
  return info;
}

}  // namespace vesk_core::detail
