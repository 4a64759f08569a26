// Where a flight goes: the WHATWG parse of the tool call's URL (the parse
// the destination policy matched), as the HTTP client's pre-parsed target,
// so that no second reading of the text can reach another host. Tokens,
// bearers and relay credentials travel over https://, or over plain http://
// only to a loopback host (development).
#pragma once

#include "http/client.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vesk_assembler {

struct FlightTargetRefusal {
  bool plain_to_remote = false;  // the plain-http refusal, which each flight maps to its own error
  std::string text;
};

std::expected<vesk_http::Target, FlightTargetRefusal> flight_target(std::string_view url);

}  // namespace vesk_assembler
