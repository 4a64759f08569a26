#include "ipc/network/register_agent.hpp"

#include <fmt/format.h>

#include "common/secret.hpp"
#include "messages_layout.hpp"

namespace vesk_ipc::network::register_agent {

namespace {

using messages::detail::Const;
using messages::detail::Endian;
using messages::detail::Field;
using messages::detail::Fixed;
using messages::detail::FromHere;
using messages::detail::LittleEndianLayout;
using messages::detail::Need;
using messages::detail::Prefixed;
using messages::detail::Reader;
using messages::detail::Sized;
using messages::detail::Skip;
using messages::detail::Status;
using messages::detail::Str16;
using messages::detail::U16;
using messages::detail::U64;
using messages::detail::U8;
using messages::detail::Validate;
using messages::detail::Writer;

struct ReasonName {
  RejectionReason reason;
  std::string_view name;
};

constexpr ReasonName kReasons[] = {
    {RejectionReason::UnknownKID, "UnknownKID"},
    {RejectionReason::ZKPVerificationFailed, "ZKPVerificationFailed"},
    {RejectionReason::PayloadDecryptionFailed, "PayloadDecryptionFailed"},
    {RejectionReason::BindingMismatch, "BindingMismatch"},
    {RejectionReason::NonceReplay, "NonceReplay"},
    {RejectionReason::TokenExpired, "TokenExpired"},
    {RejectionReason::EpochOutOfWindow, "EpochOutOfWindow"},
    {RejectionReason::PolicyDenied, "PolicyDenied"},
    {RejectionReason::UnsupportedTrustLevel, "UnsupportedTrustLevel"},
    {RejectionReason::InvalidPublicKey, "InvalidPublicKey"},
    {RejectionReason::OPKExhaustion, "OPKExhaustion"},
    {RejectionReason::UnsupportedAgentClass, "UnsupportedAgentClass"},
    {RejectionReason::RateLimited, "RateLimited"},
    {RejectionReason::InternalError, "InternalError"},
    {RejectionReason::InvalidAgentInstanceId, "InvalidAgentInstanceId"},
    {RejectionReason::RegisteredScopeEmpty, "RegisteredScopeEmpty"},
    {RejectionReason::RegisteredScopeExceedsCeiling, "RegisteredScopeExceedsCeiling"},
    {RejectionReason::KAdminSessionUnknown, "KAdminSessionUnknown"},
    {RejectionReason::NoCedarPolicyForAgentClass, "NoCedarPolicyForAgentClass"},
};

}  // namespace

std::optional<RejectionReason> rejection_reason_from_code(std::uint16_t code) {
  for (const auto& r : kReasons) {
    if (static_cast<std::uint16_t>(r.reason) == code) return r.reason;
  }
  return std::nullopt;
}

std::string_view rejection_reason_name(RejectionReason reason) {
  for (const auto& r : kReasons) {
    if (r.reason == reason) return r.name;
  }
  return "Unknown";
}

// ---- the bodies, each described once ----

namespace {

// Bodies without key material leave the zeroizing storage the writer uses.
std::vector<std::uint8_t> plain(const brelk::SecretBytes& body) {
  return std::vector<std::uint8_t>(body.data(), body.data() + body.size());
}

using Version = Const<2, kVersion, "unsupported version">;

// A u16-length UTF-8 string whose refusals count from its own start.
using VarString = FromHere<Str16<0, "varstring: invalid UTF-8">>;

// A reason code from the table; any other code is refused.
using ReasonCode = messages::detail::Code<2, RejectionReason, rejection_reason_from_code, "unknown reason code: 0x{:04x}",
                                          rejection_reason_name>;

// The two variants of a billing context share one shape.
Status known_billing_tag(const BillingContext& c) {
  if (c.tag != 1 && c.tag != 2) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("unknown BillingContext variant: 0x{:02x}", c.tag)));
  }
  return {};
}

using OrgTokenLayout = LittleEndianLayout<"OrgToken", OrgToken, Need<60>,
    Field<"token_ref", &OrgToken::token_ref, Fixed>,
    Field<"salt_context", &OrgToken::salt_context, U64>,
    Field<"salt_key", &OrgToken::salt_key, Fixed>,
    // The two proof halves behind the payload are checked with it.
    Field<"payload", &OrgToken::payload, Prefixed<4, false, 64>>,
    Field<"zkp_r", &OrgToken::zkp_r, Fixed>,
    Field<"zkp_s", &OrgToken::zkp_s, Fixed>>;

using Request = RegisterAgentRequest;

// The request's optional end: a presence byte when trailer bytes or the
// 32-byte block are set (1 and the u32-length bytes, or a lone 0), then,
// only when both blocks are set, 1 and the 32- and 64-byte blocks. The
// request is only ever written.
struct RequestTrailer {
  static bool pair(const Request& m) { return m.trailer_block32 && m.trailer_block64; }
  static std::uint64_t size(const Request& m) {
    std::uint64_t n = 0;
    if (m.trailer_bytes) n += messages::detail::Blob32::size(*m.trailer_bytes) + 1;
    else if (m.trailer_block32) n += 1;
    if (pair(m)) n += 1 + 32 + 64;
    return n;
  }
  static Status check(const Request&) { return {}; }
  static void write(Writer& w, const Request& m) {
    if (m.trailer_bytes) {
      w.u8(1);
      messages::detail::Blob32::write(w, *m.trailer_bytes);
    } else if (m.trailer_block32) {
      w.u8(0);
    }
    if (pair(m)) {
      w.u8(1);
      Fixed::write(w, *m.trailer_block32);
      Fixed::write(w, *m.trailer_block64);
    }
  }
};

