/*
 * Ties the assembler channel's binary messages to their wire format. Each layout lists the fields
 * of one struct in wire order, and the encode, decode and render_to functions do nothing but hand
 * over to it, so an edit to a layout changes all of them together. The numbers in the layouts are
 * byte counts that must be present before a field is taken; they are sums of the sizes that
 * follow, and have to be worked out again when a fixed field is added or resized.
 */
#include "ipc/messages/assembler.hpp"

#include <fmt/format.h>

#include "ipc/messages/render.hpp"
#include "messages_layout.hpp"

namespace vesk_ipc::messages::assembler {

// The layouts live in a namespace of their own: the JSON records of this
// channel, beside them in the same namespace, use other readers' names.
namespace described {
namespace {

using detail::Ahead;
using detail::Bit;
using detail::Blob16;
using detail::Field;
using detail::Fixed;
using detail::Flags;
using detail::MessageLayout;
using detail::Need;
using detail::NoTrailing;
using detail::Optional;
using detail::Prefixed;
using detail::Redacted;
using detail::Sized32;
using detail::Status;
using detail::Str16;
using detail::Str8;
using detail::StrictFlagged;
using detail::TrailingRecord;
using detail::U64;
using detail::U8;
using detail::Validate;

using Prep = PrepareInvocation;
// Each text's length is checked together with the fixed fields up to the
// next length prefix: the scope with the method and URL prefixes, the hash
// and the flags byte.
using PrepareInvocationLayout = MessageLayout<"PrepareInvocation", Prep,
    Field<"agent_instance_id", &Prep::agent_instance_id, Str16<12, "PrepareInvocation agent_instance_id UTF-8">>,
    Field<"session_id", &Prep::session_id, U64>,
    Field<"scope_json", &Prep::scope_json, Prefixed<4, false, 36>>,
    Field<"method", &Prep::http_method, Str8<2, "PrepareInvocation http_method UTF-8">>,
    Field<"url", &Prep::target_rs_url, Str16<33, "PrepareInvocation target_rs_url UTF-8">>,
    Field<"aud_hash", &Prep::aud_hash, Fixed>,
    Flags<Bit<0x01, Field<"claimed_intent_hash", &Prep::claimed_intent_hash,
                          Optional<Str16<0, "PrepareInvocation claimed_intent_hash UTF-8">>>>,
          Bit<0x02, Field<"tool_arguments", &Prep::tool_arguments, Optional<detail::Blob32>>>,
          Bit<0x04, Field<"content_type", &Prep::content_type,
                          Optional<Str16<0, "PrepareInvocation content_type UTF-8">>>>>>;

// The three hashes and the method's length prefix are checked with the flag.
using PopV2EnvelopeLayout = MessageLayout<"PopV2Envelope", PopV2Envelope, Ahead<81>,
    Field<"request_nonce", &PopV2Envelope::request_nonce, Fixed>,
    Field<"body_hash", &PopV2Envelope::body_hash, Fixed>,
    Field<"tool_args_hash", &PopV2Envelope::tool_args_hash, Fixed>,
    Field<"method_upper", &PopV2Envelope::method_upper, Str8<2, "TokenDelivery method_upper UTF-8">>,
    Field<"canonical_url", &PopV2Envelope::canonical_url, Str16<0, "TokenDelivery canonical_url UTF-8">>>;

// The token's length is checked with the key, the hash and the proof's
// length prefix; the envelope is optional at the end.
using TokenDeliveryLayout = MessageLayout<"TokenDelivery", TokenDelivery, Need<12>,
    Field<"session_id", &TokenDelivery::session_id, U64>,
    Field<"token_bytes", &TokenDelivery::token_bytes, Redacted<Prefixed<4, false, 66>>>,
    Field<"response_key", &TokenDelivery::response_key, Fixed>,
    Field<"expected_intent_hash", &TokenDelivery::expected_intent_hash, Fixed>,
    Field<"pop_proof", &TokenDelivery::pop_proof, Redacted<Blob16>>,
    Field<"pop_envelope", &TokenDelivery::pop_envelope,
          TrailingRecord<PopV2EnvelopeLayout, "TokenDelivery: unknown env_flag">>>;

using ModeSignalLayout = MessageLayout<"ModeSignal", ModeSignal, Field<"mode", &ModeSignal::mode, U8>>;

using PendingNotificationLayout = MessageLayout<"PendingNotification", PendingNotification,
    Field<"request_id", &PendingNotification::request_id, Str16<>>,
    Field<"kind", &PendingNotification::kind, U8>>;

using PendingReplyLayout = MessageLayout<"PendingReply", PendingReply,
    Field<"pending_id", &PendingReply::pending_id, Str16<>>,
    Field<"expires_at", &PendingReply::expires_at, U64>,
    Field<"poll_interval_ms", &PendingReply::poll_interval_ms, U64>,
    Field<"reason", &PendingReply::reason, Str16<>>,
    NoTrailing>;

using TokenStatusLayout = MessageLayout<"TokenStatus", TokenStatus,
    Field<"pending_id", &TokenStatus::pending_id, Str16<>>,
    NoTrailing>;

// A status byte up to Error, shown by its name.
using PendingStatusByte = detail::Code<1, vesk_trust::PendingStatus, vesk_trust::pending_status_from_byte,
                                       "PollResult: unknown PendingStatus discriminant {}",
                                       vesk_trust::pending_status_name>;

// An unapproved hold must never hand out a token.
constexpr auto approved_bundle_only = [](const PollResult& m) -> Status {
  // Needs both fields, so it stands last in PollResultLayout. Only a bundle beside another status
  // is refused: Approved without a bundle passes, and so does any status when no bundle is
  // present.
  if (m.ready_bundle && m.status != vesk_trust::PendingStatus::Approved) {
    return std::unexpected(IpcError::invalid_payload("PollResult: ready_bundle present with non-Approved status"));
  }
  return {};
};

// The reason flag must be there before the bundle is finished with.
using PollResultLayout = MessageLayout<"PollResult", PollResult,
    Field<"status", &PollResult::status, PendingStatusByte>,
    Field<"ready_bundle", &PollResult::ready_bundle,
          StrictFlagged<Sized32<TokenDeliveryLayout>, 0, "PollResult: invalid bundle_flag">>,
    Ahead<1>,
    Field<"reason", &PollResult::reason, StrictFlagged<Str16<>, 0, "PollResult: invalid reason_flag">>,
    NoTrailing,
    Validate<approved_bundle_only>>;

}  // namespace
}  // namespace described

// encode_as pairs the body with its type byte. The result can be an error, since the texts have
// short length prefixes: one byte for the method can state at most 255 bytes, two bytes for the
// URL at most 65535.
std::expected<Encoded, IpcError> PrepareInvocation::encode() const {
  return described::PrepareInvocationLayout::encode_as(type::kPrepareInvocation, *this);
}
// The byte counts follow the fields. After agent_instance_id come 12 bytes, 8 for session_id and 4
// for the scope's length. After the scope come at least 36: 1 for the method's length, 2 for the
// URL's, 32 for aud_hash and 1 for the flags.
std::expected<PrepareInvocation, IpcError> PrepareInvocation::decode(Bytes body) {
  // The flags byte tells which optional fields follow, in the order of the bits in the layout.
  // With 0x05 the claimed_intent_hash comes first and then content_type, and tool_arguments is
  // absent.
  return described::PrepareInvocationLayout::decode(body);
}
// Redacted in the layout concerns the rendered text; the body built here carries the token and the
// proof themselves.
std::expected<Encoded, IpcError> TokenDelivery::encode() const {
  return described::TokenDeliveryLayout::encode_as(type::kTokenDelivery, *this);
}
// At least 12 bytes are needed at the start, 8 for session_id and 4 for the token's length. After
// the token another 66 must be there: 64 for response_key and expected_intent_hash together, and 2
// for the length of pop_proof. The body may end after the proof, which means that there is no
// envelope.
std::expected<TokenDelivery, IpcError> TokenDelivery::decode(Bytes body) {
  return described::TokenDeliveryLayout::decode(body);
}
// Returns a plain Encoded, not an expected, because a single byte always fits. The reading side is
// in parse_tqs_to_assembler, which checks the mode byte itself.
Encoded ModeSignal::encode() const { return described::ModeSignalLayout::write_as(type::kModeSignal, *this); }
// The body is the id with its 2-byte length and then one kind byte, so an id of 10 bytes makes a
// body of 13.
std::expected<Encoded, IpcError> PendingNotification::encode() const {
  return described::PendingNotificationLayout::encode_as(type::kPendingNotification, *this);
}
// With a pending_id of 4 bytes and an empty reason the body has 2 + 4 + 8 + 8 + 2 = 24 bytes.
std::expected<Encoded, IpcError> PendingReply::encode() const {
  return described::PendingReplyLayout::encode_as(type::kPendingReply, *this);
}
// The layout ends with NoTrailing, so bytes after the reason refuse the message. A field appended
// later would therefore be refused by a peer that still has this layout; both ends must change
// together.
std::expected<PendingReply, IpcError> PendingReply::decode(Bytes body) {
  return described::PendingReplyLayout::decode(body);
}
std::expected<Encoded, IpcError> TokenStatus::encode() const {
  return described::TokenStatusLayout::encode_as(type::kTokenStatus, *this);
}
// parse_tqs_to_assembler has no case for this type, so a body does not reach this decoder through
// it.
std::expected<TokenStatus, IpcError> TokenStatus::decode(Bytes body) {
  return described::TokenStatusLayout::decode(body);
}
// Without a bundle or a reason the body is three bytes: the status and the two flags.
std::expected<Encoded, IpcError> PollResult::encode() const { return described::PollResultLayout::encode_as(type::kPollResult, *this); }
// The bundle sits in a section with its own 32-bit length. It needs one because a TokenDelivery
// ends in an optional envelope: the section's end, and not the reason flag behind it, shows
// whether an envelope is there.
std::expected<PollResult, IpcError> PollResult::decode(Bytes body) {
  return described::PollResultLayout::decode(body);
}

}  // namespace vesk_ipc::messages::assembler

namespace vesk_ipc::messages {

// Goes through the layout so that token_bytes and pop_proof, marked Redacted there, are not
// written out. A new field that holds a secret needs the same mark.
void render_to(std::string& out, const assembler::TokenDelivery& m) {
  assembler::described::TokenDeliveryLayout::render(out, m);
}
void render_to(std::string& out, const assembler::PendingReply& m) {
  assembler::described::PendingReplyLayout::render(out, m);
}
// The bundle is rendered by the TokenDelivery layout nested in this one, so its Redacted marks
// hold here too, and the status appears by name.
void render_to(std::string& out, const assembler::PollResult& m) {
  assembler::described::PollResultLayout::render(out, m);
}

}  // namespace vesk_ipc::messages
