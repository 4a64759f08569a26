/*
 * Encodes, decodes and renders the messages of the auth_tqs channel. Apart from the empty
 * acknowledgements, each message has a layout that lists its fields in wire order, and its
 * functions pass through that layout, so reading and writing cannot drift apart. An incoming frame
 * goes to parse_auth_tqs_message, which picks the decoder by type byte and wraps the record as a
 * request or a response, then as an AuthTqsMessage. Responses go out through
 * AuthTqsResponse::encode, which adds the type byte; the encoders of the single messages return a
 * bare Body, and their caller has to supply the type.
 */
#include "ipc/messages/auth_tqs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "common/codec.hpp"
#include "ipc/messages/render.hpp"
#include "messages_layout.hpp"

namespace vesk_ipc::messages::auth_tqs {

using detail::Ahead;
using detail::Blob16;
using detail::Blob32;
using detail::Field;
using detail::Fixed;
using detail::Flagged;
using detail::HexDigest;
using detail::Labelled;
using detail::List16;
using detail::MessageLayout;
using detail::Need;
using detail::NoTrailing;
using detail::Reader;
using detail::Redacted;
using detail::Status;
using detail::Str16;
using detail::Str32;
using detail::Tail;
using detail::U16;
using detail::U32;
using detail::U64;
using detail::Writer;


// Reads one text with a 2-byte length at pos. pos moves past it only on success, so a caller that
// gets an error still has the old position. A text of 5 bytes at pos 3 leaves pos at 3 + 2 + 5 =
// 10.
std::expected<std::string, IpcError> read_len_prefixed_string(Bytes payload, std::size_t& pos,
                                                              std::string_view field) {
  Reader r(payload);
  r.seek(pos);
  // Reports the smallest payload that could hold the length prefix: pos 10 in a payload of 8 bytes
  // gives 12. The sum is made in 64 bits so that it cannot wrap where size_t is narrower. A pos
  // equal to the size passes this test and is left to str16.
  if (pos > payload.size()) return std::unexpected(IpcError::message_too_short(std::uint64_t{pos} + 2));
  auto s = r.str16(field);
  if (s) pos = r.pos();
  return s;
}

std::expected<std::array<std::uint8_t, 32>, IpcError> decode_lowercase_hex_32(Bytes hex,
                                                                            std::string_view field) {
  // Two characters make one byte, so 32 bytes need exactly 64. The test comes first so that a
  // wrong length is reported as a length and not as a bad character.
  if (hex.size() != 64) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("{}: expected 64 lowercase hex chars, got {}", field, hex.size())));
  }
  std::array<std::uint8_t, 32> out{};
  const std::string_view text(reinterpret_cast<const char*>(hex.data()), hex.size());
  // Uppercase is refused, which leaves each digest a single spelling: "0a" is read as the byte
  // 0x0a, while "0A" fails and the error names 0x41, the code of the letter A.
  if (auto ok = brelk::codec::hex_decode_exact(text, out, brelk::codec::HexDigits::LowerOnly); !ok) {
    return std::unexpected(IpcError::invalid_payload(
        fmt::format("{}: non-lowercase-hex byte 0x{:02x}", field, ok.error().byte)));
  }
  return out;
}

