// The control socket's handlers through its dispatch: register-prepare with
// the enrollment proof over a real key store, and audience tokens against a
// TQS stand-in that records what it was asked to mint.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth_bin/control_socket.hpp"
#include "common/codec.hpp"
#include "common/log.hpp"
#include "crypto/schnorr_sig.hpp"
#include "keystore/file_store.hpp"
#include "keystore/memory.hpp"
#include "shared_runtime.hpp"
#include "socket_root.hpp"

namespace {

using namespace vesk_auth_bin::control_socket;
using vesk_auth::agent_service::AgentService;
using vesk_auth::agent_service::AgentState;
using vesk_auth::channel::ChannelError;
using vesk_auth::channel::MintOutcome;
namespace msg = vesk_auth::channel::msg;
template <class T>
using Task = vesk_auth::channel::Task<T>;

// A TQS that answers mints with what the test sets and refuses the rest.
class StubTqs final : public vesk_auth::channel::TqsIpc {
 public:
  // Starts as "unavailable", so a test that expects a token must set an answer first. Each mint
  // returns a copy, so one setting serves every later mint until the test changes it.
  vesk_auth::channel::Result<MintOutcome> answer = std::unexpected(ChannelError::unavailable());
  // Requests in order of arrival, recorded whatever the answer is. An empty list therefore shows
  // that a request was refused before it reached the TQS.
  std::vector<msg::MintTokenForAudience> mints;
  // Ids of the suspends that succeeded; one refused through suspend_fails is not added.
  std::vector<std::string> suspended;

  Task<void> set_mint_policy(vesk_trust::MintPolicy) override { co_return refused(); }
  Task<void> update_mint_policy(vesk_trust::MintPolicy) override { co_return refused(); }
  Task<void> send_destination_policy(std::vector<vesk_auth::channel::RsAllowlistEntry>) override { co_return refused(); }
  bool suspend_fails = false;
  // The failure text is fixed because the revoke tests look for it word for word in the warning,
  // behind the "ipc protocol error: " that the channel error puts before it.
  Task<void> suspend_session(const std::string& id) override {
    if (suspend_fails) co_return std::unexpected(ChannelError::protocol("write 0x17: io: Broken pipe (os error 32)"));
    suspended.push_back(id);
    co_return vesk_auth::channel::Result<void>{};
  }
  Task<void> set_intent(msg::SetIntent) override { co_return refused(); }
  Task<void> clear_intent(msg::ClearIntent) override { co_return refused(); }
  Task<void> send_session_context(const msg::SetSessionContext&) override { co_return refused(); }
  // Records first and answers second, so a mint answered with an error still counts as one that
  // was asked for.
  Task<MintOutcome> mint_token_for_audience(msg::MintTokenForAudience r) override {
    mints.push_back(std::move(r));
    co_return answer;
  }
  // Fails at once instead of waiting for a request: the CIBA tests put their requests into the
  // slot by hand and never go through this call.
  Task<vesk_auth::channel::CibaRequestReceived> recv_ciba_request() override {
    co_return std::unexpected(ChannelError::unavailable());
  }
  std::vector<msg::CibaApproval> approvals;
  std::vector<msg::CibaDenied> denials;
  // Looked at only after while_sending has run, so a test can change the slot during a send that
  // then fails.
  bool decisions_fail = false;
  // Runs as a decision is sent (the relay parking a newer request, say).
  std::function<void()> while_sending = [] {};
  // A failed approval is not recorded, so the size of approvals counts just those that got
  // through.
  Task<void> send_ciba_approval(msg::CibaApproval a) override {
    while_sending();
    if (decisions_fail) co_return refused();
    approvals.push_back(std::move(a));
    co_return vesk_auth::channel::Result<void>{};
  }
  Task<void> send_ciba_denied(msg::CibaDenied d) override {
    while_sending();
    if (decisions_fail) co_return refused();
    denials.push_back(std::move(d));
    co_return vesk_auth::channel::Result<void>{};
  }

 private:
  static vesk_auth::channel::Result<void> refused() { return std::unexpected(ChannelError::unavailable()); }
};

// A control context over the stub TQS and an in-memory key store. The test keeps shared pointers
// to both, so it can change the stub's answers or look into the store after the handlers have been
// given them.
struct Fixture {
  std::shared_ptr<StubTqs> tqs = std::make_shared<StubTqs>();
  std::shared_ptr<vesk_keystore::memory::MemoryKeyStore> keys = vesk_keystore::memory::MemoryKeyStore::create();
  ControlContext ctx;
  Fixture() {
    ctx.agent_instance_id = "agent-dir-1";
    ctx.tqs = tqs;
    ctx.keystore = keys;
    // The service and ctx.tqs hold the same stub, so whatever either of them sends ends up in one
    // set of records.
    ctx.service = std::make_shared<AgentService>(tqs, std::nullopt, nullptr);
  }
  // Runs one request to its end and parses the reply. A dispatch that fails is reported as a test
  // failure and reads as JSON null, so the caller still gets a value to compare.
  vesk_json::Value call(std::uint8_t type, const std::string& body) {
    auto reply = test_support::run(dispatch(ctx, type, body));
    EXPECT_TRUE(reply.has_value());
    return vesk_json::Value::parse(reply.value_or("null"));
  }
  // The reply's exact text, for checks on member order and spelling that a parsed value would
  // lose. The dispatch must have answered, as its result is dereferenced directly.
  std::string raw(std::uint8_t type, const std::string& body) { return *test_support::run(dispatch(ctx, type, body)); }
  // Puts the agent in the Registered state with this ceiling; a second call replaces the ceiling.
  // The record's id "coder-u1" differs on purpose from the context's "agent-dir-1", so a check can
  // tell which of the two a message carries.
  void registered(vesk_json::Value ceiling) {
    vesk_auth::channel::AgentRecord r;
    r.agent_instance_id = "coder-u1";
    r.client_id = "c1";
    r.session_id = "sess-7";
    r.scope_ceiling = std::move(ceiling);
    test_support::run(ctx.service->set_state(AgentState::registered(std::move(r))));
  }
};

// 64 hex digits, which decode to 32 bytes of 0xaa; the transcripts built by hand below fill their
// hash with the same byte.
const std::string kHash = std::string(64, 'a');
// The members go in as raw JSON text without their braces, so a caller can leave one out. Nothing
// is escaped: the id must hold no quote or backslash.
std::string prepare_body(const std::string& id, const std::string& pop_members) {
  return R"({"agent_id":")" + id + R"(","enroll_pop":{)" + pop_members + "}}";
}
// The defaults make a valid proof for class "c", host "h" and org "o"; a test overrides just the
// member it wants to be wrong.
std::string pop(const std::string& hash = kHash, const std::string& cls = "c", const std::string& host = "h",
                const std::string& org = "o") {
  return R"("id_token_hash_hex":")" + hash + R"(","agent_class":")" + cls + R"(","hostname":")" + host +
         R"(","org_id":")" + org + '"';
}

