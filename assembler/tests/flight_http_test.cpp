// The direct and proxy flights against real HTTP(S) servers on 127.0.0.1,
// with an independent peer (python3 cryptography) opening the request
// envelope under the AAD and sealing the answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assembler/flight_http.hpp"
#include "common/codec.hpp"
#include "fake_as.hpp"
#include "http/testing.hpp"
#include "peer_process.hpp"
#include "socket_root.hpp"
#include "flight_token.hpp"
#include "shared_runtime.hpp"

namespace vesk_assembler {
namespace flight_http_test {

using test_support::make_flight_token;
using test_support::run;
using nlohmann::json;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestPki;
using vesk_http::testing::TestServer;
using Bytes = std::vector<std::uint8_t>;

// Goes into the flight token and into the peer's "n". The two must agree, or neither side could
// open what the other sealed.
constexpr std::uint64_t kCounter = 7;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fixed key of bytes 0x40 to 0x5f. The flight token and the Python peer both take it from here,
// so they share it without any exchange.
brelk::Secret<32> key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return brelk::Secret<32>(k);
}

std::string hex(std::span<const std::uint8_t> b) { return brelk::codec::hex_encode(b); }

// The answer the resource server seals for `plaintext` under the call's key.
std::string sealed(std::string_view plaintext) {
  // The peer works in hex both ways; the result is turned back into raw bytes because a test
  // server sends it as a response body.
  const json out = brelk_test::run_peer(
      "python3", "aesgcm.py",
      json{{"seal_response",
            json::array({json{{"km", hex(key().span())}, {"n", kCounter}, {"plaintext", hex(bytes(plaintext))}}})}});
  auto b = brelk::codec::hex_decode(out["sealed"][0].get<std::string>());
  return std::string(b->begin(), b->end());
}

// The plaintext the independent peer opens from an envelope, or "null".
std::string opened(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t> aad) {
  // The AAD is passed in so that a test can also try a wrong one. The peer answers null when the
  // envelope does not open, which becomes the text "null" and can be compared like any plaintext.
  const json out = brelk_test::run_peer(
      "python3", "aesgcm.py",
      json{{"open_request", json::array({json{{"km", hex(key().span())},
                                              {"n", kCounter},
                                              {"aad", hex(aad)},
                                              {"envelope", hex(envelope)}}})}});
  if (out["opened"][0].is_null()) return "null";
  auto b = brelk::codec::hex_decode(out["opened"][0].get<std::string>());
  return std::string(b->begin(), b->end());
}

// The audience "x" is no 64-digit hash, so the policy falls back to the hash of "svc-a". The
// flight token carries that same hash, and changing the id in one place alone would stop the
// flights at the audience check.
DestinationPolicy policy_for(std::vector<std::string> endpoints) {
  DestinationPolicy p;
  p.update({RsAllowlistEntry{"svc-a", "x", std::nullopt, std::move(endpoints)}});
  return p;
}

// The smallest token that flies: no bearer and, by default, no proof. Tests add or damage a single
// part to reach a single gate.
FlightToken flight_token(Bytes pop = {}) {
  FlightToken t;
  t.token_bytes = make_flight_token(kCounter, compute_aud_hash("svc-a"));
  t.pop_proof = std::move(pop);
  t.response_key = key();
  return t;
}

// The method is GET on purpose: the flight itself still goes out as a POST, which the first test
// checks.
ToolCallRequest call(std::string url) {
  ToolCallRequest r;
  r.request_id = "r1";
  r.target_rs_url = std::move(url);
  r.http_method = "GET";
  r.tool = "fetch";
  r.plaintext_request_body = bytes("ping");
  return r;
}

// Folds success and failure into one string, so a table can hold either: "200 pong" or the error
// message.
std::string outcome(const std::expected<ToolCallResponse, HttpFlightError>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->http_status) + " " + std::string(r->body.begin(), r->body.end());
}

vesk_http::Client plain_client() { return vesk_http::Client(flight_client_options(std::chrono::milliseconds(0))); }

