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
      // Ports: explicit, default by scheme, as written.
      {"https://rs.example:443", "https://rs.example:443", "https://rs.example:443/"},
      {"http://h", "http://h:80", "http://h/"},
      {"http://h:443", "http://h:443", "http://h:443/"},
      {"https://h:80", "https://h:80", "https://h:80/"},
      {"https://h:0", "https://h:0", "https://h:0/"},
      {"https://h:0443", "https://h:0443", "https://h:0443/"},
      {"https://h:65536", nullptr, nullptr},
      {"ftp://h", "ftp://h:443", "ftp://h/"},
      // Case: the scheme is lowered, the host kept, the URL as written.
      {"HTTPS://Rs.Example", "https://Rs.Example:443", "HTTPS://Rs.Example/"},
      {"hTTp://h", "http://h:80", "hTTp://h/"},
      // Paths, queries and fragments after a path stay in the URL only.
      {"https://h/", "https://h:443", "https://h/"},
      {"https://h/a/b", "https://h:443", "https://h/a/b/"},
      {"https://h:8443/a/", "https://h:8443", "https://h:8443/a/"},
      {"https://h/p?q=1", "https://h:443", "https://h/p?q=1/"},
      {"https://h/p#f", "https://h:443", "https://h/p#f/"},
      // Addresses.
      {"https://[::1]:8443/x", "https://[::1]:8443", "https://[::1]:8443/x/"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]:80", "http://[2001:db8::1]/"},
      {"https://127.0.0.1:9", "https://127.0.0.1:9", "https://127.0.0.1:9/"},
      {"https://127.0.0.1.example.com", "https://127.0.0.1.example.com:443", "https://127.0.0.1.example.com/"},
      // Read as the HTTP client reads it: only where that reading names the
      // host as written (the id is what the destination is called).
      {"https://h/%zz", "https://h:443", "https://h/%zz/"},
      {"https://0x7f.1", nullptr, nullptr},
      {"https://a\t.example", nullptr, nullptr},
      {"https://h\\x", nullptr, nullptr},
      {"https://@h", nullptr, nullptr},
      // No scheme or no authority.
      {"h", nullptr, nullptr},
      {"h:8080", nullptr, nullptr},
      {"//h", nullptr, nullptr},
      {"https:/h", nullptr, nullptr},
      {"https//h", nullptr, nullptr},
      {"mailto:a@b", nullptr, nullptr},
      // Parts no destination carries: skipped, not pushed as an id that
      // could never match.
      {"https://u@h", nullptr, nullptr},
      {"https://u:p@h:8", nullptr, nullptr},
      {"https://h:", nullptr, nullptr},
      {"https://h?q", nullptr, nullptr},
      {"https://h#f", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https:///p", nullptr, nullptr},
      // Not a URL at all (as the HTTP client reads URLs).
      {"://h", nullptr, nullptr},
      {"ht tp://h", nullptr, nullptr},
      {"https://a b", nullptr, nullptr},
      {"https://h:8x", nullptr, nullptr},
      {"https://[::1", nullptr, nullptr},
      {"https://\xc3\xbc.example", nullptr, nullptr},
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
