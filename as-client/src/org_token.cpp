#include "as_client/org_token.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/env.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "http/secret.hpp"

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

// The org token's bytes from its base64url text (unpadded, strict), then
// the token; the decoded bytes are key material and are wiped once read.
// The error texts are the decoders' own.
std::expected<OrgToken, std::string> decode_org_token_b64(std::string_view text) {
  auto bytes = brelk::codec::base64url_decode(text);
  if (!bytes) return std::unexpected(bytes.error().message);
  auto token = OrgToken::decode(*bytes);
  brelk::secure_wipe(bytes->data(), bytes->size());
  if (!token) return std::unexpected(token.error().message());
  return std::move(*token);
}

// The admin answer's "org_token_b64", read straight into wiping storage:
// nothing of the token is left in a parsed document, and the members
// around it are skipped (their texts wiped with every skipped text). The
// rules are the generic reader's: any JSON, a repeated member's last value
// counts, and nothing (no object, no such member, a member that is not a
// string) is told apart by the caller.
std::expected<std::optional<brelk::SecretBytes>, std::string> read_org_token_member(std::string_view body) {
  std::optional<brelk::SecretBytes> found;
  auto done = vesk_json::parse_text(body, [&found](vesk_json::Reader& r) {
    if (r.peek().kind != vesk_json::TokenKind::BeginObject) return r.failed() ? false : r.skip();
    r.take();
    for (;;) {
      vesk_json::Token key = r.take();
      if (r.failed()) return false;
      if (key.kind == vesk_json::TokenKind::EndObject) return true;
      if (key.text != "org_token_b64") {
        if (!r.skip()) return false;
        continue;
      }
      if (r.peek().kind == vesk_json::TokenKind::String) {
        brelk::SecretBytes text;
        if (!r.read_secret_string(text)) return false;
        found = std::move(text);
      } else {
        found.reset();
        if (r.failed() || !r.skip()) return false;
      }
    }
  });
  if (!done) return std::unexpected(done.error().message());
  return found;
}

}  // namespace

std::expected<OrgToken, OrgTokenError> read_org_token_answer(std::string_view body) {
  auto member = read_org_token_member(body);
  if (!member) return std::unexpected(OrgTokenError::decode(std::move(member.error())));
  if (!*member) return std::unexpected(OrgTokenError::decode("missing org_token_b64 field"));
  auto token = decode_org_token_b64((*member)->view());
  if (!token) return std::unexpected(OrgTokenError::decode(std::move(token.error())));
  return std::move(*token);
}

boost::asio::awaitable<std::expected<OrgToken, OrgTokenError>> fetch_org_token(std::string base_url,
                                                                                OrgTokenRequest request,
                                                                                vesk_http::ClientOptions tls) {
  tls.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOrgTokenTimeout);
  tls.allow_plain_loopback = true;
  tls.max_redirects = 0;
  vesk_http::Client client(std::move(tls));
  // The answer carries the token: it is taken by the secret-aware send, so
  // no copy of the body is left in memory the client frees.
  vesk_http::SecretRequest http_request;
  http_request.method = "POST";
  http_request.url = base_url + "/v1/admin/org-token/issue";
  http_request.headers = {{"Content-Type", "application/json"}};
  http_request.body = brelk::SecretBytes::from_string(request.to_json());
  auto reply = co_await vesk_http::send_secret(client, std::move(http_request));
  if (!reply) {
    // A refusal whose body could not be read is still the admin
    // authenticator's refusal, its body counted as empty.
    if (auto status = reply.error().answered_status(); status && (*status < 200 || *status > 299))
      co_return std::unexpected(OrgTokenError::status(static_cast<std::uint16_t>(*status), {}));
    co_return std::unexpected(OrgTokenError::request(reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(
        OrgTokenError::status(static_cast<std::uint16_t>(reply->status), brelk::utf8_lossy(reply->body.view())));
  }
  co_return read_org_token_answer(reply->body.view());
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
  brelk::secure_wipe(bytes->data(), bytes->size());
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
