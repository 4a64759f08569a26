/*
 * Carries one encrypted tool call to a resource server, directly or by way of the proxy, and turns
 * the reply into a ToolCallResponse. prepare_flight runs the checks and encrypts the body before
 * either flight opens a connection; the counter it yields is needed again to decrypt the reply.
 * The direct flight sends the ciphertext as the body with the token in headers, while the proxy
 * flight wraps token, ciphertext and AAD in JSON. Statuses outside 2xx go through map_http_status
 * on both routes, and replies inside it end in decrypt_response_body.
 */
#include "assembler/flight_http.hpp"

#include <map>

#include <fmt/format.h>

#include "assembler/flight_target.hpp"
#include "assembler/intent.hpp"
#include "assembler/rsv_relay_client.hpp"
#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/error.hpp"
#include "core/request.hpp"
#include "core/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_assembler {

namespace asio = boost::asio;
using K = HttpFlightError::Kind;
using VK = VeskHttpError::Kind;

// Also runs on a token that was moved from; move construction leaves its vectors empty, so there
// is nothing left to wipe there and the new holder wipes the bytes.
FlightToken::~FlightToken() {
  brelk::secure_wipe(token_bytes.data(), token_bytes.size());
  brelk::secure_wipe(pop_proof.data(), pop_proof.size());
}

FlightToken FlightToken::from_delivery(vesk_ipc::messages::assembler::TokenDelivery& delivery) {
  FlightToken t;
  t.token_bytes = std::move(delivery.token_bytes);
  t.pop_proof = std::move(delivery.pop_proof);
  t.pop_envelope = std::move(delivery.pop_envelope);
  t.response_key = std::move(delivery.response_key);
  // The delivery holds this hash as plain bytes, so building the secret copies them and the source
  // has to be wiped by hand. The bearer is not part of what is taken over and stays unset here.
  t.expected_intent_hash = brelk::Secret<32>(delivery.expected_intent_hash);
  brelk::secure_wipe(delivery.expected_intent_hash.data(), delivery.expected_intent_hash.size());
  return t;
}

// The status is printed only for Rejected and Internal. For Malformed and Misconfigured,
// map_http_status has already put it into the text.
std::string VeskHttpError::message() const {
  switch (kind) {
    case VK::Transport: return "HTTP request failed: " + text;
    case VK::Rejected: return fmt::format("RS rejected request: HTTP {} {}", status, text);
    case VK::Misconfigured: return "RS misconfigured: " + text;
    case VK::Internal: return fmt::format("RS internal error: HTTP {} {}", status, text);
    case VK::Malformed: return "malformed response from RS: " + text;
    case VK::Crypto: return "VESK crypto error: " + text;
  }
  return text;
}

std::string HttpFlightError::message() const {
  switch (kind) {
    case K::DestinationNotAllowed: return "destination not in allowlist: " + text;
    case K::IntentMismatch: return "intent hash mismatch";
    case K::IntentMalformed: return "intent hash: " + text;
    case K::IntentClaimMissing: return "token is intent-bound but request carried no claimed_intent_hash";
    case K::TokenParse: return "token parse: " + text;
    case K::AudienceMismatch: return "aud_hash mismatch";
    case K::Crypto: return "crypto: " + text;
    case K::Http: return "HTTP error: " + (http ? http->message() : text);
    case K::RelayEgress: return "RSV relay egress failed: " + text;
  }
  return text;
}

// Reads fixed offsets without a length check, so the token must hold at least 102 bytes;
// prepare_flight calls this only after the token has decoded. With a 36-character request id the
// result is 8 + 22 + 36 + 7 = 73 bytes. The receiver must build the same bytes, so a change in
// order or label breaks decryption.
std::vector<std::uint8_t> request_aad(std::span<const std::uint8_t> token_bytes, std::string_view request_id) {
  std::vector<std::uint8_t> aad;
  aad.reserve(8 + 22 + request_id.size() + 7);
  aad.insert(aad.end(), token_bytes.begin() + 4, token_bytes.begin() + 12);
  aad.insert(aad.end(), token_bytes.begin() + 80, token_bytes.begin() + 102);
  aad.insert(aad.end(), request_id.begin(), request_id.end());
  constexpr std::string_view kLabel = "request";
  aad.insert(aad.end(), kLabel.begin(), kLabel.end());
  return aad;
}

