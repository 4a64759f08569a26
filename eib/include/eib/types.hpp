// The broker's grant holding as it lives in memory and, as compact JSON, in
// the plaintext of the sealed state file. The JSON form is a file format:
// member names, order and null handling are fixed, so a file written by one
// release opens in the next.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "eib/ipc.hpp"

namespace vesk_eib {

using Uuid = ipc::Uuid;

// The resource server a grant is bound to; the same three opaque texts the
// assembler's bearer requests carry.
using OAuthDestination = ipc::SerializableOAuthDestination;

// True only when both sides are present and all three texts are equal byte
// for byte.
bool binding_permits(const std::optional<OAuthDestination>& grant, const std::optional<OAuthDestination>& request);

// One grant. The two tokens live in zeroizing storage: every byte they ever
// held is wiped when the grant is dropped. Copies are spelled clone().
struct OAuthGrant {
  std::string provider;
  brelk::SecretBytes access_token;
  brelk::SecretBytes refresh_token;  // empty when the provider issued none
  std::int64_t expires_at = 0;
  std::vector<std::string> scopes;
  std::int64_t obtained_at = 0;
  std::optional<std::string> account_ref;
  std::vector<std::string> allowed_tools;  // empty: any tool
  std::optional<OAuthDestination> destination;

  OAuthGrant() = default;
  OAuthGrant(OAuthGrant&&) noexcept = default;
  OAuthGrant& operator=(OAuthGrant&&) noexcept = default;
  OAuthGrant clone() const;
};

struct GrantKey {
  Uuid auth_uuid;
  std::string provider;
  friend bool operator==(const GrantKey&, const GrantKey&) = default;
};

struct GrantEntry {
  GrantKey key;
  OAuthGrant grant;
  GrantEntry clone() const { return {key, grant.clone()}; }
};

// Every grant in insertion order; keys are not forced unique (a file may
// repeat one, and both entries are kept in file order).
struct EibState {
  std::vector<GrantEntry> grants;
  EibState clone() const;
};

// {"grants":[[["<uuid>","<provider>"],{nine members}],…]}, compact, the
// optional members written as null. The text is built in one buffer sized
// up front, so no token is left behind in a grown-out allocation.
brelk::SecretBytes write_state(const EibState& state);

// One JSON document (white space around it allowed). The refusal is the
// strict reader's message with its position; no found string is echoed.
std::expected<EibState, brelk::Error> read_state(std::string_view text);

}  // namespace vesk_eib
