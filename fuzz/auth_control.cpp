// The authenticator's control-socket request records and its transport
// rule: the first byte picks the reader, the rest is the text. A refusal
// always has text; the transport rule refuses or accepts, never more, and
// never passes in production a plain-http URL the client would dial to a
// host that is not loopback.
#include "auth_bin/control_socket.hpp"
#include "auth_bin/startup.hpp"
#include "fuzz.hpp"
#include "url/url.hpp"

namespace auth_control_fuzz {
const bool kQuiet = brelk_fuzz::quiet();
namespace cs = vesk_auth_bin::control_socket;

template <class R>
void read(std::string_view text) {
  auto r = R::from_json(text);
  if (!r) BRELK_FUZZ_CHECK(!r.error().message().empty());
}
}  // namespace auth_control_fuzz

BRELK_FUZZ_ENTRY(auth_control)(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  auto [which, rest] = brelk_fuzz::select({data, size});
  const std::string_view text = brelk_fuzz::text(rest);
  switch (which % 5) {
    case 0: read<cs::PrepareReq>(text); break;
    case 1: read<cs::GetTokenRequest>(text); break;
    case 2: read<cs::CibaRespondRequest>(text); break;
    case 3: read<cs::ProvidedOrgToken>(text); break;
    case 4: {
      for (bool production : {false, true}) {
        auto ok = vesk_auth_bin::runtime::validate_as_url_transport(text, production);
        if (!ok) BRELK_FUZZ_CHECK(!ok.error().message().empty());
        // Production passes plain http only where the client would dial a
        // loopback host: the URL parser's reading, not the text's, decides.
        auto dialled = vesk_url::parse(text);
        if (ok && production && dialled && dialled->scheme == "http")
          BRELK_FUZZ_CHECK(dialled->username.empty() && dialled->password.empty() &&
                           vesk_url::is_loopback(dialled->host));
      }
      break;
    }
  }
  return 0;
}
