// The one request that fetches the host's master key from the identity
// provider: a POST of who this host serves, answered with the key as hex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"

namespace vesk_unseal_orch::idp_client {

struct IdpError {
  enum class Kind { Network, InvalidResponse, HexDecode, ZkpFailed, Timeout };
  Kind kind;
  std::string detail;  // empty for Timeout

  // "network: …", "invalid response: …", "hex decode: …", "ZKP failed: …",
  // "timeout".
  std::string message() const;
};

// At most this much of any answer's body is read.
inline constexpr std::size_t kBodyCap = 64 * 1024;

struct IdpSettings {
  std::chrono::milliseconds timeout{300'000};
};

class IdpClient {
 public:
  explicit IdpClient(std::string endpoint, IdpSettings settings = {})
      : endpoint_(std::move(endpoint)), settings_(settings) {}

  // One attempt: no retry, nothing logged.
  boost::asio::awaitable<std::expected<brelk::Secret<32>, IdpError>> request_master_key(std::string_view employee_id,
                                                                                       std::string_view org_id) const;

 private:
  std::string endpoint_;
  IdpSettings settings_;
};

// The request body: {"employee_id":…,"org_id":…,"request_type":"unseal"}.
std::string request_body(std::string_view employee_id, std::string_view org_id);

// A success body read into the 32-byte key.
std::expected<brelk::Secret<32>, IdpError> read_unseal_response(std::string_view body);

// "IdP returned 503 Service Unavailable: {body}": the body whole, invalid
// UTF-8 replaced, with " [truncated]" after it when the read cap cut it.
std::string refusal_text(unsigned status, std::string_view body, bool cut_at_cap);

// "503 Service Unavailable"; a code without a standard phrase alone.
std::string status_text(unsigned status);

}  // namespace vesk_unseal_orch::idp_client
