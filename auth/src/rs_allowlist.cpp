#include "auth/rs_allowlist.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"
#include "json/reader.hpp"

namespace vesk_auth::agent_service {
namespace {

// One element of the verified list: every member required, no others.
struct VerifiedEntryWire {
  std::string canonical_service_id;
  std::vector<std::string> endpoint_urls;
  std::string aud_hash;
  std::string tls_trust_anchor;
};

const vesk_json::Field kVerifiedFields[] = {
    {"canonical_service_id", {}, vesk_json::Presence::Required, vesk_json::member<&VerifiedEntryWire::canonical_service_id>},
    {"endpoint_urls", {}, vesk_json::Presence::Required, vesk_json::member<&VerifiedEntryWire::endpoint_urls>},
    {"aud_hash", {}, vesk_json::Presence::Required, vesk_json::member<&VerifiedEntryWire::aud_hash>},
    {"tls_trust_anchor", {}, vesk_json::Presence::Required, vesk_json::member<&VerifiedEntryWire::tls_trust_anchor>},
};
constexpr vesk_json::RecordSpec kVerified{"struct VerifiedEntryWire", kVerifiedFields, /*closed=*/true,
                                          /*accept_array=*/false};

bool json_read(vesk_json::Reader& r, VerifiedEntryWire& out) { return vesk_json::read_record(r, out, kVerified); }

// One origin: its id is the scheme (lower case), the host as written and the
// port as written (or the scheme's: 80 for http, 443 otherwise), taken from
// the text after "://" up to the first "/". The text is not read as a URL
// here: the id only names the audience, and the destination policy reads
// each endpoint URL itself (an endpoint it cannot read owns no request).
std::optional<RsAllowlistEntry> entry_from_origin(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  const auto sep = piece.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view rest = piece.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::string scheme = brelk::env::ascii_lower(piece.substr(0, sep));
  std::string_view host = authority;
  std::string_view port = scheme == "http" ? "80" : "443";
  // Digits after the last colon are the port, exactly as written (no range
  // check, leading zeros kept); anything else there belongs to the host,
  // as in a bracketed IPv6 address without a port.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && colon + 1 < authority.size() &&
                                               authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  RsAllowlistEntry e;
  e.canonical_service_id = scheme + "://" + std::string(host) + ":" + std::string(port);
  std::string endpoint(piece);
  if (endpoint.back() != '/') endpoint.push_back('/');
  e.endpoint_urls.push_back(std::move(endpoint));
  return e;
}

}  // namespace

std::vector<RsAllowlistEntry> rs_allowlist_from_origins(const std::optional<std::string>& origins) {
  std::vector<RsAllowlistEntry> out;
  if (!origins) return out;
  for (const std::string& piece : brelk::env::comma_list(*origins))
    if (auto e = entry_from_origin(piece)) out.push_back(std::move(*e));
  return out;
}

std::expected<std::vector<RsAllowlistEntry>, brelk::Error> effective_rs_allowlist(
    const std::vector<RsAllowlistEntry>& configured, const std::optional<std::string>& verified_json,
    const std::optional<std::string>& origins) {
  if (!configured.empty()) return configured;
  if (!verified_json) return rs_allowlist_from_origins(origins);
  auto wire = vesk_json::read_text<std::vector<VerifiedEntryWire>>(*verified_json);
  if (!wire) return std::unexpected(brelk::Error("VESK_RS_ALLOWLIST_VERIFIED: " + wire.error().message()));
  std::vector<RsAllowlistEntry> out;
  out.reserve(wire->size());
  for (auto& w : *wire) {
    RsAllowlistEntry e;
    e.canonical_service_id = std::move(w.canonical_service_id);
    e.aud_hash = std::move(w.aud_hash);
    if (!w.tls_trust_anchor.empty()) e.tls_trust_anchor = std::move(w.tls_trust_anchor);
    e.endpoint_urls = std::move(w.endpoint_urls);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vesk_auth::agent_service
