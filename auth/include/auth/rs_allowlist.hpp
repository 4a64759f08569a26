// The resource-server allowlist a registration pushes to the TQS as the
// destination policy.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ipc/messages/destination_policy.hpp"

namespace vesk_auth::agent_service {

using vesk_ipc::messages::assembler::RsAllowlistEntry;

// The configured entries when there are any; otherwise the verified JSON
// (the value of VESK_RS_ALLOWLIST_VERIFIED, even empty) read as an array of
// closed four-member objects, a malformed one refused whole with
// "VESK_RS_ALLOWLIST_VERIFIED: {reader's message}"; otherwise
// rs_allowlist_from_origins(origins), `origins` being VESK_RS_ALLOWLIST as
// the settings hold it.
std::expected<std::vector<RsAllowlistEntry>, brelk::Error> effective_rs_allowlist(
    const std::vector<RsAllowlistEntry>& configured, const std::optional<std::string>& verified_json,
    const std::optional<std::string>& origins = std::nullopt);

// The value of VESK_RS_ALLOWLIST: comma-separated origins
// "scheme://host[:port]"; pieces without "://" are skipped. Never fails;
// unset or blank gives nothing.
std::vector<RsAllowlistEntry> rs_allowlist_from_origins(const std::optional<std::string>& origins);

}  // namespace vesk_auth::agent_service