std::expected<vesk_wire::token::ParsedToken, HttpFlightError> check_flight(const ToolCallRequest& request,
                                                                          const FlightToken& token,
                                                                          const DestinationPolicy& policy) {
  // The owner is kept for the audience check below, so both decisions rest on one lookup.
  const RsAllowlistEntry* owner = policy.matched_entry(request.target_rs_url);
  if (owner == nullptr)
    return std::unexpected(HttpFlightError::of(K::DestinationNotAllowed, request.target_rs_url));
  // The gate needs only the delivery's bound hash and the agent's claim, so a refused intent ends
  // the flight before the token is decoded.
  if (auto gate = enforce_intent_gate(token.expected_intent_hash.array(), request.claimed_intent_hash); !gate) {
    const auto& e = gate.error();
    if (std::holds_alternative<MissingClaim>(e)) return std::unexpected(HttpFlightError::of(K::IntentClaimMissing));
    if (auto* m = std::get_if<Malformed>(&e)) return std::unexpected(HttpFlightError::of(K::IntentMalformed, m->text));
    return std::unexpected(HttpFlightError::of(K::IntentMismatch));
  }
  auto parsed = vesk_wire::token::decode_token(token.token_bytes);
  if (!parsed) return std::unexpected(HttpFlightError::of(K::TokenParse, parsed.error().message()));
  // The entry that allowed the destination gives its audience.
  const AudHash aud = DestinationPolicy::aud_hash_of(*owner);
  // A token minted for one resource server is refused when the URL belongs to another, even if
  // both are in the allowlist.
  if (!brelk::ct_equal(aud, parsed->aud_hash)) return std::unexpected(HttpFlightError::of(K::AudienceMismatch));
  return std::move(*parsed);
}

std::expected<PreparedFlight, HttpFlightError> prepare_flight(const ToolCallRequest& request, const FlightToken& token,
                                                              const DestinationPolicy& policy) {
  auto parsed = check_flight(request, token, policy);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  PreparedFlight p;
  // Read before the next line moves the parsed token away. The session id serves as the counter
  // for encrypting the request and again for decrypting the reply.
  p.counter = parsed->session_id;
  p.token = std::move(*parsed);
  p.aad = request_aad(token.token_bytes, request.request_id);
  // An absent body is still encrypted, as zero bytes, so the flight always has a ciphertext to
  // send. The static vector gives the reference below something that outlives the expression.
  static const std::vector<std::uint8_t> kEmpty;
  const auto& body = request.plaintext_request_body ? *request.plaintext_request_body : kEmpty;
  // The key called response_key encrypts the request as well; the reply is decrypted with the same
  // key and counter.
  auto ct = vesk_core::request::encrypt_request(token.response_key.span(), p.counter, body, p.aad);
  if (!ct) return std::unexpected(HttpFlightError::of(K::Crypto, std::string(vesk_core::error::message(ct.error()))));
  p.ciphertext = std::move(*ct);
  return p;
}

// Examples: 422 is Malformed, 503 is Internal, and 403 or an unfollowed 302 is Rejected. A 404
// with body "no route" displays as "RS misconfigured: HTTP 404: no route".
VeskHttpError map_http_status(std::uint16_t status, std::string body) {
  if (status == 400 || status == 422) return {VK::Malformed, status, fmt::format("HTTP {}: {}", status, body)};
  if (status == 404) return {VK::Misconfigured, status, "HTTP 404: " + body};
  if (status >= 500 && status <= 599) return {VK::Internal, status, std::move(body)};
  return {VK::Rejected, status, std::move(body)};
}

