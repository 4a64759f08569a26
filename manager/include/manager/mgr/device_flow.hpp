// The OAuth 2.0 device authorization grant against the organisation's OpenID
// provider: discovery, the device code, the person's sign-in instructions and
// polling until approval, refusal or expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"

namespace brelk_manager::subcommands::manager::device_flow {

struct OidcDiscovery {
  std::string issuer;
  std::optional<std::string> device_authorization_endpoint;
  std::string token_endpoint;
};

struct DeviceAuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 0;
};

struct TokenSuccess {
  std::string id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  TokenSuccess() = default;
  TokenSuccess(TokenSuccess&&) noexcept = default;
  TokenSuccess& operator=(TokenSuccess&&) noexcept = default;
  TokenSuccess(const TokenSuccess&) = delete;
  TokenSuccess& operator=(const TokenSuccess&) = delete;
  ~TokenSuccess();
};

struct TokenError {
  std::string error;
  std::optional<std::string> error_description;
};

struct DeviceFlowError {
  enum class Kind { Transport, Malformed, MissingDiscoveryField, AccessDenied, ExpiredToken, PollingCapExceeded, Idp };
  DeviceFlowError(Kind k, std::string m = {}) : kind(k), message(std::move(m)) {}
  Kind kind = Kind::Transport;
  std::string message;      // Transport, Malformed; MissingDiscoveryField: the key
  std::string error;        // Idp
  std::string description;  // Idp
  std::string text() const;
};

namespace poll {
struct Ready {
  TokenSuccess token;
};
struct Pending {};
struct SlowDown {
  std::chrono::seconds increase{5};
};
struct Expired {};
struct Denied {};
struct Other {
  std::string error;
  std::string description;
};
}  // namespace poll
using PollOutcome = std::variant<poll::Ready, poll::Pending, poll::SlowDown, poll::Expired, poll::Denied, poll::Other>;

template <class T>
using Result = std::expected<T, DeviceFlowError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

class IdpClient {
 public:
  virtual ~IdpClient() = default;
  virtual Task<OidcDiscovery> discover(std::string_view discovery_url) = 0;
  virtual Task<DeviceAuthorizationResponse> request_device_code(std::string_view endpoint, std::string_view client_id,
                                                                std::string_view scope) = 0;
  virtual Task<PollOutcome> poll_token(std::string_view token_endpoint, std::string_view client_id,
                                       std::string_view device_code) = 0;
};

// Speaks HTTPS only: the token endpoint returns the identity and refresh
// tokens, which must never cross the network in the clear.
class HttpIdp final : public IdpClient {
 public:
  static Result<HttpIdp> create();
  Task<OidcDiscovery> discover(std::string_view discovery_url) override;
  Task<DeviceAuthorizationResponse> request_device_code(std::string_view endpoint, std::string_view client_id,
                                                        std::string_view scope) override;
  Task<PollOutcome> poll_token(std::string_view token_endpoint, std::string_view client_id,
                               std::string_view device_code) override;

 private:
  explicit HttpIdp(vesk_http::ClientOptions o) : client_(std::move(o)) {}
  vesk_http::Client client_;
};

PollOutcome classify_token_error(std::string_view error, std::optional<std::string_view> description);

// The discovery document and the two exchanges' answers, read as the HTTP
// client reads them.
Result<OidcDiscovery> read_discovery(std::string_view body);
Result<DeviceAuthorizationResponse> read_device_authorization(unsigned status, std::string_view body);
Result<PollOutcome> read_token_answer(unsigned status, std::string_view body);

using Prompt = std::function<void(const DeviceAuthorizationResponse&)>;
Task<TokenSuccess> run_device_flow(IdpClient& idp, std::string_view discovery_url, std::string_view client_id,
                                   std::string_view scope, const Prompt& prompt);

std::string user_instructions(const DeviceAuthorizationResponse& r);
void print_user_instructions(const DeviceAuthorizationResponse& r);
// Starts xdg-open on an https URL, or a plain http one to this host (as the
// flow itself allows), detached, without a shell; anything else (or a
// failure) is a DEBUG event only.
void try_open_browser(const std::string& url);

}  // namespace brelk_manager::subcommands::manager::device_flow
