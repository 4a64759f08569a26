// The HTTP flights: a tool call encrypted under its token and carried either
// straight to the resource server (the direct flight) or to the
// resource-server proxy, through the supervisor's relay or by a direct POST
// (the proxy flight). Both run the same preparation first: destination,
// intent gate, token decode, audience hash, then the request encryption
// under the AAD (token header bytes 4..11 and 80..101, request id,
// "request").
//
// Every flight dials the WHATWG parse its destination was judged by, over
// https://, or over plain http:// only to a loopback host.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assembler/destination.hpp"
#include "assembler/eib_client.hpp"
#include "common/secret.hpp"
#include "http/client.hpp"
#include "ipc/messages/assembler.hpp"
#include "wire/token.hpp"

namespace vesk_assembler {

using vesk_ipc::messages::assembler::ToolCallRequest;
using vesk_ipc::messages::assembler::ToolCallResponse;

// The token material of one flight; token bytes and proof are wiped when
// it is dropped, as are the key and the bound intent.
struct FlightToken {
  std::vector<std::uint8_t> token_bytes;
  std::vector<std::uint8_t> pop_proof;
  std::optional<vesk_ipc::messages::assembler::PopV2Envelope> pop_envelope;
  std::optional<BearerToken> bearer;
  brelk::Secret<32> response_key;
  brelk::Secret<32> expected_intent_hash;

  FlightToken() = default;
  FlightToken(FlightToken&&) noexcept = default;
  FlightToken& operator=(FlightToken&&) noexcept = default;
  ~FlightToken();
  // Takes the delivery's material over (the delivery keeps nothing of it).
  static FlightToken from_delivery(vesk_ipc::messages::assembler::TokenDelivery& delivery);
};

class VeskHttpError {
 public:
  enum class Kind : std::uint8_t { Transport, Rejected, Misconfigured, Internal, Malformed, Crypto };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Rejected, Internal
  std::string text;          // the body for Rejected and Internal
  std::string message() const;
};

class HttpFlightError {
 public:
  enum class Kind : std::uint8_t {
    DestinationNotAllowed,
    IntentMismatch,
    IntentMalformed,
    IntentClaimMissing,
    TokenParse,
    AudienceMismatch,
    Crypto,
    Http,
    RelayEgress,
  };
  Kind kind = Kind::Crypto;
  std::string text;
  std::optional<VeskHttpError> http;  // Http
  std::string message() const;

  static HttpFlightError of(Kind k, std::string t = {}) { return HttpFlightError{k, std::move(t), std::nullopt}; }
  static HttpFlightError of(VeskHttpError e) { return HttpFlightError{Kind::Http, {}, std::move(e)}; }
};

// The flight preparation's outcome: the decoded token, its counter, the AAD
// and the ciphertext of the request body.
struct PreparedFlight {
  vesk_wire::token::ParsedToken token;
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> aad;
  std::vector<std::uint8_t> ciphertext;
};

// The AAD of a request: header bytes 4..11 and 80..101, the request id,
// "request".
std::vector<std::uint8_t> request_aad(std::span<const std::uint8_t> token_bytes, std::string_view request_id);

// The checks common to all flights, in order: destination, intent gate,
// token decode, audience hash (constant time). Fails with the HTTP flights'
// error; the MCP flight maps it to its own.
std::expected<vesk_wire::token::ParsedToken, HttpFlightError> check_flight(const ToolCallRequest& request,
                                                                          const FlightToken& token,
                                                                          const DestinationPolicy& policy);

// check_flight, then the AAD and the encryption of the request body (absent
// counts as empty).
std::expected<PreparedFlight, HttpFlightError> prepare_flight(const ToolCallRequest& request, const FlightToken& token,
                                                              const DestinationPolicy& policy);

// The error for a status outside 200..299: 400 and 422 malformed, 404
// misconfigured, 5xx internal, anything else rejected.
VeskHttpError map_http_status(std::uint16_t status, std::string body);

// An empty body gives empty plaintext; a body starting 03 01 06 00 is
// decrypted; anything else passes unchanged.
std::expected<std::vector<std::uint8_t>, VeskHttpError> decrypt_response_body(std::span<const std::uint8_t> body,
                                                                              const brelk::Secret<32>& key,
                                                                              std::uint64_t counter);

// The client every flight uses: default roots, no redirects, no proxy,
// plain http only to loopback hosts, 1 MiB bodies, one total deadline
// (zero: 30 s).
vesk_http::ClientOptions flight_client_options(std::chrono::milliseconds timeout);

// The direct flight: POST to the matched parse of target_rs_url with
// "Authorization: VESK <token>", "VESK-PoP" when a proof is given, the
// content type (or application/octet-stream) and X-Brelk-OAuth-Bearer when
// the call carries a bearer.
boost::asio::awaitable<std::expected<ToolCallResponse, HttpFlightError>> execute_http_flight(
    const ToolCallRequest& request, const FlightToken& token, const DestinationPolicy& policy,
    const vesk_http::Client& client);

// The proxy flight: the JSON body {token_b64, encrypted_request_b64,
// request_aad_b64, target_url} through the supervisor's relay when its
// socket (`supervisor_sock`) is not blank, else POSTed to the proxy URL with
// the bearer and "Authorization: Bearer <rsv_auth_token>".
boost::asio::awaitable<std::expected<ToolCallResponse, HttpFlightError>> execute_proxy_flight(
    const ToolCallRequest& request, const FlightToken& token, const DestinationPolicy& policy,
    const std::string& rsv_proxy_url, const std::optional<std::string>& rsv_auth_token,
    std::string_view supervisor_sock, const vesk_http::Client& client);

// Reads a 2xx reply of the proxy: ProxyOkBody (decrypted), else
// ProxyErrBody (mapped as an HTTP status), else "unrecognized /proxy
// response shape".
std::expected<ToolCallResponse, HttpFlightError> decode_proxy_response(std::span<const std::uint8_t> body,
                                                                       const ToolCallRequest& request,
                                                                       const brelk::Secret<32>& key,
                                                                       std::uint64_t counter);

}  // namespace vesk_assembler
