#include "ipc/messages/auth_tqs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "messages_codec.hpp"

namespace vesk_ipc::messages::auth_tqs {

using detail::check_u16_len;
using detail::Reader;
using detail::Writer;

namespace {

constexpr std::uint8_t kTxnPresent = 1;
constexpr std::size_t kMaxScopeEntries = 1024;

std::expected<std::string, IpcError> checked_utf8(std::string s, std::string_view what) {
  if (!detail::is_utf8(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("{}: invalid UTF-8", what)));
  }
  return s;
}

Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The code + u16 message layout of SessionError and MintTokenForAudienceErr.
std::expected<Body, IpcError> encode_error_layout(std::uint16_t code, std::string_view message) {
  MSG_TRY(check_u16_len("message", message.size()));
  Writer w(4 + message.size());
  w.u16(code);
  w.str16(message);
  return std::move(w).finish();
}

std::expected<MintTokenForAudienceErr, IpcError> decode_error_layout(Bytes body) {
  Reader r(body);
  if (body.size() <= 3) return std::unexpected(IpcError::message_too_short(4));
  MintTokenForAudienceErr out;
  out.code = r.u16();
  const std::uint16_t len = r.u16();
  MSG_TRY(r.need(4 + std::uint64_t{len}));
  MSG_TRY_SET(out.message, checked_utf8(r.text(len), "error message"));
  return out;
}

std::expected<void, IpcError> read_hex_digest_field(Reader& r, std::array<std::uint8_t, 32>& out,
                                                    std::string_view field) {
  const std::uint64_t start = r.pos();
  MSG_TRY(r.need(start + 2));
  const std::uint16_t len = r.u16();
  MSG_TRY(r.need(start + 2 + len));
  const std::string hex = r.text(len);
  MSG_TRY_SET(out, decode_lowercase_hex_32(as_bytes(hex), field));
  return {};
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::expected<std::string, IpcError> read_len_prefixed_string(Bytes payload, std::size_t& pos,
                                                              std::string_view field) {
  Reader r(payload);
  r.seek(pos);
  if (pos > payload.size()) return std::unexpected(IpcError::message_too_short(std::uint64_t{pos} + 2));
  auto s = r.str16(field);
  if (s) pos = r.pos();
  return s;
}

std::expected<std::array<std::uint8_t, 32>, IpcError> decode_lowercase_hex_32(Bytes hex,
                                                                            std::string_view field) {
  if (hex.size() != 64) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("{}: expected 64 lowercase hex chars, got {}", field, hex.size())));
  }
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t c = hex[i];
    std::uint8_t nibble;
    if (c >= '0' && c <= '9') nibble = static_cast<std::uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f') nibble = static_cast<std::uint8_t>(c - 'a' + 10);
    else {
      return std::unexpected(IpcError::invalid_payload(
          fmt::format("{}: non-lowercase-hex byte 0x{:02x}", field, c)));
    }
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? nibble << 4 : out[i / 2] | nibble);
  }
  return out;
}

// ---- SetSessionContext (16) ----

std::expected<Body, IpcError> SetSessionContext::encode() const {
  MSG_TRY(check_u16_len("session_id", session_id.size()));
  MSG_TRY(check_u16_len("audience", audience.size()));
  MSG_TRY(check_u16_len("client_id", client_id.size()));
  Writer w(150 + session_id.size() + audience.size() + client_id.size());
  w.str16(session_id);
  w.bytes(k_session_root.span());
  w.bytes(sek_public);
  w.u64(sek_id);
  w.bytes(verifier_secret.span());
  w.bytes(tqs_secret.span());
  w.u64(policy_epoch);
  w.blob16(audience);
  w.blob16(client_id);
  return std::move(w).finish();
}

