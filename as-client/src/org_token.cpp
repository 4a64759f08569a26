#include "as_client/org_token.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vesk_auth::org_token_client {

std::string OrgTokenRequest::to_json() const {
  vesk_json::Writer w;
  w.begin_object();
  w.key("subject_user_id");
  w.string(subject_user_id);
  w.key("agent_class");
  w.string(agent_class);
  w.key("requested_trust");
  w.unsigned_int(requested_trust);
  w.end_object();
  return std::move(w).take();
}

namespace {

// base64url (unpadded, strict) then the binary org token; the error texts
// are the decoders' own.
std::expected<OrgToken, std::string> decode_org_token_b64(std::string_view text) {
  auto bytes = brelk::codec::base64url_decode(text);
  if (!bytes) return std::unexpected(bytes.error().message);
  auto token = OrgToken::decode(*bytes);
  if (!token) return std::unexpected(token.error().message());
  return std::move(*token);
}

}  // namespace

boost::asio::awaitable<std::expected<OrgToken, OrgTokenError>> fetch_org_token(std::string base_url,
                                                                                OrgTokenRequest request,
                                                                                vesk_http::ClientOptions tls) {
  tls.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOrgTokenTimeout);
  tls.allow_plain_loopback = true;
  tls.max_redirects = 0;
  vesk_http::Client client(std::move(tls));
  vesk_http::Request http_request;
  http_request.method = "POST";
  http_request.url = base_url + "/v1/admin/org-token/issue";
  http_request.headers = {{"Content-Type", "application/json"}};
  http_request.body = request.to_json();
  auto reply = co_await client.send(std::move(http_request));
  if (!reply) {
    // A refusal whose body could not be read is still the admin
    // authenticator's refusal, its body counted as empty.
    if (auto status = reply.error().answered_status(); status && (*status < 200 || *status > 299))
      co_return std::unexpected(OrgTokenError::status(static_cast<std::uint16_t>(*status), {}));
    co_return std::unexpected(OrgTokenError::request(reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(
        OrgTokenError::status(static_cast<std::uint16_t>(reply->status), brelk::utf8_lossy(reply->body)));
  }
  auto json = vesk_json::parse_generic(reply->body);
  if (!json) co_return std::unexpected(OrgTokenError::decode(json.error().message()));
  const vesk_json::Value* member = nullptr;
  if (json->is_object()) {
    auto it = json->find("org_token_b64");
    if (it != json->end() && it->is_string()) member = &*it;
  }
  if (member == nullptr) co_return std::unexpected(OrgTokenError::decode("missing org_token_b64 field"));
  auto token = decode_org_token_b64(member->get_ref<const std::string&>());
  if (!token) co_return std::unexpected(OrgTokenError::decode(std::move(token.error())));
  co_return std::move(*token);
}

}  // namespace vesk_auth::org_token_client

namespace vesk_auth::agent_service {

std::expected<vesk_ipc::network::register_agent::OrgToken, vesk_auth::error::AdminError> decode_provided_org_token(
    std::string_view text) {
  using vesk_auth::error::AdminError;
  // The same trim as the blank check before it: a token the check lets
  // through is never refused for the white space around it.
  text = brelk::env::trim_whitespace(text);
  auto bytes = brelk::codec::base64url_decode(text);
  if (!bytes)
    return std::unexpected(AdminError::invalid_request("provided org_token not base64url: " + bytes.error().message));
  auto token = vesk_ipc::network::register_agent::OrgToken::decode(*bytes);
  if (!token) {
    return std::unexpected(AdminError::invalid_request("provided org_token decode failed: " + token.error().message()));
  }
  return std::move(*token);
}

std::expected<std::array<std::uint8_t, 16>, brelk::Error> parse_uuid_hex_to_bytes(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32)
    return std::unexpected(brelk::Error(fmt::format("expected 32 hex chars, got {}", digits.size())));
  std::array<std::uint8_t, 16> out{};
  auto decoded = brelk::codec::hex_decode_into(digits, out);
  if (!decoded) return std::unexpected(brelk::Error(decoded.error().message));
  return out;
}

}  // namespace vesk_auth::agent_service