TEST(RegisterPrepare, TheTranscriptIsHashThenThreeLengthPrefixedTexts) {
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0xaa);
  auto t = enroll_pop_transcript(hash, "c", "h", "o");
  // 32 hash bytes, then three times a two-byte length and one letter: 32 + 3 * 3 = 41.
  ASSERT_EQ(t.size(), 41u);
  // The lengths are big-endian: 00 01 63 is the length 1 followed by "c", and "h" (68) and "o"
  // (6f) follow in the same form.
  EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 32, t.end()),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x63, 0x00, 0x01, 0x68, 0x00, 0x01, 0x6f}));
}

TEST(RegisterPrepare, MintsOnceSignsOnlyAFreshKeyAndReusesIt) {
  Fixture f;
  // The hash is sent in upper case with a blank on either side. The signature is checked below
  // against plain 0xaa bytes, so it verifies only if the handler trims the text and accepts either
  // case.
  auto first = f.call(MSG_REGISTER_PREPARE_REQ, prepare_body("agent-1", pop(" " + std::string(64, 'A') + " ")));
  ASSERT_TRUE(first.contains("pop_signature")) << first.dump();
  const std::string pub_hex = first["agent_public_key"];
  ASSERT_EQ(pub_hex.size(), 64u);
  const std::string sig_hex = first["pop_signature"];
  ASSERT_EQ(sig_hex.size(), 128u);

  // The signature verifies under the returned key for the transcript.
  auto pub_bytes = brelk::codec::hex_decode(pub_hex);
  auto sig_bytes = brelk::codec::hex_decode(sig_hex);
  // Together with the sizes asserted above (64 and 128 digits, so 32 and 64 bytes), this is what
  // allows the fixed-size spans below to be taken from the data pointers.
  ASSERT_TRUE(pub_bytes && sig_bytes);
  auto pub = qk_crypto_signcrypt::ristretto::Point::decode(std::span<const std::uint8_t, 32>(pub_bytes->data(), 32));
  auto sig = vesk_crypto::schnorr_sig::SchnorrSignature::from_bytes(std::span<const std::uint8_t, 64>(sig_bytes->data(), 64));
  ASSERT_TRUE(pub && sig);
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0xaa);
  // Built again from the plain inputs instead of being taken from the reply, so the check covers
  // what was signed as well as who signed it.
  const auto transcript = enroll_pop_transcript(hash, "c", "h", "o");
  EXPECT_TRUE(vesk_crypto::schnorr_sig::schnorr_verify(*pub, transcript, vesk_crypto::schnorr_sig::kEnrollPopContext, *sig));

  // A held slot never signs again (H-1) but still answers its public key
  // to a plain prepare.
  brelk::log::Capture capture;
  // The same agent asks for a proof again. The whole object is compared, so the refusal must not
  // carry a signature or the public key beside the error.
  auto again = f.call(MSG_REGISTER_PREPARE_REQ, prepare_body("agent-1", pop()));
  EXPECT_EQ(again, vesk_json::Value::parse(
                       R"x({"error":"enroll_pop refused: slot agent-1 already holds an IK_i; Door A PoPs are only issued for a freshly-minted key in the same prepare call (H-1)"})x"));
  EXPECT_EQ(capture.find("enroll_pop REFUSED: slot already holds an IK_i (H-1 signing-oracle guard)").size(), 1u);
  // Without enroll_pop the same slot answers. Comparing the whole object shows that the key is
  // still the first one and that no signature comes with it.
  auto plain = f.call(MSG_REGISTER_PREPARE_REQ, R"({"agent_id":"agent-1"})");
  EXPECT_EQ(plain, vesk_json::Value::parse(R"({"agent_public_key":")" + pub_hex + R"("})"));
}

