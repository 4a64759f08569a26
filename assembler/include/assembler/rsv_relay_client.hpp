// The proxy flight's way out through the supervisor, for an assembler with
// no network of its own: one relayed POST to "/proxy" per connection to the
// socket named by VESK_ASSEMBLER_SUPERVISOR_SOCK (read afresh for each
// call), under one 35 s deadline over connect, hello, write and read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/relay_client.hpp"

namespace vesk_assembler::rsv_relay {

inline constexpr std::chrono::seconds kRelayDeadline{35};
// The largest payload one typed frame carries (its type byte takes one).
inline constexpr std::size_t kMaxPayload = 65535;

class RelayClientError {
 public:
  enum class Kind : std::uint8_t { NotConfigured, Connect, Handshake, Io, TooLarge, Refused, BudgetSpent };

  RelayClientError(Kind k, std::string t = {}, std::size_t size = 0) : kind_(k), text_(std::move(t)), size_(size) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
  std::size_t size_;
};

using vesk_ipc::relay::RelayReply;

// True when the supervisor's socket (VESK_ASSEMBLER_SUPERVISOR_SOCK as the
// settings hold it) is not blank.
bool relay_available(std::string_view supervisor_sock);
inline bool relay_preferred(std::string_view supervisor_sock) { return relay_available(supervisor_sock); }

// The relay payload for `path`.
std::vector<std::uint8_t> encode_request(std::string_view path, std::optional<std::string_view> token,
                                         std::span<const std::uint8_t> body);

// One relayed POST of `body` to "/proxy" with the optional bearer as the
// request's token. A payload over 65,535 bytes is refused whole before any
// connection is made.
boost::asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_proxy_post(
    std::string_view supervisor_sock, std::optional<std::string_view> token, std::span<const std::uint8_t> body,
    std::chrono::steady_clock::duration deadline = kRelayDeadline);

}  // namespace vesk_assembler::rsv_relay
