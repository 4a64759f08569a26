// The authorization server's HTTPS client handle and the error every
// registration exchange with the server reports.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "ipc/network/register_agent.hpp"

namespace vesk_as_client {

using vesk_ipc::network::register_agent::RejectionReason;

class ASClientError {
 public:
  enum class Kind : std::uint8_t { Network, Rejected, Internal, ResponseParse, RequestEncode };

  static ASClientError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static ASClientError rejected(RejectionReason reason, std::string message) {
    ASClientError e{Kind::Rejected, std::move(message)};
    e.reason_ = reason;
    return e;
  }
  static ASClientError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static ASClientError response_parse(std::string text) { return {Kind::ResponseParse, std::move(text)}; }
  static ASClientError request_encode(std::string text) { return {Kind::RequestEncode, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text (the server's message for Rejected).
  const std::string& text() const { return text_; }
  // Meaningful for Rejected only.
  RejectionReason reason() const { return reason_; }

  // "network error: …", "registration rejected: PolicyDenied — …",
  // "AS internal error: …", "response parse error: …", "request encode error: …".
  std::string message() const;

 private:
  ASClientError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  RejectionReason reason_ = RejectionReason::InternalError;
};

// The total time limit of one exchange with the authorization server.
inline constexpr std::chrono::seconds kAsRequestTimeout{30};

// A shareable handle to the one HTTP client of the registration's direct
// requests. Copies share the client.
class ASClient {
 public:
  // The production client: platform trust roots, chain and host name always
  // verified, plain http:// only to a loopback host, 30 s per exchange.
  ASClient();
  // A client with other settings (extra trust roots for tests). The time
  // limit is the one given.
  explicit ASClient(vesk_http::ClientOptions options);

  const vesk_http::Client& http() const { return *client_; }

  // The options of the production client (for callers that add roots).
  static vesk_http::ClientOptions default_options();

 private:
  std::shared_ptr<const vesk_http::Client> client_;
};

// "200 OK", "503 Service Unavailable": the status number and its standard
// reason phrase (the number alone for a code without one).
std::string status_with_reason(unsigned status);

}  // namespace vesk_as_client
