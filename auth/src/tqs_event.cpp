/*
 * Turns one JSON text from the TQS into a TqsEvent by decoding it and moving out the fields of a
 * CIBA request; a decoding failure comes back as the decoder's own message.
 */
#include "tqs_event.hpp"

#include <type_traits>

#include "ipc/messages/v070.hpp"

namespace vesk_auth::channel::detail {

std::expected<TqsEvent, std::string> parse_tqs_event(std::string_view json) {
  auto message = vesk_ipc::messages::v070::TqsToAuthMessage::from_json(json);
  if (!message) return std::unexpected(message.error().message());
  TqsEvent out;
  if (auto* c = std::get_if<vesk_ipc::messages::v070::CibaRequest>(&message->value)) {
    out.is_ciba_request = true;
    auto& r = out.request;
    r.pending_id = std::move(c->pending_id);
    r.agent_instance_id = std::move(c->agent_instance_id);
    r.session_id = c->session_id;
    r.tool = std::move(c->tool);
    r.action = std::move(c->action);
    r.resource = std::move(c->resource);
    r.purpose = std::move(c->purpose);
    r.org_id = std::move(c->org_id);
    r.approval_context_digest = std::move(c->approval_context_digest);
  }
  // Other kinds that decode also end here, with is_ciba_request false and an untouched request.
  return out;
}

}  // namespace vesk_auth::channel::detail
