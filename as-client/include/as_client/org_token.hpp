// The org token a registration needs: decoded from the text a caller gave,
// or fetched from the admin authenticator. Both ways go through the one
// strict base64url decoder (no padding, no "+" or "/", no stray bits).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "as_client/admin_error.hpp"
#include "common/error.hpp"
#include "http/client.hpp"
#include "ipc/network/register_agent.hpp"

namespace vesk_auth::org_token_client {

using vesk_ipc::network::register_agent::OrgToken;

// The JSON body of the org-token request, written
// {"subject_user_id":…,"agent_class":…,"requested_trust":…}.
struct OrgTokenRequest {
  std::string subject_user_id;
  std::string agent_class;
  std::uint8_t requested_trust = 0;

  std::string to_json() const;
};

class OrgTokenError {
 public:
  enum class Kind : std::uint8_t { NotConfigured, Request, Status, Decode };

  static OrgTokenError not_configured() { return OrgTokenError{Kind::NotConfigured, 0, {}}; }
  static OrgTokenError request(std::string text) { return OrgTokenError{Kind::Request, 0, std::move(text)}; }
  static OrgTokenError status(std::uint16_t code, std::string body) {
    return OrgTokenError{Kind::Status, code, std::move(body)};
  }
  static OrgTokenError decode(std::string text) { return OrgTokenError{Kind::Decode, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::uint16_t http_status() const { return status_; }
  const std::string& text() const { return text_; }

  // "admin auth not configured (VESK_AUTH_ADMIN_AUTH_URL not set)",
  // "admin auth request failed: {}", "admin auth returned error {}: {}",
  // "org_token decode failed: {}".
  std::string message() const;

 private:
  OrgTokenError(Kind k, std::uint16_t s, std::string t) : kind_(k), status_(s), text_(std::move(t)) {}
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
};

inline constexpr std::chrono::seconds kOrgTokenTimeout{10};

// The token an admin answer of a success status carries in its
// "org_token_b64" member (other members ignored; a repeated member's last
// value counts), read into wiped storage and decoded; the errors are the
// fetch's Decode errors ("missing org_token_b64 field" for no object, no
// such member or one that is not a string).
std::expected<OrgToken, OrgTokenError> read_org_token_answer(std::string_view body);

// POSTs the request to base_url + "/v1/admin/org-token/issue" (appended as
// given, no slash handling) with a fresh client limited to 10 s in total, and
// decodes the reply's "org_token_b64". `tls` supplies trust roots (tests
// pass the test CA); its time limit is replaced by 10 s. Plain http:// is
// allowed only to a loopback host. Nothing is retried.
boost::asio::awaitable<std::expected<OrgToken, OrgTokenError>> fetch_org_token(
    std::string base_url, OrgTokenRequest request, vesk_http::ClientOptions tls = {});

}  // namespace vesk_auth::org_token_client

namespace vesk_auth::agent_service {

// Trims white space, then decodes; errors are InvalidRequest with
// "provided org_token not base64url: {}" or "provided org_token decode failed: {}".
std::expected<vesk_ipc::network::register_agent::OrgToken, vesk_auth::error::AdminError>
decode_provided_org_token(std::string_view text);

// Removes every "-", requires exactly 32 hex characters (either case) and
// decodes them. Errors: "expected 32 hex chars, got {}" or the hex decoder's
// text.
std::expected<std::array<std::uint8_t, 16>, brelk::Error> parse_uuid_hex_to_bytes(std::string_view text);

}  // namespace vesk_auth::agent_service