namespace {

using Ssc = SetSessionContext;
// The fixed part after the session id (keys, ids, epoch) is checked whole
// before the id is taken; the audience and client id may be absent.
using SetSessionContextLayout = MessageLayout<"SetSessionContext", Ssc,
    Field<"session_id", &Ssc::session_id, Str16<144>>,
    Field<"k_session_root", &Ssc::k_session_root, Fixed>,
    Field<"sek_public", &Ssc::sek_public, Fixed>,
    Field<"sek_id", &Ssc::sek_id, U64>,
    Field<"verifier_secret", &Ssc::verifier_secret, Fixed>,
    Field<"tqs_secret", &Ssc::tqs_secret, Fixed>,
    Field<"policy_epoch", &Ssc::policy_epoch, U64>,
    Tail<Field<"audience", &Ssc::audience, Blob16>, Field<"client_id", &Ssc::client_id, Blob16>>>;

using EpochRotationLayout = MessageLayout<"EpochRotation", EpochRotation, Need<40>,
    Field<"new_policy_epoch", &EpochRotation::new_policy_epoch, U64>,
    Field<"new_k_priv", &EpochRotation::new_k_priv, Fixed>>;

using SetMintPolicyLayout = MessageLayout<"SetMintPolicy", SetMintPolicy, Need<12>,
    Field<"policy_seq", &SetMintPolicy::policy_seq, U64>,
    Field<"policy_json", &SetMintPolicy::policy_json, Blob32>>;

// The reason's length prefix must be there before the id is taken.
using SuspendSessionLayout = MessageLayout<"SuspendSession", SuspendSession,
    Field<"agent_instance_id", &SuspendSession::agent_instance_id, Str16<2>>,
    Field<"reason", &SuspendSession::reason, Str16<>>>;

using ResumeSessionLayout = MessageLayout<"ResumeSession", ResumeSession,
    Field<"agent_instance_id", &ResumeSession::agent_instance_id, Str16<>>>;

using SetIntentLayout = MessageLayout<"SetIntent", SetIntent, Need<41>,
    Field<"session_id", &SetIntent::session_id, U64>,
    Field<"txn_id", &SetIntent::txn_id, Flagged<Fixed>>,
    Field<"user_raw_intent", &SetIntent::user_raw_intent, Str32>,
    Field<"intent_hash", &SetIntent::intent_hash, Str32>,
    Ahead<24>,
    Field<"issued_at", &SetIntent::issued_at, U64>,
    Field<"policy_epoch", &SetIntent::policy_epoch, U64>,
    Field<"policy_seq", &SetIntent::policy_seq, U64>>;

// A present transaction id and the three numbers after it are checked whole.
using ClearIntentLayout = MessageLayout<"ClearIntent", ClearIntent, Need<33>,
    Field<"session_id", &ClearIntent::session_id, U64>,
    Field<"txn_id", &ClearIntent::txn_id, Flagged<Fixed, 24>>,
    Field<"policy_epoch", &ClearIntent::policy_epoch, U64>,
    Field<"policy_seq", &ClearIntent::policy_seq, U64>,
    Field<"cleared_at", &ClearIntent::cleared_at, U64>>;

using CibaApprovalLayout = MessageLayout<"CibaApproval", CibaApproval,
    Field<"pending_id", &CibaApproval::pending_id, Str16<>>,
    Field<"agent_instance_id", &CibaApproval::agent_instance_id, Str16<>>,
    Field<"approved_digest", &CibaApproval::approved_digest, HexDigest>,
    Field<"approved_at", &CibaApproval::approved_at, U64>,
    Field<"expires_at", &CibaApproval::expires_at, U64>,
    NoTrailing>;

using CibaDeniedLayout = MessageLayout<"CibaDenied", CibaDenied,
    Field<"pending_id", &CibaDenied::pending_id, Str16<>>,
    Field<"agent_instance_id", &CibaDenied::agent_instance_id, Str16<>>,
    Field<"reason", &CibaDenied::reason, Str16<>>,
    Field<"denied_at", &CibaDenied::denied_at, U64>,
    NoTrailing>;

using Mint = MintTokenForAudience;
using MintTokenForAudienceLayout = MessageLayout<"MintTokenForAudience", Mint,
    Field<"audience", &Mint::audience, Str16<>>,
    Field<"agent_instance_id", &Mint::agent_instance_id, Str16<>>,
    Field<"ttl_seconds", &Mint::ttl_seconds, U32>,
    Field<"scope", &Mint::scope, List16<Labelled<"scope entry", Str16<>>, "scope_entry", 1024>>,
    detail::IdpBindingFlags<true>>;

using MintOkLayout = MessageLayout<"MintTokenForAudienceOk", MintTokenForAudienceOk, Need<20>,
    Field<"session_id", &MintTokenForAudienceOk::session_id, U64>,
    Field<"expires_at", &MintTokenForAudienceOk::expires_at, U64>,
    Field<"token_bytes", &MintTokenForAudienceOk::token_bytes, Redacted<Blob32>>>;

// Shared with SessionError.
using MintErrLayout = MessageLayout<"MintTokenForAudienceErr", MintTokenForAudienceErr, Need<4>,
    Field<"code", &MintTokenForAudienceErr::code, U16>,
    Field<"message", &MintTokenForAudienceErr::message, Labelled<"error message", Str16<>>>>;

using SessionErrorLayout = MessageLayout<"SessionError", SessionError, Need<4>,
    Field<"code", &SessionError::code, U16>,
    Field<"message", &SessionError::message, Labelled<"error message", Str16<>>>>;

}  // namespace

