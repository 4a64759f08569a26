// The unseal orchestrator's outside texts: the first byte picks one of the
// supervisor's three lists or the identity provider's answer. A list that
// reads must write back (lower-case hex, one piece per entry) and read again
// to the same entries; an answer that reads must give the same key from our
// own written form of it. Every refusal says something, and what a refusal
// shows of an answer's body has its control characters escaped.
#include <string>

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "fuzz.hpp"
#include "json/writer.hpp"
#include "unseal_orch/idp_client.hpp"
#include "unseal_orch/paths.hpp"

namespace unseal_orch_fuzz {

const bool kQuiet = brelk_fuzz::quiet();

namespace paths = vesk_unseal_orch::paths;
namespace idp = vesk_unseal_orch::idp_client;


std::string written(const std::vector<paths::AuthUuid>& uuids) {
  std::string out;
  for (const auto& u : uuids) out += (out.empty() ? "" : ",") + paths::uuid_hex(u);
  return out;
}
template <class Map>
std::string written(const Map& pairs) {
  std::string out;
  for (const auto& [u, n] : pairs) out += (out.empty() ? "" : ",") + paths::uuid_hex(u) + ":" + std::to_string(n);
  return out;
}

// Reads, checks a refusal is not empty, and checks the second trip.
template <class Read>
void list(Read read, std::string_view text) {
  auto first = read(text);
  if (!first) {
    BRELK_FUZZ_CHECK(!first.error().empty());
    return;
  }
  auto second = read(written(*first));
  BRELK_FUZZ_CHECK(second.has_value() && *second == *first);
}

std::string answer(const brelk::Secret<32>& key) {
  vesk_json::Writer w;
  w.begin_object();
  w.key("master_key_hex");
  w.string(brelk::codec::hex_encode(key.span()));
  w.key("expires_at");
  w.unsigned_int(0);
  w.end_object();
  return std::move(w).take();
}

}  // namespace unseal_orch_fuzz

BRELK_FUZZ_ENTRY(unseal_orch)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  const auto text = brelk_fuzz::text(rest);
  switch (which % 4) {
    case 0: list(paths::parse_auth_uuids, text); break;
    case 1: list(paths::parse_auth_uuid_peer_uids, text); break;
    case 2: {
      list(paths::parse_unseal_listener_fds, text);
      if (auto fds = paths::parse_unseal_listener_fds(text))
        for (const auto& [uuid, fd] : *fds) BRELK_FUZZ_CHECK(fd >= 3);
      break;
    }
    default: {
      auto key = idp::read_unseal_response(text);
      if (!key) {
        using Kind = idp::IdpError::Kind;
        BRELK_FUZZ_CHECK(key.error().kind == Kind::InvalidResponse || key.error().kind == Kind::HexDecode);
        BRELK_FUZZ_CHECK(!key.error().detail.empty());
        // A refusal's body is shown whole, as valid UTF-8.
        const auto shown = idp::refusal_text(503, text, false);
        BRELK_FUZZ_CHECK(shown.starts_with("IdP returned 503 Service Unavailable: ") && brelk::is_valid_utf8(shown));
        break;
      }
      auto again = idp::read_unseal_response(answer(*key));
      BRELK_FUZZ_CHECK(again.has_value() && *again == *key);
    }
  }
  return 0;
}
