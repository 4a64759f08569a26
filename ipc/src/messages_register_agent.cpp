#include "ipc/network/register_agent.hpp"

#include <fmt/format.h>

#include "messages_codec.hpp"

namespace vesk_ipc::network::register_agent {

using messages::detail::Endian;
using messages::detail::Reader;

namespace {

constexpr std::uint64_t kOrgTokenFixed = 124;

// Little-endian bytes of a body that carries no secret.
class LeWriter {
 public:
  explicit LeWriter(std::uint64_t exact_len) { out_.reserve(static_cast<std::size_t>(exact_len)); }
  void uint(std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::vector<std::uint8_t> finish() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

std::expected<void, IpcError> check_version(Reader& r) {
  const std::uint16_t version = r.u16();
  if (version != kVersion) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("unsupported version: 0x{:04x}", version)));
  }
  r.u16();  // message kind: not read
  return {};
}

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

// ---- OrgToken ----

std::expected<OrgToken, IpcError> OrgToken::decode(Bytes bytes) {
  Reader r(bytes, Endian::Little);
  MSG_TRY(r.need(60));
  OrgToken t;
  r.copy(t.token_ref);
  t.salt_context = r.u64();
  r.copy(t.salt_key);
  const std::uint64_t len = r.u32();
  MSG_TRY(r.need(kOrgTokenFixed + len));
  t.payload = r.bytes(len);
  r.copy(t.zkp_r);
  r.copy(t.zkp_s);
  return t;
}

std::vector<std::uint8_t> OrgToken::encode() const {
  LeWriter w(kOrgTokenFixed + payload.size());
  w.bytes(token_ref);
  w.uint(salt_context, 8);
  w.bytes(salt_key);
  w.uint(payload.size(), 4);
  w.bytes(payload);
  w.bytes(zkp_r);
  w.bytes(zkp_s);
  return std::move(w).finish();
}

// ---- RegisterAgentRequest ----

std::expected<std::vector<std::uint8_t>, IpcError> RegisterAgentRequest::encode() const {
  MSG_TRY(messages::detail::check_u16_len("agent_class", agent_class.size()));
  const std::vector<std::uint8_t> token = org_token.encode();
  std::uint64_t len = 147 + std::uint64_t{token.size()} + agent_class.size();
  if (trailer_bytes) len += 5 + std::uint64_t{trailer_bytes->size()};
  else if (trailer_block32) len += 1;
  const bool pair = trailer_block32 && trailer_block64;
  if (pair) len += 97;
  LeWriter w(len);
  w.uint(kVersion, 2);
  w.uint(kRequestKind, 2);
  w.uint(token.size(), 4);
  w.bytes(token);
  w.bytes(ik_i_pub);
  w.bytes(ek_pub);
  w.bytes(mutual_auth_nonce);
  w.bytes(subject_user_id);
  w.bytes(registration_uuid);
  w.uint(agent_class.size(), 2);
  w.text(agent_class);
  w.uint(request_flags, 1);
  w.uint(issued_at, 8);
  if (trailer_bytes) {
    w.uint(1, 1);
    w.uint(trailer_bytes->size(), 4);
    w.bytes(*trailer_bytes);
  } else if (trailer_block32) {
    w.uint(0, 1);
  }
  if (pair) {
    w.uint(1, 1);
    w.bytes(*trailer_block32);
    w.bytes(*trailer_block64);
  }
  return std::move(w).finish();
}

// ---- var-string and billing context ----

std::expected<std::pair<std::string, std::size_t>, IpcError> decode_varstring(Bytes bytes) {
  Reader r(bytes, Endian::Little);
  MSG_TRY(r.need(2));
  const std::uint64_t n = r.u16();
  MSG_TRY(r.need(2 + n));
  std::string s = r.text(n);
  if (!messages::detail::is_utf8(bytes.subspan(2, n))) {
    return std::unexpected(IpcError::invalid_payload("varstring: invalid UTF-8"));
  }
  return std::pair{std::move(s), static_cast<std::size_t>(2 + n)};
}

std::expected<std::pair<BillingContext, std::size_t>, IpcError> BillingContext::decode(Bytes bytes) {
  if (bytes.empty()) return std::unexpected(IpcError::message_too_short(1));
  BillingContext c;
  c.tag = bytes[0];
  if (c.tag != 1 && c.tag != 2) {
    return std::unexpected(
        IpcError::invalid_payload(fmt::format("unknown BillingContext variant: 0x{:02x}", c.tag)));
  }
  std::size_t used = 1;
  for (std::string* text : {&c.first_text, &c.second_text}) {
    auto s = decode_varstring(bytes.subspan(used));
    if (!s) return std::unexpected(std::move(s).error());
    *text = std::move(s->first);
    used += s->second;
  }
  return std::pair{std::move(c), used};
}

// ---- response and rejection ----

std::expected<RegisterAgentResponse, IpcError> RegisterAgentResponse::decode(Bytes bytes) {
  Reader r(bytes, Endian::Little);
  MSG_TRY(r.need(184));
  MSG_TRY(check_version(r));
  RegisterAgentResponse m;
  r.seek(180);
  const std::uint64_t s = r.u32();
  MSG_TRY(r.need(194 + s));
  r.seek(4);
  r.copy(m.ik_sp);
  r.copy(m.spk);
  m.spk_timestamp = r.u64();
  r.copy(m.opk_pub);
  m.current_epoch_id = r.u64();
  r.copy(m.spk_sig);
  r.u32();
  m.encrypted_session = r.bytes(s);
  const std::uint64_t b = r.u16();
  // The billing context and the trailing value behind it must both fit.
  MSG_TRY(r.need(194 + s + b));
  auto billing = BillingContext::decode(bytes.subspan(186 + s, b));
  if (!billing) return std::unexpected(std::move(billing).error());
  m.billing_context = std::move(billing->first);
  r.seek(186 + s + b);
  m.trailing_value = r.u64();
  return m;
}

std::expected<RegisterAgentRejection, IpcError> RegisterAgentRejection::decode(Bytes bytes) {
  Reader r(bytes, Endian::Little);
  MSG_TRY(r.need(8));
  MSG_TRY(check_version(r));
  const std::uint16_t code = r.u16();
  const auto reason = rejection_reason_from_code(code);
  if (!reason) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("unknown reason code: 0x{:04x}", code)));
  }
  RegisterAgentRejection m;
  m.reason = *reason;
  auto message = decode_varstring(bytes.subspan(6));
  if (!message) return std::unexpected(std::move(message).error());
  m.message = std::move(message->first);
  const std::uint64_t end = 6 + std::uint64_t{message->second};
  MSG_TRY(r.need(end + 8));
  r.seek(end);
  m.trailing_value = r.u64();
  return m;
}

}  // namespace vesk_ipc::network::register_agent
