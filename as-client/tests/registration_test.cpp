/*
 * Runs perform_agent_registration end to end against a fake AS, reached through a relay socket or
 * directly over HTTPS, and checks the result, what the key store took and what the TQS was handed.
 * Harness holds the state of one run: inputs() builds arguments whose tqs callback records into
 * handed, and answer() turns a request body into the fake AS's reply and keeps the full answer in
 * last, so both sides can be compared. The server and relay handlers call answer(), so the Harness
 * is declared before them and outlives them. The tables pin the error text by route and by fault.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "as_client/registration.hpp"
#include "as_client/relay.hpp"
#include "common/log.hpp"
#include "support.hpp"

namespace vesk_auth::v6_3_registration {
namespace {

namespace asio = boost::asio;
using as_client_test::Bytes;
using as_client_test::CountingStore;
using as_client_test::FakeAsPeer;
using as_client_test::FakeRelay;
using as_client_test::hex;
using as_client_test::run;
using as_client_test::TempDir;
using as_client_test::unhex;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;

// Builds a rejection body by hand: four fixed header bytes, the reason and the message length as
// little-endian 16-bit values, the message, then eight zero bytes. For example, rejection(8, "no")
// has 08 00 as the reason, 02 00 as the length and 18 bytes in all. A message longer than 65,535
// bytes would have its length cut to the low 16 bits.
Bytes rejection(std::uint16_t reason, const std::string& message) {
  Bytes b = {0x30, 0x00, 0x03, 0x00, static_cast<std::uint8_t>(reason & 0xFF), static_cast<std::uint8_t>(reason >> 8),
             static_cast<std::uint8_t>(message.size() & 0xFF), static_cast<std::uint8_t>(message.size() >> 8)};
  b.insert(b.end(), message.begin(), message.end());
  b.insert(b.end(), 8, 0);
  return b;
}

// Copies by iterator range, so zero bytes inside a body survive the change of type.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One registration against the fake AS: what it answered, what the TQS got,
// and what the key store took.
struct Harness {
  // Shared with the inputs, so the test can still read the import count after the inputs have been
  // moved into the registration.
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  // One entry for each call of the tqs callback, including calls that are then made to fail; an
  // empty list shows that the hand-over was not reached.
  std::vector<SetSessionContext> handed;
  // When set, the tqs callback records the context and then fails with this text; when unset, it
  // succeeds.
  std::optional<std::string> handover_error;
  // Sent along with each question to the fake AS. It has to be filled in before the registration
  // runs, because answer() reads it when the request arrives.
  nlohmann::json faults = nlohmann::json::object();
  nlohmann::json last;  // the fake AS's last answer

  // Passes the request body to the fake AS as hex, together with the server secrets, the session
  // and the faults, and returns the answer's response field as raw bytes. It overwrites last, so
  // only the newest answer can be compared afterwards.
  Bytes answer(const Bytes& request_body) {
    last = FakeAsPeer::instance().ask({{"op", "register"},
                                       {"server", as_client_test::server_secrets()},
                                       {"request", hex(request_body)},
                                       {"session", as_client_test::session_plain()},
                                       {"faults", faults}});
    return unhex(last["response"].get<std::string>());
  }

  // The tqs callback captures this harness by pointer, so the harness must stay alive and in place
  // until the registration has finished. The tests adjust the returned value before moving it in.
  // As built here it pins only the server's own key and sets neither a relay socket nor a prepared
  // key.
  RegistrationInputs inputs(std::string as_url) {
    RegistrationInputs in;
    in.org_token = as_client_test::org_token();
    in.as_client = vesk_as_client::ASClient(as_client_test::trusting_test_ca());
    in.as_url = std::move(as_url);
    in.tqs = [this](const SetSessionContext& ctx) -> asio::awaitable<std::expected<void, brelk::Error>> {
      // A copy of what was handed over, made through the wire form.
      handed.push_back(*SetSessionContext::decode(ctx.encode()->span()));
      // Built in place: g++ 12 loses an unexpected converted in this co_return.
      if (handover_error) co_return std::expected<void, brelk::Error>(std::unexpect, *handover_error);
      co_return std::expected<void, brelk::Error>{};
    };
    in.keystore = store;
    in.pinned_ik_sp = {as_client_test::server_ik_sp()};
    in.agent_class = "c";
    in.subject_user_id.fill(0x5A);
    return in;
  }
};

// Folds success and failure into one string, so a case that should fail but succeeds shows up as
// "ok" next to the expected text.
std::string outcome(const std::expected<RegistrationResult, RegistrationError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(Registration, RelayedRegistrationSendsThePinnedFrameAndHandsTheSessionOver) {
  TempDir dir;
  Harness h;
  FakeRelay relay(dir.file("sup.sock"), [&](const FakeRelay::Request& req) {
    // Path, empty bearer, then the registration body.
    Bytes body(req.payload.begin() + 22, req.payload.end());
    return FakeRelay::status(200, h.answer(body));
  });
  // Names under .invalid are reserved and do not resolve, so a success here can only have come
  // through the relay.
  auto in = h.inputs("https://unused.invalid");
  in.relay_socket = dir.file("sup.sock");
  auto r = run(perform_agent_registration(std::move(in)));
  ASSERT_TRUE(r) << r.error().message();

  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 1u);
  // 295 is one type byte, the 22 bytes ahead of the body and the 272 bytes of the body.
  EXPECT_EQ(seen[0].count, 295u);
  const Bytes& p = seen[0].payload;
  // 0x0012 is 18, the length of the path. The lengths in this outer frame are big-endian, while
  // the numbers in the registration body are little-endian.
  Bytes head = {0x00, 0x12};
  std::string path = "/v3/register_agent";
  head.insert(head.end(), path.begin(), path.end());
  head.insert(head.end(), {0x00, 0x00});
  ASSERT_EQ(p.size(), head.size() + 272);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin()));
  Bytes body(p.begin() + 22, p.end());
  // The 7c 00 00 00 that ends the header is 124 in little-endian order, the same as the number of
  // token bytes compared below from offset 8.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), (Bytes{0x30, 0x00, 0x01, 0x00, 0x7c, 0x00, 0x00, 0x00}));
  // The org token travels unchanged; the body ends with issued_at, little-endian.
  auto token = as_client_test::org_token().encode();
  EXPECT_EQ(Bytes(body.begin() + 8, body.begin() + 8 + 124), token);
  std::uint64_t issued_at = 0;
  // Starts at offset 271 with the highest byte and goes down to 264, shifting what it has so far
  // up by eight bits each time. That reads the last eight of the 272 bytes as one little-endian
  // number.
  for (int i = 7; i >= 0; --i) issued_at = (issued_at << 8) | body[264 + i];
  const auto& parsed = h.last["parsed"];
  EXPECT_EQ(std::to_string(issued_at), parsed["issued_at"].get<std::string>());
  EXPECT_EQ(parsed["agent_class"], "c");
  EXPECT_EQ(parsed["flags"], 0);
  EXPECT_EQ(parsed["rest"], 0);
  const std::string uuid = parsed["registration_uuid"].get<std::string>();
  // The UUID is written here as hex without dashes, so character 12 is the version digit and the
  // top bits of character 16 are the variant. A random UUID has 4 in the first place and 8, 9, a
  // or b in the second.
  EXPECT_EQ(uuid[12], '4');
  EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos);

  // The session reached the TQS with the root the server derived on its own.
  ASSERT_EQ(h.handed.size(), 1u);
  const auto& ctx = h.handed[0];
  EXPECT_EQ(hex(ctx.k_session_root.span()), h.last["k_session_root"].get<std::string>());
  EXPECT_EQ(ctx.session_id, "sess-1");
  EXPECT_EQ(text(ctx.audience), "aud-1");
  EXPECT_EQ(text(ctx.client_id), r->agent_id);
  EXPECT_EQ(hex(ctx.verifier_secret.span()), std::string(64, 'a'));
  EXPECT_EQ(hex(ctx.sek_public), std::string(64, 'b'));
  EXPECT_EQ(ctx.sek_id, 0u);
  EXPECT_EQ(ctx.tqs_secret, brelk::Secret<32>());
  // An epoch is a period of 300 seconds and the division rounds down: an issued_at of 1,000,000
  // belongs to epoch 3333.
  EXPECT_EQ(ctx.policy_epoch, issued_at / 300);

  // The fresh key is stored under the new id, and its fingerprint is SHA-256
  // of the key the server saw.
  EXPECT_EQ(h.store->imports, 1);
  auto pub = run(h.store->load_ik_public(r->agent_id));
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex(pub->compress()), parsed["ik_i"].get<std::string>());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), pub->compress().data(), 32);
  EXPECT_EQ(r->ik_fingerprint, hex(digest));
  EXPECT_EQ(r->session_id, "sess-1");
  // 36 characters is the length of a UUID written with its four dashes.
  EXPECT_EQ(r->agent_id.size(), 36u);
}

TEST(Registration, DirectRegistrationWithAPreparedKeyAndTheSecondPin) {
  Harness h;
  TestServer server(as_client_test::pki().localhost);
  // The URL passed in below ends with a slash, and the path is appended without trimming it, so
  // the request arrives with two slashes. If the joining changed, this route would no longer
  // match.
  server.route("POST", "//v3/register_agent", [&](const RecordedRequest& req) {
    return Reply{200, {}, text(h.answer(Bytes(req.body.begin(), req.body.end())))};
  });
  // The key must be in the store before the registration starts, because a prepared id is looked
  // up and not replaced by a new key when it is missing.
  auto prepared = run(h.store->generate_ik("prep-1"));
  ASSERT_TRUE(prepared);
  auto in = h.inputs(server.base_url() + "/");
  in.prepared_agent_id = "prep-1";
  // The key the server really uses stands second. A match at index 1 is accepted, but it draws the
  // warning checked at the end, which carries that index.
  in.pinned_ik_sp = {as_client_test::other_ik_sp(), as_client_test::server_ik_sp()};
  // Created before the call so that the warning logged during it is caught.
  brelk::log::Capture logs;
  auto r = run(perform_agent_registration(std::move(in)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->agent_id, "prep-1");
  // Nothing is imported, since the key already sits in the store; the next check makes sure that
  // the server saw that same key.
  EXPECT_EQ(h.store->imports, 0);
  EXPECT_EQ(h.last["parsed"]["ik_i"].get<std::string>(), hex(prepared->compress()));
  ASSERT_EQ(h.handed.size(), 1u);
  EXPECT_EQ(hex(h.handed[0].k_session_root.span()), h.last["k_session_root"].get<std::string>());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
  auto warn = logs.find("IK_sp pin matched at non-zero index — refresh supervisor.yaml at the next deployment opportunity");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].get("pin_index"), "1");
}

// The two routes sort the same status differently. A 404 with an unreadable body is an internal
// error when relayed and a parse error when direct. A 302 that carries a rejection is decoded as a
// rejection on the direct route, but read as a normal response, and so fails to decode, on the
// relayed one.
TEST(Registration, RouteTableOfRelayedAndDirectAnswers) {
  struct Case {
    const char* name;
    bool relayed;
    unsigned status;
    Bytes body;
    std::string expected;
    std::optional<std::size_t> cut_after{};  // the body announced, then cut short
  } cases[] = {
      {"relay budget spent", true, 1, {},
       "AS client error: network error: the supervisor's per-connection AS relay budget is spent — one relayed call "
       "per connection; open a new connection"},
      {"relay 403 rejection", true, 403, rejection(8, "no"), "AS client error: registration rejected: PolicyDenied — no"},
      {"relay 503", true, 503, {'b', 'u', 's', 'y'}, "AS client error: AS internal error: AS returned HTTP 503: busy"},
      {"relay 404 not a rejection", true, 404, {'?'}, "AS client error: AS internal error: AS returned HTTP 404"},
      {"relay 302 read as response", true, 302, rejection(8, "no"),
       "AS client error: response parse error: response decode: "},
      {"direct 503", false, 503, {'b', 'u', 's', 'y'},
       "AS client error: AS internal error: HTTP 503 Service Unavailable: busy"},
      {"direct 404 not a rejection", false, 404, {'?'},
       "AS client error: response parse error: HTTP 404 Not Found: could not parse rejection body"},
      {"direct 599", false, 599, {'b', 'u', 's', 'y'}, "AS client error: AS internal error: HTTP 599: busy"},
      {"direct 425 not a rejection", false, 425, {'?'},
       "AS client error: response parse error: HTTP 425 Too Early: could not parse rejection body"},
      {"direct 302 rejection", false, 302, rejection(13, "slow down"),
       "AS client error: registration rejected: RateLimited — slow down"},
      {"direct 200 garbage", false, 200, {1, 2, 3}, "AS client error: response parse error: response decode: "},
      // Whatever the status, a body that cannot be read fails as a read.
      {"direct 200 cut short", false, 200, Bytes(40, 7),
       "AS client error: network error: read body: read response: partial message", 5},
      {"direct 503 cut short", false, 503, {'b', 'u', 's', 'y'},
       "AS client error: network error: read body: read response: partial message", 2},
      {"direct 403 cut short", false, 403, rejection(8, "no"),
       "AS client error: network error: read body: read response: partial message", 3},
  };
  for (const auto& c : cases) {
    // Fresh state for each case, so the import count and the handed list speak for this case
    // alone.
    Harness h;
    TempDir dir;
    std::optional<FakeRelay> relay;
    // Also started for the relayed cases, where it gets no route and only supplies a URL.
    TestServer server(as_client_test::pki().localhost);
    auto in = h.inputs(server.base_url());
    if (c.relayed) {
      relay.emplace(dir.file("sup.sock"), [&](const FakeRelay::Request&) { return FakeRelay::status(c.status, c.body); });
      in.relay_socket = dir.file("sup.sock");
    } else {
      server.route("POST", "/v3/register_agent", [&](const RecordedRequest&) {
        Reply reply{c.status, {}, text(c.body)};
        // With a cut set, the reply breaks off early, for example after 5 of 40 bytes. The client
        // must then report a failed read, even for a 403 whose full body would have been a valid
        // rejection.
        reply.cut_after = c.cut_after;
        return reply;
      });
    }
    auto r = run(perform_agent_registration(std::move(in)));
    ASSERT_FALSE(r) << c.name;
    // Cut bodies are compared in full. The others are compared by prefix, because some messages go
    // on with the decoder's own detail.
    if (c.cut_after) EXPECT_EQ(r.error().message(), c.expected) << c.name;
    else EXPECT_EQ(r.error().message().substr(0, c.expected.size()), c.expected) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().kind(), RegistrationError::Kind::AsClient);
    EXPECT_EQ(h.store->imports, 0) << c.name;
    EXPECT_TRUE(h.handed.empty()) << c.name;
  }
}

// Each fault spoils one part of the fake AS's answer and must stop the registration before the
// import and before the hand-over. Moving either step ahead of a check would leave a stored key or
// a live session behind a refused answer.
TEST(Registration, EveryFailedAnswerCheckLeavesNoKeyAndSendsNothingToTheTqs) {
  const std::string identity(64, '0');
  // The offsets sit just past the limits. An SPK timestamp may be 900 seconds old or 300 seconds
  // ahead, so -901 and 301 each miss by one second. The SPK epoch may be off by one, so 2 is the
  // first step that fails, while for the session's own epoch an offset of -1 is already refused.
  struct Case {
    const char* name;
    nlohmann::json faults;
    bool pin_identity;
    std::string expected;
  } cases[] = {
      {"pin not in the list", {{"ik_sp_override", hex(as_client_test::other_ik_sp())}}, false,
       "IK_sp echo mismatch: response does not match pinned value"},
      {"identity as the pinned key", {{"ik_sp_override", identity}}, true, "invalid public key in response: IK_sp"},
      {"forged signature", {{"flip_sig", true}}, false, "SPK signature verification failed"},
      {"stale SPK", {{"ts_offset", -901}}, false, "SPK timestamp outside freshness window"},
      {"SPK from the future", {{"ts_offset", 301}}, false, "SPK timestamp outside freshness window"},
      {"server epoch too far", {{"epoch_offset", 2}}, false, "epoch_id out of window"},
      {"identity as SPK", {{"spk_override", identity}}, false, "invalid public key in response: SPK"},
      {"identity as OPK", {{"opk_override", identity}}, false, "invalid public key in response: OPK"},
      {"wrong session key", {{"wrong_key", true}}, false, "encrypted_session decryption failed"},
      {"echo differs", {{"flip_echo", true}}, false, "mutual_auth echo mismatch"},
      {"session epoch behind", {{"session_epoch_offset", -1}}, false, "epoch_id out of window"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.faults = c.faults;
    TestServer server(as_client_test::pki().localhost);
    server.route("POST", "/v3/register_agent", [&](const RecordedRequest& req) {
      return Reply{200, {}, text(h.answer(Bytes(req.body.begin(), req.body.end())))};
    });
    auto in = h.inputs(server.base_url());
    // Pins the same bytes that the server is told to echo. The comparison with the pin then
    // passes, and only the check of the key as a curve point can refuse it.
    if (c.pin_identity) in.pinned_ik_sp = {std::array<std::uint8_t, 32>{}};
    auto r = run(perform_agent_registration(std::move(in)));
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    EXPECT_EQ(h.store->imports, 0) << c.name;
    EXPECT_TRUE(h.handed.empty()) << c.name;
  }
}

TEST(Registration, PreparedKeyMissingFailsBeforeAnythingIsSent) {
  Harness h;
  TestServer server(as_client_test::pki().localhost);
  auto in = h.inputs(server.base_url());
  // The store holds no key under this id. Minting one instead would register a key other than the
  // one the caller had prepared.
  in.prepared_agent_id = "nope";
  auto r = run(perform_agent_registration(std::move(in)));
  EXPECT_EQ(outcome(r),
            "prepared IK_i unavailable for agent_id nope: no IK_i persisted under this id; refusing to mint a "
            "substitute key (REG-2)");
  EXPECT_TRUE(server.requests().empty());
}

// The key is imported before the session is handed over, so a refusal by the TQS leaves the import
// count at 1 although the registration as a whole fails. An error from the registration is
// therefore no proof that nothing was stored.
TEST(Registration, HandOverFailureComesAfterTheImport) {
  Harness h;
  h.handover_error = "ipc protocol error: session error from TQS: duplicate";
  TestServer server(as_client_test::pki().localhost);
  server.route("POST", "/v3/register_agent", [&](const RecordedRequest& req) {
    return Reply{200, {}, text(h.answer(Bytes(req.body.begin(), req.body.end())))};
  });
  auto r = run(perform_agent_registration(h.inputs(server.base_url())));
  EXPECT_EQ(outcome(r), "IPC error: ipc protocol error: session error from TQS: duplicate");
  EXPECT_EQ(h.store->imports, 1);
}

TEST(Registration, RequestEncodeFailureForAnOverlongClass) {
  Harness h;
  TestServer server(as_client_test::pki().localhost);
  auto in = h.inputs(server.base_url());
  // 65,536 is one more than a 16-bit length can express. The encoder has to refuse it, so the
  // server sees no request at all.
  in.agent_class = std::string(65536, 'c');
  auto r = run(perform_agent_registration(std::move(in)));
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test and leaves the detail after it open.
  EXPECT_EQ(r.error().message().rfind("AS client error: request encode error: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST(RegistrationHelpers, SessionDecryptMapping) {
  std::array<std::uint8_t, 32> k{};
  // The sizes lie around the 12-byte nonce that comes first: 11 bytes cannot hold it, 12 hold
  // nothing else, and 27 leave 15 after it. They all give one message, so the caller cannot tell
  // short input from input that fails to decrypt.
  for (std::size_t n : {0u, 11u, 12u, 27u}) {
    Bytes sealed(n, 0x01);
    auto r = decrypt_session(k, sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "encrypted_session decryption failed") << n;
  }
}

}  // namespace
}  // namespace vesk_auth::v6_3_registration