// A refused proof request leaves no key behind, so the corrected request
// that follows still gets its proof.
TEST(RegisterPrepare, RefusalsComeBeforeAnyKeyIsMinted) {
  // One fixture serves all the cases: a key left behind by any of them would show in has_key and
  // would also make the good request at the end a refused one.
  Fixture f;
  // One byte past the limit of 512; the request that succeeds at the end uses exactly 512.
  const std::string long_host(513, 'h');
  // Each body has one fault that decides the answer. "zz" with 62 more digits has the right length
  // but is not hex, while 62 digits are good hex for only 31 bytes. Where class and hostname are
  // both empty the class is named, so it is checked first.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"agent_id":""})", "agent_id is required"},
      {prepare_body("agent-2", pop("zz" + std::string(62, 'a'))),
       "enroll_pop.id_token_hash_hex not valid hex: Invalid character 'z' at position 0"},
      {prepare_body("agent-2", pop(std::string(62, 'a'))), "enroll_pop.id_token_hash_hex must be 32 bytes"},
      {prepare_body("agent-2", pop(kHash, "", "")), "enroll_pop.agent_class must be 1..=512 bytes"},
      {prepare_body("agent-2", pop(kHash, "c", long_host)), "enroll_pop.hostname must be 1..=512 bytes"},
      {prepare_body("agent-2", pop(kHash, "c", "h", "")), "enroll_pop.org_id must be 1..=512 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(MSG_REGISTER_PREPARE_REQ, c.body), vesk_json::Value({{"error", c.error}})) << c.body;
    // Asked after every case, so a failure points at the request that minted the key too early.
    EXPECT_FALSE(*test_support::run(f.keys->has_key("agent-2")));
  }
  // The longest hostname allowed, for the same agent id that was refused above: neither the bound
  // nor the earlier refusals stand in its way.
  auto good = f.call(MSG_REGISTER_PREPARE_REQ, prepare_body("agent-2", pop(kHash, "c", std::string(512, 'h'))));
  EXPECT_TRUE(good.contains("pop_signature")) << good.dump();
}

