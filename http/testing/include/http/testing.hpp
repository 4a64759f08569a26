// Test peers for HTTP clients: a run-time PKI and plain or TLS servers on
// 127.0.0.1 with scripted routes, recorded requests and counted connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  CertKey twoaddr;     // SAN DNS:twoaddr.test (a name a test gives in a private /etc/hosts), signed by ca
  CertKey address_as_name;  // SAN DNS:localhost, DNS:127.0.0.1 (the address as a name, no IP entry), signed by ca
  static TestPki make();
};

// Trust-anchor bundles every reader of one is tried with: two roots with
// text between them, and that bundle followed by a block that cannot be read
// (no end line, a key block with broken base64, a certificate block with
// broken base64), which must be refused, never passed over with the roots
// before it kept.
struct PemBundleCase {
  std::string name;
  std::string pem;
  bool readable = false;
};
std::vector<PemBundleCase> pem_bundle_cases(const TestPki& pki);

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
  // On `address` (an address of 127.0.0.0/8) and `port` (0: any free one).
  TestServer(std::optional<CertKey> tls, const std::string& address, std::uint16_t port);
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
  // Connections the server has finished serving, each counted once the
  // client's side has acknowledged the server's close (on TLS its
  // close_notify): from then on the client can see it.
  std::size_t ended_connections() const;
  std::size_t handshakes() const;
  std::size_t resumed_handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP peer on 127.0.0.1 that follows a script rather than the
// protocol: for what a client does with a broken or hostile server. Each
// connection runs the script on a thread of its own, with blocking reads and
// writes that give up once the peer is being stopped.
class ScriptedPeer {
 public:
  class Connection {
   public:
    Connection(int fd, std::size_t index, const std::atomic<bool>& stop) : fd_(fd), index_(index), stop_(stop) {}
    // Reads the next request (its head, and its body by Content-Length);
    // false once the client has closed or the peer stops.
    bool read_request();
    // Writes all of `bytes`; false once the client is gone or the peer stops.
    bool send(std::string_view bytes);
    // Waits up to `limit` (false once the peer stops).
    bool pause(std::chrono::milliseconds limit);
    // True when the client closes the connection within `limit` (sending
    // nothing more).
    bool closed_within(std::chrono::milliseconds limit);
    // Which accepted connection this is, from 1.
    std::size_t index() const { return index_; }
    bool stopping() const { return stop_.load(); }

   private:
    int fd_;
    std::size_t index_;
    const std::atomic<bool>& stop_;
    std::string pending_;
  };
  using Script = std::function<void(Connection&)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;
  std::size_t connections() const;

  // Answers the first request of each connection with `head`, then sends
  // `unit` again and again (one every `interval`, or as fast as the client
  // takes them) until the client goes.
  static Script endless(std::string head, std::string unit,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(0));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_http::testing
