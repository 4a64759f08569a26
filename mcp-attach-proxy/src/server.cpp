/*
 * Serves MCP tool calls by passing them to the assembler over IPC. A call's name is looked up in
 * the route table, the route and the caller's arguments become one IPC request, and the answer is
 * mapped back to an MCP result. Two outcomes are denials, a name without a route and a request the
 * assembler rejected: both are written to the audit log and recorded in the sink. Other client
 * failures become a plain internal error. The tool list is made from the same table, and nothing
 * here changes the fields once the factory has set them.
 */
#include "mcp_attach_proxy/server.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "brelk/version.hpp"
#include "common/cut_text.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace vesk_mcp_attach_proxy::server {

namespace log = brelk::log;
using log::field;
using vesk_ipc::messages::assembler::TokenTransport;
using vesk_ipc::messages::assembler::ToolCallRequest;
using vesk_ipc::messages::assembler::ToolCallResponse;
using vesk_mcp::server::CallOutcome;
using vesk_mcp::server::Value;

std::shared_ptr<AttachProxy> AttachProxy::with_denial_sink(routing::AttachRoutingConfig routes,
                                                           std::shared_ptr<ipc_client::AssemblerIpcClient> client,
                                                           std::optional<std::string> acting_for_user,
                                                           std::string agent_class, DenialSink sink) {
  // Filled completely before it is returned, so no caller holds a proxy without its routes or
  // client.
  std::shared_ptr<AttachProxy> p(new AttachProxy());
  p->routes_ = std::move(routes);
  p->client_ = std::move(client);
  p->acting_for_user_ = std::move(acting_for_user);
  p->agent_class_ = std::move(agent_class);
  p->sink_ = std::move(sink);
  return p;
}

vesk_mcp::server::ServerRecord AttachProxy::record() const {
  Value caps = Value::object();
  // In MCP the key's presence declares the capability; an empty object claims no extras such as
  // list-change notices.
  caps["tools"] = Value::object();
  Value experimental = Value::object();
  experimental["brelk-vesk-v7-2-5"] = Value::object();
  caps["experimental"] = std::move(experimental);
  return {"brelk-manager", BRELK_VERSION, std::move(caps), std::string(kInstructions)};
}

Value AttachProxy::list_tools() const {
  Value tools = Value::array();
  // Only the name is taken from the route, so target URLs, actions and resources are not shown to
  // the client.
  for (const auto& [name, route] : routes_.tools) {
    Value t = Value::object();
    t["name"] = name;
    t["description"] = "VESK no-wrap attached tool";
    // MCP requires an object schema; clients refuse a bare {}.
    Value schema = Value::object();
    schema["type"] = "object";
    t["inputSchema"] = std::move(schema);
    tools.push_back(std::move(t));
  }
  return tools;
}

ToolCallRequest AttachProxy::build_request(const routing::RoutedToolCall& routed, Value arguments) const {
  ToolCallRequest req;
  req.request_id = brelk::uuid_v4().to_string();
  req.target_rs_url = routed.target_rs_url;
  req.http_method = routed.http_method;
  req.tool = routed.tool;
  req.action = routed.action;
  req.resource = routed.resource;
  // Null arguments are sent as {}; other values go through unchanged.
  req.tool_arguments = arguments.is_null() ? Value::object() : std::move(arguments);
  req.transport = TokenTransport::McpMeta;
  // Taken from the proxy's own configuration and not from the call, so a caller cannot name
  // another user through its arguments.
  req.acting_for_user = acting_for_user_;
  // The route table requires the provider key, so "" is how a route says it has none; the
  // request's field is then left unset.
  if (!routed.provider.empty()) req.provider = routed.provider;
  req.mcp_tool_name = routed.tool;
  return req;
}