TEST(ControlRecords, ReaderTextsCarryThePosition) {
  // The errors here are beginnings only, so the column and the reader's further wording are left
  // open. The first body also has a hash that is too short, yet the missing hostname is what gets
  // reported: the record is read in full before its values are judged.
  struct Case {
    std::uint8_t type;
    std::string body;
    std::string error;
  } cases[] = {
      {MSG_REGISTER_PREPARE_REQ, prepare_body("a", R"("id_token_hash_hex":"00","agent_class":"c","org_id":"o")"),
       "invalid prepare payload: missing field `hostname` at line 1 column "},
      {MSG_REGISTER_PREPARE_REQ, R"({"agent_id":"a","trust_level":-1})", "invalid prepare payload: invalid "},
      {MSG_REGISTER_PREPARE_REQ, R"({"agent_id":"a","trust_level":1.5})", "invalid prepare payload: invalid "},
      {MSG_REGISTER_PREPARE_REQ, R"({"agent_id":"a"} x)", "invalid prepare payload: trailing characters at line 1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto reply = f.call(c.type, c.body);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply.dump();
  }
  // Valid JSON of the wrong kind: the error must name the record that was expected.
  auto token = GetTokenRequest::from_json(R"("aud")");
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message().find("struct GetTokenRequest"), std::string::npos) << token.error().message();
  // A record may also be written as an array of its members in order, so an empty array is judged
  // by its length and not by its type.
  auto empty = GetTokenRequest::from_json("[]");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("invalid length 0, expected struct GetTokenRequest with 5 elements"))
      << empty.error().message();
  // A repeated member is refused; neither the first nor the last value wins.
  auto twice = GetTokenRequest::from_json(R"({"audience":"a","audience":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("duplicate field `audience`")) << twice.error().message();
  // A scope of null is an error, although leaving the scope out is allowed, as the one-element
  // array below shows.
  EXPECT_FALSE(GetTokenRequest::from_json(R"({"audience":"a","scope":null})"));
  // One element out of five is enough: the members after the audience take their defaults, an
  // empty scope and null attributes.
  auto positional = GetTokenRequest::from_json(R"(["a"])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->scope.empty());
  EXPECT_TRUE(positional->subject_attributes.is_null());
  // White space after the value is accepted, unlike the stray "x" in the last case above.
  EXPECT_TRUE(GetTokenRequest::from_json("{\"audience\":\"a\"}\n"));
  EXPECT_FALSE(ProvidedOrgToken::from_json(R"({"org_token":5})"));
}

TEST(GetToken, ChecksStateCeilingAndMapsTheTqsAnswer) {
  Fixture f;
  auto code = [&](const std::string& body) { return f.call(MSG_GET_TOKEN, body); };
  // Joins the code and the text so that one comparison covers both; a member that is absent reads
  // as empty.
  auto details = [](const vesk_json::Value& v) { return v.value("error_code", "") + " " + v.value("details", ""); };

  // A well-formed request, so the only thing left to refuse is the agent's state.
  EXPECT_EQ(details(code(R"({"audience":"rs"})")), "0x000B agent is Unregistered");
  // The agent is still unregistered here and in the next checks, yet they answer 0x000A: a fault
  // in the request is reported before the state is looked at.
  EXPECT_EQ(details(code(R"({"audience":""})")), "0x000A audience must be non-empty");
  // One character past the limit of 256.
  EXPECT_EQ(details(code(R"({"audience":")" + std::string(257, 'a') + R"("})")),
            "0x000A audience/scope exceeds size limit (audience<=256, scope<=64 entries of <=256B)");
  EXPECT_EQ(details(code(R"({"audience":"rs","claimed_intent_hash":")" + std::string(63, 'a') + R"("})")),
            "0x000A claimed_intent_hash must be exactly 64 lowercase hex chars, got 63");
  // The right length this time, so it is the check on the characters that refuses it: upper-case
  // hex is not accepted.
  EXPECT_EQ(details(code(R"({"audience":"rs","claimed_intent_hash":")" + std::string(64, 'A') + R"("})")),
            "0x000A claimed_intent_hash must be lowercase hex (0-9a-f) only");
  EXPECT_TRUE(details(code("5")).starts_with("0x000A payload not GetTokenRequest JSON: invalid type"));

  // Registered, but with a null ceiling: this is answered as a state that is not ready (0x000B),
  // while a ceiling of the wrong type below is an internal error (0x000E).
  f.registered(nullptr);
  EXPECT_EQ(details(code(R"({"audience":"rs"})")), "0x000B scope_ceiling not yet propagated by MintPolicy");
  f.registered("text");
  EXPECT_EQ(details(code(R"({"audience":"rs"})")), "0x000E scope_ceiling has unexpected shape (expected null or object)");
  f.registered(vesk_json::Value::parse(R"({"audiences":["rs1"],"actions":["read"]})"));
  EXPECT_EQ(details(code(R"({"audience":"rs2"})")), "0x000C audience \"rs2\" not in ceiling.audiences");
  EXPECT_EQ(details(code(R"({"audience":"rs1","scope":["write"]})")), "0x000C scope entry \"write\" not in ceiling.actions");
  // Not one of the refusals so far reached the TQS.
  EXPECT_TRUE(f.tqs->mints.empty());

  // The TQS's answers, in turn.
  struct Case {
    // The TQS's own codes are translated: 1 becomes 0x000B, 2 becomes 0x000A, and the 7, like both
    // channel failures, becomes 0x000E. "Unavailable" has a text of its own instead of the general
    // ipc one.
    vesk_auth::channel::Result<MintOutcome> answer;
    std::string want;
  } cases[] = {
      {MintOutcome{vesk_auth::channel::MintTokenError{1, "no session"}}, "0x000B tqs mint failed: no session"},
      {MintOutcome{vesk_auth::channel::MintTokenError{2, "bad"}}, "0x000A tqs mint failed: bad"},
      {MintOutcome{vesk_auth::channel::MintTokenError{7, "x"}}, "0x000E tqs mint failed: x"},
      {std::unexpected(ChannelError::protocol("eof")), "0x000E tqs ipc failure: ipc protocol error: eof"},
      {std::unexpected(ChannelError::unavailable()),
       "0x000E TQS mint proxy unavailable — the v0 stub-token fallback is compiled out of production builds (enable "
       "feature `dev-stub-token` for dev harnesses)"},
  };
  for (const auto& c : cases) {
    f.tqs->answer = c.answer;
    EXPECT_EQ(details(code(R"({"audience":"rs1"})")), c.want);
  }

  // The bytes fb ff 01 split into the six-bit groups 62, 63, 60 and 1, which give "+/8B". That
  // pins the standard base64 alphabet, as the URL-safe one has other characters for 62 and 63.
  f.tqs->answer = MintOutcome{vesk_auth::channel::MintedTokenForAudience{{0xfb, 0xff, 0x01}, 9, 1700000000}};
  // Drops the mints of the loop above, so index 0 below is the next request.
  f.tqs->mints.clear();
  // The request names no scope, and the reply shows the ceiling's whole action list in its place.
  // The session id comes from the agent's record.
  EXPECT_EQ(f.raw(MSG_GET_TOKEN, R"({"audience":"rs1"})"),
            R"({"token_b64":"+/8B","session_id":"sess-7","audience":"rs1","scope":["read"],"expires_at":1700000000,"token_kind":"signcrypted"})");
  // The lifetime is held between 1 and 3600 seconds: 0 is raised to 1 and 86400 cut to 3600. A
  // null counts as not given and becomes 300, as for the request above that left it out.
  for (auto [ttl, sent] : {std::pair<std::string, std::uint32_t>{"0", 1}, {"86400", 3600}, {"null", 300}})
    code(R"({"audience":"rs1","ttl_seconds":)" + ttl + "}");
  ASSERT_EQ(f.tqs->mints.size(), 4u);
  EXPECT_EQ(f.tqs->mints[0].ttl_seconds, 300u);
  // The mint goes out under the context's id and not under the record's "coder-u1".
  EXPECT_EQ(f.tqs->mints[0].agent_instance_id, "agent-dir-1");
  EXPECT_EQ(f.tqs->mints[1].ttl_seconds, 1u);
  EXPECT_EQ(f.tqs->mints[2].ttl_seconds, 3600u);
  EXPECT_EQ(f.tqs->mints[3].ttl_seconds, 300u);
}

// Where the ceiling has "actions", a token never carries an action it does
// not list: not through an empty scope minted as every action, nor through a
// list written in a form that would read as no limit.
TEST(GetToken, ATokenNeverCarriesAnActionTheCeilingDoesNotList) {
  const std::string malformed = " must be an array of strings — correct the agent class's scope_ceiling";
  // The two lists differ when empty: an empty "audiences" admits any audience, while an empty
  // "actions" admits no action and so refuses even a request without a scope. A member of the
  // wrong type, or a list with one entry that is not a string, is refused whole, even where the
  // requested action is in it.
  const struct {
    const char* ceiling;
    const char* request;
    std::string want;  // the error code and details, or the scope minted
  } cases[] = {
      {R"({"actions":[]})", R"({"audience":"rs"})",
       "0x000C scope is empty and ceiling.actions lists no action; a token naming no action would carry every action"},
      {R"({"actions":[]})", R"({"audience":"rs","scope":["x"]})", "0x000C scope entry \"x\" not in ceiling.actions"},
      {R"({"actions":"read"})", R"({"audience":"rs","scope":["admin"]})", "0x000E scope_ceiling.actions" + malformed},
      {R"({"actions":{"0":"read"}})", R"({"audience":"rs"})", "0x000E scope_ceiling.actions" + malformed},
      {R"({"actions":["read",5]})", R"({"audience":"rs","scope":["read"]})", "0x000E scope_ceiling.actions" + malformed},
      {R"({"audiences":"rs","actions":["read"]})", R"({"audience":"other"})", "0x000E scope_ceiling.audiences" + malformed},
      {R"({"idp_binding_requirement":"OIDC"})", R"({"audience":"rs"})",
       "0x000E scope_ceiling.idp_binding_requirement \"OIDC\" is not one of \"oidc\", \"spiffe\", \"both\" (exact, "
       "lower case) — correct the agent class's scope_ceiling"},
      {R"({"actions":["read","write"]})", R"({"audience":"rs"})", R"(["read","write"])"},
      {R"({"actions":["read","write"]})", R"({"audience":"rs","scope":["write"]})", R"(["write"])"},
      {R"({"audiences":[],"actions":["read"]})", R"({"audience":"any"})", R"(["read"])"},
      // No "actions" member puts no limit: the TQS mints an empty scope as
      // every action.
      {R"({})", R"({"audience":"rs"})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ceiling) + " " + c.request);
    Fixture f;
    // The stub would mint for every case, so an empty list of mints below means that the handler
    // refused and not that the TQS did.
    f.tqs->answer = MintOutcome{vesk_auth::channel::MintedTokenForAudience{{1}, 9, 1700000000}};
    f.registered(vesk_json::Value::parse(c.ceiling));
    const auto reply = f.call(MSG_GET_TOKEN, c.request);
    // The wanted text picks the check: an error starts with its code, a minted scope with "[".
    if (c.want.starts_with("0x")) {
      EXPECT_EQ(reply.value("error_code", "") + " " + reply.value("details", ""), c.want);
      EXPECT_TRUE(f.tqs->mints.empty());
    } else {
      // Stops the case here if nothing was minted, as the next line reads the first mint.
      ASSERT_EQ(f.tqs->mints.size(), 1u) << reply.dump();
      // The scope sent to the TQS and the one told to the caller are both compared, since the
      // caller must not be told of other rights than the token was minted with.
      EXPECT_EQ(vesk_json::Value(f.tqs->mints[0].scope).dump(), c.want);
      EXPECT_EQ(reply["scope"].dump(), c.want);
    }
  }
}

TEST(Revoke, RefusesUnregisteredAndRevokedAndSuspendsOnce) {
  Fixture f;
  EXPECT_EQ(f.raw(MSG_REVOKE_REQ, ""), R"({"error":"agent not in Registered or Degraded state"})");
  f.registered(vesk_json::Value::object());
  EXPECT_EQ(f.raw(MSG_REVOKE_REQ, ""), R"({"ok":true,"drain_confirmed":true})");
  // Revoked is neither Registered nor Degraded, so the second request is refused; that is why the
  // list below holds a single suspend.
  EXPECT_EQ(f.raw(MSG_REVOKE_REQ, ""), R"({"error":"agent not in Registered or Degraded state"})");
  EXPECT_EQ(f.tqs->suspended, (std::vector<std::string>{"agent-dir-1"}));
  // Only the beginning and the end of the status are pinned; what stands between them is left
  // open.
  EXPECT_TRUE(f.raw(MSG_STATUS_REQ, "").starts_with(R"({"status":"revoked")"));
  EXPECT_TRUE(f.raw(MSG_STATUS_REQ, "").ends_with(R"("reason":"admin-revoked-via-control-socket"})"));
  // The retry names the registered agent, not the supervisor's directory.
  EXPECT_EQ(f.raw(MSG_RETRY_MINT_POLICY_REQ, ""), R"({"type":"InvalidState","current_state":"Revoked"})");
}

// A revoke whose stored half fails is in force in memory, and its answer
// says it is not durable, with the store's error text: the sealed record of
// the session context is a directory here, which the real file store cannot
// remove. With the drain failing too, the answer carries both.
TEST(Revoke, AFailedDeleteOfTheStoredSessionIsToldNotDurable) {
  test_support::SocketRoot dir;
  ASSERT_TRUE(dir.ok());
  auto files = vesk_keystore::file_store::WrappedFileKeyStore::create(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  auto records = std::make_shared<vesk_keystore::file_store::SealedRecordStore>(*files);
  // The record's name in this text, "c1-session-ctx", starts with the client id that registered()
  // sets.
  const std::string not_durable =
      "agent revoked and denied locally, but the revocation is not durable: its stored session context could not be "
      "deleted, so a restart would resume the agent: c1-session-ctx: io: Is a directory (os error 21)";
  const std::string drain = "agent revoked and denied locally, but drain fan-out to TQS failed: ipc protocol error: "
                            "write 0x17: io: Broken pipe (os error 32)";
  // The delete fails in both passes; the second adds the failing drain, to show that one warning
  // does not hide the other.
  for (const bool drain_fails : {false, true}) {
    SCOPED_TRACE(drain_fails);
    Fixture f;
    f.tqs->suspend_fails = drain_fails;
    // Replaces the fixture's service with one that has the record store. It must come before
    // registered(), which sets the state on whichever service the context holds at that moment.
    f.ctx.service = std::make_shared<AgentService>(
        AgentService(f.tqs, std::nullopt, nullptr).with_metadata_store(records));
    f.registered(vesk_json::Value::object());
    // The inner directory keeps the outer one from being empty, so no plain remove can take it
    // away.
    std::filesystem::create_directories(dir / "c1-session-ctx.vsrb/held");
    // Started after the registration and anew in each pass, so the count below covers this revoke
    // alone.
    brelk::log::Capture logs;
    const auto answer = f.call(MSG_REVOKE_REQ, "");
    // Still "ok": the agent is denied in memory whatever became of the record or the drain, and
    // the warning carries the rest.
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["drain_confirmed"], !drain_fails);
    EXPECT_EQ(answer["warning"], drain_fails ? drain + "; " + not_durable : not_durable);
    ASSERT_EQ(logs.find("revoked agent's session context not deleted; a restart would resume its session").size(), 1u);
    EXPECT_TRUE(f.raw(MSG_STATUS_REQ, "").starts_with(R"({"status":"revoked")"));
    // Clears the blocked path, so the next pass registers its agent with nothing left there.
    std::filesystem::remove_all(dir / "c1-session-ctx.vsrb");
  }
}

// A request as the relay would park it. The digest is hex text and may be malformed, as nothing
// checks it until an approval is given.
vesk_auth::channel::CibaRequestReceived held(const std::string& id, std::string digest) {
  vesk_auth::channel::CibaRequestReceived r;
  r.pending_id = id;
  r.agent_instance_id = "coder-u1";
  r.tool = "git";
  r.action = "push";
  r.resource = "repo";
  r.purpose = "";
  r.approval_context_digest = std::move(digest);
  r.requested_at_unix = 1700000000;
  return r;
}

TEST(Ciba, PollAndRespondWithoutTheRelay) {
  Fixture f;
  // With no relay a poll answers just as it does when nothing is held; only a decision says that
  // the relay is off.
  EXPECT_EQ(f.raw(MSG_CIBA_POLL_REQ, ""), R"({"pending":null})");
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p","approve":true})"),
            R"({"error":"manual CIBA relay is not enabled on this Authenticator"})");
  // The payload is read before the relay is looked for: this missing member is reported although
  // the relay is off.
  auto bad = f.call(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p"})");
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid CibaRespond payload: missing field `approve`"))
      << bad.dump();
}