// Can fail because the session id, the audience and the client id have 16-bit lengths, which can
// state at most 65535 bytes.
std::expected<Body, IpcError> SetSessionContext::encode() const { return SetSessionContextLayout::encode(*this); }
// After the session id 144 bytes must be present: 128 for the four Fixed fields and 16 for sek_id
// and policy_epoch. With an id of 4 bytes the body therefore has at least 2 + 4 + 144 = 150 bytes.
// It may end there, since the audience and the client id can be absent.
std::expected<SetSessionContext, IpcError> SetSessionContext::decode(Bytes body) {
  return SetSessionContextLayout::decode(body);
}
// The 40 bytes needed are 8 for the epoch and 32 for the key.
std::expected<EpochRotation, IpcError> EpochRotation::decode(Bytes body) { return EpochRotationLayout::decode(body); }
// Returns a plain Body: the sequence number has a fixed size and the policy a 32-bit length, so
// there is no short prefix to overflow. A text with a 16-bit length added to this layout would
// call for encode and an expected result.
Body SetMintPolicy::encode() const { return SetMintPolicyLayout::write(*this); }
// An empty policy gives the smallest body, 8 + 4 = 12 bytes. The policy is taken as a blob here
// and its JSON is not parsed. UpdateMintPolicy is read by this decoder too.
std::expected<SetMintPolicy, IpcError> SetMintPolicy::decode(Bytes body) { return SetMintPolicyLayout::decode(body); }
std::expected<Body, IpcError> SuspendSession::encode() const { return SuspendSessionLayout::encode(*this); }
// The 2 bytes checked along with the id are the length of the reason, so a body that stops after
// the id is refused before the id is taken. An id of 3 bytes with an empty reason makes 2 + 3 + 2
// = 7 bytes.
std::expected<SuspendSession, IpcError> SuspendSession::decode(Bytes body) {
  return SuspendSessionLayout::decode(body);
}
std::expected<ResumeSession, IpcError> ResumeSession::decode(Bytes body) { return ResumeSessionLayout::decode(body); }
// Both texts have 32-bit lengths, unlike the ids in the other messages, so a long intent does not
// meet the 65535-byte limit.
Body SetIntent::encode() const { return SetIntentLayout::write(*this); }
// The 41 bytes needed at the start are the smallest body: 8 for session_id, 1 for the txn_id flag,
// 4 + 4 for the two text lengths and 24 for the three numbers at the end. A present txn_id or a
// text that isn't empty uses up part of that, which is why the 24 bytes are checked again after
// the texts.
std::expected<SetIntent, IpcError> SetIntent::decode(Bytes body) { return SetIntentLayout::decode(body); }
Body ClearIntent::encode() const { return ClearIntentLayout::write(*this); }
// The smallest body is 8 + 1 + 24 = 33 bytes, with the flag saying that there is no txn_id. When
// there is one, it is checked together with the 24 bytes of the three numbers behind it.
std::expected<ClearIntent, IpcError> ClearIntent::decode(Bytes body) { return ClearIntentLayout::decode(body); }
std::expected<Body, IpcError> CibaApproval::encode() const { return CibaApprovalLayout::encode(*this); }
// NoTrailing closes this layout and that of CibaDenied, so bytes after the last number refuse the
// message. Adding a field means changing both ends together.
std::expected<CibaApproval, IpcError> CibaApproval::decode(Bytes body) { return CibaApprovalLayout::decode(body); }
std::expected<Body, IpcError> CibaDenied::encode() const { return CibaDeniedLayout::encode(*this); }
std::expected<CibaDenied, IpcError> CibaDenied::decode(Bytes body) { return CibaDeniedLayout::decode(body); }
// The audience, the instance id and the scope entries are texts with 16-bit lengths, so this
// encoder can fail, unlike that of MintTokenForAudienceOk.
std::expected<Body, IpcError> MintTokenForAudience::encode() const {
  return MintTokenForAudienceLayout::encode(*this);
}
std::expected<MintTokenForAudience, IpcError> MintTokenForAudience::decode(Bytes body) {
  return MintTokenForAudienceLayout::decode(body);
}
Body MintTokenForAudienceOk::encode() const { return MintOkLayout::write(*this); }
// The first 20 bytes are 8 for session_id, 8 for expires_at and 4 for the token's length, so a
// body with an empty token has exactly that size.
std::expected<MintTokenForAudienceOk, IpcError> MintTokenForAudienceOk::decode(Bytes body) {
  return MintOkLayout::decode(body);
}
std::expected<Body, IpcError> MintTokenForAudienceErr::encode() const { return MintErrLayout::encode(*this); }
// The 4 bytes needed are 2 for the code and 2 for the length of the message. A SessionError body
// has the same form, so only the type byte tells the two apart.
std::expected<MintTokenForAudienceErr, IpcError> MintTokenForAudienceErr::decode(Bytes body) {
  return MintErrLayout::decode(body);
}

}  // namespace vesk_ipc::messages::auth_tqs

