// The assembler's settings: all of them come from the environment the
// supervisor starts it with, read once by the daemon's entry; its arguments
// are ignored.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "common/env_snapshot.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"

namespace vesk_assembler {

struct AssemblerConfig {
  std::string supervisor_sock;
  std::string tqs_sock;
  std::string agent_sock;
  // One total deadline for each HTTP exchange of a flight; a value longer
  // than the steady clock holds is the longest it holds.
  std::chrono::milliseconds http_timeout{30000};
  std::optional<std::string> eib_sock;       // set, even empty
  std::optional<std::string> rsv_proxy_url;  // absent when blank, else untrimmed
  std::optional<std::string> rsv_auth_token;
  std::optional<brelk::Uuid> auth_uuid;  // only with eib_sock
  // How long to keep trying the TQS connect (VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS):
  // a positive whole number (blanks around it and one leading "+" allowed);
  // none when unset, 0 or malformed; more than the clock holds saturates
  // (a deadline that never passes).
  std::optional<std::chrono::steady_clock::duration> upstream_timeout;
  // The agent this assembler serves, as every PrepareInvocation names it:
  // VESK_AGENT_INSTANCE_ID and VESK_ORG_ID ("" when unset), VESK_SESSION_ID
  // as a decimal u64 (one leading "+", digits only; 0 when unset or anything
  // else).
  std::string agent_instance_id;
  std::string org_id;
  std::uint64_t session_id = 0;

  // The record, or one line naming the first problem found. Logs nothing.
  static std::expected<AssemblerConfig, brelk::Error> from(const brelk::env::Snapshot& env);
};

// The TQS connect deadline: upstream_timeout from now; none without one.
std::optional<std::chrono::steady_clock::time_point> upstream_deadline(const AssemblerConfig& config);

}  // namespace vesk_assembler
