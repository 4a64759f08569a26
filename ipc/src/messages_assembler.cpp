#include "ipc/messages/assembler.hpp"

#include <fmt/format.h>

#include "messages_codec.hpp"

namespace vesk_ipc::messages::assembler {

using detail::check_u16_len;
using detail::check_u8_len;
using detail::Reader;
using detail::Writer;

namespace {

constexpr std::uint8_t kFlagIntentHash = 0x01;
constexpr std::uint8_t kFlagToolArguments = 0x02;
constexpr std::uint8_t kFlagContentType = 0x04;
constexpr std::uint8_t kEnvelopePresent = 1;

// Text copied out of the body, refused with `message` when not UTF-8.
std::expected<std::string, IpcError> utf8_text(Reader& r, std::size_t n, std::string_view message) {
  std::string s = r.text(n);
  if (!detail::is_utf8(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) {
    return std::unexpected(IpcError::invalid_payload(std::string(message)));
  }
  return s;
}

// A u16-length text whose prefix and content are checked against the body.
std::expected<std::string, IpcError> checked_str16(Reader& r, std::string_view message) {
  const std::uint64_t at = r.pos();
  MSG_TRY(r.need(at + 2));
  const std::uint16_t len = r.u16();
  MSG_TRY(r.need(at + 2 + len));
  return utf8_text(r, len, message);
}

}  // namespace

// ---- PrepareInvocation (85) ----

std::expected<Encoded, IpcError> PrepareInvocation::encode() const {
  MSG_TRY(check_u16_len("agent_instance_id", agent_instance_id.size()));
  MSG_TRY(check_u8_len("method", http_method.size()));
  MSG_TRY(check_u16_len("url", target_rs_url.size()));
  std::uint64_t len = 2 + std::uint64_t{agent_instance_id.size()} + 8 + 4 + scope_json.size() + 1 +
                      http_method.size() + 2 + target_rs_url.size() + 32 + 1;
  std::uint8_t flags = 0;
  if (claimed_intent_hash) {
    MSG_TRY(check_u16_len("claimed_intent_hash", claimed_intent_hash->size()));
    flags |= kFlagIntentHash;
    len += 2 + claimed_intent_hash->size();
  }
  if (tool_arguments) {
    flags |= kFlagToolArguments;
    len += 4 + std::uint64_t{tool_arguments->size()};
  }
  if (content_type) {
    MSG_TRY(check_u16_len("content_type", content_type->size()));
    flags |= kFlagContentType;
    len += 2 + content_type->size();
  }
  Writer w(len);
  w.str16(agent_instance_id);
  w.u64(session_id);
  w.u32(static_cast<std::uint32_t>(scope_json.size()));
  w.bytes(scope_json);
  w.str8(http_method);
  w.str16(target_rs_url);
  w.bytes(aud_hash);
  w.u8(flags);
  if (claimed_intent_hash) w.str16(*claimed_intent_hash);
  if (tool_arguments) {
    w.u32(static_cast<std::uint32_t>(tool_arguments->size()));
    w.bytes(*tool_arguments);
  }
  if (content_type) w.str16(*content_type);
  return Encoded{type::kPrepareInvocation, std::move(w).finish()};
}

std::expected<PrepareInvocation, IpcError> PrepareInvocation::decode(Bytes body) {
  Reader r(body);
  PrepareInvocation m;
  MSG_TRY(r.need(2));
  const std::uint64_t a = r.u16();
  MSG_TRY(r.need(14 + a));
  MSG_TRY_SET(m.agent_instance_id, utf8_text(r, a, "PrepareInvocation agent_instance_id UTF-8"));
  m.session_id = r.u64();
  const std::uint64_t s = r.u32();
  const std::uint64_t p = 14 + a + s;
  MSG_TRY(r.need(p + 36));
  m.scope_json = r.bytes(s);
  const std::uint64_t method_len = r.u8();
  MSG_TRY(r.need(p + method_len + 3));
  MSG_TRY_SET(m.http_method, utf8_text(r, method_len, "PrepareInvocation http_method UTF-8"));
  const std::uint64_t u = r.u16();
  MSG_TRY(r.need(p + method_len + u + 36));
  MSG_TRY_SET(m.target_rs_url, utf8_text(r, u, "PrepareInvocation target_rs_url UTF-8"));
  r.copy(m.aud_hash);
  const std::uint8_t flags = r.u8();
  if (flags & kFlagIntentHash) {
    MSG_TRY_SET(m.claimed_intent_hash, checked_str16(r, "PrepareInvocation claimed_intent_hash UTF-8"));
  }
  if (flags & kFlagToolArguments) {
    const std::uint64_t at = r.pos();
    MSG_TRY(r.need(at + 4));
    const std::uint32_t len = r.u32();
    MSG_TRY(r.need(at + 4 + len));
    m.tool_arguments = r.bytes(len);
  }
  if (flags & kFlagContentType) {
    MSG_TRY_SET(m.content_type, checked_str16(r, "PrepareInvocation content_type UTF-8"));
  }
  return m;
}

// ---- TokenDelivery (80) ----

namespace {

std::expected<std::uint64_t, IpcError> token_delivery_len(const TokenDelivery& d) {
  MSG_TRY(check_u16_len("pop_proof", d.pop_proof.size()));
  std::uint64_t len = 78 + std::uint64_t{d.token_bytes.size()} + d.pop_proof.size();
  if (const auto& env = d.pop_envelope) {
    MSG_TRY(check_u8_len("method_upper", env->method_upper.size()));
    MSG_TRY(check_u16_len("canonical_url", env->canonical_url.size()));
    len += 84 + env->method_upper.size() + env->canonical_url.size();
  }
  return len;
}

void write_token_delivery(Writer& w, const TokenDelivery& d) {
  w.u64(d.session_id);
  w.u32(static_cast<std::uint32_t>(d.token_bytes.size()));
  w.bytes(d.token_bytes);
  w.bytes(d.response_key.span());
  w.bytes(d.expected_intent_hash);
  w.blob16(d.pop_proof);
  if (const auto& env = d.pop_envelope) {
    w.u8(kEnvelopePresent);
    w.bytes(env->request_nonce);
    w.bytes(env->body_hash);
    w.bytes(env->tool_args_hash);
    w.str8(env->method_upper);
    w.str16(env->canonical_url);
  }
}

}  // namespace

std::expected<Encoded, IpcError> TokenDelivery::encode() const {
  std::uint64_t len = 0;
  MSG_TRY_SET(len, token_delivery_len(*this));
  Writer w(len);
  write_token_delivery(w, *this);
  return Encoded{type::kTokenDelivery, std::move(w).finish()};
}

std::expected<TokenDelivery, IpcError> TokenDelivery::decode(Bytes body) {
  Reader r(body);
  TokenDelivery d;
  MSG_TRY(r.need(12));
  d.session_id = r.u64();
  const std::uint64_t t = r.u32();
  MSG_TRY(r.need(78 + t));
  d.token_bytes = r.bytes(t);
  r.copy(d.response_key.span());
  r.copy(d.expected_intent_hash);
  const std::uint64_t q = r.u16();
  MSG_TRY(r.need(78 + t + q));
  d.pop_proof = r.bytes(q);
  if (r.at_end()) return d;
  const std::uint64_t x = 78 + t + q;
  const std::uint8_t flag = r.u8();
  if (flag != kEnvelopePresent) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("TokenDelivery: unknown env_flag 0x{:02x}", flag)));
  }
  MSG_TRY(r.need(x + 82));
  PopV2Envelope env;
  r.copy(env.request_nonce);
  r.copy(env.body_hash);
  r.copy(env.tool_args_hash);
  const std::uint64_t n = r.u8();
  MSG_TRY(r.need(x + n + 84));
  MSG_TRY_SET(env.method_upper, utf8_text(r, n, "TokenDelivery method_upper UTF-8"));
  const std::uint64_t v = r.u16();
  MSG_TRY(r.need(x + n + v + 84));
  MSG_TRY_SET(env.canonical_url, utf8_text(r, v, "TokenDelivery canonical_url UTF-8"));
  d.pop_envelope = std::move(env);
  return d;
}

