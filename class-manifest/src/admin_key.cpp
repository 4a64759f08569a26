#include "class_manifest/admin_key.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace vesk_class_manifest {

std::string AdminKeyError::message() const {
  switch (kind) {
    case Kind::WrongLength: return fmt::format("admin key hex must be 64 hex chars (32 bytes), got {}", length);
    case Kind::NotHex: return "admin key is not valid hex";
    case Kind::NotAPoint: return "admin key is not a valid Ristretto255 point";
  }
  return "admin key is not valid hex";
}

std::expected<qk_crypto_signcrypt::ristretto::Point, AdminKeyError> decode_admin_key_hex(std::string_view text) {
  const auto bytes = brelk::codec::hex_decode(text);
  if (!bytes) return std::unexpected(AdminKeyError{AdminKeyError::Kind::NotHex});
  if (bytes->size() != 32) return std::unexpected(AdminKeyError{AdminKeyError::Kind::WrongLength, bytes->size()});
  const auto point = qk_crypto_signcrypt::ristretto::Point::decode(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  // The identity decodes, but with it R = k*B, s = k verifies for any
  // manifest: a key nobody holds a secret for must never be trusted.
  if (!point || point->is_identity()) return std::unexpected(AdminKeyError{AdminKeyError::Kind::NotAPoint});
  return *point;
}

}  // namespace vesk_class_manifest
