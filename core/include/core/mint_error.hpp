// The shared vocabulary of token refusal and minting failure: the cascade
// rejection reasons with their 16-bit wire codes, and the mint errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_core::error {

// Why a token, a session or a mint was refused along the chain. The numbers
// are the one-byte values peers exchange; several reasons share a wire code.
enum class CascadeRejectReason : std::uint8_t {
  InvalidFraming = 0,
  SessionNotFound = 1,
  SessionSuspended = 2,
  SessionRevoked = 3,
  TemporalInvalid = 4,
  AudHashMismatch = 5,
  SekExpired = 6,
  KeyDerivation = 7,
  SessionRootDerivation = 8,
  SignatureInvalid = 9,
  AeadDecryptFailed = 10,
  BodyDeserialize = 11,
  VerifierSecretMismatch = 12,
  ReplayDetected = 13,
  ReplayCheckError = 14,
  PolicyEpochStale = 15,
  StalePolicy = 16,
  PrivKeyDerivation = 17,
  PrivSigInvalid = 18,
  AuthorizationDenied = 19,
  ConfirmationRequired = 20,
  ConfirmationExpired = 21,
  ConfirmationTtlExceeded = 22,
  PurposeMissing = 23,
  ApprovalDigestInvalid = 24,
  MissingHumanConfirmation = 25,
  CibaExpired = 26,
  MissingApprovalDigest = 27,
  MalformedApprovalDigest = 28,
  ApprovalDigestMismatch = 29,
  ScopeCeilingExceeded = 30,
  DelegationSigInvalid = 31,
  DelegationExpired = 32,
  DelegationNotYetValid = 33,
  DelegationChainBroken = 34,
  DelegationScopeEscalation = 35,
  DelegationPubkeyMismatch = 36,
  DelegationLeafMismatch = 37,
  DelegationScopeExceedsCeiling = 38,
  DelegationDepthExceeded = 39,
  DelegationRevoked = 40,
  DelegationGrantTooLong = 41,
  DelegationRevocationStale = 42,
  DelegationRevocationUnavailable = 43,
  DelegationDirectoryUnavailable = 44,
  LineageAttestationInvalid = 45,
  LineageAttestationMissing = 46,
  VeskiBillingInvalid = 47,
  TbacScopeOAuthMismatch = 48,
  IdpTokenInvalid = 49,
  IdpSubjectMismatch = 50,
  SpiffeWorkloadMismatch = 51,
  MandateInvalid = 52,
  MandateExpired = 53,
  MandateScopeExceeded = 54,
  MandateQuorumUnsatisfied = 55,
  MandateRevoked = 56,
  IntentGateDenied = 57,
  DestinationUnresolvable = 58,
  IntentVerificationFailed = 59,
  PopSigMissing = 60,
  PopSigInvalid = 61,
  PopPubMissing = 62,
  PopTranscriptVersionUnknown = 63,
  PopRequestEnvelopeMissing = 64,
  ConcurrentConsume = 65,
  UserPolicySigRequired = 66,
  UserPolicySigInvalid = 67,
  SignerRoleMismatch = 68,
};

inline constexpr std::size_t kCascadeRejectReasonCount = 69;

// The variant name, the reason's diagnostic form ("MandateRevoked").
std::string_view name(CascadeRejectReason reason) noexcept;

// The 16-bit wire code of the reason.
std::uint16_t wire_code(CascadeRejectReason reason) noexcept;

// The wire code as "0x" and four upper-case, zero-padded hex digits
// ("0x004A").
std::string wire_code_hex(CascadeRejectReason reason);

// Why minting a token failed. The numbers are the one-byte codes.
enum class MintError : std::uint8_t {
  KTokDerivation = 0,
  AeadEncryption = 1,
  KPrivDerivation = 2,
  AdminSignerUnavailable = 3,
};

// The display text of a mint error; its string conversion is the same text.
std::string_view message(MintError error) noexcept;
std::string to_string(MintError error);

}  // namespace vesk_core::error