std::expected<SetSessionContext, IpcError> SetSessionContext::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(2));
  const std::uint16_t n = r.u16();
  MSG_TRY(r.need(std::uint64_t{n} + 146));
  SetSessionContext out;
  MSG_TRY_SET(out.session_id, checked_utf8(r.text(n), "session_id"));
  r.copy(out.k_session_root.span());
  r.copy(out.sek_public);
  out.sek_id = r.u64();
  r.copy(out.verifier_secret.span());
  r.copy(out.tqs_secret.span());
  out.policy_epoch = r.u64();
  // The two trailing fields are optional as a whole, but a length prefix that
  // is present must be complete and must fit: otherwise a cut or corrupt
  // hand-over would yield a wrong audience and a client id taken from the
  // audience's own bytes.
  for (auto* field : {&out.audience, &out.client_id}) {
    if (r.at_end()) break;
    const std::uint64_t start = r.pos();
    MSG_TRY(r.need(start + 2));
    const std::uint16_t len = r.u16();
    MSG_TRY(r.need(start + 2 + len));
    *field = r.bytes(len);
  }
  return out;
}

// ---- EpochRotation (19) ----

std::expected<EpochRotation, IpcError> EpochRotation::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(40));
  EpochRotation out;
  out.new_policy_epoch = r.u64();
  r.copy(out.new_k_priv.span());
  return out;
}

// ---- SetMintPolicy (20, 22) ----

Body SetMintPolicy::encode() const {
  Writer w(12 + std::uint64_t{policy_json.size()});
  w.u64(policy_seq);
  w.u32(static_cast<std::uint32_t>(policy_json.size()));
  w.bytes(policy_json);
  return std::move(w).finish();
}

std::expected<SetMintPolicy, IpcError> SetMintPolicy::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(12));
  SetMintPolicy out;
  out.policy_seq = r.u64();
  const std::uint32_t len = r.u32();
  MSG_TRY(r.need(12 + std::uint64_t{len}));
  out.policy_json = r.bytes(len);
  return out;
}

// ---- SuspendSession (23), ResumeSession (24) ----

std::expected<Body, IpcError> SuspendSession::encode() const {
  MSG_TRY(check_u16_len("agent_instance_id", agent_instance_id.size()));
  MSG_TRY(check_u16_len("reason", reason.size()));
  Writer w(4 + agent_instance_id.size() + reason.size());
  w.str16(agent_instance_id);
  w.str16(reason);
  return std::move(w).finish();
}

std::expected<SuspendSession, IpcError> SuspendSession::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(2));
  const std::uint16_t n = r.u16();
  // The second length prefix must be there as well.
  MSG_TRY(r.need(std::uint64_t{n} + 4));
  SuspendSession out;
  MSG_TRY_SET(out.agent_instance_id, checked_utf8(r.text(n), "agent_instance_id"));
  const std::uint16_t m = r.u16();
  MSG_TRY(r.need(std::uint64_t{n} + 4 + m));
  MSG_TRY_SET(out.reason, checked_utf8(r.text(m), "reason"));
  return out;
}

std::expected<ResumeSession, IpcError> ResumeSession::decode(Bytes body) {
  Reader r(body);
  ResumeSession out;
  MSG_TRY_SET(out.agent_instance_id, r.str16("agent_instance_id"));
  return out;
}

// ---- SetIntent (29), ClearIntent (31) ----

Body SetIntent::encode() const {
  const std::uint64_t len = 41 + (txn_id ? 16 : 0) + std::uint64_t{user_raw_intent.size()} +
                            intent_hash.size();
  Writer w(len);
  w.u64(session_id);
  w.u8(txn_id ? kTxnPresent : 0);
  if (txn_id) w.bytes(*txn_id);
  w.u32(static_cast<std::uint32_t>(user_raw_intent.size()));
  w.text(user_raw_intent);
  w.u32(static_cast<std::uint32_t>(intent_hash.size()));
  w.text(intent_hash);
  w.u64(issued_at);
  w.u64(policy_epoch);
  w.u64(policy_seq);
  return std::move(w).finish();
}

std::expected<SetIntent, IpcError> SetIntent::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(41));
  SetIntent out;
  out.session_id = r.u64();
  if (r.u8() == kTxnPresent) {
    out.txn_id.emplace();
    r.copy(*out.txn_id);
  }
  std::uint64_t at = r.pos();
  const std::uint32_t a = r.u32();
  MSG_TRY(r.need(at + 4 + a));
  MSG_TRY_SET(out.user_raw_intent, checked_utf8(r.text(a), "user_raw_intent"));
  at = r.pos();
  MSG_TRY(r.need(at + 4));
  const std::uint32_t b = r.u32();
  MSG_TRY(r.need(at + 4 + b));
  MSG_TRY_SET(out.intent_hash, checked_utf8(r.text(b), "intent_hash"));
  MSG_TRY(r.need(at + 4 + b + 24));
  out.issued_at = r.u64();
  out.policy_epoch = r.u64();
  out.policy_seq = r.u64();
  return out;
}

