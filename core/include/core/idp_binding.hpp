// The IdP binding record: which identity-provider credentials (an OIDC leg, a
// SPIFFE leg, or both) a session was bound to. Its JSON form is read under a
// closed schema; a digest of its canonical bytes (RFC 8785) is folded into the
// AAD of token encryption, so a token cannot be moved to another binding.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vesk_core::idp_binding {

enum class IdpBindingRequirement : std::uint8_t {
  None = 0,
  Oidc = 1,
  Spiffe = 2,
  Both = 3,
};

// "None", "Oidc", "Spiffe", "Both".
std::string_view debug_name(IdpBindingRequirement r);

// The requirement a scope ceiling names in its string member
// "idp_binding_requirement" ("oidc", "spiffe", "both", exact case); None for
// anything else. Never fails.
IdpBindingRequirement from_scope_ceiling(const vesk_json::Value& scope_ceiling);

struct OidcLeg {
  std::string iss;
  std::string sub;
  std::string aud;
  std::int64_t exp = 0;
  std::optional<std::string> provider;  // "entra" for an Entra leg
  std::optional<std::string> tid;       // present exactly when provider is "entra"
  friend bool operator==(const OidcLeg&, const OidcLeg&) = default;
};

struct SpiffeLeg {
  std::string id;
  std::int64_t exp = 0;
  friend bool operator==(const SpiffeLeg&, const SpiffeLeg&) = default;
};

struct IdpBindingError {
  enum class Kind : std::uint8_t {
    NotAnObject,
    BadVersion,      // detail: the value seen
    NoLeg,
    LegNotAnObject,  // detail: member path
    NotAString,      // detail: member path
    NotAnInteger,    // detail: member path
    TenantRule,
    UnknownMember,   // detail: member path
    BadEntraGuid,
    Canonicalization,
    HeaderTooShort,  // length
  };
  Kind kind;
  std::string detail;
  std::size_t length = 0;

  std::string message() const;
  friend bool operator==(const IdpBindingError&, const IdpBindingError&) = default;
};

struct IdpBinding {
  std::uint8_t v = 1;
  std::int64_t bound_at = 0;
  std::optional<OidcLeg> oidc;
  std::optional<SpiffeLeg> spiffe;

  // The JSON object, members in canonical order; absent members left out.
  vesk_json::Value to_value() const;
  // The closed-schema reader: checks in a fixed order, the first failure
  // returned; the first unknown member in document order is named.
  static std::expected<IdpBinding, IdpBindingError> from_value(const vesk_json::Value& value);

  friend bool operator==(const IdpBinding&, const IdpBinding&) = default;
};

// RFC 8785 bytes of to_value().
std::expected<std::string, IdpBindingError> canonical_json(const IdpBinding& binding);

inline constexpr std::size_t kAadBlockLen = 38;
inline constexpr std::size_t kTokenAadLen = 104;

// 01 ‖ v ‖ 00 00 00 20 ‖ H, H = SHA-512("brelk-idp-binding-v1" ‖ 00 ‖ C)
// reduced modulo ℓ, C the canonical bytes.
std::expected<std::array<std::uint8_t, kAadBlockLen>, IdpBindingError> build_aad_idp_block(const IdpBinding& binding);

// The header's first 104 bytes, then the binding's block when there is one
// (142 bytes); HeaderTooShort for a header under 104 bytes.
std::expected<std::vector<std::uint8_t>, IdpBindingError> assemble_aad_for_crypto(
    std::span<const std::uint8_t> token_header, const std::optional<IdpBinding>& binding);

// The canonical GUID form (8-4-4-4-12 lower-case hex) of an Entra id written
// bare, hyphenated, braced, in either case, with surrounding white space.
std::expected<std::string, IdpBindingError> normalize_entra_guid(std::string_view text);

}  // namespace vesk_core::idp_binding
