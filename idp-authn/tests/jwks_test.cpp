/*
 * Exercises key-set resolution from its pure rules up to real TLS connections. The rule tests call
 * the resolver's static helpers for cache lifetime, URL building, origin and transport; the
 * resolve tests run it against a local server and judge it by the returned error and often by how
 * many requests arrived. Failed resolutions here all surface as KeysUnavailable, so request counts
 * and timings help to tell the causes apart. The last test repeats the path against a separate
 * openssl process.
 */
#include "idp_authn/jwks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support.hpp"

// POSIX leaves this declaration to the program; the openssl child is spawned with the same
// environment.
extern char** environ;

namespace {

using namespace vesk_idp_authn::jwks;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;
using Kind = vesk_idp_authn::IdpAuthnError::Kind;

const std::string kOneKey =
    R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"k1","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})";

TEST(JwksRules, ParseMaxAgeAndTtl) {
  using R = HttpJwksResolver;
  // A directive whose value does not parse is passed over, so max-age=abc followed by max-age=900
  // gives 900. Spaces around the value and a leading plus are tolerated, but a space before the
  // equals sign spoils the name, and names are case-sensitive. The two long numbers are 2^64,
  // which overflows and gives nothing, and 2^64 - 1, the largest that fits.
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {"public, max-age=600", 600},   {"max-age=60", 60},         {"max-age=abc, max-age=900", 900},
      {" max-age = 5", std::nullopt}, {"max-age= +7 ", 7},        {"max-age=", std::nullopt},
      {"max-age=-5", std::nullopt},   {"max-age=+", std::nullopt}, {"max-age=1e3", std::nullopt},
      {"max-age=18446744073709551616", std::nullopt},             {"max-age=18446744073709551615", UINT64_MAX},
      {"MAX-AGE=600", std::nullopt},  {"max-age=\"600\"", std::nullopt}, {"s-maxage=600, no-cache", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(R::parse_max_age(text), want) << text.value_or("(none)");
  // The lifetime is held between 300 and 86400 seconds: 60 is raised to 300 and 999999 is cut to
  // 86400. A header with no usable max-age gets the lower bound.
  const std::pair<std::optional<std::string_view>, long> ttls[] = {
      {"public, max-age=600", 600}, {"max-age=60", 300}, {"max-age=999999", 86400}, {"no-cache", 300}, {std::nullopt, 300}};
  for (const auto& [text, want] : ttls) EXPECT_EQ(R::ttl_for(text).count(), want) << text.value_or("(none)");

  const auto t0 = std::chrono::steady_clock::time_point{};
  // The end of the lifetime is exclusive: at an age of exactly 300 seconds the entry is stale.
  const CacheEntry e{{}, t0, std::chrono::seconds(300)};
  EXPECT_TRUE(e.is_fresh(t0 + std::chrono::seconds(299)));
  EXPECT_FALSE(e.is_fresh(t0 + std::chrono::seconds(300)));
}

TEST(JwksRules, OriginAndTransportChecks) {
  using R = HttpJwksResolver;
  EXPECT_EQ(R::discovery_url("https://idp/tenant/"), "https://idp/tenant/.well-known/openid-configuration");
  EXPECT_EQ(R::discovery_url("https://idp/tenant//"), "https://idp/tenant/.well-known/openid-configuration");
  EXPECT_EQ(R::discovery_url("https://idp/tenant"), "https://idp/tenant/.well-known/openid-configuration");

  // Only the host must agree, compared without regard to case; port and path may differ. The
  // candidate must be an absolute https URL, and a host that merely begins with the issuer's is
  // refused.
  const struct {
    const char* issuer;
    const char* candidate;
    bool ok;
  } origins[] = {
      {"https://idp.example/t/", "https://idp.example:8443/other/keys", true},
      {"https://IDP.example", "https://idp.EXAMPLE/keys", true},
      {"http://idp.example", "https://idp.example/keys", true},  // the issuer's own scheme is not compared
      {"https://idp.example", "http://idp.example/keys", false},
      {"https://idp.example", "https://evil.example/keys", false},
      {"https://idp.example", "https://idp.example.evil.example/keys", false},
      {"https://idp.example", "keys", false},
      {"not a url", "https://idp.example/keys", false},
  };
  for (const auto& c : origins)
    EXPECT_EQ(R::assert_same_origin_https(c.issuer, c.candidate).has_value(), c.ok) << c.issuer << " " << c.candidate;

  // Plain http is allowed to loopback hosts only, and the host is compared whole, so
  // 127.0.0.1.evil.example does not pass as 127.0.0.1.
  const std::pair<const char*, bool> transports[] = {
      {"https://idp.example/keys", true},  {"http://127.0.0.1:8080/keys", true}, {"http://localhost/keys", true},
      {"http://[::1]/keys", true},         {"http://idp.example/keys", false},   {"http://127.0.0.1.evil.example/k", false},
      {"ftp://idp.example/keys", false},   {"keys", false},
  };
  for (const auto& [url, ok] : transports) EXPECT_EQ(R::assert_key_transport(url).has_value(), ok) << url;
}

TEST(JwksResolve, DiscoveryFetchCacheAndForcedRefresh) {
  TestServer server(idptest::pki().localhost);
  idptest::serve_keys(server, "/tenant", &kOneKey);
  auto r = idptest::resolver();
  const std::string issuer = server.base_url() + "/tenant/";
  auto first = idptest::run(r->resolve(issuer, std::nullopt, false));
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->find("k1"), nullptr);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/tenant/.well-known/openid-configuration");
  // A cache hit sends nothing.
  ASSERT_TRUE(idptest::run(r->resolve(issuer, std::nullopt, false)).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
  // A forced refresh discovers and fetches again.
  ASSERT_TRUE(idptest::run(r->resolve(issuer, std::nullopt, true)).has_value());
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(JwksResolve, TransportAndDocumentFailuresAreKeysUnavailable) {
  const auto& pki = idptest::pki();
  struct Case {
    const char* name;
    vesk_http::testing::CertKey cert;
    std::function<void(TestServer&)> routes;
    std::size_t requests;  // that reach the server
  };
  auto discovery = [](std::string body, unsigned status = 200) {
    return [body, status](TestServer& s) {
      s.route("GET", "/.well-known/openid-configuration", [body, status](const auto&) {
        return Reply{status, {{"Location", "https://localhost/elsewhere"}}, body};
      });
    };
  };
  // The first three fail in the TLS handshake, before any HTTP request is sent, hence zero
  // requests. The others get as far as the discovery document and stop there, so the key set is
  // never asked for and the count stays at one.
  const Case cases[] = {
      {"wrong host", pki.wrong_host, discovery("{}"), 0},
      {"untrusted CA", pki.untrusted, discovery("{}"), 0},
      {"expired", pki.expired, discovery("{}"), 0},
      {"302 is not followed", pki.localhost, discovery("", 302), 1},
      {"jwks_uri missing", pki.localhost, discovery(R"({"issuer":"x"})"), 1},
      {"jwks_uri a number", pki.localhost, discovery(R"({"jwks_uri":5})"), 1},
      {"jwks_uri on another host", pki.localhost, discovery(R"({"jwks_uri":"https://127.0.0.2/keys"})"), 1},
      {"jwks_uri over http", pki.localhost, discovery(R"({"jwks_uri":"http://localhost/keys"})"), 1},
      {"not JSON", pki.localhost, discovery("<html>"), 1},
  };
  for (const auto& c : cases) {
    TestServer server(c.cert);
    c.routes(server);
    // A new resolver for each case keeps cached state from reaching the next.
    auto got = idptest::run(idptest::resolver()->resolve(server.base_url(), std::nullopt, false));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, Kind::KeysUnavailable) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST(JwksResolve, KeySetBodyRules) {
  const std::string big(kBodyCap + 1, ' ');
  TestServer server(idptest::pki().localhost);  // after what its handler reads: it stops first
  server.route("GET", "/big", [&](const auto&) { return Reply{200, {}, big}; });
  // A key object without kty fails the whole fetch instead of yielding an empty set.
  server.route("GET", "/bad", [](const auto&) { return Reply{200, {}, R"({"keys":[{"kid":"no kty"}]})"}; });
  // The body is a good key set, so only the 404 status can cause the refusal.
  server.route("GET", "/gone", [](const auto&) { return Reply{404, {}, kOneKey}; });
  auto r = idptest::resolver();
  for (const char* path : {"/big", "/bad", "/gone"}) {
    // The second argument is a fixed key-set URL; when it is given, no discovery is done and its
    // host need not match the issuer's.
    auto got = idptest::run(r->resolve("https://idp", server.base_url() + path, false));
    EXPECT_EQ(got.error().kind, Kind::KeysUnavailable) << path;
  }
}

TEST(JwksResolve, FixedUrlOverPlainHttpOnlyToLoopback) {
  TestServer plain;
  plain.route("GET", "/keys", [](const auto&) { return Reply{200, {}, kOneKey}; });
  auto r = idptest::resolver();
  EXPECT_TRUE(idptest::run(r->resolve("https://idp", plain.base_url() + "/keys", false)).has_value());
  EXPECT_EQ(plain.requests().size(), 1u);
  // Refused before any connection is tried.
  auto remote = idptest::run(r->resolve("https://idp2", std::string("http://idp.invalid/keys"), false));
  EXPECT_EQ(remote.error().kind, Kind::KeysUnavailable);
  auto http_issuer = idptest::run(r->resolve("http://idp.invalid", std::nullopt, false));
  EXPECT_EQ(http_issuer.error().kind, Kind::KeysUnavailable);
}

TEST(JwksResolve, SlowDripBodyFailsAtTheDeadline) {
  TestServer server(idptest::pki().localhost);
  server.route("GET", "/keys", [](const auto&) {
    Reply r{200, {}, kOneKey};
    r.drip_interval = std::chrono::milliseconds(200);  // the whole body would take over 20 s
    return r;
  });
  vesk_http::ClientOptions o;
  o.extra_root_pems = {idptest::pki().ca.cert_pem};
  // The deadline covers the whole exchange: bytes keep arriving every 200 ms, so a timeout on idle
  // time alone would not fire.
  o.total_timeout = std::chrono::milliseconds(400);
  auto r = HttpJwksResolver::create(o).value();
  const auto start = std::chrono::steady_clock::now();
  auto got = idptest::run(r->resolve("https://idp", server.base_url() + "/keys", false));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::KeysUnavailable);
  // A failure earlier than this would have some other cause than the 400 ms deadline; the 50 ms
  // below it are slack.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  // Far below the 20 s the body needs (a loaded machine may be slow to wake).
  EXPECT_LT(took, std::chrono::milliseconds(10000));
}

// `openssl s_server -WWW` on 127.0.0.1 serving the files of a private
// directory over TLS: a key-set server that shares no code with ours.
class OpensslWwwServer {
 public:
  // Returns once the child reports its port, or with port() at 0 when it could not start; the
  // caller must check the port before using a URL.
  OpensslWwwServer(const vesk_http::testing::CertKey& cert) {
    char tmpl[] = "/tmp/vesk-jwks-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    write("cert.pem", cert.cert_pem);
    write("key.pem", cert.key_pem);
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 below makes the one
    // copy it needs, since a duplicated descriptor does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    const char* argv[] = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem",
                          "-key",    "key.pem",  "-WWW",    nullptr};
    if (::posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // It prints "ACCEPT 127.0.0.1:PORT" once it listens.
    std::string text;
    pollfd p{out[0], POLLIN, 0};
    // The newline is awaited too, since a read may end in the middle of the port number.
    auto listening = [&] {
      const auto at = text.find("ACCEPT 127.0.0.1:");
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    // Each wait is bounded at 5 seconds, and end of file, which comes when the child exits, ends
    // the loop as well. That end of file can only arrive because the parent has closed its own
    // write end.
    while (pid_ > 0 && !listening() && ::poll(&p, 1, 5000) > 0) {
      char buf[128];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    out_ = out[0];  // kept open: a write to a closed pipe would kill the server
    if (const auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) port_ = std::stoi(text.substr(at + 17));
  }
  // The child is reaped before its directory is removed, so nothing is serving from it by then.
  ~OpensslWwwServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  void write(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories((dir_ / path).parent_path());
    std::ofstream(dir_ / path) << content;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

TEST(JwksResolve, DiscoveryAndKeySetFromOpensslServer) {
  if (::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl not installed";
  OpensslWwwServer server(idptest::pki().localhost);
  ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
  // The files are written after the start because the discovery document must contain the port.
  server.write("keys.json", kOneKey);
  server.write("t/.well-known/openid-configuration", R"({"jwks_uri":")" + server.url("/keys.json") + R"("})");

  auto with_ca = idptest::run(idptest::resolver()->resolve(server.url("/t/"), std::nullopt, false));
  ASSERT_TRUE(with_ca.has_value()) << with_ca.error().message();
  EXPECT_NE(with_ca->find("k1"), nullptr);

  // The platform roots alone do not trust the test CA.
  auto bare = HttpJwksResolver::create().value();
  auto without_ca = idptest::run(bare->resolve(server.url("/t/"), std::nullopt, false));
  ASSERT_FALSE(without_ca.has_value());
  EXPECT_EQ(without_ca.error().kind, Kind::KeysUnavailable);
  auto fixed = idptest::run(bare->resolve("https://idp", server.url("/keys.json"), false));
  EXPECT_EQ(fixed.error().kind, Kind::KeysUnavailable);
  vesk_http::Request request{"GET", server.url("/keys.json"), {}, {}};
  // The resolver folds its failures into KeysUnavailable; a bare client request shows that the
  // cause was TLS.
  auto direct = vesk_http::send_blocking(vesk_http::Client{}, std::move(request));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, vesk_http::HttpErrorKind::Tls) << direct.error().message;
  // The server was up all along: the refusals were the certificate's.
  EXPECT_TRUE(idptest::run(idptest::resolver()->resolve("https://idp", server.url("/keys.json"), true)).has_value());
}

}  // namespace
