/*
 * Converts agent events and registration records between C++ structs and JSON text. Tables of
 * Field rows pair JSON keys with struct members; a RecordSpec wraps each table, and a TaggedSpec
 * plus an array of RecordSpecs covers a variant told apart by its "type" key. Events and results
 * are read and written through the same tables, so one row governs both directions.
 * RegisterAgentRequest differs: it is read by table but written by hand, since its text may hold a
 * token and is returned as SecretBytes. Reader and writer errors leave here as brelk::Error built
 * from their message.
 */
#include "ipc/messages/v070.hpp"

#include <utility>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_ipc::messages::v070 {

namespace {

using vesk_json::Absent;
using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::TaggedSpec;
using vesk_json::member;
using vesk_json::Writer;

// --- TqsToAuthMessage ----------------------------------------------------------

// Optional members use Default presence: the array form may leave them off
// at its end. The writer leaves absent members out, but for the heartbeat's,
// written as null.
const Field kCibaRequestFields[] = {
    {"pending_id", {}, Presence::Required, member<&CibaRequest::pending_id>},
    {"agent_instance_id", {}, Presence::Required, member<&CibaRequest::agent_instance_id>},
    {"session_id", {}, Presence::Required, member<&CibaRequest::session_id>},
    {"tool", {}, Presence::Required, member<&CibaRequest::tool>},
    {"action", {}, Presence::Required, member<&CibaRequest::action>},
    {"resource", {}, Presence::Required, member<&CibaRequest::resource>},
    {"constraints", {}, Presence::Default, member<&CibaRequest::constraints>},
    {"purpose", {}, Presence::Required, member<&CibaRequest::purpose>},
    {"org_id", {}, Presence::Required, member<&CibaRequest::org_id>},
    {"txn_id", {}, Presence::Default, member<&CibaRequest::txn_id>},
    {"intent_hash", {}, Presence::Default, member<&CibaRequest::intent_hash>},
    {"approval_context_digest", {}, Presence::Required, member<&CibaRequest::approval_context_digest>},
};
// Row order counts as well as the keys: the array form goes by position, so a row inserted in the
// middle shifts the elements after it. This is the one event without a session_id.
const Field kSsfEventFields[] = {
    {"event_type", {}, Presence::Required, member<&SsfEvent::event_type>},
    {"subject", {}, Presence::Required, member<&SsfEvent::subject>},
    {"payload", {}, Presence::Required, member<&SsfEvent::payload>},
};
// With Absent::Null on both optional rows, a heartbeat object shows all seven keys whether or not
// they are set. Without that argument the two keys would vanish when unset, as constraints does in
// a CibaRequest.
const Field kHeartbeatFields[] = {
    {"session_id", {}, Presence::Required, member<&SessionHeartbeat::session_id>},
    {"agent_instance_id", {}, Presence::Required, member<&SessionHeartbeat::agent_instance_id>},
    {"org_id", {}, Presence::Default, member<&SessionHeartbeat::org_id>, Absent::Null},
    {"tokens_minted_total", {}, Presence::Required, member<&SessionHeartbeat::tokens_minted_total>},
    {"last_token_minted_at", {}, Presence::Default, member<&SessionHeartbeat::last_token_minted_at>, Absent::Null},
    {"trust_level", {}, Presence::Required, member<&SessionHeartbeat::trust_level>},
    {"uptime_sec", {}, Presence::Required, member<&SessionHeartbeat::uptime_sec>},
};
// The same ids open a CibaRequest, but in another order: session_id is second here and third
// there, so the array forms do not share a prefix.
const Field kExpiredFields[] = {
    {"pending_id", {}, Presence::Required, member<&CibaExpired::pending_id>},
    {"session_id", {}, Presence::Required, member<&CibaExpired::session_id>},
    {"agent_instance_id", {}, Presence::Required, member<&CibaExpired::agent_instance_id>},
};
const Field kClarificationFields[] = {
    {"pending_id", {}, Presence::Required, member<&ClarificationRequest::pending_id>},
    {"session_id", {}, Presence::Required, member<&ClarificationRequest::session_id>},
    {"question", {}, Presence::Required, member<&ClarificationRequest::question>},
    {"options", {}, Presence::Required, member<&ClarificationRequest::options>},
    {"timeout_sec", {}, Presence::Required, member<&ClarificationRequest::timeout_sec>},
};
// The tables are const, not constexpr, so a constexpr spec can refer to one by address but cannot
// read its rows at compile time. That works only while the tables have static storage, as they do
// at namespace scope.
constexpr RecordSpec kCibaRequest{"struct variant TqsToAuthMessage::CibaRequest", kCibaRequestFields};
constexpr RecordSpec kSsfEvent{"struct variant TqsToAuthMessage::SsfEvent", kSsfEventFields};
constexpr RecordSpec kHeartbeat{"struct variant TqsToAuthMessage::SessionHeartbeat", kHeartbeatFields};
constexpr RecordSpec kExpired{"struct variant TqsToAuthMessage::CibaExpired", kExpiredFields};
constexpr RecordSpec kClarification{"struct variant TqsToAuthMessage::ClarificationRequest", kClarificationFields};
// These are the values the "type" key may take. Renaming one changes the wire format, not just a
// label.
constexpr std::string_view kEventNames[] = {"CibaRequest", "SsfEvent", "SessionHeartbeat", "CibaExpired",
                                            "ClarificationRequest"};
constexpr TaggedSpec kEvents{"internally tagged enum TqsToAuthMessage", "type", kEventNames};
// Must stay in the order of kEventNames: kEvents holds the names but not the records, so only the
// position links them. Index 2, for example, is "SessionHeartbeat" there and kHeartbeat here.
constexpr const RecordSpec* kEventSpecs[] = {&kCibaRequest, &kSsfEvent, &kHeartbeat, &kExpired, &kClarification};

// --- Registration records ---------------------------------------------------------

// The array form must carry all three elements, "prepared_agent_id" as a
// string or null.
const Field kRegisterFields[] = {
    {"agent_class", {}, Presence::Required, member<&RegisterAgentRequest::agent_class>},
    {"subject_user_id", {}, Presence::Required, member<&RegisterAgentRequest::subject_user_id>},
    {"prepared_agent_id", {}, Presence::Optional, member<&RegisterAgentRequest::prepared_agent_id>},
};
// Serves from_json only. RegisterAgentRequest::to_json spells out its keys itself, so a new member
// needs a row above and a matching write there.
constexpr RecordSpec kRegister{"struct RegisterAgentRequest", kRegisterFields};

const Field kEnrolledFields[] = {
    {"agent_instance_id", {}, Presence::Required, member<&Enrolled::agent_instance_id>},
    {"client_id", {}, Presence::Required, member<&Enrolled::client_id>},
    {"ik_fingerprint", {}, Presence::Required, member<&Enrolled::ik_fingerprint>},
    {"session_id", {}, Presence::Required, member<&Enrolled::session_id>},
};
// The two extra rows sit before session_id, which makes it the sixth element of the array form
// here but the fourth in Enrolled and Degraded.
const Field kAlreadyFields[] = {
    {"agent_instance_id", {}, Presence::Required, member<&AlreadyEnrolled::agent_instance_id>},
    {"client_id", {}, Presence::Required, member<&AlreadyEnrolled::client_id>},
    {"ik_fingerprint", {}, Presence::Required, member<&AlreadyEnrolled::ik_fingerprint>},
    {"trust_level", {}, Presence::Required, member<&AlreadyEnrolled::trust_level>},
    {"scope_ceiling", {}, Presence::Required, member<&AlreadyEnrolled::scope_ceiling>},
    {"session_id", {}, Presence::Required, member<&AlreadyEnrolled::session_id>},
};
// The first four rows equal those of Enrolled, with reason added at the end; the "type" value
// tells the two apart.
const Field kDegradedFields[] = {
    {"agent_instance_id", {}, Presence::Required, member<&Degraded::agent_instance_id>},
    {"client_id", {}, Presence::Required, member<&Degraded::client_id>},
    {"ik_fingerprint", {}, Presence::Required, member<&Degraded::ik_fingerprint>},
    {"session_id", {}, Presence::Required, member<&Degraded::session_id>},
    {"reason", {}, Presence::Required, member<&Degraded::reason>},
};
constexpr RecordSpec kEnrolled{"struct variant RegisterAgentResult::Enrolled", kEnrolledFields};
constexpr RecordSpec kAlready{"struct variant RegisterAgentResult::AlreadyEnrolled", kAlreadyFields};
constexpr RecordSpec kDegraded{"struct variant RegisterAgentResult::Degraded", kDegradedFields};
constexpr std::string_view kResultNames[] = {"Enrolled", "AlreadyEnrolled", "Degraded"};
constexpr TaggedSpec kResults{"internally tagged enum RegisterAgentResult", "type", kResultNames};
// Same order as kResultNames, for the same reason as with the events: a new result goes at the
// same index in both arrays.
constexpr const RecordSpec* kResultSpecs[] = {&kEnrolled, &kAlready, &kDegraded};

// A record or a tagged enum as text; the error is the writer's message.
template <class Write>
std::expected<std::string, brelk::Error> write_text(Write write) {
  Writer w;
  // On failure the partly written text is dropped with the writer, so a caller gets either a whole
  // document or an error.
  if (auto ok = write(w); !ok) return std::unexpected(brelk::Error(std::move(ok.error().message)));
  return std::move(w).take();
}

}  // namespace

