// Small helpers shared by the message-set tests.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "ipc/error.hpp"

namespace msgtest {

using ByteVec = std::vector<std::uint8_t>;

// Copies into a plain vector so that gtest can compare and print the bytes.
inline ByteVec vec(const brelk::SecretBytes& b) { return ByteVec(b.begin(), b.end()); }

// Bytes from "00 0a ff" style hex (spaces ignored).
inline ByteVec hex(std::string_view text) {
  ByteVec out;
  // Holds the first digit of a pair, or -1 when none is waiting. For 0a it becomes 0, then the a
  // gives 0 * 16 + 10. Characters that are not hex digits are skipped even within a pair, and a
  // single digit left at the end adds nothing.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline ByteVec text(std::string_view s) { return ByteVec(s.begin(), s.end()); }
inline ByteVec fill(std::size_t n, std::uint8_t v = 0) { return ByteVec(n, v); }
inline ByteVec be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// Highest byte first: be32(258) gives 00 00 01 02.
inline ByteVec be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline ByteVec be64(std::uint64_t v) { return cat({be32(static_cast<std::uint32_t>(v >> 32)), be32(static_cast<std::uint32_t>(v))}); }
// Keep s within 65535 bytes, since the cast keeps only the low 16 bits of its size.
inline ByteVec str16(std::string_view s) { return cat({be16(static_cast<std::uint16_t>(s.size())), text(s)}); }

// The error text of a failed result ("" when it succeeded).
template <typename T>
std::string err(const std::expected<T, vesk_ipc::IpcError>& r) {
  // Lets a table hold successes and failures in one string column.
  return r ? std::string() : r.error().message();
}

}  // namespace msgtest
