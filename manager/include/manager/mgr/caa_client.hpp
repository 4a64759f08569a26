// The manager's client of the customer's enrollment endpoint: one POST of the
// enrollment, one JSON answer. Also the User-Agent and deadline both manager
// HTTP clients use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "http/client.hpp"
#include "manager/mgr/config.hpp"

namespace brelk_manager::subcommands::manager::caa_client {

inline constexpr std::string_view kUserAgent = "vesk-manager/0.11.8";
inline constexpr std::chrono::milliseconds kRequestDeadline{30000};

// "502 Bad Gateway"; "599 <unknown status code>" for a number without one.
std::string status_with_reason(unsigned status);

struct EnrollRequest {
  std::string id_token;
  std::string agent_class;
  std::string hostname;
  std::string agent_public_key;
  std::string pop_signature;
  ~EnrollRequest();
};
std::string to_compact_json(const EnrollRequest& r);

struct EnrollSuccess {
  brelk::SecretBytes org_token;  // key material: wiped when dropped
  std::string registration_nonce;
  std::int64_t expires_at = 0;
  std::int64_t audit_id = 0;
};

struct EnrollError {
  std::string error_code;
  std::string reason;
  std::optional<std::int64_t> audit_id;
};

struct CaaClientError {
  enum class Kind { Transport, Endpoint, Malformed, TrustAnchorLoad };
  CaaClientError(Kind k, std::string m = {}) : kind(k), message(std::move(m)) {}
  Kind kind = Kind::Transport;
  std::string message;  // Transport, Malformed, TrustAnchorLoad
  std::uint16_t status = 0;
  std::string error_code;
  std::string reason;
  std::optional<std::int64_t> audit_id;
  std::string path;  // TrustAnchorLoad

  std::string text() const;
};

// The outcome of one exchange's answer (exposed for tests of the reading
// rules without a server).
std::expected<EnrollSuccess, CaaClientError> read_answer(unsigned status, std::string_view body);

class CaaClient {
 public:
  static std::expected<CaaClient, CaaClientError> from_config(const config::ManagerConfig& config);
  boost::asio::awaitable<std::expected<EnrollSuccess, CaaClientError>> enroll(const EnrollRequest& request) const;
  const vesk_http::ClientOptions& options() const { return client_.options(); }

 private:
  CaaClient(std::string url, vesk_http::ClientOptions options) : url_(std::move(url)), client_(std::move(options)) {}
  std::string url_;
  vesk_http::Client client_;
};

}  // namespace brelk_manager::subcommands::manager::caa_client
