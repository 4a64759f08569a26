#include "ipc/messages/precompute_jit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "messages_codec.hpp"
#include "messages_json.hpp"

namespace vesk_ipc::messages::precompute_jit {

using detail::check_u16_len;
using detail::Reader;
using detail::Writer;

namespace {

constexpr std::string_view kLogTarget = "vesk_ipc::messages::precompute_jit";
constexpr std::uint64_t kPartialTokenLen = 220;
constexpr std::uint8_t kFlagConstraints = 0x01;
constexpr std::uint8_t kFlagPurpose = 0x02;
constexpr std::uint8_t kFlagTxnId = 0x04;
constexpr std::uint8_t kFlagIntentHash = 0x08;

// A body that must be exactly `len` bytes; shorter or longer is refused
// naming `len`.
std::expected<void, IpcError> exactly(Bytes body, std::uint64_t len) {
  if (body.size() != len) return std::unexpected(IpcError::message_too_short(len));
  return {};
}

std::uint16_t capped_u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)); }

std::uint64_t capped_list_len(const std::vector<std::string>& list) {
  std::uint64_t len = 2;
  const std::size_t count = capped_u16(list.size());
  for (std::size_t i = 0; i < count; ++i) len += 2 + capped_u16(list[i].size());
  return len;
}

void write_capped_list(Writer& w, const std::vector<std::string>& list) {
  const std::uint16_t count = capped_u16(list.size());
  w.u16(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t len = capped_u16(list[i].size());
    w.u16(len);
    w.text(std::string_view(list[i]).substr(0, len));
  }
}

std::expected<void, IpcError> read_lossy_list(Reader& r, std::vector<std::string>& out) {
  const std::uint16_t count = r.u16();
  // Each entry takes at least its two-byte length: a count the rest of the
  // body cannot hold must not size the list before the reads refuse it.
  out.reserve(std::min<std::size_t>(count, r.remaining() / 2));
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = r.pos();
    MSG_TRY(r.need(at + 2));
    const std::uint16_t len = r.u16();
    MSG_TRY(r.need(at + 2 + len));
    out.push_back(brelk::utf8_lossy(r.text(len)));
  }
  return {};
}

}  // namespace

std::expected<void, IpcError> push_str_u16(Body& buffer, std::string_view text, std::string_view field) {
  MSG_TRY(check_u16_len(field, text.size()));
  const std::uint8_t len[2] = {static_cast<std::uint8_t>(text.size() >> 8),
                               static_cast<std::uint8_t>(text.size())};
  buffer.append(Bytes(len, 2));
  buffer.append(text);
  return {};
}

// ---- fixed-size messages ----

Encoded PartialTokenPushMessage::encode() const {
  Writer w(kPartialTokenLen);
  w.bytes(k_tok.span());
  w.bytes(tqs_sk_bytes.span());
  w.bytes(tqs_pk_bytes);
  w.bytes(r_tok_bytes);
  w.bytes(r_tok_scalar_bytes.span());
  w.bytes(token_iv);
  w.bytes(jti);
  w.u64(session_id);
  w.u64(policy_epoch);
  w.u64(issued_at);
  w.u64(expires_at);
  return {type::kPartialTokenPush, std::move(w).finish()};
}

Encoded KPrivUpdateMessage::encode() const {
  Writer w(40);
  w.u64(new_policy_epoch);
  w.bytes(new_k_priv.span());
  return {type::kKPrivUpdate, std::move(w).finish()};
}

Encoded DrainPoolMessage::encode() const {
  Writer w(8);
  w.u64(session_id);
  return {type::kDrainPool, std::move(w).finish()};
}

Encoded ResumePoolMessage::encode() const {
  Writer w(8);
  w.u64(session_id);
  return {type::kResumePool, std::move(w).finish()};
}

Encoded DrainAcknowledgedMessage::encode() const {
  Writer w(3);
  w.u8(jit_index);
  w.u16(drained_count);
  return {type::kDrainAcknowledged, std::move(w).finish()};
}

Encoded PoolStateMessage::encode() const {
  Writer w(5);
  w.u8(jit_index);
  w.u16(available);
  w.u16(capacity);
  return {type::kPoolState, std::move(w).finish()};
}

Encoded IntentUpdateMessage::encode() const {
  Writer w(txn_id ? 65 : 49);
  w.u64(session_id);
  w.u8(txn_id ? 1 : 0);
  if (txn_id) w.bytes(*txn_id);
  w.bytes(intent_hash);
  w.u64(issued_at);
  return {type::kIntentUpdate, std::move(w).finish()};
}

