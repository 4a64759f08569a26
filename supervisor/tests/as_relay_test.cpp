// The relay sockets through real parts: a peer-owned Unix listener served by
// the supervisor's accept task, raw frame peers and the IPC relay client on
// the child's side, and plain or TLS HTTP servers on 127.0.0.1 upstream.
#include "supervisor/as_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/env_snapshot.hpp"
#include "common/log.hpp"
#include "env_guard.hpp"
#include "frame_peer.hpp"
#include "http/testing.hpp"
#include "ipc/relay_client.hpp"
#include "proc_hardening/socket.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"
#include "temp_dir.hpp"

namespace as_relay_test {

using namespace vesk_supervisor::as_relay;
using test_support::FramePeer;
using vesk_http::testing::Reply;
using vesk_http::testing::TestPki;
using vesk_http::testing::TestServer;
using Bytes = std::vector<std::uint8_t>;
namespace relay_msg = vesk_ipc::messages::relay;

// The static is built on first use and shared by every test, so the CA that RelayTls writes to its
// trust file and the certificates the servers present come from one set.
const TestPki& pki() {
  static TestPki p = TestPki::make();
  return p;
}

// The first four bytes are a big-endian length that does not count itself: 0x0a is the type byte
// plus nine payload bytes. Tests compare the whole frame, so a change to the hello on the wire
// shows up here first.
const Bytes kHello{0, 0, 0, 0x0a, 0, 0, 1, 0, 0, 0, 5, 0, 0, 1};
// Length 3 covers the type byte 0x85 and a two-byte status with no body after it. Status 0 answers
// a refused request or a failed exchange and leaves the connection open.
const Bytes kStatus0{0, 0, 0, 3, 0x85, 0, 0};
// Status 1 is the answer once the connection's budget is spent; the stream ends after it.
const Bytes kStatus1{0, 0, 0, 3, 0x85, 0, 1};
// Rig::child() sends this role on sockets of either label, the auth one included.
constexpr std::uint8_t kAssemblerRole = 5;

// Builds only the payload; write_frame adds the length and type around it. The body is taken by
// pointer and size, so zero bytes inside it survive.
Bytes request(std::string_view path, std::string_view body = "{}", std::optional<std::string_view> bearer = {}) {
  return relay_msg::encode_request(path, bearer,
                                   std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// The bytes of one whole reply frame as the child reads it.
Bytes frame_bytes(const FramePeer::Frame& f) {
  // The length counts the type byte as well as the body. A reply with a two-byte status and "tea"
  // has a body of 5 and so a length of 6.
  const auto n = static_cast<std::uint32_t>(f.body.size() + 1);
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(f.type)};
  out.insert(out.end(), f.body.begin(), f.body.end());
  return out;
}

// A body too short to hold a status gives 0xFFFF, so a malformed reply cannot pass for the status
// 0 of a refusal. The high byte comes first: 0x01, 0xa2 is 256 + 162 = 418.
std::uint16_t status_of(const FramePeer::Frame& f) {
  return f.body.size() < 2 ? 0xFFFF : static_cast<std::uint16_t>((f.body[0] << 8) | f.body[1]);
}

// True once the peer's end of the stream is reached (nothing more arrives).
bool at_end(FramePeer& p) { return p.read_n(1).empty(); }

// One relay socket served by the supervisor, for one test.
class Rig {
 public:
  // Binding and serving are checked with EXPECT because gtest's fatal assertions cannot be used in
  // a constructor. If binding fails, the test is marked failed and nothing is served at path_. A
  // null context is allowed and gives a socket that can relay nothing.
  explicit Rig(std::shared_ptr<RelayContext> context, std::string_view label = kAssemblerSocketLabel)
      : tasks_(std::make_unique<brelk::async::TaskGroup>(test_support::shared_runtime().executor())) {
    // The socket lives under root_, which is declared before tasks_ and so is destroyed after it.
    path_ = root_ / "supervisor.sock";
    auto listener = vesk_proc_hardening::bind_peer_owned_uds(path_, vesk_proc_hardening::own_euid());
    EXPECT_TRUE(listener.has_value()) << (listener ? "" : listener.error().message());
    if (!listener) return;
    // The accept task is started in tasks_, which therefore has to outlive it. The uid let in is
    // the test's own, so ordinary children pass the peer check.
    auto served = serve_supervisor_listener(test_support::shared_runtime().executor(), *tasks_, std::move(*listener),
                                            SupervisorListener{"a1", label, std::move(context),
                                                               vesk_proc_hardening::own_euid()});
    EXPECT_TRUE(served.has_value());
  }
  // Cancelling only asks the tasks to stop; the wait then blocks until they have. Without it the
  // members could be destroyed while a connection task still used them.
  ~Rig() {
    tasks_->cancel_all();
    test_support::run(tasks_->wait());
  }
  const std::string& path() const { return path_; }

  // A connected child past the hello.
  FramePeer child() {
    // The handshake comes before any request frame. The hello is checked with EXPECT since a fatal
    // assertion needs a function returning void.
    FramePeer p(path_);
    EXPECT_EQ(p.handshake(kAssemblerRole), kHello);
    return p;
  }

 private:
  test_support::SocketRoot root_;
  std::string path_;
  std::unique_ptr<brelk::async::TaskGroup> tasks_;
};

// The contexts are built with the environment as the entry would capture it
// now (the proxy variables among it).
std::shared_ptr<RelayContext> as_context(const std::string& url) {
  // The snapshot is taken at this call, so a test must set its variables before it builds the
  // context. A refused URL marks the test failed and gives nullptr, which a Rig would serve as a
  // socket without a relay.
  auto c = RelayContext::for_as(url, "a1", brelk::env::Snapshot::capture());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

std::shared_ptr<RelayContext> rsv_context(const std::string& url, std::optional<std::string> token) {
  std::optional<brelk::SecretBytes> secret;
  // With no token the context is built without a bearer of its own, and upstream requests then go
  // out without the supervisor's credential.
  if (token) secret = brelk::SecretBytes::from_string(*token);
  auto c = RelayContext::for_rsv(url, "a1", std::move(secret), brelk::env::Snapshot::capture());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

// The `error` fields of the "AS relay refused" events, in order.
std::vector<std::string> refusals(const brelk::log::Capture& cap) {
  // An event without the field adds an empty string instead of being skipped, so the count and
  // order still match the events and a comparison shows the gap.
  std::vector<std::string> out;
  for (const auto& e : cap.find("AS relay refused")) out.push_back(e.get("error").value_or(""));
  return out;
}

// Whether any captured message or field holds `needle`.
bool logged_anywhere(const brelk::log::Capture& cap, std::string_view needle) {
  // Looks through messages and field values, not field names. A hit inside a longer text counts,
  // so a secret embedded in an error string is found too.
  for (const auto& e : cap.events()) {
    if (e.message.find(needle) != std::string::npos) return true;
    for (const auto& f : e.fields)
      if (f.value.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(PinnedOrigin, FromConfiguredUrl) {
  struct Row {
    const char* url;
    const char* origin;  // nullptr: refused
    RelayError::Kind kind = RelayError::Kind::NoUsableOrigin;
  };
  using K = RelayError::Kind;
  const Row rows[] = {
      {"https://as.example:8443", "https://as.example:8443"},
      {"  https://as.example:8443//  ", "https://as.example:8443"},
      {"https://as.example/base/path?q=1#f", "https://as.example"},
      {"https://as.example?x=1", "https://as.example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LocalHost", "http://LocalHost"},
      {"http://127.9.8.7:1", "http://127.9.8.7:1"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"HTTPS://as.example", nullptr, K::NoUsableOrigin},
      {"ftp://as.example", nullptr, K::NoUsableOrigin},
      {"as.example", nullptr, K::NoUsableOrigin},
      {"https://", nullptr, K::NoUsableOrigin},
      {"https:///path", nullptr, K::NoUsableOrigin},
      {"https://user:pw@as.example", nullptr, K::NoUsableOrigin},
      {"http://10.0.0.1:8080", nullptr, K::PlaintextToNonLoopback},
      {"http://192.168.1.5", nullptr, K::PlaintextToNonLoopback},
      {"http://localhost.evil", nullptr, K::PlaintextToNonLoopback},
      {"http://127.0.0.1.example", nullptr, K::PlaintextToNonLoopback},
      {"http://[::2]", nullptr, K::PlaintextToNonLoopback},
  };
  for (const auto& r : rows) {
    auto o = PinnedOrigin::from_as_url(r.url);
    // A null origin marks a row that must be refused; only then is the row's kind compared.
    if (r.origin) {
      ASSERT_TRUE(o.has_value()) << r.url << ": " << o.error().message();
      EXPECT_EQ(o->value, r.origin) << r.url;
    } else {
      ASSERT_FALSE(o.has_value()) << r.url;
      EXPECT_EQ(o.error().kind(), r.kind) << r.url;
      EXPECT_EQ(o.error().detail(), r.url) << "the error carries the URL as passed in";
    }
  }
  // The texts are compared in full because operators read them. detail() keeps the URL exactly as
  // passed in, credentials included, as the loop above checks, while message() replaces the part
  // before the @. Anything written to a log therefore has to use message().
  EXPECT_EQ(PinnedOrigin::from_as_url("http://10.0.0.1").error().message(),
            "relay refused: auth_server_url \"http://10.0.0.1\" is plain http:// to a non-loopback host — a root "
            "process will not POST registration material in the clear (use https://, or http:// on localhost for "
            "dev)");
  // A password in a refused URL never reaches a log line.
  EXPECT_EQ(PinnedOrigin::from_as_url("https://user:pw@as.example/x").error().message(),
            "relay refused: auth_server_url \"https://<redacted>@as.example/x\" has no usable origin");
}

TEST(PinnedOrigin, LoopbackAuthorities) {
  for (const char* a : {"localhost", "LOCALHOST:1", "127.0.0.1", "127.255.0.9:443", "[::1]", "[::1]:80"})
    EXPECT_TRUE(authority_is_loopback(a)) << a;
  for (const char* a : {"10.0.0.1", "128.0.0.1", "[::2]", "::1", "127.1", "0177.0.0.1", "localhost.", "example.com",
                        "[::ffff:127.0.0.1]", ""})
    EXPECT_FALSE(authority_is_loopback(a)) << a;
}

TEST(RelayContext, RoutesAreFixedWhenBuilt) {
  // The configured path is there to be dropped: AS routes join their fixed paths to the origin
  // alone.
  auto as = as_context("https://as.example/ignored/path/");
  ASSERT_TRUE(as);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(as->routes().size(), 3u);
  EXPECT_EQ(as->routes()[0].url, "https://as.example/v3/register_agent");
  EXPECT_EQ(as->routes()[0].content_type, "application/octet-stream");
  EXPECT_EQ(as->routes()[1].path, "/v1/agent/x3dh/prekey");
  EXPECT_EQ(as->routes()[2].url, "https://as.example/v1/agent/x3dh");
  EXPECT_FALSE(as->accepts_caller_bearer());
  EXPECT_EQ(as->name(), "AS");

  // Unlike the AS context, the RSV one keeps the configured path. Query, fragment and the trailing
  // slash go, and an empty path becomes "/". In the last row the only slash after the host sits in
  // the query and must not be taken for the start of a path.
  const std::pair<const char*, const char*> rsv_rows[] = {
      {"https://rsv.example/api/proxy/", "https://rsv.example/api/proxy"},
      {"https://rsv.example", "https://rsv.example/"},
      {"https://rsv.example/p?x=1#frag", "https://rsv.example/p"},
      {"https://rsv.example?next=/elsewhere", "https://rsv.example/"},
  };
  for (const auto& [url, dialled] : rsv_rows) {
    auto rsv = rsv_context(url, std::nullopt);
    ASSERT_TRUE(rsv) << url;
    ASSERT_EQ(rsv->routes().size(), 1u);
    // The child names "/proxy" whatever was configured, so the path it asks for tells it nothing
    // about the URL that is dialled.
    EXPECT_EQ(rsv->routes()[0].path, "/proxy");
    EXPECT_EQ(rsv->routes()[0].url, dialled) << url;
    EXPECT_TRUE(rsv->accepts_caller_bearer());
  }
}

TEST(RelayContext, RsvFromEnvironment) {
  // The live environment plays no part: only the captured settings do.
  test_support::EnvGuard env;
  // A usable URL in the live environment: if the function read it, the blank snapshot below would
  // still yield a context.
  env.set(std::string(kRsvProxyUrlVar), "https://live.example/proxy");
  brelk::log::Capture cap;
  // A URL of blanks counts as not configured, which is a normal state and logs nothing. The
  // unusable URL in the next step also gives nullptr, but with an error event.
  EXPECT_EQ(rsv_relay_context_from_env("a1", brelk::env::Snapshot{{kRsvProxyUrlVar, "   "}}), nullptr);
  EXPECT_TRUE(cap.events().empty());

  EXPECT_EQ(rsv_relay_context_from_env(
                "a1", brelk::env::Snapshot{{kRsvProxyUrlVar, "http://rsv.example/proxy"}, {kRsvAuthTokenVar, "tok"}}),
            nullptr);
  auto not_armed = cap.find(
      "RSV relay NOT armed — the configured RSV proxy URL has no usable origin. OAuth-protected tool calls will fail "
      "at egress.");
  ASSERT_EQ(not_armed.size(), 1u);
  EXPECT_EQ(not_armed[0].level, brelk::log::Level::Error);
  EXPECT_EQ(not_armed[0].get("env_var"), "VESK_ASSEMBLER_RSV_PROXY_URL");

  // A token made only of blanks counts as none. One with other characters is kept with its
  // surrounding spaces, so blanks decide whether there is a token but are not trimmed from it.
  for (auto [token, held] : {std::pair{" \t", "false"}, std::pair{" tok ", "true"}}) {
    // Each pass expects exactly one armed event, so the events of the pass before are dropped.
    cap.clear();
    auto c = rsv_relay_context_from_env(
        "a1", brelk::env::Snapshot{{kRsvProxyUrlVar, "https://rsv.example/proxy"}, {kRsvAuthTokenVar, token}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->holds_bearer(), std::string_view(held) == "true");
    if (c->holds_bearer()) {
      EXPECT_EQ(c->bearer()->view(), " tok ") << "the token is taken unchanged";
    }
    auto armed = cap.find("RSV relay armed — pinned origin");
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].get("origin"), "https://rsv.example");
    EXPECT_EQ(armed[0].get("bearer_held_by_supervisor"), held);
  }
}

TEST(RelaySocket, RelaysOnePostThenSpendsTheBudget) {
  TestServer upstream;
  // A status outside the 2xx range shows that the relay hands on the upstream's answer as it is.
  // The reply frame carries status and body only, so X-Upstream does not reach the child.
  upstream.route("POST", "/v3/register_agent", [](auto&) { return Reply{418, {{"X-Upstream", "1"}}, "tea"}; });
  // The rig is declared after the upstream and so is destroyed first; its connection tasks have
  // ended before the server goes away.
  Rig rig(as_context(upstream.base_url()), kAuthSocketLabel);
  brelk::log::Capture cap;

  auto child = rig.child();
  child.write_frame(0x21, Bytes{1, 2, 3});  // another type: passed over without a reply
  // The size is given because the text starts with a zero byte, which would otherwise end it at
  // once. 2 + 8 + 1 gives the 11 bytes that body_len reports below.
  const std::string body("\x00\x01register\xff", 11);
  child.write_frame(0x7E, request("/v3/register_agent", body));
  auto reply = child.read_frame();
  EXPECT_EQ(frame_bytes(reply), (Bytes{0, 0, 0, 6, 0x85, 0x01, 0xa2, 't', 'e', 'a'}));
  // The same request that was just served is now answered with status 1. The budget is one relay
  // per connection, and the skipped 0x21 frame did not count against it.
  child.write_frame(0x7E, request("/v3/register_agent", body));
  EXPECT_EQ(frame_bytes(child.read_frame()), kStatus1);
  EXPECT_TRUE(at_end(child));

  auto seen = upstream.requests();
  // One recorded request for two sent: the one over the budget never went upstream.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v3/register_agent");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
  // The AS context holds no bearer and accepts none from the child, so neither header may appear.
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_FALSE(seen[0].header("x-brelk-oauth-bearer"));

  auto budget = cap.find("as_relay_budget_exhausted: refusing further relays on this connection");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0].get("served"), "1");
  EXPECT_EQ(budget[0].get("budget"), "1");
  EXPECT_EQ(cap.find("auth supervisor IPC connected").size(), 1u);
  auto dialing = cap.find("relay: dialing pinned origin on behalf of a confined child");
  ASSERT_EQ(dialing.size(), 1u);
  EXPECT_EQ(dialing[0].target, "vesk_supervisor::as_relay");
  EXPECT_EQ(dialing[0].get("relay"), "AS");
  EXPECT_EQ(dialing[0].get("body_len"), "11");
  EXPECT_EQ(dialing[0].get("bearer_attached"), "false");
  auto completed = cap.find("relay: completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].get("status"), "418");

  // The IPC relay client the confined roles use reads the same reply.
  auto via_client = test_support::run(vesk_ipc::relay::relay_exchange(
      rig.path(), request("/v3/register_agent", "x"), vesk_ipc::handshake::IpcRole::Authenticator,
      std::chrono::seconds(30)));
  // The client opens a connection of its own and so has a fresh budget. It reads 418 although the
  // child above has already spent its one relay.
  ASSERT_TRUE(via_client.has_value()) << via_client.error().text;
  EXPECT_EQ(via_client->status, 418);
  EXPECT_EQ(via_client->body, (Bytes{'t', 'e', 'a'}));
}

TEST(RelaySocket, RefusalsAnswerStatusZeroAndKeepTheConnection) {
  std::atomic<int> hits{0};
  TestServer upstream;  // after what its handler writes: it stops first
  upstream.route("POST", "/v1/agent/x3dh", [&](auto&) {
    ++hits;
    return Reply{200, {}, "ok"};
  });
  Rig rig(as_context(upstream.base_url()), kAuthSocketLabel);
  brelk::log::Capture cap;
  Bytes truncated = request("/v1/agent/x3dh");
  // Five bytes are too few for the path that the payload announces. No path can be read, so the
  // refusal names a placeholder.
  truncated.resize(5);
  // The path is announced as two bytes long. 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot
  // continue it; the raw bytes are kept out of the log text.
  const Bytes bad_utf8_path{0, 2, 0xC3, 0x28, 0, 0};
  // The order matters, because the expected refusals are built from these rows and compared as a
  // list. /V1 differs from an allowed path only in case, and the last row has an allowed path but
  // brings a bearer.
  const std::vector<std::pair<Bytes, std::string>> rows = {
      {request("/v1/agent/other"),
       "relay refused: path \"/v1/agent/other\" is not on the AS relay allowlist (the confined process chooses the "
       "bytes, never the destination)"},
      {request("/V1/agent/x3dh"),
       "relay refused: path \"/V1/agent/x3dh\" is not on the AS relay allowlist (the confined process chooses the "
       "bytes, never the destination)"},
      {truncated,
       "relay refused: path \"<truncated>\" is not on the AS relay allowlist (the confined process chooses the "
       "bytes, never the destination)"},
      {bad_utf8_path,
       "relay refused: path \"<non-utf8>\" is not on the AS relay allowlist (the confined process chooses the "
       "bytes, never the destination)"},
      {request("/v1/agent/x3dh", "{}", "tok"),
       "relay refused: this context does not accept a caller-supplied OAuth bearer (context AS) — only the RSV "
       "relay does, and only as a value under our own header name"},
  };
  // Each row needs a new child because a refusal spends the connection's one relay. The follow-up
  // request is valid and still gets status 1, which is why the upstream count stays 0.
  for (const auto& [payload, text] : rows) {
    auto child = rig.child();
    child.write_frame(0x7E, payload);
    EXPECT_EQ(frame_bytes(child.read_frame()), kStatus0) << text;
    // Still open: the next request is answered (with the spent budget).
    child.write_frame(0x7E, request("/v1/agent/x3dh"));
    EXPECT_EQ(frame_bytes(child.read_frame()), kStatus1) << text;
  }
  std::vector<std::string> expected;
  for (const auto& row : rows) expected.push_back(row.second);
  EXPECT_EQ(refusals(cap), expected);
  EXPECT_EQ(hits.load(), 0) << "no refused request reached the upstream";
}

TEST(RelaySocket, RsvBearersAndUpstreamAnswers) {
  TestServer upstream;
  upstream.route("POST", "/api/proxy", [](const vesk_http::testing::RecordedRequest& r) {
    if (r.body == "redirect") return Reply{302, {{"Location", "/elsewhere"}}, "moved"};
    // The largest body that still goes through: with the type byte and the two-byte status, 65533
    // bytes make a frame length of 65536. One byte more is refused.
    if (r.body == "fits") return Reply{200, {}, std::string(kMaxResponseBody, 'b')};
    if (r.body == "over") return Reply{200, {}, std::string(kMaxResponseBody + 1, 'b')};
    if (r.body == "missing") return Reply{404, {}, "nope"};
    return Reply{200, {}, "ok"};
  });
  // This route exists so that a followed redirect would show, both as a 200 in the reply and as a
  // further recorded request.
  upstream.route("GET", "/elsewhere", [](auto&) { return Reply{200, {}, "followed"}; });
  Rig rig(rsv_context(upstream.base_url() + "/api/proxy?debug=1", "rsv-secret-token"));
  brelk::log::Capture cap;
  // UTF-8 letters beyond ASCII are allowed in a bearer and have to arrive byte for byte; only
  // control characters such as the tab and 0x7F are refused.
  const std::string letters = "t\xC3\xB6k\xC3\xA9n-\xE2\x82\xAC";

  struct Row {
    std::string body;
    std::optional<std::string> bearer;
    std::uint16_t status;
    // Counts the upstream's body alone; the frame body is two bytes longer because of the status.
    std::size_t reply_body;
  };
  // Seven rows, but five upstream requests: "tab" and "del" are refused before dialling. "over"
  // does reach the upstream, and it is the answer that is refused.
  const std::vector<Row> rows = {
      {"plain", letters, 200, 2},
      {"tab", "a\tb", 0, 0},
      {"del", "ab\x7f", 0, 0},
      {"redirect", std::nullopt, 302, 5},
      {"missing", std::nullopt, 404, 4},
      {"fits", std::nullopt, 200, kMaxResponseBody},
      {"over", std::nullopt, 0, 0},
  };
  for (const auto& r : rows) {
    // A fresh connection for each row, since one relay uses up its budget.
    auto child = rig.child();
    child.write_frame(0x7E, request("/proxy", r.body, r.bearer));
    auto reply = child.read_frame();
    EXPECT_EQ(reply.type, 0x85) << r.body;
    EXPECT_EQ(status_of(reply), r.status) << r.body;
    EXPECT_EQ(reply.body.size(), 2 + r.reply_body) << r.body;
  }
  const std::string control =
      "relay refused: this context does not accept a caller-supplied OAuth bearer (value is empty or contains control "
      "characters) — only the RSV relay does, and only as a value under our own header name";
  // In row order: the two bad bearers, then the oversized answer. The redirect and the 404 are
  // ordinary answers and leave no refusal.
  EXPECT_EQ(refusals(cap), (std::vector<std::string>{control, control, "relay refused: AS response 65534 bytes exceeds 65533"}));

  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 5u) << "the redirect was not followed; refused bearers never left";
  EXPECT_EQ(seen[0].target, "/api/proxy") << "the query of the configured URL is dropped";
  EXPECT_EQ(seen[0].header("x-brelk-oauth-bearer"), letters);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The supervisor's own token goes out as Authorization on each request, while the child's value
  // travels under a separate header and cannot replace it.
  for (const auto& s : seen) EXPECT_EQ(s.header("authorization"), "Bearer rsv-secret-token");
  // Index 1 is the "redirect" row, as "tab" and "del" never left. That child sent no bearer, so
  // the header is absent, not empty.
  EXPECT_FALSE(seen[1].header("x-brelk-oauth-bearer"));
  EXPECT_EQ(cap.find("relay: dialing pinned origin on behalf of a confined child")[0].get("bearer_attached"), "true");
  EXPECT_FALSE(logged_anywhere(cap, "rsv-secret-token"));
  EXPECT_FALSE(logged_anywhere(cap, letters));
}

// An upstream that fails once its answer has begun is named as a failure of
// the body; one that never answers is not.
TEST(RelaySocket, AnAnswerCutShortIsTheBodysFailure) {
  TestServer upstream;
  upstream.route("POST", "/api/proxy", [](const vesk_http::testing::RecordedRequest& r) {
    Reply reply{200, {}, "0123456789"};
    // Three of the ten body bytes are sent before the connection breaks, so the failure comes
    // after a status has been received.
    if (r.body == "cut") reply.cut_after = 3;
    if (r.body == "drop") reply.drop = true;
    return reply;
  });
  Rig rig(rsv_context(upstream.base_url() + "/api/proxy", std::nullopt));
  brelk::log::Capture cap;
  for (const char* body : {"cut", "drop"}) {
    auto child = rig.child();
    child.write_frame(0x7E, request("/proxy", body));
    auto reply = child.read_frame();
    EXPECT_EQ(reply.type, 0x85) << body;
    // The child sees status 0 in both cases, even where the upstream had begun a 200. A partial
    // answer is not passed on as a complete one.
    EXPECT_EQ(status_of(reply), 0) << body;
  }
  const auto refused = refusals(cap);
  ASSERT_EQ(refused.size(), 2u);
  // Only the prefix is compared, because the rest of the text comes from the transport.
  EXPECT_TRUE(refused[0].starts_with("relay transport failed: read body: ")) << refused[0];
  EXPECT_TRUE(refused[1].starts_with("relay transport failed: ")) << refused[1];
  EXPECT_FALSE(refused[1].starts_with("relay transport failed: read body: ")) << refused[1];
}

// Mended: a socket without a relay context answers status 0 at once instead
// of leaving the child to wait out its deadline.
TEST(RelaySocket, NoRelayContextAnswersStatusZeroThenSpendsTheBudget) {
  Rig rig(nullptr, kAuthSocketLabel);
  brelk::log::Capture cap;
  auto child = rig.child();
  child.write_frame(0x7E, request("/v3/register_agent"));
  EXPECT_EQ(frame_bytes(child.read_frame()), kStatus0);
  // The budget is charged even though nothing could be relayed, so a child cannot go on asking on
  // the same connection.
  child.write_frame(0x7E, request("/v3/register_agent"));
  EXPECT_EQ(frame_bytes(child.read_frame()), kStatus1);
  EXPECT_TRUE(at_end(child));
  EXPECT_EQ(cap.find("AS relay requested but no [registration] is configured — refusing").size(), 1u);
}

// One outbound exchange per context: the second child's request reaches the
// upstream only after the first's answer has come back.
TEST(RelaySocket, OneContextRelaysOneRequestAtATime) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  TestServer upstream;  // after what its handler writes: it stops first
  // The handler does not run on the test's thread, hence the lock. It stamps the arrival first and
  // the reply is held back for 400 ms after that, so relays running side by side would show stamps
  // much closer together than the delay.
  upstream.route("POST", "/proxy", [&](auto&) {
    std::lock_guard lock(mu);
    arrivals.push_back(std::chrono::steady_clock::now());
    Reply r{200, {}, "slow"};
    r.delay = std::chrono::milliseconds(400);
    return r;
  });
  Rig rig(rsv_context(upstream.base_url() + "/proxy", std::nullopt));
  // Both children are past the hello before either one sends, so the requests compete for the
  // context. Which comes first is left open; only the gap is checked.
  auto first = rig.child();
  auto second = rig.child();
  first.write_frame(0x7E, request("/proxy"));
  second.write_frame(0x7E, request("/proxy"));
  EXPECT_EQ(status_of(first.read_frame()), 200);
  EXPECT_EQ(status_of(second.read_frame()), 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 2u);
  // Only a lower bound, so a slow machine cannot fail the test.
  EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(400));
}

// The permit cap and the hello deadline together: 64 children that never
// answer the hello fill the socket, the 65th is closed unread, and once the
// 10 s deadline drops the silent ones, the socket admits again.
TEST(RelaySocket, SixtyFifthClosedAndSilentPeersDroppedAtTheDeadline) {
  // The default label gives the "assembler supervisor" wording of the log texts below. With no
  // context, the request at the end is answered with status 0.
  Rig rig(nullptr);
  brelk::log::Capture cap;
  // Keeping the peers here holds their connections open; a destroyed one would free its place and
  // let the 65th in.
  std::vector<FramePeer> silent;
  // Every silent peer connected after this, so none is dropped before
  // 10 s from here.
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kConnectionLimit; ++i) {
    silent.emplace_back(rig.path());
    // Reading the hello proves that this peer has been admitted and holds a place before the next
    // one connects.
    ASSERT_EQ(silent.back().read_n(kHello.size()), kHello) << i;
  }
  FramePeer extra(rig.path());
  EXPECT_TRUE(at_end(extra)) << "the 65th is closed without a hello";
  auto capped = cap.find("assembler supervisor at its concurrent-connection limit — refusing this peer instead of "
                         "growing an unbounded task set");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].get("limit"), "64");

  // The read below has to outlast the 10 s deadline, so this peer gets a longer timeout of its
  // own.
  silent.front().set_timeout(std::chrono::seconds(30));
  EXPECT_TRUE(at_end(silent.front()));
  // 100 ms below the deadline, as slack between the two sides' timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9900));
  for (auto& s : silent) EXPECT_TRUE(at_end(s));
  auto timed_out = cap.find("assembler supervisor handshake timed out — dropping the connection");
  // One event for each of the 64 silent peers; the extra one was turned away at the limit and
  // never started a handshake.
  EXPECT_EQ(timed_out.size(), kConnectionLimit);
  if (!timed_out.empty()) {
    EXPECT_EQ(timed_out[0].get("timeout_secs"), "10");
  }
  // A complete exchange, not just a connect, shows that a place was given back and is usable.
  auto again = rig.child();
  again.write_frame(0x7E, request("/proxy"));
  EXPECT_EQ(frame_bytes(again.read_frame()), kStatus0);
}

