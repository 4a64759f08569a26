/*
 * Checks the renewal of an agent's session: fetching a prekey, proving possession of the identity
 * key, completing the exchange and installing the session that comes back. Renewal runs these
 * steps in order and stops at the first error, while FakeRenewalServer answers over HTTPS or
 * through a relay and keeps its own results in last for comparison. Other tests call single steps
 * with hand-made input to pin limits and error texts. Where registration has the same check, both
 * versions get the same input, so a difference between them shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "as_client/registration.hpp"
#include "as_client/renewal.hpp"
#include "crypto/schnorr_sig.hpp"
#include "crypto_core/aead.hpp"
#include "support.hpp"

namespace vesk_auth::renewal_client {
namespace {

using as_client_test::Bytes;
using as_client_test::FakeAsPeer;
using as_client_test::FakeRelay;
using as_client_test::hex;
using as_client_test::run;
using as_client_test::TempDir;
using as_client_test::unhex;
using vesk_http::testing::RecordedRequest;
using vesk_http::testing::Reply;
using vesk_http::testing::TestServer;

const Bytes16 kKid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const Bytes16 kOrgId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Bytes16 kInstance = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

// The fake AS's renewal endpoints for the organisation kOrgId.
struct FakeRenewalServer : as_client_test::FakeRenewalAs {
  // The proof covers the organisation id, so the server must hold the same id as the client's
  // transcript; otherwise the two transcripts would differ.
  FakeRenewalServer() { org_id_hex = hex(kOrgId); }
};

// One renewal's steps against the server: prekey, proof, re-X3DH, install.
struct Renewal {
  std::shared_ptr<vesk_keystore::memory::MemoryKeyStore> store = vesk_keystore::memory::MemoryKeyStore::create();
  Key32 ik_i{};
  // The secret half of the exchange's one-time key. go() sends its public half and later needs
  // this same scalar for the install, so it must not change in between.
  Scalar ek = Scalar::random_nonzero(qk_crypto_signcrypt::random::os_random());
  // Kept as a member so that a test can compare it with the transcript the server built.
  std::vector<std::uint8_t> transcript;
  std::optional<std::string> relay;  // the supervisor's relay socket, when the settings name one

  // The store keeps the identity key under "ik-1"; only its public half is copied out. Signing and
  // the key agreement go back to the store by name.
  Renewal() { ik_i = run(store->generate_ik("ik-1"))->compress(); }

  // Fetches the prekey, signs the transcript, completes the exchange and installs the session,
  // passing on the first error. The pin is used only at the install, so a wrong server key comes
  // to light there and not when the prekey arrives. install_key can name a different key from the
  // one that signed, which lets a test make the identity key vanish between the two steps.
  Result<InstalledSession> go(const vesk_http::Client& client, const std::string& url, std::int64_t now,
                              const Key32& pin = as_client_test::server_ik_sp(),
                              const std::string& install_key = "ik-1") {
    auto pre = run(fetch_prekey(client, url, relay, kKid, ik_i));
    if (!pre) return std::unexpected(pre.error());
    Key32 ek_c = qk_crypto_signcrypt::ristretto::Point::mul_base(ek).compress();
    // Binds the organisation, both identity keys, the one-time key, the instance and the server's
    // issue time. The request below has to carry the same values, because the server checks the
    // signature over a transcript of its own.
    transcript = build_agent_rex3dh_pop_transcript(kOrgId, ik_i, pre->ik_sp, ek_c, kInstance, pre->issued_at);
    auto sig = run(sign_agent_rex3dh_pop_ks(*store, "ik-1", transcript));
    EXPECT_TRUE(sig);
    AgentRenewalRequest req;
    req.challenge = pre->challenge;
    req.kid = kKid;
    req.ik_i = ik_i;
    req.ek_c = ek_c;
    req.agent_instance_id = kInstance;
    req.pop_sig = *sig;
    // Returned exactly as the prekey answer gave it; reading the clock here would not match the
    // signed transcript.
    req.issued_at = pre->issued_at;
    auto resp = run(complete_renewal(client, url, relay, req));
    if (!resp) return std::unexpected(resp.error());
    // This number comes in the clear with the answer and is not the session id of the installed
    // session, which is the text "sess-2" in the test below.
    EXPECT_EQ(resp->session_id, 77u);
    return run(install_renewed_session_ks(*store, install_key, ek, ik_i, pin, kInstance, *resp, now));
  }
};

TEST(Renewal, FullRenewalOverHttpsMatchesTheIndependentServer) {
  FakeRenewalServer fake;
  TestServer server(as_client_test::pki().localhost);
  fake.serve(server);
  Renewal renewal;
  auto client = make_renewal_http_client(as_client_test::trusting_test_ca());
  // Trailing slashes of the base URL are dropped.
  auto installed = renewal.go(client, server.base_url() + "//", fake.now);
  ASSERT_TRUE(installed) << installed.error().message();

  // The proof: 176 bytes, length field 00 10 at offset 30, verified by the server.
  ASSERT_EQ(renewal.transcript.size(), 176u);
  // 00 10 is 16 in big-endian order.
  EXPECT_EQ(renewal.transcript[30], 0x00);
  EXPECT_EQ(renewal.transcript[31], 0x10);
  EXPECT_EQ(hex(renewal.transcript), fake.last["transcript"].get<std::string>());
  EXPECT_TRUE(fake.last["pop_ok"].get<bool>());
  // The upper-case challenge goes back in lower case.
  EXPECT_EQ(fake.last["challenge_id"], "abcdef0123");

  EXPECT_EQ(hex(installed->k_session_root.span()), fake.last["k_session_root"].get<std::string>());
  EXPECT_EQ(installed->session_id, "sess-2");
  EXPECT_EQ(installed->scope, "scope-2");
  // Epochs are 300 seconds long, and the division rounds down.
  EXPECT_EQ(installed->policy_epoch, static_cast<std::uint64_t>(fake.now) / 300);
  EXPECT_EQ(hex(installed->sek_public), std::string(64, 'b'));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/agent/x3dh/prekey");
  // Compared as text, so the order of the keys, the lack of spaces and the lower-case hex are all
  // fixed, not just the values.
  EXPECT_EQ(reqs[0].body, R"({"kid":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","ik_i":")" + hex(renewal.ik_i) + "\"}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].target, "/v1/agent/x3dh");
  auto sent = nlohmann::json::parse(reqs[1].body);
  // Pins re_enroll and kid as the first two keys; the rest is read from the parsed object,
  // whatever its order.
  EXPECT_EQ(reqs[1].body.rfind(R"({"re_enroll":true,"kid":")", 0), 0u);
  EXPECT_EQ(sent["agent_instance_id"], "404142434445464748494a4b4c4d4e4f");
}

// The direct server is up and could answer, so a silent fallback would succeed and be seen only in
// its request list. That list is checked last, after both the working relay and the missing one.
TEST(Renewal, RelayedRenewalNeverFallsBackToDirectHttp) {
  TempDir dir;
  FakeRenewalServer fake;
  FakeRelay relay(dir.file("sup.sock"), [&](const FakeRelay::Request& req) { return fake.relayed(req); });
  TestServer direct(as_client_test::pki().localhost);
  fake.serve(direct);
  auto client = make_renewal_http_client(as_client_test::trusting_test_ca());
  {
    Renewal renewal;
    renewal.relay = dir.file("sup.sock");
    auto installed = renewal.go(client, direct.base_url(), fake.now);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(hex(installed->k_session_root.span()), fake.last["k_session_root"].get<std::string>());
    // Two requests for one renewal: the prekey fetch and the completion each make a relayed call
    // of their own.
    EXPECT_EQ(relay.requests().size(), 2u);
  }
  {
    Renewal renewal;
    renewal.relay = dir.file("missing.sock");
    auto failed = renewal.go(client, direct.base_url(), fake.now);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "renewal HTTP transport error: connect to supervisor for AS relay: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(direct.requests().empty());
}

// The words in capitals stand for bodies built in the loop: PREKEY is a good answer, EXTRA adds an
// unknown key, and IK with a number sets ik_sp to that many hex digits. IK62 is 31 bytes and IK66
// is 33, so both fail on length, while IK63 fails earlier because its digits do not pair up.
TEST(Renewal, StatusAndBodyTable) {
  FakeRenewalServer fake;
  struct Case {
    const char* name;
    unsigned status;
    std::string body;  // "" with status 200: empty body
    std::string expected;
  } cases[] = {
      {"201 accepted", 201, "PREKEY", "ok"},
      {"404", 404, "PREKEY", "agent re-X3DH endpoint returned status 404"},
      {"500", 500, "PREKEY", "agent re-X3DH endpoint returned status 500"},
      {"empty body", 200, "", "renewal HTTP transport error: "},
      {"missing field", 200, R"({"challenge_id":"00"})", "renewal HTTP transport error: missing field `issued_at`"},
      {"unknown keys", 200, "EXTRA", "ok"},
      {"short ik_sp", 200, "IK62", "malformed renewal wire field: ik_sp: expected 32 bytes, got 31"},
      {"long ik_sp", 200, "IK66", "malformed renewal wire field: ik_sp: expected 32 bytes, got 33"},
      {"odd ik_sp", 200, "IK63", "malformed renewal wire field: ik_sp: Odd number of digits"},
  };
  auto client = make_renewal_http_client(as_client_test::trusting_test_ca());
  for (const auto& c : cases) {
    std::string body = c.body;
    // A fresh good answer for each case, parsed with its key order kept, so that a case changes
    // only the field it is about.
    auto good = nlohmann::ordered_json::parse(fake.prekey_json());
    if (body == "PREKEY") body = good.dump();
    if (body == "EXTRA") {
      good["unexpected"] = {1, 2};
      body = good.dump();
    }
    if (body.rfind("IK", 0) == 0) {
      std::size_t n = std::stoul(body.substr(2));
      good["ik_sp"] = std::string(n, 'a');
      body = good.dump();
    }
    TestServer server(as_client_test::pki().localhost);  // after what its handler reads: it stops first
    // Takes the body by reference, so all changes to it have to be finished before the request is
    // made.
    server.route("POST", "/v1/agent/x3dh/prekey", [&](const RecordedRequest&) { return Reply{c.status, {}, body}; });
    auto r = run(fetch_prekey(client, server.base_url(), std::nullopt, kKid, Key32{}));
    std::string got = r ? "ok" : r.error().message();
    // Compared by prefix, because the empty body's message goes on with detail that is not pinned
    // here.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

// The prekey and completion steps get through in these cases; the refusal comes from the install.
// Its messages tell the causes apart, whereas registration words several of them differently.
TEST(Renewal, InstallationFailuresLeaveNoSession) {
  const std::string identity(64, '0');
  struct Case {
    const char* name;
    nlohmann::json faults;
    std::string expected;
  } cases[] = {
      {"echo of another key", {{"ik_sp_override", hex(as_client_test::other_ik_sp())}},
       "malformed renewal wire field: IK_sp echo does not match pinned value"},
      {"forged signature", {{"flip_sig", true}}, "malformed renewal wire field: SPK_sig invalid under pinned IK_sp"},
      {"stale", {{"ts_offset", -901}}, "SPK timestamp outside freshness window"},
      {"epoch", {{"epoch_offset", -2}}, "epoch_id out of window"},
      {"identity SPK", {{"spk_override", identity}}, "malformed renewal wire field: spk: not a canonical Ristretto255 point"},
      {"identity OPK", {{"opk_override", identity}},
       "malformed renewal wire field: opk_pub: not a canonical Ristretto255 point"},
      {"wrong key", {{"wrong_key", true}}, "malformed renewal wire field: AEAD decrypt failed (K_session mismatch?)"},
  };
  auto client = make_renewal_http_client(as_client_test::trusting_test_ca());
  for (const auto& c : cases) {
    FakeRenewalServer fake;
    fake.faults = c.faults;
    TestServer server(as_client_test::pki().localhost);
    fake.serve(server);
    Renewal renewal;
    auto r = renewal.go(client, server.base_url(), fake.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
  }
  // The identity key gone from the store between the proof and the agreement.
  FakeRenewalServer fake;
  TestServer server(as_client_test::pki().localhost);
  fake.serve(server);
  Renewal renewal;
  // The proof is still signed with "ik-1", so the server accepts it. Only the key agreement inside
  // the install looks for "gone" and fails.
  auto r = renewal.go(client, server.base_url(), fake.now, as_client_test::server_ik_sp(), "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed renewal wire field: dh_with_ik(IK_sp): key not found: gone");
}

// Signs the SPK statement locally: the windows, not the signature, are under
// test here.
Sig64 sign_spk(const qk_crypto_signcrypt::ristretto::Keypair& kp, const Key32& spk, std::uint64_t ts, const Key32& opk,
               std::uint64_t epoch) {
  // The signed message is the context string, the SPK, the timestamp, the OPK, the epoch and the
  // epoch length. The order and widths must match what verify_spk_sig rebuilds, or the valid cases
  // fail as bad signatures.
  std::vector<std::uint8_t> m(vesk_crypto::schnorr_sig::kSpkSigContext.begin(), vesk_crypto::schnorr_sig::kSpkSigContext.end());
  m.insert(m.end(), spk.begin(), spk.end());
  // Shifts from 56 down to 0, which writes the number as eight big-endian bytes.
  for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<std::uint8_t>(ts >> s));
  m.insert(m.end(), opk.begin(), opk.end());
  for (int s = 56; s >= 0; s -= 8) m.push_back(static_cast<std::uint8_t>(epoch >> s));
  // 0x0000012C is 300, the length of an epoch in seconds.
  m.insert(m.end(), {0x00, 0x00, 0x01, 0x2C});
  // The fields after the context take 32 + 8 + 32 + 8 + 4 = 84 bytes, which leaves 21 for the
  // context string.
  EXPECT_EQ(m.size(), 105u);
  return vesk_crypto::schnorr_sig::schnorr_sign(kp.secret(), m, vesk_crypto::schnorr_sig::kSpkSigContext).to_bytes();
}

// At 1,000,000 seconds the current epoch is 3333, so 3332 to 3334 pass and 3331 and 3335 fail. The
// timestamp may run from 999,100, which is 900 seconds back, to 1,000,300, both included. At 100
// seconds the epoch is 0, and the lower edge must not wrap below zero. The last case puts the two
// times so far apart that their difference does not fit in 64 bits; it must be refused, not
// wrapped into the window.
TEST(SpkCheck, WindowsAndFailuresAgreeBetweenRenewalAndRegistration) {
  auto kp = qk_crypto_signcrypt::ristretto::Keypair::generate();
  const Key32 pin = kp.public_point().compress();
  const Key32 spk = qk_crypto_signcrypt::ristretto::Keypair::generate().public_point().compress();
  const Key32 opk = qk_crypto_signcrypt::ristretto::Keypair::generate().public_point().compress();
  struct Case {
    std::int64_t now;
    std::uint64_t ts;
    std::uint64_t epoch;
    std::string renewal;       // "" = passes
    std::string registration;  // "" = passes
  } cases[] = {
      {1000000, 1000300, 3333, "", ""},
      {1000000, 1000301, 3333, "SPK timestamp outside freshness window", "SPK timestamp outside freshness window"},
      {1000000, 999100, 3333, "", ""},
      {1000000, 999099, 3333, "SPK timestamp outside freshness window", "SPK timestamp outside freshness window"},
      {1000000, 1000000, 3332, "", ""},
      {1000000, 1000000, 3334, "", ""},
      {1000000, 1000000, 3331, "epoch_id out of window", "epoch_id out of window"},
      {1000000, 1000000, 3335, "epoch_id out of window", "epoch_id out of window"},
      {100, 100, 0, "", ""},
      {100, 100, 1, "", ""},
      {100, 100, 2, "epoch_id out of window", "epoch_id out of window"},
      {INT64_MIN, UINT64_MAX, 0, "SPK timestamp outside freshness window", "SPK timestamp outside freshness window"},
  };
  for (const auto& c : cases) {
    // Signs the values of this very case, so the signature is valid and only the windows can
    // refuse it.
    auto sig = sign_spk(kp, spk, c.ts, opk, c.epoch);
    auto a = verify_spk_sig(pin, spk, c.ts, opk, c.epoch, sig, c.now);
    auto b = vesk_auth::v6_3_registration::verify_spk_sig(pin, spk, c.ts, opk, c.epoch, sig, c.now);
    EXPECT_EQ(a ? "" : a.error().message(), c.renewal) << c.now << " " << c.ts << " " << c.epoch;
    EXPECT_EQ(b ? "" : b.error().message(), c.registration) << c.now << " " << c.ts << " " << c.epoch;
  }
  // A signature over another epoch is a signature failure even when the
  // epoch is also out of window.
  auto other = sign_spk(kp, spk, 1000000, opk, 3333);
  // Epoch 3399 is wrong in two ways here. The signature error has to win, so the windows are
  // judged only on values the server has really signed.
  EXPECT_EQ(verify_spk_sig(pin, spk, 1000000, opk, 3399, other, 1000000).error().message(),
            "malformed renewal wire field: SPK_sig invalid under pinned IK_sp");
  EXPECT_EQ(vesk_auth::v6_3_registration::verify_spk_sig(pin, spk, 1000000, opk, 3399, other, 1000000).error().message(),
            "SPK signature verification failed");
  // A non-canonical s.
  auto bad = other;
  // The second half of the signature is s. All bits set is far above the group order, so it is
  // refused as malformed before any curve equation is tried.
  std::fill(bad.begin() + 32, bad.end(), 0xFF);
  EXPECT_EQ(verify_spk_sig(pin, spk, 1000000, opk, 3333, bad, 1000000).error().message(),
            "malformed renewal wire field: SPK_sig malformed");
  // The identity pinned: under it any R = s·B would verify.
  Sig64 forged{};
  auto s = Scalar::random_nonzero(qk_crypto_signcrypt::random::os_random());
  auto r = qk_crypto_signcrypt::ristretto::Point::mul_base(s).compress();
  // R fills the first 32 bytes and s the last 32. A Schnorr check compares s·B with R plus the
  // challenge times the public key. With the identity as the public key that last term vanishes,
  // so the equation holds for any message, and only refusing the key itself stops it.
  std::copy(r.begin(), r.end(), forged.begin());
  std::copy(s.bytes().begin(), s.bytes().end(), forged.begin() + 32);
  EXPECT_EQ(verify_spk_sig(Key32{}, spk, 1000000, opk, 3333, forged, 1000000).error().message(),
            "malformed renewal wire field: IK_sp: not a canonical Ristretto255 point");
  EXPECT_EQ(vesk_auth::v6_3_registration::verify_spk_sig(Key32{}, spk, 1000000, opk, 3333, forged, 1000000)
                .error()
                .message(),
            "invalid public key in response: IK_sp");
}

// Returns the 12-byte nonce followed by the ciphertext, with no associated data, which is the form
// decrypt_session takes apart. The nonce is fixed, so the output depends only on the key and the
// plaintext.
Bytes seal(const Key32& key, const Bytes& plain) {
  std::array<std::uint8_t, 12> nonce{};
  nonce[0] = 7;
  auto ct = qk_crypto_core::aead::encrypt(key, nonce, plain, {});
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

// Lays out a session: two 32-byte fields, the session id behind a two-byte big-endian length, the
// 32-byte SEK, the scope behind its own length, and an eight-byte epoch. The empty form is 32 + 32
// + 2 + 32 + 2 + 8 = 108 bytes. cut drops that many bytes from the end and must not be larger than
// the whole.
Bytes plaintext(const std::string& sid, const std::string& scope, std::size_t cut = 0) {
  Bytes p(32, 0x11);
  p.insert(p.end(), 32, 0x22);
  p.push_back(static_cast<std::uint8_t>(sid.size() >> 8));
  p.push_back(static_cast<std::uint8_t>(sid.size()));
  p.insert(p.end(), sid.begin(), sid.end());
  p.insert(p.end(), 32, 0x33);
  p.push_back(static_cast<std::uint8_t>(scope.size() >> 8));
  p.push_back(static_cast<std::uint8_t>(scope.size()));
  p.insert(p.end(), scope.begin(), scope.end());
  // Big-endian 0x0102, or 258; two different low bytes would reveal a reversed byte order.
  p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0x01, 0x02});
  p.resize(p.size() - cut);
  return p;
}

TEST(SessionPlaintext, LayoutAndRefusals) {
  Key32 key{};
  key[0] = 9;
  auto empty = decrypt_session(key, seal(key, plaintext("", "")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(plaintext("", "").size(), 108u);
  EXPECT_EQ(empty->session_id, "");
  EXPECT_EQ(empty->scope, "");
  EXPECT_EQ(empty->policy_epoch, 0x0102u);
  EXPECT_EQ(empty->sek_public, Key32{[] { Key32 k; k.fill(0x33); return k; }()});

  // The truncated cases are sealed properly, so decryption succeeds and the parser has to find the
  // gap. Cutting 9 bytes removes the eight-byte epoch and the last letter of "scope", whose length
  // field still says 5. The 65 zero bytes fill the first two fields and leave one byte of the
  // two-byte id length. The bytes c0 80 are an overlong form that UTF-8 forbids.
  struct Case {
    const char* name;
    Bytes sealed;
    std::string expected;
  } cases[] = {
      {"11 bytes", Bytes(11, 0), "encrypted_session too short"},
      {"27 bytes", Bytes(27, 0), "AEAD decrypt failed (K_session mismatch?)"},
      {"cut in the scope", seal(key, plaintext("s", "scope", 9)), "encrypted_session truncated"},
      {"cut before the session id", seal(key, Bytes(65, 0)), "encrypted_session truncated"},
      {"session id not UTF-8", seal(key, plaintext("\xff", "")), "session_id utf8"},
      {"scope not UTF-8", seal(key, plaintext("s", "\xc0\x80")), "scope utf8"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_session(key, c.sealed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "malformed renewal wire field: " + c.expected) << c.name;
    // Registration gives the same input one message, whatever the cause, while renewal names the
    // cause.
    auto reg = vesk_auth::v6_3_registration::decrypt_session(key, c.sealed);
    ASSERT_FALSE(reg) << c.name;
    EXPECT_EQ(reg.error().message(), "encrypted_session decryption failed") << c.name;
  }
}

// The default limit is 30 seconds. The second half shortens it to 200 ms against a handler that
// waits 800 ms, so the request must end as a transport error before the answer arrives.
TEST(RenewalTransport, DirectRequestsHaveATimeLimit) {
  EXPECT_EQ(make_renewal_http_client().options().total_timeout, std::chrono::milliseconds(30000));
  TestServer server(as_client_test::pki().localhost);
  server.route("POST", "/v1/agent/x3dh/prekey", [](const RecordedRequest&) {
    Reply r{200, {}, "{}"};
    r.delay = std::chrono::milliseconds(800);
    return r;
  });
  auto options = as_client_test::trusting_test_ca();
  options.total_timeout = std::chrono::milliseconds(200);
  auto r = run(fetch_prekey(make_renewal_http_client(options), server.base_url(), std::nullopt, kKid, Key32{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RenewalError::Kind::Transport) << r.error().message();
}

}  // namespace
}  // namespace vesk_auth::renewal_client