// Writes the bare record: kAlready is passed without kResults, so no "type" tag is asked for.
// RegisterAgentResult::to_json uses the same spec for the tagged form, and a changed row therefore
// alters both outputs.
std::expected<std::string, brelk::Error> AlreadyEnrolled::record_json() const {
  return write_text([this](Writer& w) { return vesk_json::write_record(w, *this, kAlready); });
}

std::expected<std::string, brelk::Error> TqsToAuthMessage::to_json() const {
  return write_text([this](Writer& w) { return vesk_json::write_tagged_variant(w, kEvents, kEventSpecs, value); });
}

// The variant type is taken from the member by decltype, so it follows the declaration of value
// without an edit here.
std::expected<TqsToAuthMessage, brelk::Error> TqsToAuthMessage::from_json(std::string_view text) {
  auto v = vesk_json::read_tagged_text<decltype(TqsToAuthMessage::value)>(text, kEvents, kEventSpecs);
  if (!v) return std::unexpected(brelk::Error(v.error().message()));
  return TqsToAuthMessage{std::move(*v)};
}

// Joins the two parts with a hyphen: "build" and "u7" give "build-u7". The reserve is exact, 5 + 1
// + 2 = 8 characters, so the appends do not reallocate. Empty parts are not rejected; two of them
// give "-".
std::string agent_instance_id(std::string_view agent_class, std::string_view subject_user_id) {
  std::string id;
  id.reserve(agent_class.size() + 1 + subject_user_id.size());
  id.append(agent_class).append(1, '-').append(subject_user_id);
  return id;
}

