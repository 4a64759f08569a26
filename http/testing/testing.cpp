#include "http/testing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <tuple>
#include <stdexcept>
#include <thread>

#include "common/cloexec.hpp"
#include "http/status.hpp"

namespace vesk_http::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey new_key() { return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad test certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for `key`; self-signed when issuer is null.
Cert issue(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
           const char* san, long not_before_days, long not_after_days) {
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), not_after_days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (is_ca) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), iss, NID_subject_alt_name, san);
  }
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

}  // namespace

TestPki TestPki::make() {
  TestPki pki;
  auto ca_key = new_key();
  auto ca = issue("brelk test CA", ca_key.get(), nullptr, nullptr, true, nullptr, -1, 30);
  pki.ca = {pem_of(ca.get()), pem_of(ca_key.get())};
  auto leaf = [&](const char* san, long nb, long na, X509* iss, EVP_PKEY* iss_key) {
    auto k = new_key();
    auto c = issue("brelk test leaf", k.get(), iss, iss_key, false, san, nb, na);
    return CertKey{pem_of(c.get()), pem_of(k.get())};
  };
  const char* local = "DNS:localhost,IP:127.0.0.1";
  pki.localhost = leaf(local, -1, 30, ca.get(), ca_key.get());
  pki.wrong_host = leaf("DNS:wrong.example", -1, 30, ca.get(), ca_key.get());
  pki.expired = leaf(local, -10, -1, ca.get(), ca_key.get());
  auto other_key = new_key();
  auto other = issue("untrusted CA", other_key.get(), nullptr, nullptr, true, nullptr, -1, 30);
  pki.untrusted = leaf(local, -1, 30, other.get(), other_key.get());
  pki.twoaddr = leaf("DNS:twoaddr.test", -1, 30, ca.get(), ca_key.get());
  pki.address_as_name = leaf("DNS:localhost,DNS:127.0.0.1", -1, 30, ca.get(), ca_key.get());
  return pki;
}

std::vector<PemBundleCase> pem_bundle_cases(const TestPki& pki) {
  const std::string good = pki.ca.cert_pem + "a line of text between the roots\n" + pki.localhost.cert_pem;
  return {
      {"good", good, true},
      {"block with no end line", good + "-----BEGIN FOO-----\nAAAA\n", false},
      {"broken key block", good + "-----BEGIN PRIVATE KEY-----\nMII!!!!\n-----END PRIVATE KEY-----\n", false},
      {"broken certificate block", good + "-----BEGIN CERTIFICATE-----\nMII!!!!\n-----END CERTIFICATE-----\n", false},
  };
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  Response r;
  r.headers = headers;
  return r.header(name);
}

struct TestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> recorded;
  std::thread thread;

  std::atomic<std::size_t> per_connection{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> ended{0};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> resumed{0};

  // Answers requests on one connection for as long as both sides keep it.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    beast::flat_buffer buf;
    for (std::size_t nth = 1;; ++nth) {
      bhttp::request<bhttp::string_body> req;
      auto [rec, rn] = co_await bhttp::async_read(stream, buf, req, tuple_awaitable);
      (void)rn;
      if (rec) co_return;
      RecordedRequest rr;
      rr.connection = connection;
      rr.on_connection = nth;
      rr.method = std::string(req.method_string());
      rr.target = std::string(req.target());
      for (const auto& f : req) rr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rr.body = req.body();
      Handler h;
      {
        std::lock_guard lock(mu);
        recorded.push_back(rr);
        std::string path = rr.target.substr(0, rr.target.find('?'));
        auto it = routes.find({rr.method, path});
        if (it != routes.end()) h = it->second;
      }
      Reply reply = h ? h(rr) : Reply{404, {}, "no route"};
      if (reply.drop) co_return;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex);
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(tuple_awaitable);
      }
      const bool says_close = (reply.close || reply.cut_after || !req.keep_alive()) && !reply.until_close;
      const std::size_t limit = per_connection.load();
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                     reply.reason ? std::string_view(*reply.reason) : reason_phrase(reply.status));
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      if (!reply.until_close) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
      head += fmt::format("{}\r\n", says_close ? "Connection: close\r\n" : "");
      std::string body = rr.method == "HEAD" ? std::string() : reply.body;
      if (reply.cut_after) body.resize(std::min(body.size(), *reply.cut_after));
      boost::system::error_code ec;
      if (!reply.drip_interval) {
        std::string all = head + body;
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(all), tuple_awaitable);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(head), tuple_awaitable);
        for (std::size_t i = 0; !ec && i < body.size(); ++i) {
          timer.expires_after(*reply.drip_interval);
          co_await timer.async_wait(tuple_awaitable);
          std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(&body[i], 1), tuple_awaitable);
        }
      }
      if (ec || says_close || reply.until_close || (limit != 0 && nth >= limit)) co_return;
    }
  }

  // Waits until the client's side has acknowledged every byte written to
  // `sock`, its close included: a write only queues the bytes, and a small
  // one (a close_notify) may wait there for the acknowledgement of the
  // answer before it goes. A client gone meanwhile leaves nothing queued;
  // ten seconds bound the wait regardless.
  static asio::awaitable<void> delivered(tcp::socket& sock) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 10000; ++i) {
      int unacknowledged = 0;
      if (::ioctl(sock.native_handle(), TIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) co_return;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(tuple_awaitable);
    }
  }

  asio::awaitable<void> connection(tcp::socket sock) {
    const std::size_t n = ++accepted;
    ++open;
    struct Closed {
      std::atomic<std::size_t>& open;
      ~Closed() { --open; }
    } closed{open};
    if (!tls) {
      co_await serve(sock, n);
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_await delivered(sock);
      ++ended;
      co_return;
    }
    beast::ssl_stream<tcp::socket> s(std::move(sock), *tls);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (hec) co_return;
    ++handshakes;
    if (SSL_session_reused(s.native_handle()) == 1) ++resumed;
    co_await serve(s, n);
    // The shutdown completes once the close_notify is written rather than
    // when the client's own arrives, so that `ended` can count a close the
    // client can already read. The connection is then held, as before,
    // until the client answers or lets it go.
    SSL_set_shutdown(s.native_handle(), SSL_get_shutdown(s.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    co_await s.async_shutdown(tuple_awaitable);
    co_await delivered(s.next_layer());
    ++ended;
    std::array<char, 1> answer{};
    co_await s.next_layer().async_read_some(asio::buffer(answer), tuple_awaitable);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await brelk::async_accept_cloexec(acceptor);
      if (ec) co_return;
      asio::co_spawn(io, connection(std::move(sock)), asio::detached);
    }
  }
};

