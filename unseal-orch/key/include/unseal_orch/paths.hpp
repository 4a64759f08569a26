// Where the orchestrator's sockets and readiness file lie under its socket
// directory, and the three comma-separated lists through which the
// supervisor names the agents it serves. The supervisor and the orchestrator
// both use these, so they agree on the layout.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vesk_unseal_orch::paths {

// An agent's auth UUID: 16 raw bytes.
using AuthUuid = std::array<std::uint8_t, 16>;

// The 32 lower-case hex digits that name an auth UUID in socket names and
// log fields.
std::string uuid_hex(const AuthUuid& uuid);

// <dir>/unseal/<uuid_text>.sock; the text is used as given.
std::string unseal_socket_path(std::string_view socket_dir, std::string_view uuid_text);
// <dir>/ready/.orch_ready
std::string readiness_file_path(std::string_view socket_dir);

// The readiness file's content.
inline constexpr std::string_view kReadinessContent = "ready\n";

// Removes the readiness file; a file that is not there counts as removed.
boost::asio::awaitable<std::expected<void, std::error_code>> remove_readiness_file(std::string socket_dir);

// The lists. Pieces are separated by commas, trimmed and skipped when empty;
// the first piece that fails gives the one error text and nothing else.
std::expected<std::vector<AuthUuid>, std::string> parse_auth_uuids(std::string_view text);
// "uuid:uid" pairs; a repeated UUID or uid is refused.
std::expected<std::map<AuthUuid, std::uint32_t>, std::string> parse_auth_uuid_peer_uids(std::string_view text);
// "hexuuid:fd" pairs; a descriptor below 3 is refused, a repeated UUID takes
// the later descriptor.
std::expected<std::map<AuthUuid, std::int32_t>, std::string> parse_unseal_listener_fds(std::string_view text);

}  // namespace vesk_unseal_orch::paths