Encoded IntentClearMessage::encode() const {
  Writer w(txn_id ? 25 : 9);
  w.u64(session_id);
  w.u8(txn_id ? 1 : 0);
  if (txn_id) w.bytes(*txn_id);
  return {type::kIntentClear, std::move(w).finish()};
}

namespace {

std::expected<PartialTokenPushMessage, IpcError> decode_partial_token(Bytes body) {
  MSG_TRY(exactly(body, kPartialTokenLen));
  Reader r(body);
  PartialTokenPushMessage m;
  r.copy(m.k_tok.span());
  r.copy(m.tqs_sk_bytes.span());
  r.copy(m.tqs_pk_bytes);
  r.copy(m.r_tok_bytes);
  r.copy(m.r_tok_scalar_bytes.span());
  r.copy(m.token_iv);
  r.copy(m.jti);
  m.session_id = r.u64();
  m.policy_epoch = r.u64();
  m.issued_at = r.u64();
  m.expires_at = r.u64();
  return m;
}

std::expected<KPrivUpdateMessage, IpcError> decode_k_priv_update(Bytes body) {
  MSG_TRY(exactly(body, 40));
  Reader r(body);
  KPrivUpdateMessage m;
  m.new_policy_epoch = r.u64();
  r.copy(m.new_k_priv.span());
  return m;
}

std::expected<IntentUpdateMessage, IpcError> decode_intent_update(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(49));
  IntentUpdateMessage m;
  m.session_id = r.u64();
  const std::uint8_t has_txn = r.u8();
  if (has_txn == 1) {
    MSG_TRY(r.need(65));
    m.txn_id.emplace();
    r.copy(*m.txn_id);
  } else if (has_txn != 0) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("IntentUpdate has_txn_id must be 0 or 1, got {}", has_txn)));
  }
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 40));
  r.copy(m.intent_hash);
  m.issued_at = r.u64();
  return m;
}

std::expected<IntentClearMessage, IpcError> decode_intent_clear(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(9));
  IntentClearMessage m;
  m.session_id = r.u64();
  const std::uint8_t has_txn = r.u8();
  if (has_txn == 0) {
    MSG_TRY(exactly(body, 9));
  } else if (has_txn == 1) {
    MSG_TRY(exactly(body, 25));
    m.txn_id.emplace();
    r.copy(*m.txn_id);
  } else {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("IntentClear has_txn_id must be 0 or 1, got {}", has_txn)));
  }
  return m;
}

}  // namespace

// ---- SessionInit (118) ----

std::expected<Encoded, IpcError> SessionInitMessage::encode() const {
  MSG_TRY(check_u16_len("audience", audience.size()));
  MSG_TRY(check_u16_len("client_id", client_id.size()));
  if (session_id_text) MSG_TRY(check_u16_len("session_id_text", session_id_text->size()));
  Writer w(148 + audience.size() + client_id.size() + (session_id_text ? 2 + session_id_text->size() : 0));
  w.u64(session_id);
  w.u64(policy_epoch);
  w.bytes(k_priv.span());
  w.bytes(verifier_secret.span());
  w.bytes(sek_public_bytes);
  w.bytes(pop_priv.span());
  w.blob16(audience);
  w.blob16(client_id);
  if (session_id_text) w.str16(*session_id_text);
  return Encoded{type::kSessionInit, std::move(w).finish()};
}

std::expected<SessionInitMessage, IpcError> SessionInitMessage::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(146));
  SessionInitMessage m;
  m.session_id = r.u64();
  m.policy_epoch = r.u64();
  r.copy(m.k_priv.span());
  r.copy(m.verifier_secret.span());
  r.copy(m.sek_public_bytes);
  r.copy(m.pop_priv.span());
  const std::uint16_t l1 = r.u16();
  MSG_TRY(r.need(148 + std::uint64_t{l1}));
  m.audience = r.bytes(l1);
  const std::uint16_t l2 = r.u16();
  MSG_TRY(r.need(148 + std::uint64_t{l1} + l2));
  m.client_id = r.bytes(l2);
  // An older precompute ends here.
  if (r.remaining() > 0) MSG_TRY_SET(m.session_id_text, r.str16("session_id_text"));
  return m;
}

// ---- PolicyUpdate (122) ----

