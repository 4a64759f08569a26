// The attach proxy's MCP tool server: lists the route table's tools and turns
// each tools/call into one ToolCallRequest for the assembler. A tool without
// a route and an assembler refusal are logged as security events and recorded
// on the denial sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console_sink/denial_event.hpp"
#include "ipc/messages/tool_call.hpp"
#include "mcp/server.hpp"
#include "mcp_attach_proxy/ipc_client.hpp"
#include "mcp_attach_proxy/routing.hpp"

namespace vesk_mcp_attach_proxy::server {

inline constexpr std::string_view kLogTarget = "vesk_mcp_attach_proxy::server";
// What a denial record, and the audit event beside it, keep of the texts
// the caller sent or the assembler answered: a longer one is cut, marked
// " [truncated]". The sink holds up to 2,048 records, so these bound its
// memory, whatever the caller sends (an MCP line may be 16 MiB).
inline constexpr std::size_t kMaxRecordedToolBytes = 1024;
inline constexpr std::size_t kMaxRecordedDetailBytes = 4096;

inline constexpr std::string_view kInstructions =
    "VESK Manager no-wrap attach proxy (ADR-0031 Lane B). Tool calls are minted and attached out-of-process; "
    "unmapped tools are refused.";

using DenialSink = denial_sink::ConsoleSink<denial_sink::DenialEvent>;

class AttachProxy : public vesk_mcp::server::Handler {
 public:
  static std::shared_ptr<AttachProxy> with_denial_sink(routing::AttachRoutingConfig routes,
                                                       std::shared_ptr<ipc_client::AssemblerIpcClient> client,
                                                       std::optional<std::string> acting_for_user,
                                                       std::string agent_class, DenialSink sink);

  vesk_mcp::server::ServerRecord record() const override;
  vesk_mcp::server::Value list_tools() const override;
  boost::asio::awaitable<vesk_mcp::server::CallOutcome> call_tool(vesk_mcp::server::ToolCall call) override;

  // The ToolCallRequest of one routed call.
  vesk_ipc::messages::assembler::ToolCallRequest build_request(const routing::RoutedToolCall& routed,
                                                               vesk_mcp::server::Value arguments) const;

 private:
  AttachProxy() = default;
  void ship_denial(const std::string& tool, std::string_view reason, std::optional<std::uint64_t> entitled,
                   std::string detail) const;

  routing::AttachRoutingConfig routes_;
  std::shared_ptr<ipc_client::AssemblerIpcClient> client_;
  std::optional<std::string> acting_for_user_;
  std::string agent_class_;
  DenialSink sink_;
};

// A ToolCallResponse as a tool result: one text item, the body decoded as
// UTF-8 with U+FFFD for invalid sequences; an error from status 400 up.
vesk_mcp::server::Value map_tool_response(const vesk_ipc::messages::assembler::ToolCallResponse& response);

}  // namespace vesk_mcp_attach_proxy::server
