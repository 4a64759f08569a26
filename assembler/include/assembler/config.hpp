// The assembler's settings: all of them come from the environment the
// supervisor starts it with; its arguments are ignored.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "common/uuid.hpp"

namespace vesk_assembler {

struct AssemblerConfig {
  std::string supervisor_sock;
  std::string tqs_sock;
  std::string agent_sock;
  // One total deadline for each HTTP exchange of a flight.
  std::chrono::milliseconds http_timeout{30000};
  std::optional<std::string> eib_sock;       // set, even empty
  std::optional<std::string> rsv_proxy_url;  // absent when blank, else untrimmed
  std::optional<std::string> rsv_auth_token;
  std::optional<brelk::Uuid> auth_uuid;  // only with eib_sock

  // The record, or one line naming the first problem found. Reads only the
  // environment; logs nothing.
  static std::expected<AssemblerConfig, std::string> from_env();
};

// The TQS connect deadline from VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS, read
// now: N seconds from now for a positive whole number (blanks around it and
// one leading "+" allowed); none when unset, 0 or malformed.
std::optional<std::chrono::steady_clock::time_point> upstream_deadline();

// VESK_SESSION_ID as a decimal u64 (one leading "+", digits only); 0 when
// unset or anything else.
std::uint64_t session_id_from_env();

}  // namespace vesk_assembler
