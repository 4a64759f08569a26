/*
 * Maps each rejection reason to a name and a 16-bit wire code through one table, and each mint
 * error to a fixed text. The name, code and hex functions all go through info(), which turns the
 * reason's numeric value into a table index and handles values out of range. The table's order
 * therefore has to follow the enumeration exactly.
 */
#include "core/mint_error.hpp"

#include <array>

#include <fmt/format.h>

namespace vesk_core::error {

namespace {

// One table row. A new reason needs its row at the position of its value: a row too many fails to
// compile, but a missing one leaves the last row with an empty name and code 0, and a misplaced
// one shifts the reasons after it.
struct ReasonInfo {
  std::string_view name;
  // Not unique: many reasons share 0x0008, so a code cannot be turned back into a reason.
  std::uint16_t code;
};

// Indexed by the reason's one-byte value.
constexpr std::array<ReasonInfo, kCascadeRejectReasonCount> kReasons{{
    {"InvalidFraming", 0x0003},
    {"SessionNotFound", 0x0008},
    {"SessionSuspended", 0x0008},
    {"SessionRevoked", 0x0008},
    {"TemporalInvalid", 0x0006},
    {"AudHashMismatch", 0x0004},
    {"SekExpired", 0x0006},
    {"KeyDerivation", 0x000E},
    {"SessionRootDerivation", 0x000E},
    {"SignatureInvalid", 0x0002},
    {"AeadDecryptFailed", 0x0003},
    {"BodyDeserialize", 0x0003},
    {"VerifierSecretMismatch", 0x0004},
    {"ReplayDetected", 0x0005},
    {"ReplayCheckError", 0x000E},
    {"PolicyEpochStale", 0x0008},
    {"StalePolicy", 0x0008},
    {"PrivKeyDerivation", 0x000E},
    {"PrivSigInvalid", 0x0002},
    {"AuthorizationDenied", 0x0008},
    {"ConfirmationRequired", 0x0008},
    {"ConfirmationExpired", 0x0008},
    {"ConfirmationTtlExceeded", 0x0008},
    {"PurposeMissing", 0x0008},
    {"ApprovalDigestInvalid", 0x0008},
    {"MissingHumanConfirmation", 0x0008},
    {"CibaExpired", 0x0008},
    {"MissingApprovalDigest", 0x0008},
    {"MalformedApprovalDigest", 0x0008},
    {"ApprovalDigestMismatch", 0x0008},
    {"ScopeCeilingExceeded", 0x0008},
    {"DelegationSigInvalid", 0x0002},
    {"DelegationExpired", 0x0008},
    {"DelegationNotYetValid", 0x0008},
    {"DelegationChainBroken", 0x0008},
    {"DelegationScopeEscalation", 0x0008},
    {"DelegationPubkeyMismatch", 0x003F},
    {"DelegationLeafMismatch", 0x0008},
    {"DelegationScopeExceedsCeiling", 0x0008},
    {"DelegationDepthExceeded", 0x0041},
    {"DelegationRevoked", 0x0042},
    {"DelegationGrantTooLong", 0x0008},
    {"DelegationRevocationStale", 0x0043},
    {"DelegationRevocationUnavailable", 0x0044},
    {"DelegationDirectoryUnavailable", 0x0040},
    {"LineageAttestationInvalid", 0x003D},
    {"LineageAttestationMissing", 0x003E},
    {"VeskiBillingInvalid", 0x0008},
    {"TbacScopeOAuthMismatch", 0x002B},
    {"IdpTokenInvalid", 0x0037},
    {"IdpSubjectMismatch", 0x0038},
    {"SpiffeWorkloadMismatch", 0x0039},
    {"MandateInvalid", 0x0046},
    {"MandateExpired", 0x0047},
    {"MandateScopeExceeded", 0x0048},
    {"MandateQuorumUnsatisfied", 0x0049},
    {"MandateRevoked", 0x004A},
    {"IntentGateDenied", 0x004B},
    {"DestinationUnresolvable", 0x004C},
    {"IntentVerificationFailed", 0x0008},
    {"PopSigMissing", 0x0002},
    {"PopSigInvalid", 0x0002},
    {"PopPubMissing", 0x0002},
    {"PopTranscriptVersionUnknown", 0x0002},
    {"PopRequestEnvelopeMissing", 0x0002},
    {"ConcurrentConsume", 0x000E},
    {"UserPolicySigRequired", 0x0008},
    {"UserPolicySigInvalid", 0x0008},
    {"SignerRoleMismatch", 0x0008},
}};

const ReasonInfo& info(CascadeRejectReason reason) noexcept {
  // The index is the enumerator's value. A cast from byte 200 lies past the last row and is shown
  // as row 0, InvalidFraming with 0x0003.
  const auto i = static_cast<std::size_t>(reason);
  // A value outside the enumeration (a cast from a bad byte) must not read
  // past the table; it is shown as the framing error it is.
  return kReasons[i < kReasons.size() ? i : 0];
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view name(CascadeRejectReason reason) noexcept { return info(reason).name; }

std::uint16_t wire_code(CascadeRejectReason reason) noexcept { return info(reason).code; }

// Pads to four uppercase digits: MandateRevoked gives "0x004A".
std::string wire_code_hex(CascadeRejectReason reason) {
  return fmt::format("0x{:04X}", wire_code(reason));
}

std::string_view message(MintError error) noexcept {
  switch (error) {
    case MintError::KTokDerivation: return "K_tok derivation failed";
    case MintError::AeadEncryption: return "AEAD encryption failed";
    case MintError::KPrivDerivation: return "K_priv derivation failed";
    case MintError::AdminSignerUnavailable:
      return "admin signer pubkey unavailable for require_user_signature=true policy";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so compilers
  // can warn when a new enumerator is left without a text.
  return "mint failed";
}

// An owning copy, for callers that need a std::string.
std::string to_string(MintError error) { return std::string(message(error)); }

}  // namespace vesk_core::error