TEST(RelaySocket, PeerOfAnotherUidReadsNothing) {
  // Only root can take on another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "connects as another uid: needs root";
  Rig rig(nullptr);
  brelk::log::Capture cap;
  const std::string path = rig.path();
  // Opened to everyone for this test, so that the kernel lets the peer
  // connect and the gate, not the file mode, is what refuses it.
  ::chmod(path.c_str(), 0666);
  // The lambda's return value tells the outcomes apart: 0 for end of stream, 90 for a failed
  // connect, 91 when a byte arrived or the read failed.
  const int got = test_support::as_uid(65534, [&] {
    const int fd = test_support::connect_to(path);
    if (fd < 0) return 90;
    // Bounds the wait: if the supervisor neither wrote nor closed, recv would fail after 20 s and
    // give 91 instead of hanging.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b = 0;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    ::close(fd);
    return n == 0 ? 0 : 91;
  });
  EXPECT_EQ(got, 0) << "the refused peer read end of stream, not a hello";
  auto refused = cap.find("assembler supervisor: refused connection from unauthorized uid");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(refused[0].target, "vesk.audit.security");
  EXPECT_EQ(refused[0].get("peer_uid"), "65534");
  EXPECT_EQ(refused[0].get("expected_uid"), std::to_string(::geteuid()));
  // The uid is checked before the connection counts as established, so a refused peer leaves no
  // connected event.
  EXPECT_TRUE(cap.find("assembler supervisor IPC connected").empty());
}

