// JSON-RPC 2.0 messages as MCP carries them: requests, notifications and
// responses (a result or an error object), one per JSON value or several in
// a batch array. The reader is strict about the envelope ("jsonrpc" exactly
// "2.0", an id that is a string or an integer, exactly one of result and
// error) and leaves params and results as generic values, member order kept.
#pragma once

#include "json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_mcp::jsonrpc {

using Value = vesk_json::Value;

// A request id: a string or an integer (MCP forbids null in requests).
using Id = std::variant<std::int64_t, std::string>;

// The standard error codes.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

struct Request {
  Id id;
  std::string method;
  std::optional<Value> params;  // an object or an array when present
};

struct Notification {
  std::string method;
  std::optional<Value> params;
};

struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct Response {
  std::optional<Id> id;  // absent (null) only in an error answer to an unreadable request
  std::variant<Value, ErrorObject> outcome;  // result or error
  bool is_error() const { return outcome.index() == 1; }
};

using Message = std::variant<Request, Notification, Response>;

struct DecodeError {
  std::string message;  // e.g. "JSON-RPC message: \"jsonrpc\" must be \"2.0\""
};

// One message from a parsed value.
std::expected<Message, DecodeError> decode(const Value& value);
// The messages of one text: a single message or a non-empty batch array.
std::expected<std::vector<Message>, DecodeError> decode_text(std::string_view text);

// Compact text, members in the order jsonrpc, id, method, params / result,
// error. Fails only for a value the JSON writer refuses (non-UTF-8 text).
std::expected<std::string, DecodeError> encode(const Message& message);

std::string id_text(const Id& id);  // 7 or "abc", for messages

}  // namespace vesk_mcp::jsonrpc