Encoded PolicyUpdateMessage::encode() const {
  const bool tail = idp_binding || idp_binding_requirement != IdpBindingRequirement::None;
  std::uint64_t len = 17 + capped_list_len(allowed_actions) + 1 + capped_list_len(ciba_actions);
  if (tail) len += 1 + (idp_binding ? 4 + std::uint64_t{idp_binding->size()} : 0);
  Writer w(len);
  w.u64(session_id);
  w.u8(require_intent_capture ? 1 : 0);
  w.u64(policy_seq);
  write_capped_list(w, allowed_actions);
  w.u8(require_ciba ? 1 : 0);
  write_capped_list(w, ciba_actions);
  if (tail) {
    w.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(idp_binding_requirement) * 2 +
                                   (idp_binding ? 1 : 0)));
    if (idp_binding) {
      w.u32(static_cast<std::uint32_t>(idp_binding->size()));
      w.bytes(*idp_binding);
    }
  }
  return {type::kPolicyUpdate, std::move(w).finish()};
}

std::expected<PolicyUpdateMessage, IpcError> PolicyUpdateMessage::decode(Bytes body) {
  Reader r(body);
  MSG_TRY(r.need(17));
  PolicyUpdateMessage m;
  m.session_id = r.u64();
  m.require_intent_capture = r.u8() != 0;
  m.policy_seq = r.u64();
  if (r.at_end()) return m;
  MSG_TRY(r.need(19));
  MSG_TRY(read_lossy_list(r, m.allowed_actions));
  if (r.at_end()) return m;
  m.require_ciba = r.u8() != 0;
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 2));
  MSG_TRY(read_lossy_list(r, m.ciba_actions));
  if (r.at_end()) return m;
  const std::uint64_t at = r.pos();
  const std::uint8_t binding = r.u8();
  m.idp_binding_requirement = static_cast<IdpBindingRequirement>((binding >> 1) & 0x03);
  if (binding & 0x01) {
    MSG_TRY(r.need(at + 5));
    const std::uint32_t len = r.u32();
    MSG_TRY(r.need(at + 5 + len));
    m.idp_binding = r.bytes(len);
  }
  return m;
}

// ---- CibaRequestRelay (123) ----

std::expected<Encoded, IpcError> CibaRequestRelay::encode() const {
  std::string constraints_json;
  if (constraints) {
    auto json = detail::write_json_value(*constraints);
    if (!json) return std::unexpected(IpcError::invalid_payload(fmt::format("constraints JSON: {}", json.error())));
    constraints_json = std::move(*json);
  }
  struct Field {
    std::string_view name;
    const std::string* value;
  };
  const Field head[] = {{"pending_id", &pending_id}, {"agent_instance_id", &agent_instance_id}};
  const Field body_fields[] = {{"tool", &tool},     {"action", &action},
                               {"resource", &resource}, {"org_id", &org_id},
                               {"approval_context_digest", &approval_context_digest}};
  const Field optional_fields[] = {{"purpose", purpose ? &*purpose : nullptr},
                                   {"txn_id", txn_id ? &*txn_id : nullptr},
                                   {"intent_hash", intent_hash ? &*intent_hash : nullptr}};
  std::uint64_t len = 8 + 1;
  for (const auto& f : head) {
    MSG_TRY(check_u16_len(f.name, f.value->size()));
    len += 2 + f.value->size();
  }
  for (const auto& f : body_fields) {
    MSG_TRY(check_u16_len(f.name, f.value->size()));
    len += 2 + f.value->size();
  }
  std::uint8_t flags = 0;
  if (constraints) {
    flags |= kFlagConstraints;
    len += 4 + std::uint64_t{constraints_json.size()};
  }
  const std::uint8_t bits[] = {kFlagPurpose, kFlagTxnId, kFlagIntentHash};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!optional_fields[i].value) continue;
    MSG_TRY(check_u16_len(optional_fields[i].name, optional_fields[i].value->size()));
    flags |= bits[i];
    len += 2 + optional_fields[i].value->size();
  }
  Writer w(len);
  for (const auto& f : head) w.str16(*f.value);
  w.u64(session_id);
  for (const auto& f : body_fields) w.str16(*f.value);
  w.u8(flags);
  if (constraints) {
    w.u32(static_cast<std::uint32_t>(constraints_json.size()));
    w.text(constraints_json);
  }
  for (const auto& f : optional_fields) {
    if (f.value) w.str16(*f.value);
  }
  return Encoded{type::kCibaRequestRelay, std::move(w).finish()};
}

