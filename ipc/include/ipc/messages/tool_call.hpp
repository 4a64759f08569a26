// The JSON bodies of a tool call's life between the agent, the assembler and
// the TQS JIT (types 82, 83, 84 and 97). Each body is the whole payload of
// one typed frame. Writers are compact, in member order, and leave out absent
// optional members; readers go through the strict record reader (members in
// any order, unknown ones skipped, repeats refused, nothing after the object).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // records below hold values

#include "common/error.hpp"
#include "core/tbac.hpp"
#include "ipc/error.hpp"
#include "ipc/messages/auth_tqs.hpp"
#include "json/value.hpp"

namespace vesk_ipc::messages::assembler {

// How the token travels to the resource server: "http_header" or "mcp_meta".
enum class TokenTransport : std::uint8_t { HttpHeader = 0, McpMeta = 1 };

// The value of an absent "resource": "*".
std::string default_resource();

// One tool call from the agent side (82).
struct ToolCallRequest {
  std::string request_id;
  std::string target_rs_url;
  std::string http_method;
  std::map<std::string, std::string> headers;  // a repeated name keeps its last value
  std::string tool;
  std::vector<std::string> action;
  std::string resource = default_resource();
  vesk_core::tbac::Constraints constraints;
  std::optional<std::vector<std::uint8_t>> plaintext_request_body;  // base64 in JSON
  std::optional<std::string> claimed_intent_hash;  // form not checked here
  std::optional<vesk_json::Value> tool_arguments;
  std::optional<std::string> content_type;
  std::optional<TokenTransport> transport;
  std::optional<std::string> acting_for_user;
  std::optional<std::string> provider;
  std::optional<std::string> mcp_tool_name;

  // Type 82 and the body. Fails only when `tool_arguments` holds a value
  // with no JSON form (a NaN, a string that is not UTF-8): InvalidPayload
  // "ToolCallRequest serialization: …".
  std::expected<Encoded, IpcError> encode() const;
  // The reader's message (with its position) on refusal.
  static std::expected<ToolCallRequest, brelk::Error> from_json(std::string_view body);
};

// The assembler's answer to a tool call (83).
struct ToolCallResponse {
  std::string request_id;
  std::uint16_t http_status = 0;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;  // base64 in JSON; may be empty

  Encoded encode() const;
  // The agent side's reader: the reader's message without a prefix.
  static std::expected<ToolCallResponse, brelk::Error> from_json(std::string_view body);
};

// A refused call (84), from the JIT to the assembler and from the assembler
// to the agent.
struct RequestRejected {
  std::string request_id;
  std::string reason;

  Encoded encode() const;
  // InvalidPayload "RequestRejected JSON: {reader's message}" on refusal.
  static std::expected<RequestRejected, IpcError> decode(Bytes body);
};

// An agent's answer to a clarification hold (97); read only.
struct ClarificationAnswer {
  std::string pending_id;
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> answer_index;
  std::optional<std::string> answer_text;

  static std::expected<ClarificationAnswer, brelk::Error> from_json(std::string_view body);
};

}  // namespace vesk_ipc::messages::assembler
