// Reading one JSON event of the TQS precompute for the channel's reader.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "auth/channel.hpp"

namespace vesk_auth::channel::detail {

struct TqsEvent {
  bool is_ciba_request = false;
  // Filled for a CIBA request (requested_at_unix is stamped on receipt).
  CibaRequestReceived request;
};

// The event, or the reader's refusal text.
std::expected<TqsEvent, std::string> parse_tqs_event(std::string_view json);

}  // namespace vesk_auth::channel::detail
