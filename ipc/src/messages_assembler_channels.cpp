// The assembler's two channel parsers: one typed frame in, one message out.
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "ipc/messages/assembler.hpp"
#include "messages_json_body.hpp"

namespace vesk_ipc::messages::assembler {

namespace {

constexpr std::string_view kLogTarget = "vesk_ipc::messages::assembler";

// Lifts the result of one record's decoder into the channel's message type; an error moves across
// unchanged.
template <class Out, class T>
std::expected<Out, IpcError> wrap(std::expected<T, IpcError> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Out{std::move(*r)};
}

// A JSON body read by `from_json`, its refusal prefixed with the record name.
template <class Out, class T>
std::expected<Out, IpcError> wrap_json(std::expected<T, brelk::Error> r, std::string_view name) {
  // from_json reports a brelk::Error, which has to be turned into an IpcError here. The text then
  // reads "ToolCallRequest JSON: " followed by the parser's message.
  if (!r) return std::unexpected(IpcError::invalid_payload(fmt::format("{} JSON: {}", name, r.error().message())));
  return Out{std::move(*r)};
}

}  // namespace

// The type byte alone selects the decoder. Decoding errors go back to the caller without a log
// line; only an unlisted type is logged here.
std::expected<TqsToAssemblerMessage, IpcError> parse_tqs_to_assembler(std::uint8_t t, Bytes body) {
  using Out = TqsToAssemblerMessage;
  switch (t) {
    case type::kTokenDelivery: return wrap<Out>(TokenDelivery::decode(body));
    case type::kModeSignal: {
      // Must come before body[0] is read.
      if (body.empty()) return std::unexpected(IpcError::message_too_short(1));
      // Bytes after the mode are ignored.
      if (body[0] > static_cast<std::uint8_t>(AssemblerMode::Draining)) {
        return std::unexpected(IpcError::invalid_payload(fmt::format("unknown assembler mode: 0x{:02x}", body[0])));
      }
      // The cast relies on the range test above, which takes Draining as the highest mode. A mode
      // added after it would be refused until that test is changed.
      return Out{ModeSignal{static_cast<AssemblerMode>(body[0])}};
    }
    case type::kRequestRejected: return wrap<Out>(RequestRejected::decode(body));
    case type::kDestinationPolicyForward: return wrap<Out>(DestinationPolicyForward::decode(body));
    case type::kPendingReply: return wrap<Out>(PendingReply::decode(body));
    case type::kPollResult: return wrap<Out>(PollResult::decode(body));
    // Also catches types that are known elsewhere but do not belong on this channel, so a message
    // cannot cross over by its type byte.
    default:
      brelk::log::warn(kLogTarget, "rejected unknown message type on TQS->Assembler channel",
                       {brelk::log::field("msg_type", unsigned{t})});
      return std::unexpected(IpcError::unknown_message_type(t));
  }
}

// Both messages of this channel have JSON bodies, so they go through wrap_json and not through a
// binary layout.
std::expected<AgentToAssemblerMessage, IpcError> parse_agent_to_assembler(std::uint8_t t, Bytes body) {
  using Out = AgentToAssemblerMessage;
  switch (t) {
    case type::kToolCallRequest:
      return wrap_json<Out>(ToolCallRequest::from_json(detail::body_text(body)), "ToolCallRequest");
    case type::kClarificationAnswer:
      return wrap_json<Out>(ClarificationAnswer::from_json(detail::body_text(body)), "ClarificationAnswer");
    // The type is refused before its body is looked at.
    default:
      brelk::log::warn(kLogTarget, "rejected unknown message type on Agent->Assembler channel",
                       {brelk::log::field("msg_type", unsigned{t})});
      return std::unexpected(IpcError::unknown_message_type(t));
  }
}

}  // namespace vesk_ipc::messages::assembler
