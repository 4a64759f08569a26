// JSON values carried inside binary messages (the constraints of a CIBA
// relay): read as exactly one JSON value, written compact.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vesk_ipc::messages::detail {

// One JSON value with optional white space around it; the error is the
// reader's message.
std::expected<vesk_json::Value, std::string> read_json_value(std::string_view text);

std::string write_json_value(const vesk_json::Value& value);

// The diagnostic form of a JSON value inside a rendering.
std::string render_json_value(const vesk_json::Value& value);

}  // namespace vesk_ipc::messages::detail
