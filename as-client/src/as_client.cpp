/*
 * Funnels both constructors into one allocation of an immutable HTTP client, so a default handle
 * differs from a customised one only in the options that default_options fills in.
 */
#include "as_client/as_client.hpp"

#include "http/status.hpp"

namespace vesk_as_client {

vesk_http::ClientOptions ASClient::default_options() {
  vesk_http::ClientOptions o;
  o.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAsRequestTimeout);
  o.allow_plain_loopback = true;
  return o;
}

ASClient::ASClient() : ASClient(default_options()) {}

ASClient::ASClient(vesk_http::ClientOptions options)
    : client_(std::make_shared<const vesk_http::Client>(std::move(options))) {}

std::string status_with_reason(unsigned status) { return vesk_http::status_text(status); }

}  // namespace vesk_as_client