std::string RegisterAgentRequest::agent_instance_id() const {
  // The namespace must be named: inside the class the member of the same name hides the free
  // function, and an unqualified call with two arguments would not compile.
  return v070::agent_instance_id(agent_class, subject_user_id);
}

std::expected<RegisterAgentRequest, brelk::Error> RegisterAgentRequest::from_json(std::string_view text) {
  RegisterAgentRequest out;
  // The reader fills out in place through the reference. If it fails halfway, the partly filled
  // request is discarded and only the error is returned.
  auto done = vesk_json::parse_text(text, [&out](Reader& r) { return vesk_json::read_record(r, out, kRegister); });
  if (!done) return std::unexpected(brelk::Error(done.error().message()));
  return out;
}

brelk::SecretBytes RegisterAgentRequest::to_json() const {
  // Both views borrow the members, so no further copy of the token is made here. An absent value
  // counts as zero length in the size sum below. Whether its key is written depends on the
  // optional itself, so a token that is present but empty still gets its key.
  const std::string_view token =
      org_token ? std::string_view(reinterpret_cast<const char*>(org_token->data()), org_token->size()) : "";
  const std::string_view prepared = prepared_agent_id ? std::string_view(*prepared_agent_id) : "";
  Writer w;
  // Room for every character escaped (six bytes each), so the text holding
  // the token is never reallocated and no stale copy is left behind.
  w.reserve(6 * (agent_class.size() + subject_user_id.size() + prepared.size() + token.size()) + 96);
  // The 96 extra bytes are for the fixed text: with all four keys, the braces, quotes, colons and
  // commas come to 77 characters in compact form. A further key has to fit in the rest, or the sum
  // must grow with it.
  w.begin_object();
  w.key("agent_class");
  w.string(agent_class);
  w.key("subject_user_id");
  w.string(subject_user_id);
  if (prepared_agent_id) {
    w.key("prepared_agent_id");
    w.string(prepared);
  }
  if (org_token) {
    w.key("org_token");
    w.string(token);
  }
  w.end_object();
  std::string text = std::move(w).take();
  auto out = brelk::SecretBytes::from_string(text);
  // Wiping comes after the SecretBytes is built, because that is made from this very string; the
  // other way round the result would hold wiped text. Any new return between take and this line
  // must wipe as well.
  vesk_json::wipe_text(text);
  return out;
}

std::expected<std::string, brelk::Error> RegisterAgentResult::to_json() const {
  return write_text([this](Writer& w) { return vesk_json::write_tagged_variant(w, kResults, kResultSpecs, value); });
}

// Mirrors TqsToAuthMessage::from_json with the result tables; the name under "type" selects which
// of the three records the remaining keys are read as.
std::expected<RegisterAgentResult, brelk::Error> RegisterAgentResult::from_json(std::string_view text) {
  auto v = vesk_json::read_tagged_text<decltype(RegisterAgentResult::value)>(text, kResults, kResultSpecs);
  if (!v) return std::unexpected(brelk::Error(v.error().message()));
  return RegisterAgentResult{std::move(*v)};
}

}  // namespace vesk_ipc::messages::v070