// ---- ModeSignal (81), PendingNotification (86) ----

Encoded ModeSignal::encode() const {
  Writer w(1);
  w.u8(static_cast<std::uint8_t>(mode));
  return {type::kModeSignal, std::move(w).finish()};
}

std::expected<Encoded, IpcError> PendingNotification::encode() const {
  MSG_TRY(check_u16_len("request_id", request_id.size()));
  Writer w(3 + request_id.size());
  w.str16(request_id);
  w.u8(kind);
  return Encoded{type::kPendingNotification, std::move(w).finish()};
}

// ---- PendingReply (91), TokenStatus (93) ----

std::expected<Encoded, IpcError> PendingReply::encode() const {
  MSG_TRY(check_u16_len("pending_id", pending_id.size()));
  MSG_TRY(check_u16_len("reason", reason.size()));
  Writer w(20 + pending_id.size() + reason.size());
  w.str16(pending_id);
  w.u64(expires_at);
  w.u64(poll_interval_ms);
  w.str16(reason);
  return Encoded{type::kPendingReply, std::move(w).finish()};
}

std::expected<PendingReply, IpcError> PendingReply::decode(Bytes body) {
  Reader r(body);
  PendingReply m;
  MSG_TRY_SET(m.pending_id, r.str16("pending_id"));
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 8));
  m.expires_at = r.u64();
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 8));
  m.poll_interval_ms = r.u64();
  MSG_TRY_SET(m.reason, r.str16("reason"));
  MSG_TRY(detail::no_trailing(r, "PendingReply"));
  return m;
}