namespace vesk_ipc::messages {

void render_to(std::string& out, const auth_tqs::SetSessionContext& m) {
  auth_tqs::SetSessionContextLayout::render(out, m);
}
void render_to(std::string& out, const auth_tqs::EpochRotation& m) { auth_tqs::EpochRotationLayout::render(out, m); }
// Rendering walks the same field list as the codec, so a field added to the layout shows up in the
// text without a change here.
void render_to(std::string& out, const auth_tqs::SetMintPolicy& m) { auth_tqs::SetMintPolicyLayout::render(out, m); }
void render_to(std::string& out, const auth_tqs::SuspendSession& m) {
  auth_tqs::SuspendSessionLayout::render(out, m);
}
void render_to(std::string& out, const auth_tqs::ResumeSession& m) { auth_tqs::ResumeSessionLayout::render(out, m); }
void render_to(std::string& out, const auth_tqs::SetIntent& m) { auth_tqs::SetIntentLayout::render(out, m); }
void render_to(std::string& out, const auth_tqs::ClearIntent& m) { auth_tqs::ClearIntentLayout::render(out, m); }
void render_to(std::string& out, const auth_tqs::CibaApproval& m) { auth_tqs::CibaApprovalLayout::render(out, m); }
void render_to(std::string& out, const auth_tqs::CibaDenied& m) { auth_tqs::CibaDeniedLayout::render(out, m); }
void render_to(std::string& out, const auth_tqs::MintTokenForAudience& m) {
  auth_tqs::MintTokenForAudienceLayout::render(out, m);
}
// token_bytes is marked Redacted in the layout, so the token itself stays out of the text.
// Rendering the field directly would lose that.
void render_to(std::string& out, const auth_tqs::MintTokenForAudienceOk& m) {
  auth_tqs::MintOkLayout::render(out, m);
}
void render_to(std::string& out, const auth_tqs::MintTokenForAudienceErr& m) {
  auth_tqs::MintErrLayout::render(out, m);
}
// SessionError has no encode or decode of its own here: AuthTqsResponse::encode and the parser use
// its layout directly.
void render_to(std::string& out, const auth_tqs::SessionError& m) { auth_tqs::SessionErrorLayout::render(out, m); }

}  // namespace vesk_ipc::messages

