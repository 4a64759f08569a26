// A token body with the optional user-signature extension.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/secret.hpp"
#include "core/types.hpp"

namespace vesk_core::extended_token_body {

struct UserSignatureExtension {
  std::array<std::uint8_t, 64> user_policy_sig{};
  bool enabled = false;  // the extension is serialized only while this is on
  std::array<std::uint8_t, 32> user_sign_pk{};
};

// Dropping it wipes its TokenBody.
struct ExtendedTokenBody {
  types::TokenBody body;
  std::optional<UserSignatureExtension> extension;

  // The body's bytes, followed, only when the extension is present and
  // enabled, by user_policy_sig (64 bytes) and user_sign_pk (32 bytes).
  brelk::SecretBytes to_bytes() const;
};

}  // namespace vesk_core::extended_token_body