TestServer::TestServer(std::optional<CertKey> tls) : TestServer(std::move(tls), "127.0.0.1", 0) {}

TestServer::TestServer(std::optional<CertKey> tls, const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(address), port);
  if (auto ec = brelk::open_cloexec(impl_->acceptor, ep.protocol())) throw boost::system::system_error(ec);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::base_url() const {
  return impl_->tls ? fmt::format("https://localhost:{}", port()) : fmt::format("http://127.0.0.1:{}", port());
}

void TestServer::set_requests_per_connection(std::size_t n) { impl_->per_connection = n; }
std::size_t TestServer::connections() const { return impl_->accepted; }
std::size_t TestServer::open_connections() const { return impl_->open; }
std::size_t TestServer::ended_connections() const { return impl_->ended; }
std::size_t TestServer::handshakes() const { return impl_->handshakes; }
std::size_t TestServer::resumed_handshakes() const { return impl_->resumed; }

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// ---- ScriptedPeer ------------------------------------------------------------

namespace {

// Each blocking step looks at the stop flag this often.
constexpr int kStopCheckMs = 50;

// Ready for `events` within `ms`; false on a timeout or an error.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool ScriptedPeer::Connection::read_request() {
  // Head first, then as much body as its Content-Length says.
  std::size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        const std::string head = lower_text(std::string_view(pending_).substr(0, end));
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        want = end + 4 + length;
      }
    }
    if (want != std::string::npos && pending_.size() >= want) {
      pending_.erase(0, want);
      return true;
    }
    if (stopping()) return false;
    if (!ready(fd_, POLLIN, kStopCheckMs)) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ScriptedPeer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping()) return false;
    if (!ready(fd_, POLLOUT, kStopCheckMs)) continue;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ScriptedPeer::Connection::pause(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(kStopCheckMs)));
  }
  return !stopping();
}

bool ScriptedPeer::Connection::closed_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !stopping()) {
    if (!ready(fd_, POLLIN, kStopCheckMs)) continue;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
  }
  return false;
}

struct ScriptedPeer::Impl {
  Script script;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> accepted{0};
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void accept_loop() {
    while (!stop) {
      if (!ready(listener, POLLIN, kStopCheckMs)) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::size_t index = ++accepted;
      std::lock_guard lock(mu);
      fds.push_back(fd);
      threads.emplace_back([this, fd, index] {
        Connection c(fd, index, stop);
        script(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }
};

ScriptedPeer::ScriptedPeer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listener, 16) != 0 || ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  impl_->stop = true;
  impl_->acceptor.join();
  for (auto& t : impl_->threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listener);
}

std::uint16_t ScriptedPeer::port() const { return impl_->port; }

std::string ScriptedPeer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", impl_->port, path); }

std::size_t ScriptedPeer::connections() const { return impl_->accepted; }

ScriptedPeer::Script ScriptedPeer::endless(std::string head, std::string unit, std::chrono::milliseconds interval) {
  return [head = std::move(head), unit = std::move(unit), interval](Connection& c) {
    if (!c.read_request() || !c.send(head)) return;
    while (c.send(unit)) {
      if (interval.count() > 0 && !c.pause(interval)) return;
    }
  };
}

}  // namespace vesk_http::testing
