// Binary messages on the supervisor channel of the authenticator and the
// assembler (types 32 to 79). Bodies carry no inner length prefixes: a text
// takes the whole body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ipc/messages/auth_tqs.hpp"

namespace vesk_ipc::messages::supervisor {

namespace type {
inline constexpr std::uint8_t kStatusQuery = 32;
inline constexpr std::uint8_t kStatusReport = 33;
inline constexpr std::uint8_t kShutdown = 34;
inline constexpr std::uint8_t kAcknowledged = 35;
inline constexpr std::uint8_t kRestart = 36;
inline constexpr std::uint8_t kBeginAuth = 37;
inline constexpr std::uint8_t kOperationalCommand48 = 48;
inline constexpr std::uint8_t kOperationalCommand49 = 49;
inline constexpr std::uint8_t kOperationalCommand50 = 50;
inline constexpr std::uint8_t kOperationalCommand51 = 51;
inline constexpr std::uint8_t kOperationalCommand52 = 52;
inline constexpr std::uint8_t kOperationalCommand53 = 53;
inline constexpr std::uint8_t kOperationalReply64 = 64;
inline constexpr std::uint8_t kOperationalReply65 = 65;
inline constexpr std::uint8_t kOperationalReply66 = 66;
inline constexpr std::uint8_t kOperationalReply67 = 67;
inline constexpr std::uint8_t kOperationalReply68 = 68;
inline constexpr std::uint8_t kErrorReply = 79;
}  // namespace type

struct StatusQuery {};
struct Shutdown { std::uint32_t grace_period_ms = 0; };
struct Restart {};
struct BeginAuth {};
struct OperationalCommand48 { std::vector<std::uint8_t> payload; };
struct OperationalCommand49 {};
struct OperationalCommand50 {};
struct OperationalCommand51 {};
struct OperationalCommand52 { std::string spiffe_id; };
struct OperationalCommand53 { std::vector<std::uint8_t> payload; };

struct SupervisorRequest {
  std::variant<StatusQuery, Shutdown, Restart, BeginAuth, OperationalCommand48, OperationalCommand49,
               OperationalCommand50, OperationalCommand51, OperationalCommand52, OperationalCommand53>
      value;
};

struct StatusReport {
  std::uint64_t uptime_secs = 0;
  std::uint64_t reserved = 0;
};
struct Acknowledged {};
struct OperationalReply64 { std::uint32_t first = 0, second = 0, third = 0; };
struct OperationalReply65 { std::uint32_t first = 0, second = 0, third = 0, fourth = 0; };
struct OperationalReply66 {};
struct OperationalReply67 { std::uint32_t value = 0; };
struct OperationalReply68 { std::uint32_t value = 0; };
struct ErrorReply { std::string message; };

struct SupervisorResponse {
  std::variant<StatusReport, Acknowledged, OperationalReply64, OperationalReply65, OperationalReply66,
               OperationalReply67, OperationalReply68, ErrorReply>
      value;
  // The type byte and body; never fails.
  Encoded encode() const;
};

struct SupervisorMessage {
  std::variant<SupervisorRequest, SupervisorResponse> value;
};

// One frame of the supervisor channel; bytes beyond those read are ignored,
// an ErrorReply that is not UTF-8 reads as "unsupported". Logs nothing.
std::expected<SupervisorMessage, IpcError> parse_supervisor_message(std::uint8_t type, Bytes body);

}  // namespace vesk_ipc::messages::supervisor