namespace vesk_ipc::messages::auth_tqs {

// ---- responses and the parser ----

std::expected<Encoded, IpcError> AuthTqsResponse::encode() const {
  // Has one overload for each response and no generic one, so a new alternative in the variant
  // does not compile until its type byte has been chosen here.
  struct Visitor {
    // An acknowledgement has an empty body; its type byte is the whole message.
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
    // An encoding error, such as from a message text too long for its 16-bit length, goes back to
    // the caller instead of a response.
    std::expected<Encoded, IpcError> operator()(const SessionError& e) const {
      return SessionErrorLayout::encode_as(type::kSessionError, e);
    }
    std::expected<Encoded, IpcError> operator()(const MintTokenForAudienceOk& ok) const {
      return MintOkLayout::write_as(type::kMintTokenForAudienceOk, ok);
    }
    std::expected<Encoded, IpcError> operator()(const MintTokenForAudienceErr& e) const {
      return MintErrLayout::encode_as(type::kMintTokenForAudienceErr, e);
    }
  };
  return std::visit(Visitor{}, value);
}

namespace {

// Lifts in two steps because a record is not itself an alternative of AuthTqsMessage: it first
// becomes an AuthTqsRequest, and that becomes the message. An error passes through both steps.
template <typename Record>
std::expected<AuthTqsMessage, IpcError> as_request(std::expected<Record, IpcError> r) {
  return detail::lift<AuthTqsMessage>(detail::lift<AuthTqsRequest>(std::move(r)));
}

// The same two steps by way of AuthTqsResponse. Choosing the wrong helper for a record would put
// it on the wrong side of the message, so it has to match the variant that holds the record.
template <typename Record>
std::expected<AuthTqsMessage, IpcError> as_response(std::expected<Record, IpcError> r) {
  return detail::lift<AuthTqsMessage>(detail::lift<AuthTqsResponse>(std::move(r)));
}

}  // namespace

// Requests and responses share one set of type bytes, so one parser serves both directions; a
// caller that expects only one kind has to check which one it got.
std::expected<AuthTqsMessage, IpcError> parse_auth_tqs_message(std::uint8_t t, Bytes payload) {
  switch (t) {
    case type::kSetSessionContext: return as_request(SetSessionContext::decode(payload));
    case type::kEpochRotation: return as_request(EpochRotation::decode(payload));
    case type::kSetMintPolicy: return as_request(SetMintPolicy::decode(payload));
    // The body is the same as for SetMintPolicy. The extra lift gives it a type of its own;
    // without it the receiver could not tell an update from a first set once the type byte is
    // gone.
    case type::kUpdateMintPolicy: return as_request(detail::lift<UpdateMintPolicy>(SetMintPolicy::decode(payload)));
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
      // Goes through as_response like the mint results, and a body of fewer than 4 bytes is
      // refused, unlike the acknowledgements above, which accept any payload.
      return as_response(SessionErrorLayout::decode(payload));
    }
    case type::kMintTokenForAudienceOk: return as_response(MintTokenForAudienceOk::decode(payload));
    case type::kMintTokenForAudienceErr: return as_response(MintTokenForAudienceErr::decode(payload));
    // Unlike the assembler's parsers this one does not log; the type byte travels in the error,
    // and reporting it is left to the caller.
    default: return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::auth_tqs
