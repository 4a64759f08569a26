#include "auth/rs_allowlist.hpp"

#include "common/env.hpp"
#include "http/url.hpp"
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

std::optional<RsAllowlistEntry> entry_from_origin(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  auto parsed = vesk_http::parse_url(piece);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto& url = *parsed;
  // Only "scheme://host[:port]" and a path name a destination. User info, an
  // empty host or port, or a query or fragment straight after the authority
  // would make an id no destination carries; such a piece is skipped rather
  // than pushed as an entry that can never match.
  if (url.has_userinfo() || url.encoded_host().empty() || (url.has_port() && url.port().empty())) return std::nullopt;
  if (url.encoded_path().empty() && (url.has_query() || url.has_fragment())) return std::nullopt;
  std::string scheme(url.scheme());
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string port = url.has_port() ? std::string(url.port()) : scheme == "http" ? "80" : "443";
  RsAllowlistEntry e;
  // The host as written (IP literals keep their brackets), the port as
  // written or the scheme's default.
  e.canonical_service_id = scheme + "://" + std::string(url.encoded_host()) + ":" + port;
  std::string endpoint(piece);
  if (endpoint.back() != '/') endpoint.push_back('/');
  e.endpoint_urls.push_back(std::move(endpoint));
  return e;
}

}  // namespace

std::vector<RsAllowlistEntry> rs_allowlist_from_env() {
  std::vector<RsAllowlistEntry> out;
  auto raw = brelk::env::read_utf8("VESK_RS_ALLOWLIST");
  if (!raw) return out;
  for (const std::string& piece : brelk::env::comma_list(*raw))
    if (auto e = entry_from_origin(piece)) out.push_back(std::move(*e));
  return out;
}

std::expected<std::vector<RsAllowlistEntry>, std::string> effective_rs_allowlist(
    const std::vector<RsAllowlistEntry>& configured, const std::optional<std::string>& verified_json) {
  if (!configured.empty()) return configured;
  if (!verified_json) return rs_allowlist_from_env();
  auto wire = vesk_json::read_text<std::vector<VerifiedEntryWire>>(*verified_json);
  if (!wire) return std::unexpected("VESK_RS_ALLOWLIST_VERIFIED: " + wire.error().message());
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