using RequestLayout = LittleEndianLayout<"RegisterAgentRequest", Request,
    Version,
    Const<2, kRequestKind>,
    Field<"org_token", &Request::org_token, Sized<4, OrgTokenLayout>>,
    Field<"ik_i_pub", &Request::ik_i_pub, Fixed>,
    Field<"ek_pub", &Request::ek_pub, Fixed>,
    Field<"mutual_auth_nonce", &Request::mutual_auth_nonce, Fixed>,
    Field<"subject_user_id", &Request::subject_user_id, Fixed>,
    Field<"registration_uuid", &Request::registration_uuid, Fixed>,
    Field<"agent_class", &Request::agent_class, Str16<>>,
    Field<"request_flags", &Request::request_flags, U8>,
    Field<"issued_at", &Request::issued_at, U64>,
    RequestTrailer>;

// The billing context is read on its own from its u16 length: its refusals
// name lengths inside it, and bytes after its two strings are skipped.
using BillingLayout = LittleEndianLayout<"BillingContext", BillingContext, Need<1>,
    Field<"tag", &BillingContext::tag, U8>,
    Validate<known_billing_tag>,
    Field<"first_text", &BillingContext::first_text, VarString>,
    Field<"second_text", &BillingContext::second_text, VarString>>;

using Response = RegisterAgentResponse;
// The fixed part is checked whole; the billing context's length prefix must
// be there with the session, and the trailing value with the context.
using ResponseLayout = LittleEndianLayout<"RegisterAgentResponse", Response, Need<184>,
    Version,
    Skip<2>,  // message kind: not read
    Field<"ik_sp", &Response::ik_sp, Fixed>,
    Field<"spk", &Response::spk, Fixed>,
    Field<"spk_timestamp", &Response::spk_timestamp, U64>,
    Field<"opk_pub", &Response::opk_pub, Fixed>,
    Field<"current_epoch_id", &Response::current_epoch_id, U64>,
    Field<"spk_sig", &Response::spk_sig, Fixed>,
    Field<"encrypted_session", &Response::encrypted_session, Prefixed<4, false, 10>>,
    Field<"billing_context", &Response::billing_context, Sized<2, BillingLayout, 8>>,
    Field<"trailing_value", &Response::trailing_value, U64>>;

using Rejection = RegisterAgentRejection;
using RejectionLayout = LittleEndianLayout<"RegisterAgentRejection", Rejection, Need<8>,
    Version,
    Skip<2>,  // message kind: not read
    Field<"reason", &Rejection::reason, ReasonCode>,
    Field<"message", &Rejection::message, VarString>,
    Field<"trailing_value", &Rejection::trailing_value, U64>>;

}  // namespace

void OrgToken::wipe() noexcept {
  brelk::secure_wipe(token_ref.data(), token_ref.size());
  brelk::secure_wipe(&salt_context, sizeof salt_context);
  brelk::secure_wipe(salt_key.data(), salt_key.size());
  brelk::secure_wipe(payload.data(), payload.capacity());
  payload.clear();
  brelk::secure_wipe(zkp_r.data(), zkp_r.size());
  brelk::secure_wipe(zkp_s.data(), zkp_s.size());
}

OrgToken::~OrgToken() { wipe(); }

OrgToken& OrgToken::operator=(const OrgToken& other) {
  if (this == &other) return *this;
  // The payload is copied into storage made for it; the old storage is
  // wiped before it goes, so no byte of the old token outlives the
  // assignment.
  std::vector<std::uint8_t> copied(other.payload);
  wipe();
  token_ref = other.token_ref;
  salt_context = other.salt_context;
  salt_key = other.salt_key;
  payload.swap(copied);
  zkp_r = other.zkp_r;
  zkp_s = other.zkp_s;
  return *this;
}

OrgToken& OrgToken::operator=(OrgToken&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  token_ref = other.token_ref;
  salt_context = other.salt_context;
  salt_key = other.salt_key;
  payload = std::move(other.payload);
  zkp_r = other.zkp_r;
  zkp_s = other.zkp_s;
  other.wipe();
  return *this;
}

std::expected<OrgToken, IpcError> OrgToken::decode(Bytes bytes) { return OrgTokenLayout::decode(bytes); }

std::vector<std::uint8_t> OrgToken::encode() const { return plain(OrgTokenLayout::write(*this)); }

std::expected<std::vector<std::uint8_t>, IpcError> RegisterAgentRequest::encode() const {
  MSG_TRY(RequestLayout::check(*this));
  return plain(RequestLayout::write(*this));
}

std::expected<std::pair<std::string, std::size_t>, IpcError> decode_varstring(Bytes bytes) {
  Reader r(bytes, Endian::Little);
  std::string s;
  MSG_TRY(VarString::read(r, "varstring", s));
  return std::pair{std::move(s), r.pos()};
}

std::expected<std::pair<BillingContext, std::size_t>, IpcError> BillingContext::decode(Bytes bytes) {
  Reader r(bytes, Endian::Little);
  BillingContext c;
  MSG_TRY(BillingLayout::read(r, c));
  return std::pair{std::move(c), r.pos()};
}

std::expected<RegisterAgentResponse, IpcError> RegisterAgentResponse::decode(Bytes bytes) {
  return ResponseLayout::decode(bytes);
}

std::expected<RegisterAgentRejection, IpcError> RegisterAgentRejection::decode(Bytes bytes) {
  return RejectionLayout::decode(bytes);
}

}  // namespace vesk_ipc::network::register_agent
