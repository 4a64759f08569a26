#include "eib/types.hpp"

#include <utility>

#include "ipc_fields.hpp"

namespace vesk_eib {

bool binding_permits(const std::optional<OAuthDestination>& grant, const std::optional<OAuthDestination>& request) {
  return grant && request && *grant == *request;
}

OAuthGrant OAuthGrant::clone() const {
  OAuthGrant g;
  g.provider = provider;
  g.access_token = access_token.clone();
  g.refresh_token = refresh_token.clone();
  g.expires_at = expires_at;
  g.scopes = scopes;
  g.obtained_at = obtained_at;
  g.account_ref = account_ref;
  g.allowed_tools = allowed_tools;
  g.destination = destination;
  return g;
}

EibState EibState::clone() const {
  EibState s;
  s.grants.reserve(grants.size());
  for (const auto& e : grants) s.grants.push_back(e.clone());
  return s;
}

namespace {

using vesk_json::Absent;
using vesk_json::Field;
using vesk_json::Presence;
using vesk_json::Reader;
using vesk_json::RecordSpec;
using vesk_json::member;

const Field kGrantFields[] = {
    {"provider", {}, Presence::Required, member<&OAuthGrant::provider>},
    {"access_token", {}, Presence::Required, member<&OAuthGrant::access_token>},
    {"refresh_token", {}, Presence::Required, member<&OAuthGrant::refresh_token>},
    {"expires_at", {}, Presence::Required, member<&OAuthGrant::expires_at>},
    {"scopes", {}, Presence::Required, member<&OAuthGrant::scopes>},
    {"obtained_at", {}, Presence::Required, member<&OAuthGrant::obtained_at>},
    {"account_ref", {}, Presence::Default, member<&OAuthGrant::account_ref>, Absent::Null},
    {"allowed_tools", {}, Presence::Default, member<&OAuthGrant::allowed_tools>},
    {"destination", {}, Presence::Default, member<&OAuthGrant::destination>, Absent::Null},
};
constexpr RecordSpec kGrant{"struct OAuthGrant", kGrantFields, /*closed=*/false, /*accept_array=*/true,
                            /*credential_bearing=*/true};

constexpr std::string_view kPair = "a tuple of size 2";

// [uuid, provider]: exactly two strings.
bool read_key(Reader& r, GrantKey& key) {
  std::size_t n = 0;
  bool ok = r.read_array(kPair, [&](Reader& rr) {
    switch (n++) {
      case 0: return vesk_json::json_read(rr, key.auth_uuid);
      case 1: return rr.read_string(key.provider);
      default: return rr.fail("trailing characters");
    }
  });
  if (!ok) return false;
  return n == 2 || r.invalid_length(n, kPair);
}

}  // namespace

bool json_read(Reader& r, OAuthGrant& out) { return vesk_json::read_record(r, out, kGrant); }
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const OAuthGrant& g) {
  return vesk_json::write_record(w, g, kGrant);
}

// [[uuid, provider], grant]: exactly two elements.
bool json_read(Reader& r, GrantEntry& out) {
  std::size_t n = 0;
  bool ok = r.read_array(kPair, [&](Reader& rr) {
    switch (n++) {
      case 0: return read_key(rr, out.key);
      case 1: return json_read(rr, out.grant);
      default: return rr.fail("trailing characters");
    }
  });
  if (!ok) return false;
  return n == 2 || r.invalid_length(n, kPair);
}
std::expected<void, vesk_json::WriteError> json_write(vesk_json::Writer& w, const GrantEntry& e) {
  w.begin_array();
  w.begin_array();
  if (auto ok = vesk_json::json_write(w, e.key.auth_uuid); !ok) return ok;
  w.string(e.key.provider);
  w.end_array();
  if (auto ok = json_write(w, e.grant); !ok) return ok;
  w.end_array();
  return {};
}

namespace {

const Field kStateFields[] = {
    {"grants", {}, Presence::Required, member<&EibState::grants>},
};
constexpr RecordSpec kState{"struct EibState", kStateFields, /*closed=*/false, /*accept_array=*/true,
                            /*credential_bearing=*/true};

std::size_t text_bound(std::string_view s) { return 6 * s.size() + 3; }

std::size_t strings_bound(const std::vector<std::string>& v) {
  std::size_t n = 2;
  for (const auto& s : v) n += text_bound(s) + 1;
  return n;
}

// An upper bound of the compact text's length: every byte escapes to at
// most six, plus the fixed member names and punctuation.
std::size_t state_bound(const EibState& state) {
  std::size_t n = 16;
  for (const auto& [key, g] : state.grants) {
    n += 256 + text_bound(key.provider) + text_bound(g.provider) + text_bound(g.access_token.view()) +
         text_bound(g.refresh_token.view()) + strings_bound(g.scopes) + strings_bound(g.allowed_tools) + 48;
    if (g.account_ref) n += text_bound(*g.account_ref);
    if (g.destination)
      n += 64 + text_bound(g.destination->canonical_service_id) + text_bound(g.destination->aud_hash) +
           text_bound(g.destination->tls_trust_anchor);
  }
  return n;
}

}  // namespace

bool json_read(Reader& r, EibState& out) { return vesk_json::read_record(r, out, kState); }

// Texts and numbers only: nothing here can fail to be written.
brelk::SecretBytes write_state(const EibState& state) {
  vesk_json::Writer w;
  w.reserve(state_bound(state));
  (void)vesk_json::write_record(w, state, kState);
  return ipc::take_secret(std::move(w));
}

std::expected<EibState, brelk::Error> read_state(std::string_view text) {
  EibState out;
  auto done = ipc::read_body(text, [&out](Reader& r) { return json_read(r, out); });
  if (!done) return std::unexpected(brelk::Error(std::move(done.error())));
  return out;
}

}  // namespace vesk_eib