TEST(Ciba, TheHeldRequestIsShownTakenOnceAndDecided) {
  Fixture f;
  // The test and the handlers share this slot; writing to its held member stands for a request
  // arriving from the TQS.
  auto slot = std::make_shared<PendingCibaSlot>();
  f.ctx.ciba = CibaRelayHandle{slot, f.tqs};
  EXPECT_EQ(f.raw(MSG_CIBA_POLL_REQ, ""), R"({"pending":null})");

  slot->held = held("p1", std::string(64, 'A'));
  // The digest is not among the members shown.
  const std::string shown =
      R"({"pending":{"pending_id":"p1","agent_instance_id":"coder-u1","tool":"git","action":"push","resource":"repo","purpose":"","requested_at_unix":1700000000}})";
  EXPECT_EQ(f.raw(MSG_CIBA_POLL_REQ, ""), shown);
  EXPECT_EQ(f.raw(MSG_CIBA_POLL_REQ, ""), shown);  // polling consumes nothing
  // A decision for another id is refused and leaves the held request in place, as the next poll
  // shows.
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p2","approve":true})"),
            R"({"error":"no matching pending CIBA request for that pending_id"})");
  EXPECT_EQ(f.raw(MSG_CIBA_POLL_REQ, ""), shown);

  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p1","approve":true})"), R"({"ok":true})");
  ASSERT_EQ(f.tqs->approvals.size(), 1u);
  // The first byte of the held digest: the text "AA" is decoded, in upper case too, and sent as
  // bytes.
  EXPECT_EQ(f.tqs->approvals[0].approved_digest[0], 0xaa);
  // An approval is good for 120 seconds from the moment it is given.
  EXPECT_EQ(f.tqs->approvals[0].expires_at - f.tqs->approvals[0].approved_at, 120u);
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p1","approve":true})"),
            R"({"error":"no matching pending CIBA request for that pending_id"})");

  // Denials: an empty reason reads "user_rejected".
  for (auto [reason, sent] : {std::pair<std::string, std::string>{"", "user_rejected"}, {"no", "no"}}) {
    // Filled again in each pass, since a decision that was sent empties the slot.
    slot->held = held("p3", std::string(64, 'b'));
    EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p3","approve":false,"reason":")" + reason + R"("})"),
              R"({"ok":true})");
    EXPECT_EQ(f.tqs->denials.back().reason, sent);
    EXPECT_EQ(f.tqs->denials.back().pending_id, "p3");
  }

  // A malformed digest is never approved, and the request is gone.
  slot->held = held("p4", std::string(62, 'a'));
  // 62 digits make 31 bytes, one short of a digest.
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p4","approve":true})"),
            R"({"error":"pending entry's approval_context_digest was malformed; not approved"})");
  EXPECT_FALSE(slot->held.has_value());
  // Still the one approval given for p1.
  EXPECT_EQ(f.tqs->approvals.size(), 1u);

  // A failed send is reported and the request stays held, to be answered
  // again; a newer request parked meanwhile is not displaced by it.
  f.tqs->decisions_fail = true;
  slot->held = held("p5", std::string(64, 'c'));
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p5","approve":true})"),
            R"({"error":"CibaApproval send failed: ipc unavailable"})");
  ASSERT_TRUE(slot->held.has_value());
  EXPECT_EQ(slot->held->pending_id, "p5");
  // The request put back after the failed approval can be decided either way, and a denial that
  // fails puts it back in turn.
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p5","approve":false})"),
            R"({"error":"CibaDenied send failed: ipc unavailable"})");
  ASSERT_TRUE(slot->held.has_value());
  EXPECT_EQ(slot->held->pending_id, "p5");
  f.tqs->decisions_fail = false;
  // The third try gets through: the earlier failures did not use up the request.
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p5","approve":false,"reason":"later"})"), R"({"ok":true})");
  EXPECT_EQ(f.tqs->denials.back().reason, "later");
  EXPECT_FALSE(slot->held.has_value());
  f.tqs->decisions_fail = true;
  slot->held = held("p6", std::string(64, 'c'));
  // Parks p7 in the middle of the send for p6. The stub runs this before it fails the send, so the
  // handler finds the slot taken when it comes to put p6 back.
  f.tqs->while_sending = [&] { slot->held = held("p7", std::string(64, 'd')); };
  EXPECT_EQ(f.raw(MSG_CIBA_RESPOND_REQ, R"({"pending_id":"p6","approve":true})"),
            R"({"error":"CibaApproval send failed: ipc unavailable"})");
  ASSERT_TRUE(slot->held.has_value());
  // The newer request stays and p6 is dropped.
  EXPECT_EQ(slot->held->pending_id, "p7");
}

}  // namespace

