// Test peers for HTTP clients: a run-time PKI and plain or TLS servers on
// 127.0.0.1 with scripted routes, recorded requests and counted connections.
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
  std::size_t connection = 0;     // which accepted connection carried it, from 1
  std::size_t on_connection = 0;  // its place among that connection's requests, from 1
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
  // Answer with "Connection: close" and close.
  bool close = false;
  // No length and no "Connection: close": the body ends where the server
  // closes.
  bool until_close = false;
  // Close the connection without answering at all.
  bool drop = false;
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

  // Connections are kept alive while the client asks for it; from here on
  // each is closed after this many answers (0: no limit), without a word, as
  // a server closes one it has kept idle.
  void set_requests_per_connection(std::size_t n);
  // Connections accepted, open now, TLS handshakes completed, and of those
  // the ones that resumed an earlier session.
  std::size_t connections() const;
  std::size_t open_connections() const;
  std::size_t handshakes() const;
  std::size_t resumed_handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_http::testing
