// Big-endian integers in byte buffers, for the binary layouts.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace brelk::endian {

// Peels off the low byte each turn and fills from the last index back, so a 16-bit 0x1234 gives
// {0x12, 0x34}.
template <typename T>
constexpr std::array<std::uint8_t, sizeof(T)> be_bytes(T v) noexcept {
  std::array<std::uint8_t, sizeof(T)> out{};
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    if constexpr (sizeof(T) > 1) v = static_cast<T>(v >> 8);
  }
  return out;
}

template <typename T>
constexpr T load_be(std::span<const std::uint8_t, sizeof(T)> b) noexcept {
  T v = 0;
  // Each byte pushes the earlier ones up by eight bits: {0x12, 0x34} goes 0x12, then 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

}  // namespace brelk::endian
