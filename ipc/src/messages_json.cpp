#include "messages_json.hpp"

namespace vesk_ipc::messages::detail {

std::expected<vesk_json::Value, std::string> read_json_value(std::string_view text) {
  try {
    return vesk_json::Value::parse(text.begin(), text.end());
  } catch (const vesk_json::Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string write_json_value(const vesk_json::Value& value) {
  return value.dump(-1, ' ', false, vesk_json::Value::error_handler_t::replace);
}

std::string render_json_value(const vesk_json::Value& value) { return write_json_value(value); }

}  // namespace vesk_ipc::messages::detail
