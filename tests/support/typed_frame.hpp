// One typed control-socket frame as a peer writes it: 4-byte big-endian
// length (body + 1), the type byte, the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

inline std::string typed_frame(std::uint8_t type, std::string_view body) {
  const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 1);
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  f += static_cast<char>(type);
  f += body;
  return f;
}

}  // namespace test_support
