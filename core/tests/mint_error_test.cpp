/*
 * Holds the error enums to their numbers and texts. A cascade reason has three separate faces: its
 * enum value, its name and its wire code, looked up by free functions, and the first test samples
 * all three while the second sweeps the whole range. The mint and time errors are checked for
 * wording only, apart from one enum value.
 */
#include "core/mint_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/time.hpp"

namespace {

using vesk_core::error::CascadeRejectReason;
using vesk_core::error::MintError;

TEST(CascadeRejectReason, WireCodes) {
  struct Case {
    CascadeRejectReason reason;
    std::uint8_t value;
    const char* name;
    const char* hex;
  };
  // Value and wire code are numbered independently, and codes can repeat: SessionRootDerivation
  // (8) and ConcurrentConsume (65) both give 0x000E, so a code alone does not lead back to one
  // reason.
  const Case cases[] = {
      {CascadeRejectReason::InvalidFraming, 0, "InvalidFraming", "0x0003"},
      {CascadeRejectReason::SessionRootDerivation, 8, "SessionRootDerivation", "0x000E"},
      {CascadeRejectReason::SignatureInvalid, 9, "SignatureInvalid", "0x0002"},
      {CascadeRejectReason::DelegationPubkeyMismatch, 36, "DelegationPubkeyMismatch", "0x003F"},
      {CascadeRejectReason::DelegationDirectoryUnavailable, 44, "DelegationDirectoryUnavailable", "0x0040"},
      {CascadeRejectReason::TbacScopeOAuthMismatch, 48, "TbacScopeOAuthMismatch", "0x002B"},
      {CascadeRejectReason::MandateRevoked, 56, "MandateRevoked", "0x004A"},
      {CascadeRejectReason::IntentGateDenied, 57, "IntentGateDenied", "0x004B"},
      {CascadeRejectReason::ConcurrentConsume, 65, "ConcurrentConsume", "0x000E"},
      {CascadeRejectReason::SignerRoleMismatch, 68, "SignerRoleMismatch", "0x0008"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.reason), c.value) << c.name;
    EXPECT_EQ(vesk_core::error::name(c.reason), c.name);
    EXPECT_EQ(vesk_core::error::wire_code_hex(c.reason), c.hex) << c.name;
  }
}

TEST(CascadeRejectReason, EveryValueHasItsOwnName) {
  std::set<std::string_view> names;
  // Relies on the values running from 0 without gaps up to the count.
  for (unsigned v = 0; v < vesk_core::error::kCascadeRejectReasonCount; ++v) {
    const auto r = static_cast<CascadeRejectReason>(v);
    names.insert(vesk_core::error::name(r));
    // "0x" plus four digits, with leading zeros kept.
    EXPECT_EQ(vesk_core::error::wire_code_hex(r).size(), 6u);
  }
  // Two reasons sharing a name, or falling back to one default text, would shrink the set. Adding
  // a reason means raising this number.
  EXPECT_EQ(names.size(), 69u);
}

TEST(MintAndTimeErrors, Texts) {
  EXPECT_EQ(vesk_core::error::message(MintError::KTokDerivation), "K_tok derivation failed");
  EXPECT_EQ(vesk_core::error::message(MintError::AeadEncryption), "AEAD encryption failed");
  EXPECT_EQ(vesk_core::error::message(MintError::KPrivDerivation), "K_priv derivation failed");
  EXPECT_EQ(vesk_core::error::to_string(MintError::AdminSignerUnavailable),
            "admin signer pubkey unavailable for require_user_signature=true policy");
  EXPECT_EQ(static_cast<int>(MintError::AdminSignerUnavailable), 3);

  using vesk_core::time::TimeError;
  EXPECT_EQ((TimeError{TimeError::Kind::NtsUnavailable, "no KE"}.message()),
            "NTS authentication unavailable: no KE");
  // With an empty detail this text has no trailing separator, while the other two kinds end in
  // their detail.
  EXPECT_EQ((TimeError{TimeError::Kind::InvalidEpochPeriod, ""}.message()),
            "invalid epoch period: must be > 0");
  EXPECT_EQ((TimeError{TimeError::Kind::SystemTime, "clock before 1970"}.message()),
            "system time error: clock before 1970");
}

}  // namespace
