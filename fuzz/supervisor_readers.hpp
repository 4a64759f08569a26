// What the supervisor readers' target shares with the seed generator: the
// selectors, a SOCKS5 client's bytes, the org admin key the allowlists are
// signed with, and the layout of an allowlist input.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto_signcrypt/ristretto.hpp"

namespace brelk_fuzz::supervisor_readers {

enum Selector : std::uint8_t { kChat = 0, kSocks = 1, kSignedAllowlist = 2, kVerifiedList = 3, kUidRecord = 4 };
inline constexpr std::uint8_t kSelectors = 5;

using Bytes = std::vector<std::uint8_t>;

// ---- SOCKS5, as a client writes it -----------------------------------------

inline Bytes socks_greeting(std::initializer_list<std::uint8_t> methods) {
  Bytes out{0x05, static_cast<std::uint8_t>(methods.size())};
  out.insert(out.end(), methods.begin(), methods.end());
  return out;
}

// A request of command `cmd` (1 is CONNECT): `address` is the name for
// address type 3 (sent with its length byte, so at most 255 bytes), the
// address's bytes for types 1 and 4.
inline Bytes socks_request(std::uint8_t cmd, std::uint8_t atyp, std::span<const std::uint8_t> address,
                           std::uint16_t port) {
  Bytes out{0x05, cmd, 0x00, atyp};
  if (atyp == 0x03) out.push_back(static_cast<std::uint8_t>(address.size()));
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

// ---- The signed allowlist ----------------------------------------------------

inline constexpr std::string_view kOrg = "org-1";
inline constexpr std::string_view kClass = "analyst";
inline constexpr std::uint64_t kIssuedAt = 1700000000000;

// A test key only: secret scalar 11.
inline const qk_crypto_signcrypt::ristretto::Keypair& admin() {
  static const auto pair = [] {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 11;
    return *qk_crypto_signcrypt::ristretto::Keypair::from_secret_bytes(secret);
  }();
  return pair;
}

// Mode bit 0: the target signs the document itself with admin() and the
// signature bytes are ignored, so the checks past the signature are reached.
inline constexpr std::uint8_t kSignHere = 0x01;

// [mode][now, 8 bytes big-endian][signature length][signature][document].
inline Bytes allowlist_input(std::uint8_t mode, std::uint64_t now_ms, std::span<const std::uint8_t> signature,
                             std::string_view document) {
  Bytes out{mode};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(now_ms >> shift));
  const std::size_t n = std::min<std::size_t>(signature.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), document.begin(), document.end());
  return out;
}

}  // namespace brelk_fuzz::supervisor_readers
