/*
 * Translates supervisor messages between a type byte with a body and typed records. On the way in,
 * parse_supervisor_message picks a layout by the type byte, and request or response wraps the
 * decoded record in the shared message type. On the way out, SupervisorResponse::encode visits its
 * variant and the matching layout writes the body. Kinds without fields use no layout in either
 * direction.
 */
#include "ipc/messages/supervisor.hpp"

#include "messages_layout.hpp"

namespace vesk_ipc::messages::supervisor {

namespace {

using detail::Field;
using detail::MessageLayout;
using detail::Need;
using detail::Rest;
using detail::U32;
using detail::U64;

// Bytes beyond those a layout reads are ignored on this channel.
using ShutdownLayout = MessageLayout<"Shutdown", Shutdown, Need<4>,
    Field<"grace_period_ms", &Shutdown::grace_period_ms, U32>>;
using Command48Layout = MessageLayout<"OperationalCommand48", OperationalCommand48,
    Field<"payload", &OperationalCommand48::payload, Rest<false>>>;
using Command52Layout = MessageLayout<"OperationalCommand52", OperationalCommand52,
    Field<"spiffe_id", &OperationalCommand52::spiffe_id, Rest<true>>>;
using Command53Layout = MessageLayout<"OperationalCommand53", OperationalCommand53,
    Field<"payload", &OperationalCommand53::payload, Rest<false>>>;

using StatusReportLayout = MessageLayout<"StatusReport", StatusReport, Need<16>,
    Field<"uptime_secs", &StatusReport::uptime_secs, U64>,
    Field<"reserved", &StatusReport::reserved, U64>>;
using Reply64Layout = MessageLayout<"OperationalReply64", OperationalReply64, Need<12>,
    Field<"first", &OperationalReply64::first, U32>,
    Field<"second", &OperationalReply64::second, U32>,
    Field<"third", &OperationalReply64::third, U32>>;
using Reply65Layout = MessageLayout<"OperationalReply65", OperationalReply65, Need<16>,
    Field<"first", &OperationalReply65::first, U32>,
    Field<"second", &OperationalReply65::second, U32>,
    Field<"third", &OperationalReply65::third, U32>,
    Field<"fourth", &OperationalReply65::fourth, U32>>;
using Reply67Layout = MessageLayout<"OperationalReply67", OperationalReply67, Need<4>,
    Field<"value", &OperationalReply67::value, U32>>;
using Reply68Layout = MessageLayout<"OperationalReply68", OperationalReply68, Need<4>,
    Field<"value", &OperationalReply68::value, U32>>;
using ErrorReplyLayout = MessageLayout<"ErrorReply", ErrorReply, Field<"message", &ErrorReply::message, Rest<true>>>;

// std::visit needs an overload for every alternative of the reply variant. Each one pairs a record
// with its type constant, and that pair has to match the switch in parse_supervisor_message, or a
// reply would be read back as another kind.
struct EncodeVisitor {
  Encoded operator()(const StatusReport& m) const { return StatusReportLayout::write_as(type::kStatusReport, m); }
  // No fields means an empty body: the type byte alone carries the reply, and parsing it gives
  // Acknowledged again.
  Encoded operator()(const Acknowledged&) const { return {type::kAcknowledged, {}}; }
  Encoded operator()(const OperationalReply64& m) const { return Reply64Layout::write_as(type::kOperationalReply64, m); }
  Encoded operator()(const OperationalReply65& m) const { return Reply65Layout::write_as(type::kOperationalReply65, m); }
  Encoded operator()(const OperationalReply66&) const { return {type::kOperationalReply66, {}}; }
  Encoded operator()(const OperationalReply67& m) const { return Reply67Layout::write_as(type::kOperationalReply67, m); }
  Encoded operator()(const OperationalReply68& m) const { return Reply68Layout::write_as(type::kOperationalReply68, m); }
  Encoded operator()(const ErrorReply& m) const { return ErrorReplyLayout::write_as(type::kErrorReply, m); }
};

// Passes a decode error through, or moves the record first into SupervisorRequest and then into
// SupervisorMessage. Record is deduced from the layout's decode result.
template <class Record>
std::expected<SupervisorMessage, IpcError> request(std::expected<Record, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return SupervisorMessage{SupervisorRequest{std::move(*r)}};
}

// The same steps for replies; the inner SupervisorResponse is what tells the two directions apart
// in the message.
template <class Record>
std::expected<SupervisorMessage, IpcError> response(std::expected<Record, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return SupervisorMessage{SupervisorResponse{std::move(*r)}};
}

}  // namespace

Encoded SupervisorResponse::encode() const { return std::visit(EncodeVisitor{}, value); }

std::expected<SupervisorMessage, IpcError> parse_supervisor_message(std::uint8_t t, Bytes body) {
  switch (t) {
    // Empty braces make a std::expected that holds a default record, so these fieldless commands
    // succeed whatever the body holds; it is not read. The braces give nothing to deduce from, so
    // the record type is spelled out.
    case type::kStatusQuery: return request<StatusQuery>({});
    case type::kRestart: return request<Restart>({});
    case type::kBeginAuth: return request<BeginAuth>({});
    case type::kOperationalCommand49: return request<OperationalCommand49>({});
    case type::kOperationalCommand50: return request<OperationalCommand50>({});
    case type::kOperationalCommand51: return request<OperationalCommand51>({});
    case type::kShutdown: return request(ShutdownLayout::decode(body));
    case type::kOperationalCommand48: return request(Command48Layout::decode(body));
    case type::kOperationalCommand53: return request(Command53Layout::decode(body));
    // A decode failure here reaches the caller as an error; kErrorReply, which also reads its
    // whole body as text, replaces it instead.
    case type::kOperationalCommand52: return request(Command52Layout::decode(body));
    case type::kStatusReport: return response(StatusReportLayout::decode(body));
    case type::kOperationalReply65: return response(Reply65Layout::decode(body));
    case type::kOperationalReply64: return response(Reply64Layout::decode(body));
    case type::kAcknowledged: return response<Acknowledged>({});
    case type::kOperationalReply66: return response<OperationalReply66>({});
    case type::kOperationalReply67: return response(Reply67Layout::decode(body));
    case type::kOperationalReply68: return response(Reply68Layout::decode(body));
    case type::kErrorReply: {
      // A reply that is not UTF-8 reads as "unsupported".
      auto reply = ErrorReplyLayout::decode(body);
      // The decode error is dropped, so this case returns a reply for every body and never an
      // IpcError.
      if (!reply) return response<ErrorReply>(ErrorReply{"unsupported"});
      return response(std::move(reply));
    }
    // No layout runs for an unknown type; the error carries the type byte itself.
    default: return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::supervisor
