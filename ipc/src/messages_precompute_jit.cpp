/*
 * Turns the messages exchanged between the precompute and JIT sides into wire bytes, back into
 * structs, and into diagnostic text. Each body is described once as a MessageLayout type, and its
 * encoding, decoding and rendering are generated from that description, so the three cannot drift
 * apart. Encoding pairs a layout with its type constant. On receipt, one parser per direction
 * takes the type byte apart from the body, picks the layout and returns the result in that
 * direction's message type. Nothing here keeps state between calls, so any order rules between
 * messages belong to the callers.
 */
#include "ipc/messages/precompute_jit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "ipc/messages/render.hpp"
#include "messages_json.hpp"
#include "messages_layout.hpp"

namespace vesk_ipc::messages::precompute_jit {

namespace {

// Shared by both parsers, so the direction of a refused message shows only in the log text, not in
// the target.
constexpr std::string_view kLogTarget = "vesk_ipc::messages::precompute_jit";

using detail::Ahead;
using detail::Bit;
using detail::Blob16;
using detail::Bool8;
using detail::CheckFirst;
using detail::EndsHere;
using detail::Exactly;
using detail::Field;
using detail::Fixed;
using detail::Flags;
using detail::IdpBindingFlags;
using detail::LossyTextList16;
using detail::MessageLayout;
using detail::Need;
using detail::NoTrailing;
using detail::Optional;
using detail::Prefixed;
using detail::Seq;
using detail::Status;
using detail::Str16;
using detail::StrictFlagged;
using detail::Tail;
using detail::U16;
using detail::U64;
using detail::U8;

using Push = PartialTokenPushMessage;
using PartialTokenPushLayout = MessageLayout<"PartialTokenPushMessage", Push, Exactly<220>,
    Field<"k_tok", &Push::k_tok, Fixed>,
    Field<"tqs_sk_bytes", &Push::tqs_sk_bytes, Fixed>,
    Field<"tqs_pk_bytes", &Push::tqs_pk_bytes, Fixed>,
    Field<"r_tok_bytes", &Push::r_tok_bytes, Fixed>,
    Field<"r_tok_scalar_bytes", &Push::r_tok_scalar_bytes, Fixed>,
    Field<"token_iv", &Push::token_iv, Fixed>,
    Field<"jti", &Push::jti, Fixed>,
    Field<"session_id", &Push::session_id, U64>,
    Field<"policy_epoch", &Push::policy_epoch, U64>,
    Field<"issued_at", &Push::issued_at, U64>,
    Field<"expires_at", &Push::expires_at, U64>>;

using KPrivUpdateLayout = MessageLayout<"KPrivUpdateMessage", KPrivUpdateMessage, Exactly<40>,
    Field<"new_policy_epoch", &KPrivUpdateMessage::new_policy_epoch, U64>,
    Field<"new_k_priv", &KPrivUpdateMessage::new_k_priv, Fixed>>;

using DrainPoolLayout = MessageLayout<"DrainPoolMessage", DrainPoolMessage, Exactly<8>,
    Field<"session_id", &DrainPoolMessage::session_id, U64>>;

using ResumePoolLayout = MessageLayout<"ResumePoolMessage", ResumePoolMessage, Exactly<8>,
    Field<"session_id", &ResumePoolMessage::session_id, U64>>;

using CreditReturnLayout = MessageLayout<"CreditReturnMessage", CreditReturnMessage, Exactly<3>,
    Field<"jit_index", &CreditReturnMessage::jit_index, U8>,
    Field<"count", &CreditReturnMessage::count, U16>>;

using PoolStateLayout = MessageLayout<"PoolStateMessage", PoolStateMessage, Exactly<5>,
    Field<"jit_index", &PoolStateMessage::jit_index, U8>,
    Field<"available", &PoolStateMessage::available, U16>,
    Field<"capacity", &PoolStateMessage::capacity, U16>>;

using DrainAckLayout = MessageLayout<"DrainAcknowledgedMessage", DrainAcknowledgedMessage, Exactly<3>,
    Field<"jit_index", &DrainAcknowledgedMessage::jit_index, U8>,
    Field<"drained_count", &DrainAcknowledgedMessage::drained_count, U16>>;

// A present transaction id and the hash and time after it are checked whole.
using IntentUpdateLayout = MessageLayout<"IntentUpdateMessage", IntentUpdateMessage, Need<49>,
    Field<"session_id", &IntentUpdateMessage::session_id, U64>,
    Field<"txn_id", &IntentUpdateMessage::txn_id, StrictFlagged<Fixed, 40, "IntentUpdate has_txn_id must be 0 or 1, got">>,
    Ahead<40>,
    Field<"intent_hash", &IntentUpdateMessage::intent_hash, Fixed>,
    Field<"issued_at", &IntentUpdateMessage::issued_at, U64>>;

using IntentClearLayout = MessageLayout<"IntentClearMessage", IntentClearMessage, Need<9>,
    Field<"session_id", &IntentClearMessage::session_id, U64>,
    Field<"txn_id", &IntentClearMessage::txn_id, StrictFlagged<Fixed, 0, "IntentClear has_txn_id must be 0 or 1, got">>,
    EndsHere>;

using Init = SessionInitMessage;
// The fixed part is checked whole; the client id's length prefix must be
// there before the audience is taken. An older precompute ends after the
// client id.
using SessionInitLayout = MessageLayout<"SessionInitMessage", Init, Need<146>,
    Field<"session_id", &Init::session_id, U64>,
    Field<"policy_epoch", &Init::policy_epoch, U64>,
    Field<"k_priv", &Init::k_priv, Fixed>,
    Field<"verifier_secret", &Init::verifier_secret, Fixed>,
    Field<"sek_public_bytes", &Init::sek_public_bytes, Fixed>,
    Field<"pop_priv", &Init::pop_priv, Fixed>,
    Field<"audience", &Init::audience, Prefixed<2, false, 2>>,
    Field<"client_id", &Init::client_id, Blob16>,
    Tail<Field<"session_id_text", &Init::session_id_text, Optional<Str16<>>>>>;

using Policy = PolicyUpdateMessage;
// A body may end after policy_seq, after allowed_actions or after
// ciba_actions.
using PolicyUpdateLayout = MessageLayout<"PolicyUpdateMessage", Policy, Need<17>,
    Field<"session_id", &Policy::session_id, U64>,
    Field<"require_intent_capture", &Policy::require_intent_capture, Bool8>,
    Field<"policy_seq", &Policy::policy_seq, U64>,
    Tail<Seq<Ahead<2>, Field<"allowed_actions", &Policy::allowed_actions, LossyTextList16>>,
         Seq<Field<"require_ciba", &Policy::require_ciba, Bool8>, Ahead<2>,
             Field<"ciba_actions", &Policy::ciba_actions, LossyTextList16>>,
         IdpBindingFlags<false>>>;

// The approval-context digest is text on the wire but must be 64 lower-case
// hex characters.
struct DigestText : Str16<> {
  // Hides Str16's read, so the layout applies the digest rule while decoding; the other operations
  // are inherited from Str16 unchanged. The text is stored in v before its form is checked, so v
  // may hold refused text when the returned status is an error.
  static Status read(detail::Reader& r, std::string_view field, std::string& v) {
    MSG_TRY(Str16<>::read(r, field, v));
    // Run only for its verdict: the decoded 32 bytes are dropped and v keeps the 64-character
    // text. A digest of 63 characters, or one containing "A" instead of "a", is refused under the
    // name of the field.
    MSG_TRY(auth_tqs::decode_lowercase_hex_32(detail::text_bytes(v), field));
    return {};
  }
};

using Relay = CibaRequestRelay;
using Constraints = Field<"constraints", &Relay::constraints, Optional<detail::Json32>>;
// The constraints' JSON form is checked before any length. The flags byte
// announces the optional fields that follow it, in order: the constraints,
// then purpose, txn_id and intent_hash.
using CibaRequestRelayLayout = MessageLayout<"CibaRequestRelay", Relay, CheckFirst<Constraints>,
    Field<"pending_id", &Relay::pending_id, Str16<>>,
    Field<"agent_instance_id", &Relay::agent_instance_id, Str16<>>,
    Field<"session_id", &Relay::session_id, U64>,
    Field<"tool", &Relay::tool, Str16<>>,
    Field<"action", &Relay::action, Str16<>>,
    Field<"resource", &Relay::resource, Str16<>>,
    Field<"org_id", &Relay::org_id, Str16<>>,
    Field<"approval_context_digest", &Relay::approval_context_digest, DigestText>,
    Flags<Bit<0x01, Constraints>,
          Bit<0x02, Field<"purpose", &Relay::purpose, Optional<Str16<>>>>,
          Bit<0x04, Field<"txn_id", &Relay::txn_id, Optional<Str16<>>>>,
          Bit<0x08, Field<"intent_hash", &Relay::intent_hash, Optional<Str16<>>>>>,
    NoTrailing>;

}  // namespace

// Appends one text in the same form as the Str16 fields of the layouts, for bodies put together by
// hand. The buffer is touched only in the last step, after the check has passed, so a refused text
// leaves it as it was. The field name serves only to label the error.
std::expected<void, IpcError> push_str_u16(Body& buffer, std::string_view text, std::string_view field) {
  MSG_TRY(Str16<>::check(field, text));
  // The writer is given the exact encoded size, prefix included, so size and write must agree
  // about the form.
  detail::Writer w(Str16<>::size(text));
  Str16<>::write(w, text);
  // Finishing consumes the writer, so w must not be used afterwards. The span is taken and
  // appended within one expression, which keeps a temporary returned by finish alive until the
  // append is done.
  buffer.append(std::move(w).finish().span());
  return {};
}

// Encoders that return a plain Encoded go through write_as and have no way to report a refusal. A
// message that gains a field whose value can be refused has to move to encode_as and the
// std::expected return type, as SessionInitMessage does, and its callers must then handle the
// error.
Encoded PartialTokenPushMessage::encode() const { return PartialTokenPushLayout::write_as(type::kPartialTokenPush, *this); }
Encoded KPrivUpdateMessage::encode() const { return KPrivUpdateLayout::write_as(type::kKPrivUpdate, *this); }
Encoded DrainPoolMessage::encode() const { return DrainPoolLayout::write_as(type::kDrainPool, *this); }
Encoded ResumePoolMessage::encode() const { return ResumePoolLayout::write_as(type::kResumePool, *this); }
Encoded DrainAcknowledgedMessage::encode() const {
  return DrainAckLayout::write_as(type::kDrainAcknowledged, *this);
}
Encoded PoolStateMessage::encode() const { return PoolStateLayout::write_as(type::kPoolState, *this); }
Encoded IntentUpdateMessage::encode() const { return IntentUpdateLayout::write_as(type::kIntentUpdate, *this); }
Encoded IntentClearMessage::encode() const { return IntentClearLayout::write_as(type::kIntentClear, *this); }
// The two action lists vary in length, yet this encoder has no error result, so a caller cannot
// learn from it that a list was unsuitable.
Encoded PolicyUpdateMessage::encode() const { return PolicyUpdateLayout::write_as(type::kPolicyUpdate, *this); }
// Can fail because the audience, client id and session id text have lengths set by the caller,
// which must fit their prefixes.
std::expected<Encoded, IpcError> SessionInitMessage::encode() const {
  return SessionInitLayout::encode_as(type::kSessionInit, *this);
}
// A relay with both bad constraints and an overlong text is refused for the constraints, as those
// are checked first. The flags byte follows from which optional fields are set: constraints and
// txn_id without the other two give 0x01 | 0x04 = 0x05.
std::expected<Encoded, IpcError> CibaRequestRelay::encode() const {
  return CibaRequestRelayLayout::encode_as(type::kCibaRequestRelay, *this);
}

// A body that stops after the client id still decodes, with session_id_text left unset; callers
// must test it before use.
std::expected<SessionInitMessage, IpcError> SessionInitMessage::decode(Bytes body) {
  return SessionInitLayout::decode(body);
}
// The smallest accepted body is 17 bytes: 8 for session_id, 1 for require_intent_capture and 8 for
// policy_seq. What follows is read in groups, so require_ciba is taken together with ciba_actions.
// New fields belong at the end, or bodies from older senders would be misread.
std::expected<PolicyUpdateMessage, IpcError> PolicyUpdateMessage::decode(Bytes body) {
  return PolicyUpdateLayout::decode(body);
}
// The optional fields carry no marker of their own, so the flags byte alone tells which one comes
// next: 0x0A = 0x02 | 0x08 means purpose followed directly by intent_hash. Reordering the bits'
// fields changes the wire form.
std::expected<CibaRequestRelay, IpcError> CibaRequestRelay::decode(Bytes body) {
  return CibaRequestRelayLayout::decode(body);
}

// ---- parsers ----

namespace {

using detail::lift;

}  // namespace

// The type byte is not part of the body: a drain request's body is just the 8 bytes of its session
// id. A body that fails its layout comes back as that layout's error and is not logged here.
std::expected<PrecomputeToJitMessage, IpcError> parse_precompute_to_jit(std::uint8_t t, Bytes body) {
  using Out = PrecomputeToJitMessage;
  // Two equal type constants within this switch would not compile, but the compiler does not
  // compare them with those in parse_jit_to_precompute.
  switch (t) {
    // Of the 220 bytes, the four 64-bit integers take 32, leaving 188 for the seven fixed arrays.
    // Changing the size of an array means changing the total in the layout too.
    case type::kPartialTokenPush: return lift<Out>(PartialTokenPushLayout::decode(body));
    case type::kKPrivUpdate: return lift<Out>(KPrivUpdateLayout::decode(body));
    case type::kDrainPool: return lift<Out>(DrainPoolLayout::decode(body));
    // Drain and resume bodies have the same form, so only the type byte tells these opposite
    // requests apart.
    case type::kResumePool: return lift<Out>(ResumePoolLayout::decode(body));
    case type::kSessionInit: return lift<Out>(SessionInitMessage::decode(body));
    // The minimum of 49 bytes is 8 for the session id, 1 for the presence flag and 40 for the hash
    // and time. A present transaction id sits between the flag and those 40 bytes and comes on top
    // of the 49.
    case type::kIntentUpdate: return lift<Out>(IntentUpdateLayout::decode(body));
    case type::kIntentClear: return lift<Out>(IntentClearLayout::decode(body));
    case type::kPolicyUpdate: return lift<Out>(PolicyUpdateMessage::decode(body));
    // The body format is that of auth_tqs::CibaApproval, so a change there also changes this
    // channel. The inner lift wraps the result as a relay, and the outer one puts it into the
    // direction's message type; the denial below works alike.
    case type::kCibaApprovalRelay: return lift<Out>(lift<CibaApprovalRelay>(auth_tqs::CibaApproval::decode(body)));
    case type::kCibaDeniedRelay: return lift<Out>(lift<CibaDeniedRelay>(auth_tqs::CibaDenied::decode(body)));
    // Types that belong only to the other direction also end here, since each parser accepts just
    // its own set.
    default:
      // The type is widened to unsigned because std::uint8_t is usually a character type, and the
      // log should carry a number.
      brelk::log::warn(kLogTarget, "rejected unknown message on Precompute→JIT channel",
                       {brelk::log::field("msg_type", unsigned{t})});
      return std::unexpected(IpcError::unknown_message_type(t));
  }
}

// Counterpart for the opposite direction; the caller must know which way a message travelled, as
// nothing in the body says so.
std::expected<JitToPrecomputeMessage, IpcError> parse_jit_to_precompute(std::uint8_t t, Bytes body) {
  using Out = JitToPrecomputeMessage;
  switch (t) {
    // Credit returns and drain acknowledgements both have 3-byte bodies, an 8-bit index and a
    // 16-bit count, so a mix-up of their types would decode without an error.
    case type::kCreditReturn: return lift<Out>(CreditReturnLayout::decode(body));
    case type::kDrainAcknowledged: return lift<Out>(DrainAckLayout::decode(body));
    case type::kPoolState: return lift<Out>(PoolStateLayout::decode(body));
    case type::kCibaRequestRelay: return lift<Out>(CibaRequestRelay::decode(body));
    default:
      brelk::log::warn(kLogTarget, "rejected unknown message on JIT→Precompute channel",
                       {brelk::log::field("msg_type", unsigned{t})});
      return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::precompute_jit

namespace vesk_ipc::messages {

// These overloads live in the outer namespace but need the layouts, which are in an unnamed
// namespace and so can be named only in this source file. Text is added to out, and a field added
// to a layout needs no edit here.
void render_to(std::string& out, const precompute_jit::SessionInitMessage& m) {
  precompute_jit::SessionInitLayout::render(out, m);
}
// The whole message is handed over, key and token bytes included; how each field is shown is
// settled by the layout, not here.
void render_to(std::string& out, const precompute_jit::PartialTokenPushMessage& m) {
  precompute_jit::PartialTokenPushLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::KPrivUpdateMessage& m) {
  precompute_jit::KPrivUpdateLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::DrainPoolMessage& m) {
  precompute_jit::DrainPoolLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::ResumePoolMessage& m) {
  precompute_jit::ResumePoolLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::PolicyUpdateMessage& m) {
  precompute_jit::PolicyUpdateLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::IntentUpdateMessage& m) {
  precompute_jit::IntentUpdateLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::IntentClearMessage& m) {
  precompute_jit::IntentClearLayout::render(out, m);
}
// From here on the overloads serve the four messages that parse_jit_to_precompute can return.
void render_to(std::string& out, const precompute_jit::CreditReturnMessage& m) {
  precompute_jit::CreditReturnLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::PoolStateMessage& m) {
  precompute_jit::PoolStateLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::DrainAcknowledgedMessage& m) {
  precompute_jit::DrainAckLayout::render(out, m);
}
void render_to(std::string& out, const precompute_jit::CibaRequestRelay& m) {
  precompute_jit::CibaRequestRelayLayout::render(out, m);
}

}  // namespace vesk_ipc::messages
