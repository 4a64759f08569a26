// The supervisor relay's two frames: the request a confined child sends
// (type 0x7E) and the reply the supervisor writes (type 0x85). One codec for
// both ends, so the layout the clients write is the layout the supervisor
// reads.
//
// Request payload: u16 path length, path (UTF-8); u16 bearer length, bearer
// (length 0: none; otherwise UTF-8); every remaining byte is the body.
// Reply payload: u16 status, then the body. Status 0: refused or failed;
// 1: the connection's relay budget is spent; anything else is the upstream
// HTTP status. All integers big-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_ipc::messages::relay {

namespace type {
inline constexpr std::uint8_t kRequest = 0x7E;
inline constexpr std::uint8_t kReply = 0x85;
}  // namespace type

// Reply statuses that are not HTTP statuses.
inline constexpr std::uint16_t kStatusRefused = 0;
inline constexpr std::uint16_t kStatusBudgetSpent = 1;

// The request payload. Lengths of 65,536 or more are written as 65,535; a
// payload that large no longer fits a frame, which callers refuse first.
std::vector<std::uint8_t> encode_request(std::string_view path, std::optional<std::string_view> bearer,
                                         std::span<const std::uint8_t> body);

// A decoded request. The bearer and the body may carry credentials: both are
// wiped when the record is dropped.
struct RelayRequest {
  std::string path;
  std::optional<std::string> bearer;
  std::vector<std::uint8_t> body;

  RelayRequest() = default;
  RelayRequest(RelayRequest&&) = default;
  RelayRequest& operator=(RelayRequest&&) = default;
  ~RelayRequest();
};

// Why a request payload does not decode.
enum class RequestDecodeError : std::uint8_t {
  Truncated,      // a length field, or the bytes it announces, runs past the end
  PathNotUtf8,
  BearerNotUtf8,
};

// The request; fields are checked in wire order and the first failure wins.
std::expected<RelayRequest, RequestDecodeError> decode_request(std::span<const std::uint8_t> payload);

// The reply payload: status, then the body (which the caller keeps within
// one frame).
std::vector<std::uint8_t> encode_reply(std::uint16_t status, std::span<const std::uint8_t> body = {});

}  // namespace vesk_ipc::messages::relay
