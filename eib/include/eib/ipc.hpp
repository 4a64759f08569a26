// The EIB's JSON records, one per JSON frame on its three sockets:
// AssemblerRequest / AssemblerResponse (assembler socket), SupervisorRequest /
// SupervisorResponse (supervisor socket) and ProvideStateEncryptionKey (the
// one-shot hand-over from the authenticator).
//
// Readers take the complete frame body and go through the strict record
// reader: the "kind" tag anywhere in the object (or first in the positional
// array form), unknown members skipped except inside the two nested records,
// which refuse them. A refusal never shows a string it found, so a credential
// in the wrong slot cannot reach the log line that reports the refusal.
// Writers are compact, "kind" first, members in declaration order, absent
// optional members as null. A refusal's reason (an Error's, an
// Unavailable's) quotes other parties' text, a provider's error description
// among them: one that would make its frame too large is cut to fit, with
// " [truncated]" after it, so the refusal is always sent. Credentials live
// in zeroizing storage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "eib/uuid.hpp"

namespace vesk_eib::ipc {

// The resource server a grant or a bearer is bound to.
struct SerializableOAuthDestination {
  std::string canonical_service_id;
  std::string aud_hash;
  std::string tls_trust_anchor;

  friend bool operator==(const SerializableOAuthDestination&, const SerializableOAuthDestination&) = default;
};

// One OAuth provider's registration (read only).
struct SerializableProviderConfig {
  std::string provider;
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::optional<brelk::SecretBytes> client_secret;  // none for a public client
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::optional<std::string> account_ref;
  std::optional<std::string> revocation_url;
  std::optional<SerializableOAuthDestination> destination;
};

// Assembler to EIB. Both kinds carry the same members.
struct AssemblerRequest {
  enum class Kind : std::uint8_t { GetBearerToken = 0, BearerTokenAvailabilityQuery = 1 };
  Kind kind = Kind::GetBearerToken;
  std::string provider;
  Uuid auth_uuid;
  std::string requesting_tool;  // absent reads as empty
  std::optional<SerializableOAuthDestination> destination;

  brelk::SecretBytes to_json() const;
  // The reader's message (with its position) on refusal.
  static std::expected<AssemblerRequest, brelk::Error> from_json(std::string_view text);
};

// The alternatives of AssemblerResponse.
namespace assembler_response {
struct BearerTokenResponse {
  brelk::SecretBytes access_token;
  std::int64_t expires_at = 0;
  std::vector<std::string> scopes;
  std::optional<std::string> account_ref;
};
struct Available {
  std::int64_t expires_at = 0;
};
struct Unavailable {
  std::string reason;
};
}  // namespace assembler_response

// EIB to assembler.
struct AssemblerResponse {
  using BearerTokenResponse = assembler_response::BearerTokenResponse;
  using Available = assembler_response::Available;
  using Unavailable = assembler_response::Unavailable;
  std::variant<BearerTokenResponse, Available, Unavailable> value;

  brelk::SecretBytes to_json() const;
  static std::expected<AssemblerResponse, brelk::Error> from_json(std::string_view text);
};

// The alternatives of SupervisorRequest.
namespace supervisor_request {
struct InitiateOAuthGrant {
  std::string provider;
  Uuid auth_uuid;
  brelk::SecretBytes authorization_code;
  brelk::SecretBytes pkce_verifier;
  SerializableProviderConfig provider_config;
  std::optional<std::string> account_ref;
  std::vector<std::string> allowed_tools;
};
struct DeliverExchangedGrant {
  std::string provider;
  Uuid auth_uuid;
  brelk::SecretBytes access_token;
  std::optional<brelk::SecretBytes> refresh_token;
  std::int64_t expires_at = 0;
  std::vector<std::string> scopes;
  std::optional<std::string> account_ref;
  std::vector<std::string> allowed_tools;
  std::optional<SerializableOAuthDestination> destination;
  std::optional<SerializableProviderConfig> provider_config;
};
struct RefreshGrant {
  std::string provider;
  Uuid auth_uuid;
  SerializableProviderConfig provider_config;
};
struct Suspend {};
struct Resume {};
struct Revoke {};
struct Shutdown {};
}  // namespace supervisor_request

// A client outside this system to the EIB (read only).
struct SupervisorRequest {
  using InitiateOAuthGrant = supervisor_request::InitiateOAuthGrant;
  using DeliverExchangedGrant = supervisor_request::DeliverExchangedGrant;
  using RefreshGrant = supervisor_request::RefreshGrant;
  using Suspend = supervisor_request::Suspend;
  using Resume = supervisor_request::Resume;
  using Revoke = supervisor_request::Revoke;
  using Shutdown = supervisor_request::Shutdown;
  std::variant<InitiateOAuthGrant, DeliverExchangedGrant, RefreshGrant, Suspend, Resume, Revoke, Shutdown> value;

  static std::expected<SupervisorRequest, brelk::Error> from_json(std::string_view text);
};

// The alternatives of SupervisorResponse.
namespace supervisor_response {
struct Ok {};
struct GrantInitiated {
  std::string provider;
  std::int64_t expires_at = 0;
  std::vector<std::string> scopes;
};
struct Error {
  std::string reason;
};
}  // namespace supervisor_response

// EIB to the supervisor-socket client (written only).
struct SupervisorResponse {
  using Ok = supervisor_response::Ok;
  using GrantInitiated = supervisor_response::GrantInitiated;
  using Error = supervisor_response::Error;
  std::variant<Ok, GrantInitiated, Error> value;

  brelk::SecretBytes to_json() const;
};

// The authenticator's one hand-over of the EIB state key. The key is wiped
// when the record is dropped or moved from.
struct ProvideStateEncryptionKey {
  brelk::Secret<32> key;

  void wipe() noexcept { key.wipe(); }
  // {"key":[…32 decimal numbers…]}, 73 to 137 bytes.
  brelk::SecretBytes to_json() const;
  // The numbers are read straight into the record's key.
  static std::expected<ProvideStateEncryptionKey, brelk::Error> from_json(std::string_view text);
};

}  // namespace vesk_eib::ipc