// TLS to the pinned origin: verified chain and host against the default
// trust store, which SSL_CERT_FILE points at the test CA.
class RelayTls : public ::testing::Test {
 protected:
  // Runs before each test body, so the variables are in place before a context is built.
  // SSL_CERT_DIR is removed so that a directory set outside the test cannot add other roots.
  void SetUp() override {
    ca_file_ = dir_.path() / "ca.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(ca_file_) << pki().ca.cert_pem;
    env_.set("SSL_CERT_FILE", ca_file_.string());
    env_.unset("SSL_CERT_DIR");
  }
  test_support::TempDir dir_{"relay-tls"};
  std::filesystem::path ca_file_;
  test_support::EnvGuard env_;
};

TEST_F(RelayTls, TrustedOriginRelaysAndFaultyCertificatesRefuse) {
  struct Row {
    const vesk_http::testing::CertKey* cert;
    std::uint16_t status;
  };
  // The pointers refer to the shared static set and stay valid. Only the first certificate may be
  // relayed to.
  const Row rows[] = {{&pki().localhost, 200}, {&pki().untrusted, 0}, {&pki().wrong_host, 0}, {&pki().expired, 0}};
  for (const auto& r : rows) {
    // Server, log capture and rig are new in each pass, so the refusal and request counts belong
    // to one certificate.
    TestServer upstream(*r.cert);
    upstream.route("POST", "/v1/agent/x3dh/prekey", [](auto&) { return Reply{200, {}, "{\"ok\":true}"}; });
    brelk::log::Capture cap;
    Rig rig(as_context(upstream.base_url()), kAuthSocketLabel);
    auto child = rig.child();
    child.write_frame(0x7E, request("/v1/agent/x3dh/prekey"));
    auto reply = child.read_frame();
    EXPECT_EQ(status_of(reply), r.status);
    if (r.status == 0) {
      auto refused = refusals(cap);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_TRUE(refused[0].starts_with("relay transport failed: ")) << refused[0];
      // The certificate is judged during the TLS handshake, so a refused server never sees the
      // child's request.
      EXPECT_TRUE(upstream.requests().empty());
    }
  }
}

