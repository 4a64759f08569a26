/*
 * Reads and writes the JSON bodies of tool calls, their responses and rejections, and reads
 * clarification answers. One field table per record says how its members are handled: read_body
 * runs a table over the parsed text, and the encode methods run it over a Writer, then pair the
 * text with a type constant. Headers and bodies go through small hook functions instead of plain
 * member access, the headers as an object of strings and the bodies as base64 text.
 */
#include "ipc/messages/tool_call.hpp"

#include "ipc/messages/assembler.hpp"

#include <utility>

#include "common/codec.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "messages_json_body.hpp"

namespace vesk_ipc::messages::detail {

// Refuses a wrong token before taking it, and reports bad base64 at the string's own token. out is
// set only on success: the text AQID gives the bytes 1, 2, 3.
bool deserialize_bytes(vesk_json::Reader& r, std::vector<std::uint8_t>& out) {
  if (r.peek().kind != vesk_json::TokenKind::String) return r.invalid_type("a base64 string");
  const vesk_json::Token t = r.take();
  auto bytes = brelk::codec::base64_decode(t.text);
  if (!bytes) return r.fail_at(t, std::move(bytes.error().message));
  out = std::move(*bytes);
  return true;
}

bool deserialize_opt_bytes(vesk_json::Reader& r, std::optional<std::vector<std::uint8_t>>& out) {
  if (r.peek().kind == vesk_json::TokenKind::Null) {
    // The null has to be taken, or the reader would still stand on it when the next member is due.
    r.take();
    out.reset();
    return true;
  }
  // Decoding goes into a local first, so a failure leaves out as it was.
  std::vector<std::uint8_t> bytes;
  if (!deserialize_bytes(r, bytes)) return false;
  out = std::move(bytes);  // empty bytes are present, not absent
  return true;
}

bool read_string_map(vesk_json::Reader& r, std::map<std::string, std::string>& out) {
  return vesk_json::read_map(r, out, /*no_duplicates=*/false);
}

void write_string_map(vesk_json::Writer& w, const std::map<std::string, std::string>& m) {
  w.begin_object();
  // std::map iterates in key order, so equal maps give the same text whatever order their entries
  // were added in; an empty map gives {}.
  for (const auto& [k, v] : m) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

}  // namespace vesk_ipc::messages::detail

namespace vesk_ipc::messages::assembler {

namespace {

using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::custom;
using vesk_json::member;

// Position matters: json_read turns index 0 or 1 into the enum value and json_write indexes by it,
// so the names must follow the numeric order of TokenTransport.
constexpr std::string_view kTransportNames[] = {"http_header", "mcp_meta"};

}  // namespace

// A transport is its JSON text, or an object holding that one name as null.
bool json_read(vesk_json::Reader& r, TokenTransport& out) {
  std::size_t i = 0;
  if (!vesk_json::read_unit_variant(r, vesk_json::EnumSpec{kTransportNames}, i)) return false;
  out = static_cast<TokenTransport>(i);
  return true;
}
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, TokenTransport t) {
  // t must be 0 or 1, as it indexes the two names directly.
  w.string(kTransportNames[static_cast<std::size_t>(t)]);
  return {};
}

namespace {

using vesk_json::Absent;
using vesk_json::WriteError;
using vesk_json::Writer;

bool read_request_headers(Reader& r, ToolCallRequest& q) { return detail::read_string_map(r, q.headers); }
bool read_response_headers(Reader& r, ToolCallResponse& q) { return detail::read_string_map(r, q.headers); }
// A null request body is accepted and means absent; the response hook below goes straight to
// deserialize_bytes, where null is a type error.
bool read_request_body(Reader& r, ToolCallRequest& q) { return detail::deserialize_opt_bytes(r, q.plaintext_request_body); }
bool read_response_body(Reader& r, ToolCallResponse& q) { return detail::deserialize_bytes(r, q.body); }

// Both records call this member headers, so one template serves both. The hook writes the key
// itself, which leaves a hook free to write nothing at all.
template <class R>
std::expected<void, WriteError> write_headers(Writer& w, std::string_view name, Absent, const R& q) {
  w.key(name);
  detail::write_string_map(w, q.headers);
  return {};
}
std::expected<void, WriteError> write_request_body(Writer& w, std::string_view name, Absent, const ToolCallRequest& q) {
  // The test comes before the key, since a key without a value would break the object. It asks for
  // presence, not size: a present but empty body is still written, as an empty string.
  if (!q.plaintext_request_body) return {};
  w.key(name);
  w.string(brelk::codec::base64_encode(*q.plaintext_request_body));
  return {};
}
// Written even when empty, because kResponseFields marks body as required for the reader.
std::expected<void, WriteError> write_response_body(Writer& w, std::string_view name, Absent, const ToolCallResponse& q) {
  w.key(name);
  w.string(brelk::codec::base64_encode(q.body));
  return {};
}

// Optional members use Default presence: the array form may leave them off
// at its end, exactly as an object may leave them out. The writer leaves
// out the absent ones.
const Field kRequestFields[] = {
    {"request_id", {}, Presence::Required, member<&ToolCallRequest::request_id>},
    {"target_rs_url", {}, Presence::Required, member<&ToolCallRequest::target_rs_url>},
    {"http_method", {}, Presence::Required, member<&ToolCallRequest::http_method>},
    {"headers", {}, Presence::Required, custom<&read_request_headers, &write_headers<ToolCallRequest>>},
    {"tool", {}, Presence::Default, member<&ToolCallRequest::tool>},
    {"action", {}, Presence::Default, member<&ToolCallRequest::action>},
    {"resource", {}, Presence::Default, member<&ToolCallRequest::resource>},
    {"constraints", {}, Presence::Default, member<&ToolCallRequest::constraints>},
    {"plaintext_request_body", {}, Presence::Default, custom<&read_request_body, &write_request_body>},
    {"claimed_intent_hash", {}, Presence::Default, member<&ToolCallRequest::claimed_intent_hash>},
    {"tool_arguments", {}, Presence::Default, member<&ToolCallRequest::tool_arguments>},
    {"content_type", {}, Presence::Default, member<&ToolCallRequest::content_type>},
    {"transport", {}, Presence::Default, member<&ToolCallRequest::transport>},
    {"acting_for_user", {}, Presence::Default, member<&ToolCallRequest::acting_for_user>},
    {"provider", {}, Presence::Default, member<&ToolCallRequest::provider>},
    {"mcp_tool_name", {}, Presence::Default, member<&ToolCallRequest::mcp_tool_name>},
};
// Table order counts for the array form, which goes by position: a member inserted in the middle
// would shift those after it.
constexpr RecordSpec kRequest{"struct ToolCallRequest", kRequestFields};

const Field kResponseFields[] = {
    {"request_id", {}, Presence::Required, member<&ToolCallResponse::request_id>},
    {"http_status", {}, Presence::Required, member<&ToolCallResponse::http_status>},
    {"headers", {}, Presence::Required, custom<&read_response_headers, &write_headers<ToolCallResponse>>},
    {"body", {}, Presence::Required, custom<&read_response_body, &write_response_body>},
};
constexpr RecordSpec kResponse{"struct ToolCallResponse", kResponseFields};

const Field kRejectedFields[] = {
    {"request_id", {}, Presence::Required, member<&RequestRejected::request_id>},
    {"reason", {}, Presence::Required, member<&RequestRejected::reason>},
};
constexpr RecordSpec kRejected{"struct RequestRejected", kRejectedFields};

// Each answer member may be left out on its own; the table sets no link between them.
const Field kAnswerFields[] = {
    {"pending_id", {}, Presence::Required, member<&ClarificationAnswer::pending_id>},
    {"session_id", {}, Presence::Required, member<&ClarificationAnswer::session_id>},
    {"answer_index", {}, Presence::Default, member<&ClarificationAnswer::answer_index>},
    {"answer_text", {}, Presence::Default, member<&ClarificationAnswer::answer_text>},
};
constexpr RecordSpec kAnswer{"struct ClarificationAnswer", kAnswerFields};

template <class T>
std::expected<T, brelk::Error> read_body(std::string_view text, const RecordSpec& spec) {
  // Starts from the record's own defaults. A failed read drops the partly filled record and
  // returns only the parser's message.
  T out{};
  auto done = vesk_json::parse_text(text, [&](Reader& r) { return vesk_json::read_record(r, out, spec); });
  if (!done) return std::unexpected(brelk::Error(done.error().message()));
  return out;
}

}  // namespace

std::string default_resource() { return "*"; }

std::expected<Encoded, IpcError> ToolCallRequest::encode() const {
  Writer w;
  // A failure is passed on as invalid_payload, and no message is built from the partial text.
  if (auto ok = vesk_json::write_record(w, *this, kRequest); !ok) {
    return std::unexpected(IpcError::invalid_payload("ToolCallRequest serialization: " + ok.error().message));
  }
  return detail::encoded(type::kToolCallRequest, w.text());
}

std::expected<ToolCallRequest, brelk::Error> ToolCallRequest::from_json(std::string_view body) {
  return read_body<ToolCallRequest>(body, kRequest);
}

// Texts, numbers and base64 only: nothing here can fail to be written.
Encoded ToolCallResponse::encode() const {
  Writer w;
  (void)vesk_json::write_record(w, *this, kResponse);
  return detail::encoded(type::kToolCallResponse, w.text());
}

std::expected<ToolCallResponse, brelk::Error> ToolCallResponse::from_json(std::string_view body) {
  return read_body<ToolCallResponse>(body, kResponse);
}

Encoded RequestRejected::encode() const {
  Writer w;
  (void)vesk_json::write_record(w, *this, kRejected);
  return detail::encoded(type::kRequestRejected, w.text());
}

// Takes raw bytes rather than text, and turns a parse error into invalid_payload with the record's
// name in front.
std::expected<RequestRejected, IpcError> RequestRejected::decode(Bytes body) {
  auto r = read_body<RequestRejected>(detail::body_text(body), kRejected);
  if (!r) return std::unexpected(IpcError::invalid_payload("RequestRejected JSON: " + r.error().message()));
  // The result has another error type than r, so the record is moved out of r into a new expected.
  return std::move(*r);
}

std::expected<ClarificationAnswer, brelk::Error> ClarificationAnswer::from_json(std::string_view body) {
  return read_body<ClarificationAnswer>(body, kAnswer);
}

}  // namespace vesk_ipc::messages::assembler