TEST(HttpFlight, CarriesTheEncryptedCallAndOpensTheSealedAnswer) {
  // Sealed before the flight because the key and counter are fixed; the handler merely hands the
  // finished bytes back.
  const std::string answer = sealed("pong");
  TestServer server;  // after what its handler reads: it stops first
  server.route("POST", "/api/v2", [&](const RecordedRequest&) {
    // Three header rules in one reply: names come back in lower case, the later of two equal names
    // wins, and a value with non-ASCII bytes is dropped.
    return Reply(200, {{"X-Plain", "a\tb"}, {"X-Odd", "caf\xc3\xa9"}, {"x-plain", "last"}}, answer);
  });
  const auto base = server.base_url();
  auto policy = policy_for({base + "/api/"});
  auto token = flight_token(Bytes(64, 0xEE));
  // The bearer is optional in the token, so it has to be created before its access token can be
  // set.
  token.bearer.emplace();
  token.bearer->access_token = brelk::SecretBytes::from_string("bearer-xyz");
  auto r = call(base + "/api/v2?q=1");
  r.content_type = "application/json";
  auto got = run(execute_http_flight(r, token, policy, plain_client()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(outcome(got), "200 pong");
  EXPECT_EQ(got->headers.count("x-odd"), 0u);
  EXPECT_EQ(got->headers.at("x-plain"), "last");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The call asked for GET, but the encrypted envelope travels as the body of a POST. The query
  // string in the target survives unchanged.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v2?q=1");
  // The token and the proof travel in base64url, while the bearer below goes as it is.
  EXPECT_EQ(seen[0].header("Authorization"), "VESK " + brelk::codec::base64url_encode(token.token_bytes));
  EXPECT_EQ(seen[0].header("VESK-PoP"), brelk::codec::base64url_encode(token.pop_proof));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Brelk-OAuth-Bearer"), "bearer-xyz");
  const Bytes body(seen[0].body.begin(), seen[0].body.end());
  // The independent peer opens the body with the AAD built from the token bytes and the request
  // id, so this checks the format and not merely that the client agrees with itself.
  EXPECT_EQ(opened(body, request_aad(token.token_bytes, "r1")), "ping");
  // Under another request id the envelope does not open.
  EXPECT_EQ(opened(body, request_aad(token.token_bytes, "r2")), "null");
}

TEST(HttpFlight, StatusesAndPlainAnswers) {
  TestServer server;
  server.route("POST", "/s/404", [](const RecordedRequest&) { return Reply(404, {}, "gone"); });
  server.route("POST", "/s/422", [](const RecordedRequest&) { return Reply(422, {}, "bad"); });
  server.route("POST", "/s/400", [](const RecordedRequest&) { return Reply(400, {}, "no"); });
  server.route("POST", "/s/500", [](const RecordedRequest&) { return Reply(503, {}, "down"); });
  // Points at a route that exists and would succeed, so following the redirect would show up as
  // another result and one more request.
  server.route("POST", "/s/302",
               [](const RecordedRequest&) { return Reply(302, {{"Location", "/s/plain"}}, ""); });
  server.route("POST", "/s/401", [](const RecordedRequest&) { return Reply(401, {}, "who"); });
  // A success whose body is not a sealed envelope is handed back as it came, with its own status,
  // here 201.
  server.route("POST", "/s/plain", [](const RecordedRequest&) { return Reply(201, {}, "not sealed"); });
  server.route("POST", "/s/empty", [](const RecordedRequest&) { return Reply(200, {}, ""); });
  // Past the 1 MiB cap: a refusal is still judged by its status, its body
  // shown as far as the cap; a success has no answer to open.
  const std::size_t cap = std::size_t{1} << 20;
  server.route("POST", "/s/403big", [cap](const RecordedRequest&) { return Reply(403, {}, std::string(cap + 10, 'n')); });
  server.route("POST", "/s/200big", [cap](const RecordedRequest&) { return Reply(200, {}, std::string(cap + 10, 'y')); });
  // Cut short: a body that cannot be read fails as the transport's.
  server.route("POST", "/s/403cut", [](const RecordedRequest&) {
    // The reply stops after three bytes of its body, so even a 403 is reported as a transport
    // failure instead of a refusal.
    Reply r(403, {}, "denied, and more");
    r.cut_after = 3;
    return r;
  });
  const auto base = server.base_url();
  auto policy = policy_for({base + "/s"});
  // 404 counts as a misconfigured server, 400 and 422 as a malformed exchange, and 503 as an
  // internal error. The other refusals, 302 included, read as rejected. The wording differs as
  // well: some put a colon between status and body, others a space.
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/s/404", "HTTP error: RS misconfigured: HTTP 404: gone"},
      {"/s/422", "HTTP error: malformed response from RS: HTTP 422: bad"},
      {"/s/400", "HTTP error: malformed response from RS: HTTP 400: no"},
      {"/s/500", "HTTP error: RS internal error: HTTP 503 down"},
      {"/s/302", "HTTP error: RS rejected request: HTTP 302 "},
      {"/s/401", "HTTP error: RS rejected request: HTTP 401 who"},
      {"/s/plain", "201 not sealed"},
      {"/s/empty", "200 "},
      {"/s/403big", "HTTP error: RS rejected request: HTTP 403 " + std::string(cap, 'n')},
      {"/s/200big", "HTTP error: HTTP request failed: read response: response body exceeds the cap"},
      {"/s/403cut", "HTTP error: HTTP request failed: read response: partial message"},
  };
  for (const auto& c : cases) {
    const auto got = outcome(run(execute_http_flight(call(base + c.path), flight_token(), policy, plain_client())));
    // Compared inside EXPECT_TRUE with a shortened message, since EXPECT_EQ would print a megabyte
    // of text on failure.
    EXPECT_TRUE(got == c.want) << c.path << ": " << got.substr(0, 200);
  }
  // The redirect was not followed.
  for (const auto& q : server.requests()) EXPECT_NE(q.target, "/s/plain?from=302");
  // One request for each row: a followed redirect or a retry would make the count larger.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(HttpFlight, GatesRunBeforeAnythingIsSent) {
  TestServer server;
  server.route("POST", "/api", [](const RecordedRequest&) { return Reply(200, {}, "x"); });
  const auto base = server.base_url();
  // The plain http address is allowed here so that its row passes the allowlist and is stopped by
  // the transport rule instead.
  auto policy = policy_for({base + "/api", "http://rs.example/api"});
  auto other_aud = flight_token();
  // A well-formed token for another audience: it parses, but its hash is not that of the entry
  // owning the URL.
  other_aud.token_bytes = make_flight_token(kCounter, compute_aud_hash("svc-b"));
  auto bound = flight_token();
  // The first byte is 1 and the rest are zero. Any hash that is not all zero binds the token, and
  // the call carries no claim.
  bound.expected_intent_hash = brelk::Secret<32>(std::array<std::uint8_t, 32>{1});
  auto short_token = flight_token();
  // Cut to 100 bytes, the token no longer parses.
  short_token.token_bytes.resize(100);
  // Each row trips one gate. A null token means the intact one, so the fault then lies in the URL.
  struct Case {
    std::string url;
    const FlightToken* token;
    std::string want;
  } cases[] = {
      {base + "/apiv2", nullptr, "destination not in allowlist: " + base + "/apiv2"},
      {base + "/api", &other_aud, "aud_hash mismatch"},
      {base + "/api", &bound, "token is intent-bound but request carried no claimed_intent_hash"},
      {base + "/api", &short_token, "token parse: "},
      {"http://rs.example/api",
       nullptr,
       "HTTP error: RS misconfigured: plain http:// to non-loopback host rs.example refused (use https://, or "
       "http:// on localhost for dev)"},
  };
  const auto plain = flight_token();
  for (const auto& c : cases) {
    auto got = outcome(run(execute_http_flight(call(c.url), c.token ? *c.token : plain, policy, plain_client())));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  // Three rows aim at a route that would have answered, so an empty record shows that the refusals
  // came before any sending.
  EXPECT_TRUE(server.requests().empty());
}

// The URL names its host as 0x7f.1 while the allowlist says 127.0.0.1. The call must be allowed
// and dialled under the same reading of the host, and the Host header shows the canonical form was
// used.
TEST(HttpFlight, DialsTheParseTheAllowlistJudged) {
  TestServer server;
  server.route("POST", "/x", [](const RecordedRequest&) { return Reply(200, {}, "here"); });
  const auto port = std::to_string(server.port());
  auto policy = policy_for({"http://127.0.0.1:" + port + "/"});
  auto got = run(execute_http_flight(call("http://0x7f.1:" + port + "/x"), flight_token(), policy, plain_client()));
  EXPECT_EQ(outcome(got), "200 here");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1:" + port);
}

// Three servers differ only in their certificate, and one client is used for them all, so a
// different outcome can come only from the verification.
TEST(HttpFlight, TlsIsVerified) {
  const auto pki = TestPki::make();
  TestServer good(pki.localhost), untrusted(pki.untrusted), wrong(pki.wrong_host);
  for (auto* s : {&good, &untrusted, &wrong})
    s->route("POST", "/api", [](const RecordedRequest&) { return Reply(200, {}, "tls"); });
  auto options = flight_client_options(std::chrono::milliseconds(0));
  // Makes the test's own CA a trusted root; without it the good server would be refused as well.
  options.extra_root_pems = {pki.ca.cert_pem};
  const vesk_http::Client client(options);
  // Builds a policy around each server's own address, so the allowlist lets every flight through
  // and the TLS step is what decides.
  auto flight = [&](const TestServer& s) {
    auto url = s.base_url() + "/api";
    return outcome(run(execute_http_flight(call(url), flight_token(), policy_for({url}), client)));
  };
  EXPECT_EQ(flight(good), "200 tls");
  EXPECT_TRUE(flight(untrusted).starts_with("HTTP error: HTTP request failed: ")) << flight(untrusted);
  EXPECT_TRUE(flight(wrong).starts_with("HTTP error: HTTP request failed: ")) << flight(wrong);
  // The handshake fails before any HTTP is written, so neither refused server has seen the token
  // or the body.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(wrong.requests().empty());
}

TEST(ProxyFlight, DirectPostBodyHeadersAndAnswers) {
  // An empty socket path selects the direct POST to the proxy.
  const std::string sock;  // no supervisor relay
  // The handler reads this by reference, so each flight can set the reply it wants just before
  // sending.
  std::string next;
  const std::string answer = sealed("pong");
  TestServer proxy;  // after what its handler reads: it stops first
  proxy.route("POST", "/proxy", [&](const RecordedRequest&) { return Reply(200, {}, next); });
  proxy.route("POST", "/big", [](const RecordedRequest&) { return Reply(502, {}, std::string((1u << 20) + 5, 'b')); });
  const std::string target = "https://rs.example/api/v2";
  auto policy = policy_for({"https://rs.example/api"});
  auto token = flight_token();
  token.bearer.emplace();
  token.bearer->access_token = brelk::SecretBytes::from_string("bearer-xyz");
  const auto url = proxy.base_url() + "/proxy";
  // Changes nothing but the proxy's reply; call, token and target stay the same, so each result
  // below depends on the reply alone.
  auto fly = [&](std::string reply_body) {
    next = std::move(reply_body);
    return outcome(run(execute_proxy_flight(call(target), token, policy, url, std::string("rsv-tok"), sock, plain_client())));
  };
  // With both fields present the ciphertext is the one opened: "eA==" would decode to "x", yet the
  // result is "pong". The status shown is the downstream 201, not the proxy's own 200.
  EXPECT_EQ(fly(R"({"downstream_status":201,"ciphertext_b64":")" + brelk::codec::base64_encode(bytes(answer)) +
                R"(","downstream_body_b64":"eA=="})"),
            "201 pong");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The two credentials use separate headers: the proxy's token in Authorization, the call's
  // bearer in its own.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer rsv-tok");
  EXPECT_EQ(seen[0].header("X-Brelk-OAuth-Bearer"), "bearer-xyz");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const auto body = json::parse(seen[0].body);
  // Compared as text, because parsing alone would not show the member order. The encrypted part
  // between the two ends is checked below by opening it.
  EXPECT_TRUE(seen[0].body.starts_with(R"({"token_b64":")" + brelk::codec::base64_encode(token.token_bytes) +
                                       R"(","encrypted_request_b64":")"))
      << seen[0].body;
  EXPECT_TRUE(seen[0].body.ends_with(R"(","request_aad_b64":")" +
                                     brelk::codec::base64_encode(request_aad(token.token_bytes, "r1")) +
                                     R"(","target_url":"https://rs.example/api/v2"})"))
      << seen[0].body;
  auto ct = brelk::codec::base64_decode(body["encrypted_request_b64"].get<std::string>());
  EXPECT_EQ(opened(*ct, request_aad(token.token_bytes, "r1")), "ping");

  // Without ciphertext, the downstream status goes through the same mapping as a direct flight.
  EXPECT_EQ(fly(R"({"downstream_status":404,"downstream_body_b64":""})"), "HTTP error: RS misconfigured: HTTP 404: ");
  // Even a 200 is a rejection when it brings no ciphertext; "aGk=" is "hi", shown as the reason.
  EXPECT_EQ(fly(R"({"downstream_status":200,"downstream_body_b64":"aGk="})"),
            "HTTP error: RS rejected request: HTTP 200 hi");
  EXPECT_EQ(fly("not json"), "crypto: unrecognized /proxy response shape");
  // The repeated status makes the whole answer unrecognised, so decoding of the ciphertext is not
  // even tried. The next reply has each member once and gets as far as the base64 error.
  EXPECT_EQ(fly(R"({"downstream_status":200,"ciphertext_b64":"a","downstream_status":1})"),
            "crypto: unrecognized /proxy response shape");
  // A match at position 0 means the text starts with this; the decoder's own words follow.
  EXPECT_EQ(fly(R"({"downstream_status":200,"ciphertext_b64":"***"})").rfind("crypto: proxy ciphertext b64: ", 0), 0u);
  // Valid base64 this time, so decoding succeeds and the failure comes from opening the envelope.
  EXPECT_EQ(fly(R"({"downstream_status":200,"ciphertext_b64":"AwEGAAAAAAAAAAAAAAAAAAAAAAAA"})"),
            "HTTP error: VESK crypto error: response decrypt: response decryption failed");

  // Past the cap, the proxy's refusal is still judged by its status.
  const auto big = outcome(run(execute_proxy_flight(call(target), token, policy, proxy.base_url() + "/big",
                                                    std::nullopt, sock, plain_client())));
  // The reply was five bytes over 1 MiB, so the body is cut at the cap and the status still
  // decides.
  EXPECT_TRUE(big == "HTTP error: RS internal error: HTTP 502 " + std::string(1u << 20, 'b')) << big.substr(0, 200);

  // The proxy URL too is dialled only over https or to a loopback host.
  auto remote = run(execute_proxy_flight(call(target), token, policy, "http://proxy.example/proxy", std::nullopt,
                                         sock, plain_client()));
  // The target is an https address on the allowlist, so the host refused here is that of the proxy
  // URL.
  EXPECT_EQ(outcome(remote),
            "HTTP error: RS misconfigured: plain http:// to non-loopback host proxy.example refused (use https://, or "
            "http:// on localhost for dev)");
}

