// The assembler's side of the bearer query to the external identity broker:
// a new connection to the broker's assembler socket per query, one
// GetBearerToken request, one answer, then the connection is closed. The
// whole query (connect, write, read) has one 10 s deadline.
#pragma once

#include "eib/ipc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace vesk_assembler {

using BearerToken = vesk_eib::ipc::AssemblerResponse::BearerTokenResponse;

struct EibError {
  std::string text;
  std::string display() const { return "eib transport: " + text; }
};

inline constexpr std::chrono::seconds kEibQueryTimeout{10};

// The exchange on an open connection: a bearer, none (the broker's
// Unavailable, logged at DEBUG with its reason), or an error.
boost::asio::awaitable<std::expected<std::optional<BearerToken>, EibError>> query_bearer_token_over_stream(
    boost::asio::local::stream_protocol::socket& socket, const vesk_eib::ipc::AssemblerRequest& request);

class EibClient {
 public:
  explicit EibClient(std::string socket_path, std::chrono::steady_clock::duration timeout = kEibQueryTimeout)
      : path_(std::move(socket_path)), timeout_(timeout) {}

  boost::asio::awaitable<std::expected<std::optional<BearerToken>, EibError>> get_bearer_token(
      std::string provider, vesk_eib::ipc::Uuid auth_uuid, std::string requesting_tool,
      std::optional<vesk_eib::ipc::SerializableOAuthDestination> destination) const;

 private:
  std::string path_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace vesk_assembler