namespace control_socket_test {

// A client end of the control socket, its reads bounded by poll.
class Client {
 public:
  // A failed connect leaves fd_ at -1, which the tests assert on before they use the client.
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Bounded by the size of sun_path and ended by a zero byte, so a longer path is cut short and
    // the connect fails.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has one owner; a copy would close it a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return fd_; }

  // Goes on after partial writes. MSG_NOSIGNAL turns a closed peer into an error instead of a
  // signal that would end the test program; the error itself shows up later, as a reply that never
  // comes.
  void send(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // True on a hang-up as well as on data, since poll reports that unasked; the read that follows
  // then returns nothing. A timeout and a failed poll both read as false.
  bool readable(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Reply bytes the server has written that are not read yet.
  std::size_t queued() const {
    int n = 0;
    return ::ioctl(fd_, SIOCINQ, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // One reply frame's body; nothing when none came within 10 s.
  std::optional<std::string> reply() const {
    // A frame is a four-byte big-endian length, a type byte and the body. The length counts the
    // type byte, so 00 00 00 06 announces a body of 5 bytes.
    std::string head = take(5);
    if (head.size() < 5) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{static_cast<std::uint8_t>(head[0])} << 24) |
                            (std::uint32_t{static_cast<std::uint8_t>(head[1])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(head[2])} << 8) |
                            static_cast<std::uint8_t>(head[3]);
    // Relies on a length of at least 1, which holds because the type byte is counted in it.
    std::string body = take(n - 1);
    if (body.size() != n - 1) return std::nullopt;
    return body;
  }

 private:
  // Returns fewer than n bytes when the connection ends or stays silent; callers tell by the size.
  // The 10 seconds apply to each wait and not to the whole.
  std::string take(std::size_t n) const {
    std::string out;
    while (out.size() < n && readable(10000)) {
      char buf[4096];
      // Never asks for more than is still missing, so the start of the next frame stays in the
      // socket. The count in queued() depends on that too.
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  int fd_;
};

// A frame with no body: the length 1 covers the type alone.
std::string request(std::uint8_t type) { return std::string{0, 0, 0, 1, static_cast<char>(type)}; }

// The control socket served on a real Unix socket for one test.
class Served {
 public:
  // Takes a copy of the context, but the service and the stub behind its pointers stay shared with
  // the fixture, so a test can still change the state while the socket is served.
  explicit Served(ControlContext ctx) : group_(test_support::shared_runtime().executor()) {
    ctx.socket_path = root_ / "auth-control.sock";
    // The test connects from its own process, so its own user id is the one to expect.
    ctx.expected_peer_uid = ::geteuid();
    // Kept before the context is moved into the server on the next line.
    path_ = ctx.socket_path;
    group_.spawn(run_control_socket(std::make_shared<const ControlContext>(std::move(ctx)), group_));
    // Waits up to 1000 * 10 ms, or 10 s, for the socket to appear. If it never does, the client's
    // connect fails and the test reports that.
    for (int i = 0; i < 1000 && !std::filesystem::exists(path_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Served() {
    // Cancel first and then wait, so that no server task is still running when the members go.
    // They are destroyed in reverse order: the group before the directory that holds its socket.
    group_.cancel_all();
    test_support::run(group_.wait());
  }
  const std::string& path() const { return path_; }

 private:
  test_support::SocketRoot root_;
  std::string path_;
  brelk::async::TaskGroup group_;
};

// The length is the body plus the type byte, sent high byte first: a body of 300 bytes gives 301,
// or 00 00 01 2d.
std::string framed(std::uint8_t type, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size() + 1);
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n), static_cast<char>(type)} +
         body;
}

// A reply no frame can carry is answered on its connection in the
// request's error form, and the connection goes on: a token reply that the
// request alone shows cannot fit is refused before anything is minted, one
// that only the minted token makes too large after the mint, and any other
// reply (a status carrying a very large ceiling) with the error object.
TEST(GetToken, RepliesTooLargeForTheFrameAreAnsweredAndTheConnectionGoesOn) {
  Fixture f;
  f.registered(vesk_json::Value::object());
  // A single client connection is used for the whole test, so each later answer also proves that
  // the refusal before it did not end the connection.
  Served served(f.ctx);
  Client c(served.path());
  ASSERT_GE(c.fd(), 0);
  // A lost connection becomes a plain string, which is no object; the helpers below then print it
  // in the failure instead of reading members from it.
  auto ask = [&](std::uint8_t type, const std::string& body) {
    c.send(framed(type, body));
    auto reply = c.reply();
    return reply ? vesk_json::Value::parse(*reply) : vesk_json::Value("<connection ended>");
  };
  auto member = [](const vesk_json::Value& v, const char* name) {
    return v.is_object() ? v.value(name, std::string()) : v.dump();
  };
  auto details = [&](const vesk_json::Value& v) { return member(v, "error_code") + " " + member(v, "details"); };
  const auto small = MintOutcome{vesk_auth::channel::MintedTokenForAudience{{1, 2, 3}, 9, 1700000000}};
  // The follow-up after each refusal: an ordinary mint on the same connection. The bytes 1, 2, 3
  // read "AQID" in base64. It sets the stub's answer itself, since a case before it may have left
  // a large one.
  auto minted_small = [&] {
    f.tqs->answer = small;
    return member(ask(MSG_GET_TOKEN, R"({"audience":"rs"})"), "token_b64") == "AQID";
  };

  // 64 entries of 256 '"': the request fits its frame; the reply echoes
  // the scope and carries a token that holds it too, which cannot fit.
  std::string entry = "\"";
  // Each quote character takes two bytes in JSON, so an entry of 256 characters is 514 bytes with
  // its own quotes, and 64 of them with 63 commas are 32,959. Both the length and the count are
  // the largest a request may have.
  for (int i = 0; i < 256; ++i) entry += "\\\"";
  entry += "\"";
  std::string quotes = R"({"audience":"rs","scope":[)" + entry;
  for (int i = 1; i < 64; ++i) quotes += "," + entry;
  quotes += "]}";
  // The TQS would answer with a token, so the refusal below cannot come from it.
  f.tqs->answer = small;
  EXPECT_TRUE(details(ask(MSG_GET_TOKEN, quotes))
                  .starts_with("0x000A a token reply for this audience and scope would be at least "));
  EXPECT_TRUE(f.tqs->mints.empty());
  EXPECT_TRUE(minted_small());

  // 60,000 bytes become 80,000 characters of base64, hence a reported size that starts with 80.
  // The request itself is small, so this shows only after the mint.
  f.tqs->answer = MintOutcome{vesk_auth::channel::MintedTokenForAudience{std::vector<std::uint8_t>(60000, 7), 9, 1}};
  EXPECT_TRUE(details(ask(MSG_GET_TOKEN, R"({"audience":"rs"})")).starts_with("0x000A the token reply is 80"));
  EXPECT_TRUE(minted_small());

  vesk_json::Value wide = vesk_json::Value::object();
  // The status reply carries the ceiling, so these 70,000 characters push it past the frame; the
  // size in the error starts with 70 for that reason.
  wide["note"] = std::string(70000, 'n');
  f.registered(std::move(wide));
  EXPECT_TRUE(member(ask(MSG_STATUS_REQ, ""), "error")
                  .starts_with("reply too large for the control socket: message too large: 70"));
  EXPECT_TRUE(minted_small());
}

// A status reply is written before any revoke that started after it was
// read can finish: the status keeps the state's read lock until its reply
// is out. Client A asks for its status 2,000 times and reads nothing, so
// the server's writes back up and one status reply (copied as "registered")
// waits on A. A revoke on client B must wait for it: when B's answer
// arrives, every "registered" reply has already been written to A; the
// statuses after the revoke say "revoked".
TEST(StatusAndRevoke, AStatusReplyGoesOutBeforeARevokeOnAnotherConnectionEnds) {
  Fixture f;
  f.registered(vesk_json::Value::object());
  Served served(f.ctx);
  Client a(served.path());
  ASSERT_GE(a.fd(), 0);
  constexpr std::size_t kAsked = 2000;
  std::string asks;
  for (std::size_t i = 0; i < kAsked; ++i) asks += request(MSG_STATUS_REQ);
  a.send(asks);
  // The replies stop arriving once the server's writes have backed up.
  std::size_t last = 0;
  // Taken as backed up after six equal readings in a row, 50 ms apart, and given up after 60
  // readings, or 3 s. A count of zero never counts as stable, as the server may not have started
  // answering.
  for (int stable = 0, i = 0; stable < 6 && i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = a.queued();
    stable = now == last && now > 0 ? stable + 1 : 0;
    last = now;
  }

  Client b(served.path());
  ASSERT_GE(b.fd(), 0);
  b.send(request(MSG_REVOKE_REQ));
  std::optional<std::string> revoked;
  std::size_t written_at_revoke = 0;  // of A's reply bytes, when B had its answer
  // A revoke that does not wait answers at once; give it that chance before
  // A reads anything (which would let the held reply out).
  if (b.readable(2000)) {
    revoked = b.reply();
    // A has read nothing yet, so its queue is all that was written to it. The count is taken after
    // B's answer and may include later replies; that can only raise it, so it never makes the
    // check at the end fail wrongly.
    written_at_revoke = a.queued();
  }
  std::size_t read_from_a = 0;
  std::size_t registered_end = 0;     // where A's last "registered" reply ends
  std::vector<std::string> kinds;
  while (kinds.size() < kAsked) {
    // Looked at before every read from A, so that B's answer is noticed as early as possible. By
    // now part of A's bytes have been read, so they are added to those still queued.
    if (!revoked && b.readable(0)) {
      revoked = b.reply();
      written_at_revoke = read_from_a + a.queued();
    }
    if (!a.readable(0)) {
      // Nothing to read from A: sleep until either client has something. Once B has answered, its
      // events are set to 0, so no more input is waited for from it.
      pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), static_cast<short>(revoked ? 0 : POLLIN), 0}};
      ASSERT_GT(::poll(p, 2, 10000), 0) << "neither client was answered";
      continue;
    }
    auto body = a.reply();
    ASSERT_TRUE(body) << "status reply " << kinds.size();
    // Counts the five bytes of the frame's head too, as the queued bytes include them.
    read_from_a += 5 + body->size();
    // The text up to the first comma, such as {"status":"registered", which drops the members that
    // follow the state.
    const std::string kind = body->substr(0, body->find(','));
    if (kind == R"({"status":"registered")") registered_end = read_from_a;
    kinds.push_back(kind);
  }
  if (!revoked) revoked = b.reply();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, R"({"ok":true,"drain_confirmed":true})");
  // Without a "registered" reply the comparison below would hold trivially, with 0 on its left
  // side.
  EXPECT_GT(registered_end, 0u);
  EXPECT_LE(registered_end, written_at_revoke) << "a status copied before the revoke went out after it";
  // One change, seen in order: registered, then revoked.
  EXPECT_EQ(kinds.front(), R"({"status":"registered")");
  EXPECT_EQ(kinds.back(), R"({"status":"revoked")");
  // No "registered" reply may follow a "revoked" one anywhere in the list, which the checks on its
  // two ends would not show.
  EXPECT_TRUE(std::is_partitioned(kinds.begin(), kinds.end(),
                                  [](const std::string& k) { return k == R"({"status":"registered")"; }));
}

}  // namespace control_socket_test