Body ClearIntent::encode() const {
  Writer w(txn_id ? 49 : 33);
  w.u64(session_id);
  w.u8(txn_id ? kTxnPresent : 0);
  if (txn_id) w.bytes(*txn_id);
  w.u64(policy_epoch);
  w.u64(policy_seq);
  w.u64(cleared_at);
  return std::move(w).finish();
}

std::expected<ClearIntent, IpcError> ClearIntent::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(33));
  ClearIntent out;
  out.session_id = r.u64();
  if (r.u8() == kTxnPresent) {
    MSG_TRY(r.need(49));
    out.txn_id.emplace();
    r.copy(*out.txn_id);
  }
  out.policy_epoch = r.u64();
  out.policy_seq = r.u64();
  out.cleared_at = r.u64();
  return out;
}

// ---- CibaApproval (25), CibaDenied (26) ----

std::expected<Body, IpcError> CibaApproval::encode() const {
  MSG_TRY(check_u16_len("pending_id", pending_id.size()));
  MSG_TRY(check_u16_len("agent_instance_id", agent_instance_id.size()));
  Writer w(86 + pending_id.size() + agent_instance_id.size());
  w.str16(pending_id);
  w.str16(agent_instance_id);
  w.u16(64);
  for (std::uint8_t b : approved_digest) {
    w.u8(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    w.u8(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
  }
  w.u64(approved_at);
  w.u64(expires_at);
  return std::move(w).finish();
}

std::expected<CibaApproval, IpcError> CibaApproval::decode(Bytes body) {
  Reader r(body);
  CibaApproval out;
  MSG_TRY_SET(out.pending_id, r.str16("pending_id"));
  MSG_TRY_SET(out.agent_instance_id, r.str16("agent_instance_id"));
  MSG_TRY(read_hex_digest_field(r, out.approved_digest, "approved_digest"));
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 8));
  out.approved_at = r.u64();
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 8));
  out.expires_at = r.u64();
  MSG_TRY(detail::no_trailing(r, "CibaApproval"));
  return out;
}

std::expected<Body, IpcError> CibaDenied::encode() const {
  MSG_TRY(check_u16_len("pending_id", pending_id.size()));
  MSG_TRY(check_u16_len("agent_instance_id", agent_instance_id.size()));
  MSG_TRY(check_u16_len("reason", reason.size()));
  Writer w(14 + pending_id.size() + agent_instance_id.size() + reason.size());
  for (const std::string* s : {&pending_id, &agent_instance_id, &reason}) w.str16(*s);
  w.u64(denied_at);
  return std::move(w).finish();
}

std::expected<CibaDenied, IpcError> CibaDenied::decode(Bytes body) {
  Reader r(body);
  CibaDenied out;
  MSG_TRY_SET(out.pending_id, r.str16("pending_id"));
  MSG_TRY_SET(out.agent_instance_id, r.str16("agent_instance_id"));
  MSG_TRY_SET(out.reason, r.str16("reason"));
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 8));
  out.denied_at = r.u64();
  MSG_TRY(detail::no_trailing(r, "CibaDenied"));
  return out;
}

// ---- MintTokenForAudience (33) and its replies (34, 35) ----

namespace {
constexpr std::uint8_t kFlagBinding = 0x01;
constexpr std::uint8_t kFlagClaimedHash = 0x08;
}  // namespace