std::expected<CibaRequestRelay, IpcError> CibaRequestRelay::decode(Bytes body) {
  Reader r(body);
  CibaRequestRelay m;
  MSG_TRY_SET(m.pending_id, r.str16("pending_id"));
  MSG_TRY_SET(m.agent_instance_id, r.str16("agent_instance_id"));
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 8));
  m.session_id = r.u64();
  MSG_TRY_SET(m.tool, r.str16("tool"));
  MSG_TRY_SET(m.action, r.str16("action"));
  MSG_TRY_SET(m.resource, r.str16("resource"));
  MSG_TRY_SET(m.org_id, r.str16("org_id"));
  MSG_TRY_SET(m.approval_context_digest, r.str16("approval_context_digest"));
  const auto& digest = m.approval_context_digest;
  MSG_TRY(auth_tqs::decode_lowercase_hex_32(
      Bytes(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()),
      "approval_context_digest"));
  MSG_TRY(r.need(std::uint64_t{r.pos()} + 1));
  const std::uint8_t flags = r.u8();
  if (flags & kFlagConstraints) {
    const std::uint64_t at = r.pos();
    MSG_TRY(r.need(at + 4));
    const std::uint32_t len = r.u32();
    MSG_TRY(r.need(at + 4 + len));
    const std::string json = r.text(len);
    auto value = detail::read_json_value(json);
    if (!value) {
      return std::unexpected(IpcError::invalid_payload(fmt::format("constraints JSON: {}", value.error())));
    }
    m.constraints = std::move(*value);
  }
  if (flags & kFlagPurpose) MSG_TRY_SET(m.purpose, r.str16("purpose"));
  if (flags & kFlagTxnId) MSG_TRY_SET(m.txn_id, r.str16("txn_id"));
  if (flags & kFlagIntentHash) MSG_TRY_SET(m.intent_hash, r.str16("intent_hash"));
  MSG_TRY(detail::no_trailing(r, "CibaRequestRelay"));
  return m;
}

// ---- parsers ----

namespace {

template <typename Out, typename Record>
std::expected<Out, IpcError> wrap(std::expected<Record, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Out{std::move(*r)};
}

std::uint16_t u16_at(Bytes body, std::size_t off) {
  return static_cast<std::uint16_t>((body[off] << 8) | body[off + 1]);
}

}  // namespace

std::expected<PrecomputeToJitMessage, IpcError> parse_precompute_to_jit(std::uint8_t t, Bytes body) {
  using Out = PrecomputeToJitMessage;
  switch (t) {
    case type::kPartialTokenPush: return wrap<Out>(decode_partial_token(body));
    case type::kKPrivUpdate: return wrap<Out>(decode_k_priv_update(body));
    case type::kDrainPool:
    case type::kResumePool: {
      MSG_TRY(exactly(body, 8));
      Reader r(body);
      const std::uint64_t session_id = r.u64();
      if (t == type::kDrainPool) return Out{DrainPoolMessage{session_id}};
      return Out{ResumePoolMessage{session_id}};
    }
    case type::kSessionInit: return wrap<Out>(SessionInitMessage::decode(body));
    case type::kIntentUpdate: return wrap<Out>(decode_intent_update(body));
    case type::kIntentClear: return wrap<Out>(decode_intent_clear(body));
    case type::kPolicyUpdate: return wrap<Out>(PolicyUpdateMessage::decode(body));
    case type::kCibaApprovalRelay: {
      auto a = auth_tqs::CibaApproval::decode(body);
      if (!a) return std::unexpected(std::move(a).error());
      return Out{CibaApprovalRelay{std::move(*a)}};
    }
    case type::kCibaDeniedRelay: {
      auto d = auth_tqs::CibaDenied::decode(body);
      if (!d) return std::unexpected(std::move(d).error());
      return Out{CibaDeniedRelay{std::move(*d)}};
    }
    default:
      brelk::log::warn(kLogTarget, "rejected unknown message on Precompute→JIT channel",
                       {brelk::log::field("msg_type", unsigned{t})});
      return std::unexpected(IpcError::unknown_message_type(t));
  }
}

std::expected<JitToPrecomputeMessage, IpcError> parse_jit_to_precompute(std::uint8_t t, Bytes body) {
  using Out = JitToPrecomputeMessage;
  switch (t) {
    case type::kCreditReturn:
    case type::kDrainAcknowledged: {
      MSG_TRY(exactly(body, 3));
      const std::uint16_t v = u16_at(body, 1);
      if (t == type::kCreditReturn) return Out{CreditReturnMessage{body[0], v}};
      return Out{DrainAcknowledgedMessage{body[0], v}};
    }
    case type::kPoolState:
      MSG_TRY(exactly(body, 5));
      return Out{PoolStateMessage{body[0], u16_at(body, 1), u16_at(body, 3)}};
    case type::kCibaRequestRelay: return wrap<Out>(CibaRequestRelay::decode(body));
    default:
      brelk::log::warn(kLogTarget, "rejected unknown message on JIT→Precompute channel",
                       {brelk::log::field("msg_type", unsigned{t})});
      return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::precompute_jit