std::expected<std::vector<std::uint8_t>, VeskHttpError> decrypt_response_body(std::span<const std::uint8_t> body,
                                                                              const brelk::Secret<32>& key,
                                                                              std::uint64_t counter) {
  static constexpr std::uint8_t kMagic[4] = {0x03, 0x01, 0x06, 0x00};
  // The length is tested first so that a shorter body is not read past its end; three bytes, even
  // if they match the start of the marker, are returned as they are.
  if (body.size() >= 4 && std::equal(body.begin(), body.begin() + 4, kMagic)) {
    auto plain = vesk_core::response::decrypt_response(key.span(), counter, body);
    if (!plain)
      return std::unexpected(
          VeskHttpError{VK::Crypto, 0, "response decrypt: " + std::string(vesk_core::error::message(plain.error()))});
    return std::move(*plain);
  }
  return std::vector<std::uint8_t>(body.begin(), body.end());
}

vesk_http::ClientOptions flight_client_options(std::chrono::milliseconds timeout) {
  vesk_http::ClientOptions o;
  o.total_timeout = timeout.count() == 0 ? std::chrono::milliseconds(30000) : timeout;
  o.body_cap = 1u << 20;
  // A followed redirect could take the token and bearer to a host the destination policy never
  // judged.
  o.max_redirects = 0;
  o.allow_plain_loopback = true;
  return o;
}

namespace {

// For error text only, where invalid UTF-8 may be replaced; a decrypted answer is handed on as raw
// bytes.
std::string as_text(std::span<const std::uint8_t> b) {
  return brelk::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The target of a flight's URL; the plain-http refusal is a misconfiguration
// that never reaches the client, any other refusal a transport failure.
std::expected<vesk_http::Target, HttpFlightError> target_for(std::string_view url) {
  auto t = flight_target(url);
  if (!t) {
    auto kind = t.error().plain_to_remote ? VK::Misconfigured : VK::Transport;
    return std::unexpected(HttpFlightError::of(VeskHttpError{kind, 0, std::move(t.error().text)}));
  }
  return std::move(*t);
}

// One exchange of a direct flight or proxy POST. An answer whose body passes
// the cap is still the server's answer: a refusal is judged by its status,
// its body shown as far as the cap; a success needs its body whole (the
// sealed answer, the proxy's record) and fails as the transport's, as does
// any other failure to read a body.
asio::awaitable<std::expected<vesk_http::Response, HttpFlightError>> flight_exchange(const vesk_http::Client& client,
                                                                                    vesk_http::Request req) {
  // The options are copied into a client made for this exchange, so the truncation setting does
  // not leak into the caller's client, which keeps its own cap behaviour.
  auto options = client.options();
  options.truncate_at_cap = true;
  const vesk_http::Client capped(std::move(options));
  auto resp = co_await capped.send(std::move(req));
  if (!resp) co_return std::unexpected(HttpFlightError::of(VeskHttpError{VK::Transport, 0, resp.error().message}));
  // A 500 whose body was cut goes on to the caller and is mapped by its status, but a cut 200
  // stops here, since a partial ciphertext or JSON record could not be read.
  if (resp->truncated && resp->status >= 200 && resp->status <= 299)
    co_return std::unexpected(HttpFlightError::of(VeskHttpError{VK::Transport, 0, resp->truncated->message}));
  co_return std::move(*resp);
}

// Response headers: lower-case names, values of visible ASCII and tab only,
// a later value of a name replacing an earlier one.
std::map<std::string, std::string> header_map(const vesk_http::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    bool visible = true;
    // One byte outside the range drops the whole header, not just that byte. If a repeated name
    // has a bad later value, the earlier good one therefore stays.
    for (unsigned char c : value) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (visible) out[brelk::env::ascii_lower(name)] = value;
  }
  return out;
}

}  // namespace

