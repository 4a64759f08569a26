// The run-time PKI the client's tests share, and options trusting only its CA.
#pragma once

#include <chrono>

#include "http/client.hpp"
#include "http/testing.hpp"

namespace vesk_http::test_pki {

inline const testing::TestPki& pki() {
  static const testing::TestPki p = testing::TestPki::make();
  return p;
}

inline ClientOptions trusting_test_ca() {
  ClientOptions o;
  o.extra_root_pems = {pki().ca.cert_pem};
  o.replace_default_roots = true;
  o.total_timeout = std::chrono::milliseconds(3000);
  return o;
}

}  // namespace vesk_http::test_pki
