// JSON values carried inside binary messages (the constraints of a CIBA
// relay): read by the strict JSON reader as exactly one value, written by the
// ordered compact writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vesk_ipc::messages::detail {

// One JSON value with optional white space around it; the error is the
// reader's message (with its position).
std::expected<vesk_json::Value, std::string> read_json_value(std::string_view text);

// Compact text; the error is the writer's message (a string that is not
// UTF-8, a number without a JSON form).
std::expected<std::string, std::string> write_json_value(const vesk_json::Value& value);

// The diagnostic form of a JSON value inside a rendering.
std::string render_json_value(const vesk_json::Value& value);

}  // namespace vesk_ipc::messages::detail