// The arguments are references that are used again after the exchange, so the caller must keep
// them alive until the coroutine has finished.
asio::awaitable<std::expected<ToolCallResponse, HttpFlightError>> execute_http_flight(const ToolCallRequest& request,
                                                                                     const FlightToken& token,
                                                                                     const DestinationPolicy& policy,
                                                                                     const vesk_http::Client& client) {
  auto prepared = prepare_flight(request, token, policy);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Resolved only after the preparation, so a destination outside the allowlist is reported as
  // such and not as a bad URL or a plain-http refusal.
  auto target = target_for(request.target_rs_url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  vesk_http::Request req;
  req.method = "POST";
  req.url = request.target_rs_url;
  // The client is given the parse itself beside the text, so the host dialled is the one
  // flight_target accepted.
  req.target = std::move(*target);
  req.headers.emplace_back("Authorization", "VESK " + brelk::codec::base64url_encode(token.token_bytes));
  req.headers.emplace_back("Content-Type", request.content_type.value_or("application/octet-stream"));
  // An empty proof means none was delivered; the header is then left out rather than sent empty.
  if (!token.pop_proof.empty()) req.headers.emplace_back("VESK-PoP", brelk::codec::base64url_encode(token.pop_proof));
  if (token.bearer) req.headers.emplace_back("X-Brelk-OAuth-Bearer", std::string(token.bearer->access_token.view()));
  req.body.assign(prepared->ciphertext.begin(), prepared->ciphertext.end());
  auto resp = co_await flight_exchange(client, std::move(req));
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  const auto status = static_cast<std::uint16_t>(resp->status);
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(resp->body.data()), resp->body.size());
  // The status is judged before any decryption: an error body is shown as received, even if it
  // starts with the ciphertext marker.
  if (status < 200 || status > 299) co_return std::unexpected(HttpFlightError::of(map_http_status(status, as_text(body))));
  auto plain = decrypt_response_body(body, token.response_key, prepared->counter);
  if (!plain) co_return std::unexpected(HttpFlightError::of(std::move(plain.error())));
  co_return ToolCallResponse{request.request_id, status, header_map(resp->headers), std::move(*plain)};
}

namespace {

// The two records a proxy may answer with. Both carry the resource server's own status; the second
// required member tells them apart, the ciphertext for an answer and the body for a refusal.
struct ProxyOkBody {
  std::uint16_t downstream_status = 0;
  std::string ciphertext_b64;
};
struct ProxyErrBody {
  std::uint16_t downstream_status = 0;
  std::string downstream_body_b64;
};
const vesk_json::Field kOkFields[] = {
    {"downstream_status", {}, vesk_json::Presence::Required, vesk_json::member<&ProxyOkBody::downstream_status>},
    {"ciphertext_b64", {}, vesk_json::Presence::Required, vesk_json::member<&ProxyOkBody::ciphertext_b64>},
};
const vesk_json::Field kErrFields[] = {
    {"downstream_status", {}, vesk_json::Presence::Required, vesk_json::member<&ProxyErrBody::downstream_status>},
    {"downstream_body_b64", {}, vesk_json::Presence::Required,
     vesk_json::member<&ProxyErrBody::downstream_body_b64>},
};
constexpr vesk_json::RecordSpec kOk{"struct ProxyOkBody", kOkFields, false, false};
constexpr vesk_json::RecordSpec kErr{"struct ProxyErrBody", kErrFields, false, false};

bool json_read(vesk_json::Reader& r, ProxyOkBody& out) { return vesk_json::read_record(r, out, kOk); }
bool json_read(vesk_json::Reader& r, ProxyErrBody& out) { return vesk_json::read_record(r, out, kErr); }

// Binary members use standard base64, unlike the base64url of the direct flight's headers. The
// result contains the token, which is why the caller puts a wipe guard on it.
std::string proxy_body(const FlightToken& token, const PreparedFlight& p, std::string_view target_url) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("token_b64");
  w.string(brelk::codec::base64_encode(token.token_bytes));
  w.key("encrypted_request_b64");
  w.string(brelk::codec::base64_encode(p.ciphertext));
  w.key("request_aad_b64");
  w.string(brelk::codec::base64_encode(p.aad));
  w.key("target_url");
  w.string(target_url);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

std::expected<ToolCallResponse, HttpFlightError> decode_proxy_response(std::span<const std::uint8_t> body,
                                                                       const ToolCallRequest& request,
                                                                       const brelk::Secret<32>& key,
                                                                       std::uint64_t counter) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // The success shape is tried first, and a failed read only leads on to the error shape; the
  // reader's own error is not reported.
  if (auto ok = vesk_json::read_text<ProxyOkBody>(text)) {
    auto ct = brelk::codec::base64_decode(ok->ciphertext_b64);
    if (!ct) return std::unexpected(HttpFlightError::of(K::Crypto, "proxy ciphertext b64: " + ct.error().message));
    auto plain = decrypt_response_body(*ct, key, counter);
    if (!plain) return std::unexpected(HttpFlightError::of(std::move(plain.error())));
    // The status reported is the resource server's, taken from the record, not the proxy's own
    // 2xx. The record carries no response headers, so that map stays empty.
    return ToolCallResponse{request.request_id, ok->downstream_status, {}, std::move(*plain)};
  }
  if (auto err = vesk_json::read_text<ProxyErrBody>(text)) {
    auto raw = brelk::codec::base64_decode(err->downstream_body_b64);
    // Undecodable base64 only empties the shown text; the downstream status still decides the
    // kind, so a 404 remains Misconfigured.
    std::string shown = raw ? as_text(*raw) : std::string{};
    return std::unexpected(HttpFlightError::of(map_http_status(err->downstream_status, std::move(shown))));
  }
  return std::unexpected(HttpFlightError::of(K::Crypto, "unrecognized /proxy response shape"));
}