// An independent TLS server: `openssl s_server` with a test certificate,
// driven through its standard streams. It prints what the client sent and
// sends what is written to its input.
class OpensslServer {
 public:
  // Leaves early on any failure with port_ still 0, which callers have to check. The destructor
  // copes with each of those partial states.
  OpensslServer(const std::filesystem::path& dir, const vesk_http::testing::CertKey& cert) {
    const auto cert_file = dir / "server-cert.pem";
    const auto key_file = dir / "server-key.pem";
    std::ofstream(cert_file) << cert.cert_pem;
    std::ofstream(key_file) << cert.key_pem;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipes are close-on-exec, but dup2 copies do not inherit that flag, so the server keeps
    // just its three standard streams. Had it also kept the write end of its own input, it could
    // never see that input end.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Error output shares the pipe, so one reader sees everything the server prints.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    const std::string cf = cert_file.string(), kf = key_file.string();
    // Port 0 lets the kernel choose a free port, which the server then prints. It serves a single
    // connection and exits.
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cf, "-key", kf,
                                  "-naccept", "1"};
    // The pointers refer into args, which must not change until the spawn is done. The list has to
    // end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps one end of each pipe. With its copies of the server's ends closed above, a
    // read returns 0 once the server exits.
    to_ = in[1];
    from_ = out[0];
    // pid_ is not reliable after a failed spawn, so it is reset to keep the destructor from
    // signalling it.
    if (rc != 0) pid_ = -1;
    if (pid_ < 0) return;
    if (!read_until("ACCEPT 127.0.0.1:", std::chrono::seconds(20))) return;
    // 17 is the length of the searched text, so `at` points to the first digit of the port.
    const auto at = seen_.find("ACCEPT 127.0.0.1:") + 17;
    // Waits for the end of the line, as the number could arrive in pieces: 43210 might first be
    // read as 43. std::stoi stops at the first character that is not a digit.
    if (!read_until("\n", std::chrono::seconds(5), at)) return;
    port_ = std::stoi(seen_.substr(at));
  }
  ~OpensslServer() {
    // The check matters because kill() with 0 or -1 addresses whole groups of processes. Waiting
    // afterwards reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  int port() const { return port_; }
  // Waits until its output holds `text` (after offset `from`).
  bool read_until(std::string_view text, std::chrono::seconds limit, std::size_t from = 0) {
    // One deadline covers the whole wait; each poll gets only the time that is left, so a steady
    // trickle of output cannot extend it.
    const auto until = std::chrono::steady_clock::now() + limit;
    // Searches all output kept so far. Text that came with an earlier read, or was split over two,
    // is found as well.
    while (seen_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      // A timeout and a poll error both end the wait with false, as does the end of the output
      // below.
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void send(std::string_view bytes) { EXPECT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  // 0 means the server never reported a port.
  int port_ = 0;
  std::string seen_;
};

TEST_F(RelayTls, OpensslServerTrustedAndUntrusted) {
  {
    // The block ends this server and its rig before the second server is built, as both write
    // their certificate and key to the same file names.
    OpensslServer upstream(dir_.path(), pki().localhost);
    // A missing or unusable openssl skips the test here. Once the first server has run, a second
    // that does not start is a failure.
    if (upstream.port() == 0) GTEST_SKIP() << "openssl s_server did not start";
    Rig rig(as_context("https://localhost:" + std::to_string(upstream.port())), kAuthSocketLabel);
    auto child = rig.child();
    child.write_frame(0x7E, request("/v3/register_agent", "from-the-child"));
    // s_server prints the decrypted request, so seeing the body here proves that it arrived whole
    // before the answer is written.
    ASSERT_TRUE(upstream.read_until("from-the-child", std::chrono::seconds(20)));
    // One write: s_server reads it as one chunk and passes it on unchanged.
    upstream.send("HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    auto reply = child.read_frame();
    // Length 8 is the type byte, two status bytes and "hello"; 202 fits in the low status byte.
    EXPECT_EQ(frame_bytes(reply), (Bytes{0, 0, 0, 8, 0x85, 0, 202, 'h', 'e', 'l', 'l', 'o'}));
  }
  OpensslServer untrusted(dir_.path(), pki().untrusted);
  ASSERT_NE(untrusted.port(), 0);
  brelk::log::Capture cap;
  Rig rig(as_context("https://localhost:" + std::to_string(untrusted.port())), kAuthSocketLabel);
  auto child = rig.child();
  child.write_frame(0x7E, request("/v3/register_agent", "from-the-child"));
  EXPECT_EQ(frame_bytes(child.read_frame()), kStatus0);
  auto refused = refusals(cap);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("relay transport failed: ")) << refused[0];
}

// A proxy variable is announced once per context built, and ignored: the
// request still goes straight to the pinned origin.
TEST_F(RelayTls, ProxyVariablesAreIgnoredWithAWarning) {
  // Clears the other spellings, so that a proxy set on the machine running the test cannot add a
  // warning.
  for (const char* other : {"ALL_PROXY", "https_proxy", "http_proxy"}) env_.unset(other);
  env_.set("HTTPS_PROXY", "http://127.0.0.1:9");
  env_.set("all_proxy", "socks5://127.0.0.1:9");
  // An empty value counts as not set: three variables are set here, but only two warnings are
  // expected.
  env_.set("HTTP_PROXY", "");
  TestServer upstream(pki().localhost);
  upstream.route("POST", "/proxy", [](auto&) { return Reply{201, {}, "made"}; });
  // Has to precede the context, since the warnings are logged while it is built.
  brelk::log::Capture cap;
  Rig rig(rsv_context(upstream.base_url() + "/proxy", std::nullopt));
  auto warned = cap.find(
      "AS relay: IGNORING a configured proxy — the relay dials its pinned origin directly and will not honour this "
      "variable");
  ASSERT_EQ(warned.size(), 2u);
  // The warnings come in the relay's own order, not the one in which the variables were set above.
  EXPECT_EQ(warned[0].get("env_var"), "all_proxy");
  EXPECT_EQ(warned[1].get("env_var"), "HTTPS_PROXY");
  EXPECT_EQ(warned[1].get("origin"), upstream.base_url());
  auto child = rig.child();
  child.write_frame(0x7E, request("/proxy"));
  EXPECT_EQ(status_of(child.read_frame()), 201);
  // The request is recorded by the pinned server itself; sent through either proxy it would have
  // gone to port 9 instead.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

}  // namespace as_relay_test
