#include "auth/rs_allowlist.hpp"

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

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<RsAllowlistEntry> entry_from_origin(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  auto sep = piece.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(piece.substr(0, sep));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto rest = piece.substr(sep + 3);
  auto authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  std::string port = scheme == "http" ? "80" : "443";
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && all_digits(authority.substr(colon + 1))) {
    host = authority.substr(0, colon);
    port = std::string(authority.substr(colon + 1));
  }
  RsAllowlistEntry e;
  e.canonical_service_id = scheme + "://" + std::string(host) + ":" + port;
  std::string url(piece);
  if (url.back() != '/') url.push_back('/');
  e.endpoint_urls.push_back(std::move(url));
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
