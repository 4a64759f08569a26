// The finalize step: binds one partial token to one request. It checks the
// request (format, scope, intent, identity binding, mandate), rewrites the
// scope into the form the token carries, builds and encrypts the body, signs
// the token and makes the request's proof of possession. Synchronous, no I/O
// beyond drawing random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "core/idp_binding.hpp"
#include "core/mandate.hpp"
#include "crypto_signcrypt/random.hpp"
#include "json/value.hpp"
#include "tqs_common/partial_token.hpp"
#include "tqs_common/pending.hpp"
#include "tqs_common/session.hpp"

namespace vesk_tqs_common::finalize {

using vesk_core::idp_binding::IdpBinding;
using vesk_core::idp_binding::IdpBindingRequirement;
using vesk_core::mandate::OrgMandate;
using vesk_core::mandate::OrgMandateReference;
using vesk_tqs_common::partial_token::MintOutcome;
using vesk_tqs_common::partial_token::PartialToken;
using vesk_tqs_common::session::CachedIntent;
using vesk_tqs_common::session::TqsSessionMaterial;

// A human approval the token records.
struct CibaApprovalStamp {
  std::string agent_instance_id;
  std::string action;
  std::uint64_t human_confirmed_at = 0;
  std::array<std::uint8_t, 32> approval_digest{};
};

// How a scope ceiling is embedded in the token's per-resource-server block.
enum class CeilingEmbed { Digest, Full };

enum class RevocationStatus : std::uint8_t { KnownClear = 0, Revoked = 1, Unknown = 2 };

// The mandate gate's input: none required, required but none covers the
// request, or the resolved mandate with the request's reference to it.
struct MandateNotRequired {};
struct MandateNoCovering {};
struct MandateResolved {
  OrgMandate mandate;
  OrgMandateReference reference;
  std::uint64_t mint_clock = 0;  // Unix seconds
  RevocationStatus revocation = RevocationStatus::Unknown;
  std::uint8_t revocation_check = 0;  // 0: required; anything else tolerates Unknown
};
using MandateMintRequirement = std::variant<MandateNotRequired, MandateNoCovering, MandateResolved>;

// The policy's user-signature requirement.
struct UserSignatureNotRequired {};
struct UserSignatureRequired {
  std::array<std::uint8_t, 32> user_sign_pk{};
  std::array<std::uint8_t, 64> signature{};
};
struct UserSignatureSignerUnavailable {};
using UserSignature = std::variant<UserSignatureNotRequired, UserSignatureRequired, UserSignatureSignerUnavailable>;

// One request, as the caller built it.
struct FinalizeRequest {
  MandateMintRequirement mandate = MandateNotRequired{};
  std::string requested_scope;  // normally a JSON object
  std::string target_rs_url;
  std::string method;
  std::optional<std::string> claimed_intent_hash;  // 64 hex characters
  std::optional<std::vector<std::uint8_t>> tool_arguments;  // only their hash is used
  std::optional<std::string> content_type;
  std::optional<CibaApprovalStamp> ciba_approval;
  std::optional<IdpBinding> idp_binding;
  std::optional<vesk_json::Value> scope_ceiling;
  CeilingEmbed ceiling_embed = CeilingEmbed::Digest;
  std::array<std::uint8_t, 32> aud_hash{};
  std::array<std::uint8_t, 16> request_nonce{};
  std::array<std::uint8_t, 32> body_hash{};
  UserSignature user_signature = UserSignatureNotRequired{};
  IdpBindingRequirement idp_binding_requirement = IdpBindingRequirement::None;
  std::uint8_t request_format = 0;  // only 0 (JSON) is accepted
  // The largest token the answer that carries it can hold (what its frame
  // leaves after the answer's other fields); none: no bound.
  std::optional<std::size_t> max_token_len;
};

// The reason of a refusal for a token larger than `max_token_len`; it comes
// before the partial token is used, so that token is handed back.
inline constexpr std::string_view kTokenTooLarge = "TokenTooLarge";

// The session's intent context. With explicit_opt_out a request without a
// claimed intent gets an unbound token; without it a claim is required.
struct IntentEnforcement {
  std::optional<CachedIntent> cached_intent;
  bool explicit_opt_out = false;
};

// One refusal of the mandate gate; reason() is its text, e.g.
// "MandateExpired (0x0047): now is outside …".
struct MandateGateReject {
  enum class Kind { NoCoveringMandate, Expired, ScopeExceeded, Revoked, RevocationStateUnavailable,
                    WorkloadFloorUnmet, Invalid };
  Kind kind;
  std::string detail;  // Invalid only

  std::string reason() const;
};

// Mints the token, or refuses. A refusal before any key of the partial token
// is used hands the partial token back (RejectedPreCrypto, with its window
// re-stamped to now); a later failure consumes it. Never Pending. A token
// that would pass `max_token_len` is such an early refusal, its reason
// "TokenTooLarge: …".
MintOutcome finalize_token(PartialToken partial, const FinalizeRequest& request, const TqsSessionMaterial& material,
                           std::span<const std::uint8_t, 32> response_key, const IntentEnforcement& intent,
                           qk_crypto_signcrypt::random::RandomSource& rng = qk_crypto_signcrypt::random::os_random());

// The intent check: the 32-byte hash the token binds (all zero when unbound
// under the opt-out), or the refusal text.
std::expected<std::array<std::uint8_t, 32>, brelk::Error> validate_intent(
    const std::optional<std::string>& claimed_intent_hash, const IntentEnforcement& intent);

// The mandate gate alone.
std::expected<void, MandateGateReject> check_mandate(const MandateMintRequirement& mandate,
                                                     std::string_view requested_scope,
                                                     IdpBindingRequirement class_requirement,
                                                     const std::optional<IdpBinding>& binding);

// Whether the staged binding has the legs the requirement asks for.
bool binding_satisfies(IdpBindingRequirement requirement, const std::optional<IdpBinding>& binding);

// "oidc", "spiffe", "both" to the requirement; anything else ("none"
// included) to nothing.
std::optional<IdpBindingRequirement> workload_req_from_mandate(std::string_view requirement);

// The scope the token carries: the request's scope object with the binding,
// the mandate reference and the approval stamp set at the top level and the
// "brelk_per_rs" block stamped with the epoch and ceiling. Anything that is
// not a JSON object, or a scope with nothing to add, comes back byte for byte.
std::string rewrite_per_rs_block(std::string_view scope, std::uint64_t policy_epoch,
                                 const std::optional<vesk_json::Value>& scope_ceiling, CeilingEmbed ceiling_embed,
                                 const std::optional<CibaApprovalStamp>& approval,
                                 const std::optional<IdpBinding>& binding,
                                 const std::optional<OrgMandateReference>& mandate_reference);

}  // namespace vesk_tqs_common::finalize
