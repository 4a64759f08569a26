// Exchanges that carry credentials (an OAuth token request and its answer):
// the request body and the response body live in zeroizing storage and
// header values are wiped when the request is dropped. The client itself
// wipes its copy of every request and every buffer it fills on the way (the
// bytes on the wire, the read buffer, the body pieces), and on TLS has
// OpenSSL cleanse its record buffer once read, so neither body nor a request
// header value is left in freed memory. The response's status line and header
// fields are not wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "http/client.hpp"

namespace vesk_http {

struct SecretRequest {
  std::string method = "POST";
  std::string url;  // shown in errors when target is set; parsed otherwise
  Headers headers;
  brelk::SecretBytes body;
  std::optional<Target> target{};

  SecretRequest() = default;
  SecretRequest(SecretRequest&&) = default;
  SecretRequest& operator=(SecretRequest&&) = default;
  ~SecretRequest();
};

struct SecretResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  brelk::SecretBytes body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

boost::asio::awaitable<std::expected<SecretResponse, HttpError>> send_secret(const Client& client,
                                                                            SecretRequest request);

}  // namespace vesk_http
