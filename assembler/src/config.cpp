/*
 * Turns one snapshot of the environment into the assembler's settings. The three socket paths must
 * be present, and the broker socket brings a second requirement, a valid VESK_AUTH_UUID; the first
 * requirement not met ends the read with an error naming the variable. A malformed timeout or
 * session id does not fail but falls back to a default. The upstream timeout is stored as a
 * duration and becomes a point in time only when upstream_deadline is called.
 */
#include "assembler/config.hpp"

#include <cstdint>

#include "common/durations.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"

namespace vesk_assembler {

namespace env = brelk::env;

namespace {

// Trimming serves only the blank test: a value with other characters comes back with its
// surrounding spaces intact.
std::optional<std::string> non_blank(const env::Snapshot& snapshot, const char* name) {
  auto v = snapshot.utf8(name);
  if (v && env::trim_whitespace(*v).empty()) return std::nullopt;
  return v;
}

std::optional<std::chrono::steady_clock::duration> read_upstream_timeout(const env::Snapshot& snapshot) {
  auto v = snapshot.utf8(brelk::vars::VESK_ASSEMBLER_UPSTREAM_TIMEOUT_SECS);
  if (!v) return std::nullopt;
  auto n = env::parse_u64(env::trim_whitespace(*v));
  // Zero or unreadable text means no upstream limit, not one that expires at once.
  if (!n || *n == 0) return std::nullopt;
  return brelk::durations::from_secs(*n);
}

// Milliseconds as written; more than the steady clock can hold is the
// longest it holds, so a huge value never wraps into a negative deadline
// that has passed before a flight starts.
std::chrono::milliseconds read_http_timeout(const std::string& text) {
  // Text that does not parse gives 30000 ms. A written 0 stays zero here; flight_client_options
  // reads a zero timeout as 30 s.
  const std::uint64_t ms = env::parse_u64(text).value_or(30000);
  return std::chrono::duration_cast<std::chrono::milliseconds>(brelk::durations::from_millis(ms));
}

}  // namespace

std::expected<AssemblerConfig, brelk::Error> AssemblerConfig::from(const env::Snapshot& snapshot) {
  AssemblerConfig c;
  auto required = [&snapshot](const char* name, std::string& out) -> bool {
    auto v = snapshot.utf8(name);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  if (!required(brelk::vars::VESK_ASSEMBLER_SUPERVISOR_SOCK, c.supervisor_sock))
    return std::unexpected(brelk::Error("VESK_ASSEMBLER_SUPERVISOR_SOCK not set"));
  if (!required(brelk::vars::VESK_ASSEMBLER_TQS_SOCK, c.tqs_sock))
    return std::unexpected(brelk::Error("VESK_ASSEMBLER_TQS_SOCK not set"));
  if (!required(brelk::vars::VESK_ASSEMBLER_AGENT_SOCK, c.agent_sock))
    return std::unexpected(brelk::Error("VESK_ASSEMBLER_AGENT_SOCK not set"));
  if (auto t = snapshot.utf8(brelk::vars::VESK_ASSEMBLER_HTTP_TIMEOUT_MS))
    c.http_timeout = read_http_timeout(*t);
  c.eib_sock = snapshot.utf8(brelk::vars::VESK_ASSEMBLER_EIB_SOCK);
  c.rsv_proxy_url = non_blank(snapshot, brelk::vars::VESK_ASSEMBLER_RSV_PROXY_URL);
  c.rsv_auth_token = non_blank(snapshot, brelk::vars::VESK_ASSEMBLER_RSV_AUTH_TOKEN);
  // The UUID is read only when a broker socket is set, so a bad VESK_AUTH_UUID does no harm
  // without one.
  if (c.eib_sock) {
    auto raw = snapshot.utf8(brelk::vars::VESK_AUTH_UUID);
    if (!raw) return std::unexpected(brelk::Error("VESK_ASSEMBLER_EIB_SOCK is set but VESK_AUTH_UUID is not"));
    auto uuid = brelk::Uuid::parse(*raw);
    if (!uuid) return std::unexpected(brelk::Error("VESK_AUTH_UUID is not a valid UUID: " + uuid.error().message()));
    c.auth_uuid = *uuid;
  }
  c.upstream_timeout = read_upstream_timeout(snapshot);
  c.agent_instance_id = snapshot.utf8(brelk::vars::VESK_AGENT_INSTANCE_ID).value_or("");
  c.org_id = snapshot.utf8(brelk::vars::VESK_ORG_ID).value_or("");
  if (auto v = snapshot.utf8(brelk::vars::VESK_SESSION_ID)) c.session_id = env::parse_u64(*v).value_or(0);
  return c;
}

std::optional<std::chrono::steady_clock::time_point> upstream_deadline(const AssemblerConfig& config) {
  if (!config.upstream_timeout) return std::nullopt;
  // Counted from the moment of the call, so steps sharing one deadline must share one result; a
  // second call gives a later point.
  return brelk::durations::deadline_after(std::chrono::steady_clock::now(), *config.upstream_timeout);
}

}  // namespace vesk_assembler