Value map_tool_response(const ToolCallResponse& response) {
  Value item = Value::object();
  item["type"] = "text";
  // The body is raw bytes of any encoding, while JSON text must be valid UTF-8, hence the lossy
  // conversion.
  item["text"] = brelk::utf8_lossy(std::string_view(reinterpret_cast<const char*>(response.body.data()),
                                                    response.body.size()));
  Value result = Value::object();
  result["content"] = Value::array({std::move(item)});
  // An upstream HTTP error is still a tool result with its body as text: 404 sets isError, 302
  // does not.
  result["isError"] = response.http_status >= 400;
  return result;
}

// Cuts the tool name and detail itself, so callers pass them whole. entitled is the size of the
// route table for a missing route and empty for a rejection by the assembler.
void AttachProxy::ship_denial(const std::string& tool, std::string_view reason,
                              std::optional<std::uint64_t> entitled, std::string detail) const {
  sink_.record(denial_sink::DenialEvent{denial_sink::occurred_at_text(std::chrono::system_clock::now()), agent_class_,
                                        brelk::cut_to_fit(tool, kMaxRecordedToolBytes), acting_for_user_,
                                        std::string(reason), entitled,
                                        brelk::cut_to_fit(detail, kMaxRecordedDetailBytes)});
}

boost::asio::awaitable<CallOutcome> AttachProxy::call_tool(vesk_mcp::server::ToolCall call) {
  // The placeholder is for the log lines only; the request and the denial event carry the optional
  // itself.
  const std::string acting = acting_for_user_.value_or("<unset>");
  // The method is fixed here, so the only error that can come back is the unknown tool, which is
  // why the reason below is always "not_entitled".
  auto routed = routes_.derive_request("tools/call", call.name);
  if (!routed) {
    const std::string text = routed.error().message();
    // Tells a wrong name from an empty table: an unknown tool against three routes records 3,
    // against none 0.
    const std::uint64_t entitled = routes_.tools.size();
    log::warn(log::kAuditTarget,
              "attach proxy REFUSED a tool call: the class does not entitle this tool; no token was minted and "
              "nothing was forwarded upstream",
              {field("event", "attach_proxy.tool_call.denied"), field("decision", "deny"),
               field("reason", "not_entitled"), field("tool", brelk::cut_to_fit(call.name, kMaxRecordedToolBytes)),
               field("agent_class", agent_class_), field("acting_for_user", acting), field("entitled", entitled),
               field("detail", brelk::cut_to_fit(text, kMaxRecordedDetailBytes))});
    ship_denial(call.name, "not_entitled", entitled, text);
    co_return std::unexpected(vesk_mcp::jsonrpc::ErrorObject{vesk_mcp::server::kToolNotRouted, text, std::nullopt});
  }
  // Only the arguments are moved out of the call; its name is still needed if the assembler
  // rejects the request.
  auto request = build_request(*routed, std::move(call.arguments));
  auto answer = co_await client_->exchange(request);
  if (answer) co_return map_tool_response(*answer);
  const auto& err = answer.error();
  if (err.kind() == ipc_client::AttachError::Kind::Rejected) {
    log::warn(log::kAuditTarget, "attach proxy: the class entitles this tool but the mint/scope gate refused",
              {field("event", "attach_proxy.tool_call.denied"), field("decision", "deny"),
               field("reason", "mint_or_scope_gate"), field("tool", brelk::cut_to_fit(call.name, kMaxRecordedToolBytes)),
               field("agent_class", agent_class_), field("acting_for_user", acting),
               field("detail", brelk::cut_to_fit(err.detail(), kMaxRecordedDetailBytes))});
    ship_denial(call.name, "mint_or_scope_gate", std::nullopt, err.detail());
    // A rejection is returned as a tool result with isError set, not as a JSON-RPC error like a
    // missing route. The client gets the whole detail; the log and the sink get it cut to the
    // limit.
    Value item = Value::object();
    item["type"] = "text";
    item["text"] = err.detail();
    Value result = Value::object();
    result["content"] = Value::array({std::move(item)});
    result["isError"] = true;
    co_return result;
  }
  co_return std::unexpected(
      vesk_mcp::jsonrpc::ErrorObject{vesk_mcp::jsonrpc::kInternalError, err.message(), std::nullopt});
}

}  // namespace vesk_mcp_attach_proxy::server
