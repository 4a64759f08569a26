/*
 * Adapts the JSON reader and writer to plain string errors, so callers can add their own field
 * name before building an IpcError.
 */
#include "messages_json.hpp"
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_ipc::messages::detail {

std::expected<vesk_json::Value, std::string> read_json_value(std::string_view text) {
  auto value = vesk_json::parse_generic(text);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

std::expected<std::string, std::string> write_json_value(const vesk_json::Value& value) {
  auto text = vesk_json::write_value(value);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

// Indent -1 gives one line, false leaves non-ASCII characters unescaped, and the replace handler
// puts U+FFFD where invalid UTF-8 would otherwise throw.
std::string render_json_value(const vesk_json::Value& value) {
  // Diagnostics only: never fails, replacing what has no JSON form.
  return value.dump(-1, ' ', false, vesk_json::Value::error_handler_t::replace);
}

}  // namespace vesk_ipc::messages::detail