std::expected<Body, IpcError> MintTokenForAudience::encode() const {
  MSG_TRY(check_u16_len("audience", audience.size()));
  MSG_TRY(check_u16_len("agent_instance_id", agent_instance_id.size()));
  MSG_TRY(check_u16_len("scope", scope.size()));
  std::uint64_t len = 10 + std::uint64_t{audience.size()} + agent_instance_id.size();
  for (const auto& entry : scope) {
    MSG_TRY(check_u16_len("scope_entry", entry.size()));
    len += 2 + entry.size();
  }
  const bool tail = idp_binding || claimed_intent_hash ||
                    idp_binding_requirement != IdpBindingRequirement::None;
  if (tail) {
    len += 1;
    if (idp_binding) len += 4 + std::uint64_t{idp_binding->size()};
    if (claimed_intent_hash) len += 32;
  }
  Writer w(len);
  w.str16(audience);
  w.str16(agent_instance_id);
  w.u32(ttl_seconds);
  w.u16(static_cast<std::uint16_t>(scope.size()));
  for (const auto& entry : scope) {
    w.str16(entry);
  }
  if (tail) {
    std::uint8_t flags = static_cast<std::uint8_t>(static_cast<std::uint8_t>(idp_binding_requirement) << 1);
    if (idp_binding) flags |= kFlagBinding;
    if (claimed_intent_hash) flags |= kFlagClaimedHash;
    w.u8(flags);
    if (idp_binding) {
      w.u32(static_cast<std::uint32_t>(idp_binding->size()));
      w.bytes(*idp_binding);
    }
    if (claimed_intent_hash) w.bytes(*claimed_intent_hash);
  }
  return std::move(w).finish();
}

std::expected<MintTokenForAudience, IpcError> MintTokenForAudience::decode(Bytes body) {
  Reader r(body);
  MintTokenForAudience out;
  MSG_TRY(r.need(2));
  const std::uint16_t a = r.u16();
  MSG_TRY(r.need(std::uint64_t{a} + 2));
  MSG_TRY_SET(out.audience, checked_utf8(r.text(a), "audience"));
  MSG_TRY(r.need(std::uint64_t{a} + 4));
  const std::uint16_t b = r.u16();
  MSG_TRY(r.need(std::uint64_t{a} + 4 + b));
  MSG_TRY_SET(out.agent_instance_id, checked_utf8(r.text(b), "agent_instance_id"));
  const std::uint64_t c = std::uint64_t{a} + 4 + b;
  MSG_TRY(r.need(c + 4));
  MSG_TRY(r.need(c + 6));
  out.ttl_seconds = r.u32();
  const std::uint16_t count = r.u16();
  // A backstop against a peer that makes the reader allocate without bound.
  if (count > kMaxScopeEntries) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("scope_count {} exceeds backstop ceiling 1024", count)));
  }
  // Each entry takes at least its two-byte length.
  out.scope.reserve(std::min<std::size_t>(count, r.remaining() / 2));
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = r.pos();
    MSG_TRY(r.need(at + 2));
    const std::uint16_t len = r.u16();
    MSG_TRY(r.need(at + 2 + len));
    std::string entry;
    MSG_TRY_SET(entry, checked_utf8(r.text(len), "scope entry"));
    out.scope.push_back(std::move(entry));
  }
  if (r.at_end()) return out;
  const std::uint64_t f = r.pos();
  const std::uint8_t flags = r.u8();
  out.idp_binding_requirement = static_cast<IdpBindingRequirement>((flags >> 1) & 0x03);
  if (flags & kFlagBinding) {
    MSG_TRY(r.need(f + 5));
    const std::uint32_t len = r.u32();
    MSG_TRY(r.need(f + 5 + len));
    out.idp_binding = r.bytes(len);
  }
  if (flags & kFlagClaimedHash) {
    MSG_TRY(r.need(std::uint64_t{r.pos()} + 32));
    out.claimed_intent_hash.emplace();
    r.copy(*out.claimed_intent_hash);
  }
  return out;
}

Body MintTokenForAudienceOk::encode() const {
  Writer w(20 + std::uint64_t{token_bytes.size()});
  w.u64(session_id);
  w.u64(expires_at);
  w.u32(static_cast<std::uint32_t>(token_bytes.size()));
  w.bytes(token_bytes);
  return std::move(w).finish();
}

std::expected<MintTokenForAudienceOk, IpcError> MintTokenForAudienceOk::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(20));
  MintTokenForAudienceOk out;
  out.session_id = r.u64();
  out.expires_at = r.u64();
  const std::uint32_t len = r.u32();
  MSG_TRY(r.need(20 + std::uint64_t{len}));
  out.token_bytes = r.bytes(len);
  return out;
}

std::expected<Body, IpcError> MintTokenForAudienceErr::encode() const {
  return encode_error_layout(code, message);
}

std::expected<MintTokenForAudienceErr, IpcError> MintTokenForAudienceErr::decode(Bytes body) {
  return decode_error_layout(body);
}

