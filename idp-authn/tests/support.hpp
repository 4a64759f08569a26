// Helpers of the identity-provider tests: a runtime joined before the leak
// check, a TLS key-set server, minted tokens.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "http/testing.hpp"
#include "idp_authn/jwks.hpp"
#include "shared_runtime.hpp"

namespace idptest {

using test_support::run;

inline const vesk_http::testing::TestPki& pki() {
  static const auto p = vesk_http::testing::TestPki::make();
  return p;
}

inline std::shared_ptr<vesk_idp_authn::jwks::HttpJwksResolver> resolver() {
  vesk_http::ClientOptions o;
  o.extra_root_pems = {pki().ca.cert_pem};
  return vesk_idp_authn::jwks::HttpJwksResolver::create(o).value();
}

// Serves a discovery document for `issuer_path` and a key set at /keys.
inline void serve_keys(vesk_http::testing::TestServer& server, const std::string& issuer_path,
                       const std::string* jwks, std::string cache_control = "max-age=600") {
  const std::string base = server.base_url();
  server.route("GET", issuer_path + "/.well-known/openid-configuration", [base](const auto&) {
    return vesk_http::testing::Reply{200, {{"Content-Type", "application/json"}},
                                     R"({"issuer":"x","jwks_uri":")" + base + R"(/keys"})"};
  });
  server.route("GET", "/keys", [jwks, cache_control](const auto&) {
    return vesk_http::testing::Reply{200, {{"Cache-Control", cache_control}}, *jwks};
  });
}

}  // namespace idptest