std::expected<Encoded, IpcError> TokenStatus::encode() const {
  MSG_TRY(check_u16_len("pending_id", pending_id.size()));
  Writer w(2 + pending_id.size());
  w.str16(pending_id);
  return Encoded{type::kTokenStatus, std::move(w).finish()};
}

std::expected<TokenStatus, IpcError> TokenStatus::decode(Bytes body) {
  Reader r(body);
  TokenStatus m;
  MSG_TRY_SET(m.pending_id, r.str16("pending_id"));
  MSG_TRY(detail::no_trailing(r, "TokenStatus"));
  return m;
}

// ---- PollResult (92) ----

std::expected<Encoded, IpcError> PollResult::encode() const {
  std::uint64_t bundle_len = 0;
  if (ready_bundle) MSG_TRY_SET(bundle_len, token_delivery_len(*ready_bundle));
  if (reason) MSG_TRY(check_u16_len("reason", reason->size()));
  const std::uint64_t len = 3 + (ready_bundle ? 4 + bundle_len : 0) + (reason ? 2 + reason->size() : 0);
  Writer w(len);
  w.u8(static_cast<std::uint8_t>(status));
  w.u8(ready_bundle ? 1 : 0);
  if (ready_bundle) {
    w.u32(static_cast<std::uint32_t>(bundle_len));
    write_token_delivery(w, *ready_bundle);
  }
  w.u8(reason ? 1 : 0);
  if (reason) w.str16(*reason);
  return Encoded{type::kPollResult, std::move(w).finish()};
}

std::expected<PollResult, IpcError> PollResult::decode(Bytes body) {
  Reader r(body);
  PollResult m;
  MSG_TRY(r.need(1));
  const std::uint8_t status = r.u8();
  if (status > static_cast<std::uint8_t>(vesk_trust::PendingStatus::Error)) {
    return std::unexpected(
        IpcError::invalid_payload(fmt::format("PollResult: unknown PendingStatus discriminant {}", status)));
  }
  m.status = static_cast<vesk_trust::PendingStatus>(status);
  MSG_TRY(r.need(2));
  const std::uint8_t bundle_flag = r.u8();
  if (bundle_flag == 0) {
    MSG_TRY(r.need(3));
  } else if (bundle_flag == 1) {
    MSG_TRY(r.need(6));
    const std::uint64_t l = r.u32();
    MSG_TRY(r.need(6 + l));
    auto bundle = TokenDelivery::decode(body.subspan(6, l));
    if (!bundle) return std::unexpected(std::move(bundle).error());
    m.ready_bundle = std::move(*bundle);
    r.seek(6 + l);
    MSG_TRY(r.need(7 + l));
  } else {
    return std::unexpected(IpcError::invalid_payload(fmt::format("PollResult: invalid bundle_flag {}", bundle_flag)));
  }
  const std::uint8_t reason_flag = r.u8();
  if (reason_flag == 1) {
    MSG_TRY_SET(m.reason, r.str16("reason"));
  } else if (reason_flag != 0) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("PollResult: invalid reason_flag {}", reason_flag)));
  }
  MSG_TRY(detail::no_trailing(r, "PollResult"));
  // An unapproved hold must never hand out a token.
  if (m.ready_bundle && m.status != vesk_trust::PendingStatus::Approved) {
    return std::unexpected(IpcError::invalid_payload("PollResult: ready_bundle present with non-Approved status"));
  }
  return m;
}

}  // namespace vesk_ipc::messages::assembler
