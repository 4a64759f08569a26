// Test peers for HTTP clients: a run-time PKI and plain or TLS servers on
// 127.0.0.1 with scripted routes and recorded requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"

namespace vesk_http::testing {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

// A CA and leaves made at run time (EC P-256).
struct TestPki {
  CertKey ca;
  CertKey localhost;   // SAN DNS:localhost, IP:127.0.0.1, signed by ca
  CertKey wrong_host;  // SAN DNS:wrong.example, signed by ca
  CertKey expired;     // localhost names, validity ended yesterday, signed by ca
  CertKey untrusted;   // localhost names, signed by a CA nobody trusts
  static TestPki make();
};

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  Reply() = default;
  Reply(unsigned s, Headers h, std::string b) : status(s), headers(std::move(h)), body(std::move(b)) {}
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<std::string> reason;    // the status line's phrase; none: the standard one
  std::chrono::milliseconds delay{0};  // before anything is written
  // Slow drip: the body is written one byte per interval.
  std::optional<std::chrono::milliseconds> drip_interval;
  // Announce the full length but close after this many body bytes.
  std::optional<std::size_t> cut_after;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestServer {
 public:
  // Plain HTTP when tls is empty; TLS with that certificate otherwise.
  explicit TestServer(std::optional<CertKey> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(std::string method, std::string path, Handler handler);
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT" (TLS).
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_http::testing
