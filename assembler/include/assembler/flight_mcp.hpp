// The MCP flight: the same gates as the HTTP flights, then one MCP session
// over streamable HTTP to the call's URL carrying exactly one tools/call
// whose _meta holds the token, proof, encrypted body and (for
// OAuth-protected tools) the bearer; the session is closed and the answer
// decrypted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "assembler/flight_http.hpp"
#include "json/value.hpp"

namespace vesk_assembler {

class McpFlightError {
 public:
  enum class Kind : std::uint8_t {
    DestinationNotAllowed,
    IntentHashMismatch,
    IntentHash,
    IntentClaimMissing,
    TokenParse,
    AudHashMismatch,
    Crypto,
    ResponseDecrypt,
    Mcp,
    CapabilityMissing,
    BearerLifetime,
  };
  Kind kind = Kind::Mcp;
  std::string text;        // Mcp: the MCP-level error's display text
  std::uint64_t lifetime = 0;  // BearerLifetime
  std::string message() const;
};

// The longest token lifetime that may carry an OAuth bearer.
inline constexpr std::uint64_t kBearerLifetimeFloor = 300;

boost::asio::awaitable<std::expected<ToolCallResponse, McpFlightError>> execute_mcp_flight(
    const ToolCallRequest& request, const FlightToken& token, const DestinationPolicy& policy,
    const vesk_http::ClientOptions& client_options);

// The answer of a tool result: the decrypted "vesk/tbac" envelope when it
// reads and decodes, else the first text item (or nothing).
std::expected<std::vector<std::uint8_t>, McpFlightError> decrypt_tool_result(const vesk_json::Value& result,
                                                                            const brelk::Secret<32>& key,
                                                                            std::uint64_t counter);

}  // namespace vesk_assembler