TEST(ProxyFlight, RelayedThroughTheSupervisor) {
  std::string sock;  // the supervisor socket as the settings hold it
  test_support::SocketRoot dir;
  const std::string answer = sealed("pong");
  // Prepared before the relay that returns it by reference; the relay is declared later and so is
  // destroyed first.
  const std::string reply = R"({"downstream_status":200,"ciphertext_b64":")" + brelk::codec::base64_encode(bytes(answer)) + "\"}";
  test_support::FakeRelay relay(dir / "sup.sock", [&](const test_support::FakeRelay::Request&) {
    return test_support::FakeRelay::status(200, bytes(reply));
  });
  // A socket path that is not empty sends the flight through the supervisor, so proxy.example is
  // not dialled.
  sock = dir / "sup.sock";
  auto policy = policy_for({"https://rs.example/api"});
  auto token = flight_token();
  token.bearer.emplace();
  token.bearer->access_token = brelk::SecretBytes::from_string("bearer-xyz");
  auto got = run(execute_proxy_flight(call("https://rs.example/api"), token, policy, "https://proxy.example/proxy",
                                      std::string("rsv-tok"), sock, plain_client()));
  EXPECT_EQ(outcome(got), "200 pong");
  ASSERT_EQ(relay.requests().size(), 1u);
  const auto seen = relay.requests();
  const auto& p = seen[0].payload;
  // Path "/proxy", then the bearer as the token: the RSV auth token stays home.
  const std::string head(p.begin(), p.begin() + 20);
  // Each field has a two-byte big-endian length before it: 6 for "/proxy", then octal 12, which is
  // 10, for "bearer-xyz". That makes 2 + 6 + 2 + 10 = 20 bytes. The length is given explicitly
  // because the text contains NUL bytes.
  EXPECT_EQ(head, std::string("\0\6/proxy\0\12bearer-xyz", 20));
  // Searches the whole payload, not just the head, so the token may not turn up in the forwarded
  // body either.
  const std::string all(p.begin(), p.end());
  EXPECT_EQ(all.find("rsv-tok"), std::string::npos);

  // A missing supervisor socket ends the flight with the relay's error; there is no falling back
  // to a direct POST.
  sock = dir / "absent.sock";
  EXPECT_EQ(outcome(run(execute_proxy_flight(call("https://rs.example/api"), token, policy, "https://p.example/",
                                             std::nullopt, sock, plain_client()))),
            "RSV relay egress failed: connect to supervisor for RSV relay: No such file or directory (os error 2)");
}

}  // namespace flight_http_test
}  // namespace vesk_assembler