asio::awaitable<std::expected<ToolCallResponse, HttpFlightError>> execute_proxy_flight(
    const ToolCallRequest& request, const FlightToken& token, const DestinationPolicy& policy,
    const std::string& rsv_proxy_url, const std::optional<std::string>& rsv_auth_token,
    std::string_view supervisor_sock, const vesk_http::Client& client) {
  // When the relay is chosen, the proxy URL and its auth token are not used at all, and there is
  // no fall back to a direct POST if the relay fails.
  const bool relayed = rsv_relay::relay_preferred(supervisor_sock);
  auto prepared = prepare_flight(request, token, policy);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto json = proxy_body(token, *prepared, request.target_rs_url);
  // The guard holds the address and size of this buffer, so the string must not be changed or
  // moved from while the guard lives. It covers the early returns below as well.
  brelk::WipeGuard wipe_json(json.data(), json.size());
  std::uint16_t status = 0;
  std::vector<std::uint8_t> reply;
  if (relayed) {
    // A view into the token's own bearer, not a copy, so the token must stay in place until the
    // relay call has returned.
    std::optional<std::string_view> bearer;
    if (token.bearer) bearer = token.bearer->access_token.view();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    // No deadline is passed, so the relay's default of 35 s applies and not the HTTP client's
    // total timeout.
    auto r = co_await rsv_relay::relay_proxy_post(supervisor_sock, bearer, bytes);
    if (!r) co_return std::unexpected(HttpFlightError::of(K::RelayEgress, r.error().message()));
    status = r->status;
    reply = std::move(r->body);
  } else {
    // The allowlist has judged the target URL, not this one; the proxy's address is held only to
    // the https or loopback rule.
    auto target = target_for(rsv_proxy_url);
    if (!target) co_return std::unexpected(std::move(target.error()));
    vesk_http::Request req;
    req.method = "POST";
    req.url = rsv_proxy_url;
    req.target = std::move(*target);
    req.headers.emplace_back("Content-Type", "application/json");
    if (token.bearer) req.headers.emplace_back("X-Brelk-OAuth-Bearer", std::string(token.bearer->access_token.view()));
    if (rsv_auth_token) req.headers.emplace_back("Authorization", "Bearer " + *rsv_auth_token);
    // Copied rather than moved, because moving would hand the guarded buffer to the request while
    // the guard still points at it.
    req.body = json;
    auto resp = co_await flight_exchange(client, std::move(req));
    if (!resp) co_return std::unexpected(std::move(resp.error()));
    status = static_cast<std::uint16_t>(resp->status);
    reply.assign(resp->body.begin(), resp->body.end());
  }
  // This is the status of the proxy or relay reply itself. A refusal by the resource server can
  // arrive inside a 2xx reply and is then mapped by decode_proxy_response.
  if (status < 200 || status > 299) co_return std::unexpected(HttpFlightError::of(map_http_status(status, as_text(reply))));
  co_return decode_proxy_response(reply, request, token.response_key, prepared->counter);
}

}  // namespace vesk_assembler
