// Origins of the allowlist variable: which pieces are taken and the id and
// URL each one yields.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/rs_allowlist.hpp"

namespace {


struct Origin {
  const char* piece;
  const char* id;   // nullptr: the piece is refused
  const char* url;
};

TEST(RsAllowlist, OriginEdgeCases) {
  const Origin cases[] = {
      // Ports: explicit, default by scheme, as written (no range check).
      {"https://rs.example:443", "https://rs.example:443", "https://rs.example:443/"},
      {"http://h", "http://h:80", "http://h/"},
      {"http://h:443", "http://h:443", "http://h:443/"},
      {"https://h:80", "https://h:80", "https://h:80/"},
      {"https://h:0", "https://h:0", "https://h:0/"},
      {"https://h:0443", "https://h:0443", "https://h:0443/"},
      {"https://h:65536", "https://h:65536", "https://h:65536/"},
      {"https://h.example:99999", "https://h.example:99999", "https://h.example:99999/"},
      {"ftp://h", "ftp://h:443", "ftp://h/"},
      // Case: the scheme is lowered, the host kept, the URL as written.
      {"HTTPS://Rs.Example", "https://Rs.Example:443", "HTTPS://Rs.Example/"},
      {"hTTp://h", "http://h:80", "hTTp://h/"},
      {"HTTP://h", "http://h:80", "HTTP://h/"},
      // Paths stay in the URL only; the authority ends at the first "/".
      {"https://h/", "https://h:443", "https://h/"},
      {"https://h/a/b", "https://h:443", "https://h/a/b/"},
      {"https://h:8443/a/", "https://h:8443", "https://h:8443/a/"},
      {"https://h/p?q=1", "https://h:443", "https://h/p?q=1/"},
      {"https://h/p#f", "https://h:443", "https://h/p#f/"},
      {"https://h/%zz", "https://h:443", "https://h/%zz/"},
      // Addresses: a bracketed IPv6 host keeps its colons; a port after the
      // bracket is split off.
      {"https://[::1]:8443/x", "https://[::1]:8443", "https://[::1]:8443/x/"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]:80", "http://[2001:db8::1]/"},
      {"https://[0:0::1]", "https://[0:0::1]:443", "https://[0:0::1]/"},
      {"https://127.0.0.1:9", "https://127.0.0.1:9", "https://127.0.0.1:9/"},
      {"https://0x7f.1", "https://0x7f.1:443", "https://0x7f.1/"},
      {"https://127.0.0.1.example.com", "https://127.0.0.1.example.com:443", "https://127.0.0.1.example.com/"},
      // The host is the authority as written, not as a URL reader reads it.
      {"https://b\xc3\xbc" "cher.example", "https://b\xc3\xbc" "cher.example:443", "https://b\xc3\xbc" "cher.example/"},
      {"https://user@h.example", "https://user@h.example:443", "https://user@h.example/"},
      {"https://u:p@h:8", "https://u:p@h:8", "https://u:p@h:8/"},
      {"https://@h", "https://@h:443", "https://@h/"},
      {"https://h\\x", "https://h\\x:443", "https://h\\x/"},
      {"https://h?q", "https://h?q:443", "https://h?q/"},
      {"https://h:", "https://h::443", "https://h:/"},
      {"https://h:8x", "https://h:8x:443", "https://h:8x/"},
      {"https://[::1", "https://[::1", "https://[::1/"},
      {"https://", "https://:443", "https://"},
      {"https:///p", "https://:443", "https:///p/"},
      {"://h", "://h:443", "://h/"},
      // No "://": skipped.
      {"h", nullptr, nullptr},
      {"h:8080", nullptr, nullptr},
      {"//h", nullptr, nullptr},
      {"https:/h", nullptr, nullptr},
      {"https//h", nullptr, nullptr},
      {"mailto:a@b", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = vesk_auth::agent_service::rs_allowlist_from_origins(std::string(c.piece));
    if (c.id == nullptr) {
      EXPECT_TRUE(got.empty()) << c.piece << " -> " << (got.empty() ? "" : got[0].canonical_service_id);
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.piece;
    EXPECT_EQ(got[0].canonical_service_id, c.id) << c.piece;
    EXPECT_EQ(got[0].endpoint_urls, std::vector<std::string>{c.url}) << c.piece;
  }
}

}  // namespace