// ---- responses and the parser ----

std::expected<Encoded, IpcError> AuthTqsResponse::encode() const {
  struct Visitor {
    std::expected<Encoded, IpcError> operator()(const SetSessionContextAck&) const {
      return Encoded{type::kSetSessionContextAck, {}};
    }
    std::expected<Encoded, IpcError> operator()(const SetMintPolicyAck&) const {
      return Encoded{type::kSetMintPolicyAck, {}};
    }
    std::expected<Encoded, IpcError> operator()(const SetIntentAck&) const {
      return Encoded{type::kSetIntentAck, {}};
    }
    std::expected<Encoded, IpcError> operator()(const ClearIntentAck&) const {
      return Encoded{type::kClearIntentAck, {}};
    }
    std::expected<Encoded, IpcError> operator()(const SessionError& e) const {
      return wrap(type::kSessionError, encode_error_layout(e.code, e.message));
    }
    std::expected<Encoded, IpcError> operator()(const MintTokenForAudienceOk& ok) const {
      return Encoded{type::kMintTokenForAudienceOk, ok.encode()};
    }
    std::expected<Encoded, IpcError> operator()(const MintTokenForAudienceErr& e) const {
      return wrap(type::kMintTokenForAudienceErr, e.encode());
    }
    static std::expected<Encoded, IpcError> wrap(std::uint8_t t, std::expected<Body, IpcError> body) {
      if (!body) return std::unexpected(std::move(body).error());
      return Encoded{t, std::move(*body)};
    }
  };
  return std::visit(Visitor{}, value);
}

namespace {

template <typename Record>
std::expected<AuthTqsMessage, IpcError> as_request(std::expected<Record, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return AuthTqsMessage{AuthTqsRequest{std::move(*r)}};
}

template <typename Record>
std::expected<AuthTqsMessage, IpcError> as_response(std::expected<Record, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return AuthTqsMessage{AuthTqsResponse{std::move(*r)}};
}

}  // namespace

std::expected<AuthTqsMessage, IpcError> parse_auth_tqs_message(std::uint8_t t, Bytes payload) {
  switch (t) {
    case type::kSetSessionContext: return as_request(SetSessionContext::decode(payload));
    case type::kEpochRotation: return as_request(EpochRotation::decode(payload));
    case type::kSetMintPolicy: return as_request(SetMintPolicy::decode(payload));
    case type::kUpdateMintPolicy: {
      auto p = SetMintPolicy::decode(payload);
      if (!p) return std::unexpected(std::move(p).error());
      return AuthTqsMessage{AuthTqsRequest{UpdateMintPolicy{std::move(*p)}}};
    }
    case type::kSuspendSession: return as_request(SuspendSession::decode(payload));
    case type::kResumeSession: return as_request(ResumeSession::decode(payload));
    case type::kCibaApproval: return as_request(CibaApproval::decode(payload));
    case type::kCibaDenied: return as_request(CibaDenied::decode(payload));
    case type::kSetIntent: return as_request(SetIntent::decode(payload));
    case type::kClearIntent: return as_request(ClearIntent::decode(payload));
    case type::kMintTokenForAudience: return as_request(MintTokenForAudience::decode(payload));
    // Acknowledgements carry nothing; whatever payload they have is ignored.
    case type::kSetSessionContextAck: return AuthTqsMessage{AuthTqsResponse{SetSessionContextAck{}}};
    case type::kSetMintPolicyAck: return AuthTqsMessage{AuthTqsResponse{SetMintPolicyAck{}}};
    case type::kSetIntentAck: return AuthTqsMessage{AuthTqsResponse{SetIntentAck{}}};
    case type::kClearIntentAck: return AuthTqsMessage{AuthTqsResponse{ClearIntentAck{}}};
    case type::kSessionError: {
      auto e = decode_error_layout(payload);
      if (!e) return std::unexpected(std::move(e).error());
      return AuthTqsMessage{AuthTqsResponse{SessionError{e->code, std::move(e->message)}}};
    }
    case type::kMintTokenForAudienceOk: return as_response(MintTokenForAudienceOk::decode(payload));
    case type::kMintTokenForAudienceErr: return as_response(MintTokenForAudienceErr::decode(payload));
    default: return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::auth_tqs
