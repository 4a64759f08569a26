// The organisation administrator's manifest-verifying key, given as hex text
// (in configuration, the environment or on the command line).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/env_names.hpp"
#include "crypto_signcrypt/ristretto.hpp"

namespace vesk_class_manifest {

// The variable that hands the key to the attach proxy, then its older names,
// the most recent first. The proxy reads the first one set (an older one
// with a warning); the supervisor sets all three, so that a proxy of an
// older release still finds the key.
inline constexpr std::array<std::string_view, 3> kAdminVerifyKeyVars = {
    brelk::vars::BRELK_AGENT_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX,
    brelk::vars::BRELK_CLASS_MANIFEST_ADMIN_VERIFY_KEY_HEX, brelk::vars::VESK_CLASS_MANIFEST_ADMIN_KEY_HEX};

struct AdminKeyError {
  enum class Kind : std::uint8_t { WrongLength, NotHex, NotAPoint };
  Kind kind;
  std::size_t length = 0;  // WrongLength: the number of bytes the hex decoded to

  // "admin key hex must be 64 hex chars (32 bytes), got {}", "admin key is
  // not valid hex", "admin key is not a valid Ristretto255 point".
  std::string message() const;
};

// The Ristretto255 point of 64 hex digits (either case, nothing else). The
// identity is refused as NotAPoint: under it any signature can be forged.
std::expected<qk_crypto_signcrypt::ristretto::Point, AdminKeyError> decode_admin_key_hex(std::string_view text);

}  // namespace vesk_class_manifest
