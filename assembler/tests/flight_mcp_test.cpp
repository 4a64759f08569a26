// The MCP flight against the official TypeScript SDK's server: the _meta
// the resource server receives, the capability and bearer-lifetime gates,
// the session's end, and the envelope of the answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assembler/flight_mcp.hpp"
#include "common/codec.hpp"
#include "mcp_sdk_server.hpp"
#include "peer_process.hpp"
#include "flight_token.hpp"
#include "shared_runtime.hpp"

namespace vesk_assembler {
namespace flight_mcp_test {

using test_support::make_flight_token;
using test_support::run;
using nlohmann::json;
using test_support::SdkServer;
using Bytes = std::vector<std::uint8_t>;

// The same value goes into the minted token and into the sealing peer's input as n, so the sealed
// answer in the last test matches the token that has to open it.
constexpr std::uint64_t kCounter = 9;

// The fixed response key is shared by both ends: flight_token stores it as response_key, and the
// last test passes its hex form to the peer that seals the answer.
brelk::Secret<32> key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x21);
  return brelk::Secret<32>(k);
}

// The allowlist holds one entry with exactly one URL. Its service name svc-m is also the one
// flight_token hashes as the audience, so the two must change together.
DestinationPolicy policy_for(const std::string& url) {
  DestinationPolicy p;
  p.update({RsAllowlistEntry{"svc-m", "x", std::nullopt, {url}}});
  return p;
}

// The lifetime is the gap between the two times in the token, here 1000 and 1000 + lifetime. The
// default of 300 sits exactly on the limit for carrying a bearer, so tests can add one without
// tripping that gate.
FlightToken flight_token(std::uint64_t lifetime = 300) {
  FlightToken t;
  t.token_bytes = make_flight_token(kCounter, compute_aud_hash("svc-m"), 1000, 1000 + lifetime);
  t.response_key = key();
  return t;
}

// The bearer is optional and absent by default, so it must be emplaced before its token is set.
// Its presence is what brings the capability and lifetime gates into play.
void add_bearer(FlightToken& t) {
  t.bearer.emplace();
  t.bearer->access_token = brelk::SecretBytes::from_string("bearer-1");
}

// The default tool answers with the message the server received, which lets a test inspect what
// was sent by reading the answer. The transport selects carriage of the token in the MCP _meta.
ToolCallRequest call(const std::string& url, std::string tool = "record") {
  ToolCallRequest r;
  r.request_id = "m1";
  r.target_rs_url = url;
  r.tool = std::move(tool);
  r.transport = vesk_ipc::messages::assembler::TokenTransport::McpMeta;
  return r;
}

// Folds both results into one string, such as "200 sec" for an answer or the bare message for an
// error, so a single comparison covers status, body and failure.
std::string outcome(const std::expected<ToolCallResponse, McpFlightError>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->http_status) + " " + std::string(r->body.begin(), r->body.end());
}

vesk_http::ClientOptions options() { return flight_client_options(std::chrono::milliseconds(0)); }

// The tools/call message the server recorded (the "record" tool's answer).
json recorded(const std::expected<ToolCallResponse, McpFlightError>& r) {
  // The result is dereferenced unchecked, so the caller must first have established that the
  // flight succeeded.
  return json::parse(std::string(r->body.begin(), r->body.end()));
}

TEST(McpFlight, MetaOrderToolNameArgumentsAndTheSessionEnd) {
  for (const char* mode : {"stateful", "json", "stateless"}) {
    SCOPED_TRACE(mode);
    // A fresh server for each mode keeps its log to this one flight, which the check of the last
    // entry below relies on.
    SdkServer server({mode, "advertise"});
    auto token = flight_token();
    add_bearer(token);
    // The proof is 64 bytes of filler. The test compares it with what arrives and does not verify
    // it as a signature.
    token.pop_proof = Bytes(64, 0x5A);
    token.pop_envelope.emplace();
    token.pop_envelope->request_nonce.fill(0x01);
    token.pop_envelope->method_upper = "POST";
    token.pop_envelope->canonical_url = "http://127.0.0.1/mcp";
    auto r = call(server.url(), "Query_DB");
    // This name takes precedence over the request's own tool: the call is built with Query_DB, yet
    // the server must see record.
    r.mcp_tool_name = "record";
    r.tool_arguments = vesk_json::Value::array({1, 2});
    r.plaintext_request_body = Bytes{'h', 'i'};
    r.provider = "calendar";
    auto got = run(execute_mcp_flight(r, token, policy_for(server.url()), options()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->http_status, 200);
    const auto msg = recorded(got);
    EXPECT_EQ(msg["params"]["name"], "record");
    // An array of arguments is not sent as arguments, but the proof carries it.
    EXPECT_FALSE(msg["params"].contains("arguments"));
    // Member order is checked on the raw text because nlohmann's default object type sorts its
    // keys, so the order sent is lost once parsed.
    const std::string raw = std::string(got->body.begin(), got->body.end());
    EXPECT_LT(raw.find("\"vesk/tbac\""), raw.find("\"brelk\""));
    const auto& tbac = msg["params"]["_meta"]["vesk/tbac"];
    EXPECT_EQ(tbac["token"], brelk::codec::base64url_encode(token.token_bytes));
    EXPECT_EQ(tbac["pop"], brelk::codec::base64url_encode(token.pop_proof));
    // Only the presence of a ciphertext string is checked here, not its content.
    EXPECT_TRUE(tbac["enc"]["ct"].is_string());
    const auto& brelk_meta = msg["params"]["_meta"]["brelk"];
    EXPECT_EQ(brelk_meta["oauth_bearer"], "bearer-1");
    // The proof carries the arguments as compact JSON text, the five bytes [1,2], encoded as
    // base64url.
    EXPECT_EQ(brelk_meta["pop"]["tool_arguments"], brelk::codec::base64url_encode(Bytes{'[', '1', ',', '2', ']'}));
    const auto log = server.log();
    // Where there is a session, the flight's last request is the DELETE that ends it. A stateless
    // server has none to end, so the last request stays a POST.
    EXPECT_EQ(log.back()["method"], std::string(mode) == "stateless" ? "POST" : "DELETE");
    if (std::string(mode) != "stateless") {
      EXPECT_TRUE(log.back()["session"].is_string());
    }
  }
}

TEST(McpFlight, CapabilityAndBearerLifetimeGates) {
  // Started without "advertise", this server does not offer the capability that a call with a
  // bearer requires.
  SdkServer plain({"stateful"});
  auto with_bearer = flight_token();
  add_bearer(with_bearer);
  auto refused = run(execute_mcp_flight(call(plain.url()), with_bearer, policy_for(plain.url()), options()));
  EXPECT_EQ(outcome(refused),
            "MCP server does not advertise experimental.brelk-vesk-v7-2-5 capability; OAuth-protected calls require a "
            "§45.7.5-aware RSV");
  // The refusal must come before the tool call goes out, so no logged request body may mention
  // tools/call, whatever else was exchanged to learn the capabilities.
  for (const auto& entry : plain.log()) EXPECT_EQ(entry["body"].get<std::string>().find("tools/call"), std::string::npos);
  // Without a bearer the call is made whatever the server advertises.
  auto bare = run(execute_mcp_flight(call(plain.url()), flight_token(), policy_for(plain.url()), options()));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(recorded(bare)["params"]["_meta"]["brelk"].contains("oauth_bearer"));
  // A request that sets no arguments still sends an empty object, unlike the array case above,
  // where the member is left out.
  EXPECT_EQ(recorded(bare)["params"]["arguments"], json::object());

  // 301 is one second past the limit, and 0 is refused with the same text. This server lacks the
  // capability too, so getting the lifetime message shows that the lifetime gate is the one that
  // answers first.
  for (std::uint64_t lifetime : {301u, 0u}) {
    auto t = flight_token(lifetime);
    add_bearer(t);
    EXPECT_EQ(outcome(run(execute_mcp_flight(call(plain.url()), t, policy_for(plain.url()), options()))),
              "VESK token lifetime " + std::to_string(lifetime) +
                  "s exceeds the 300s sender-constraint floor for carrying an OAuth bearer; refusing to attach the "
                  "bearer");
  }
  // The URL is on the allowlist here, so the refusal can only come from the transport rule against
  // plain http to a remote host.
  EXPECT_EQ(outcome(run(execute_mcp_flight(call("http://rs.example/mcp"), flight_token(),
                                           policy_for("http://rs.example/mcp"), options()))),
            "MCP error: transport not supported: plain http:// to non-loopback host rs.example refused (use https://, "
            "or http:// on localhost for dev)");
  // One extra character after the allowed URL is enough to be refused.
  EXPECT_EQ(outcome(run(execute_mcp_flight(call(plain.url() + "x"), flight_token(), policy_for(plain.url()), options()))),
            "destination not in allowlist: " + plain.url() + "x");
}

TEST(McpFlight, SealedAnswersAndErrorResults) {
  SdkServer server({"json", "advertise"});
  // An independent Python peer seals "sec" under the shared key and counter, so the flight is
  // tested against another implementation and not against its own sealing code.
  const json sealed = brelk_test::run_peer(
      "python3", "aesgcm.py",
      json{{"seal_response", json::array({json{{"km", brelk::codec::hex_encode(key().span())},
                                               {"n", kCounter},
                                               {"plaintext", brelk::codec::hex_encode(Bytes{'s', 'e', 'c'})}}})}});
  // The peer answers in hex while the envelope travels as base64url, so the bytes are decoded and
  // encoded again.
  auto env = brelk::codec::hex_decode(sealed["sealed"][0].get<std::string>());
  const std::string ct = brelk::codec::base64url_encode(*env);
  // Each call runs a whole flight with a newly built token. Key and counter are the same every
  // time, so the one sealed envelope fits them all.
  auto flight = [&](vesk_json::Value args, std::string tool = "sealed") {
    auto r = call(server.url(), std::move(tool));
    r.tool_arguments = std::move(args);
    return outcome(run(execute_mcp_flight(r, flight_token(), policy_for(server.url()), options())));
  };
  EXPECT_EQ(flight({{"ct", ct}}), "200 sec");
  // A tool result marked as an error is still opened, but its status becomes 502 instead of 200.
  EXPECT_EQ(flight({{"ct", ct}, {"fail", true}}), "502 sec");
  // An error result without an envelope gives its plain text, also under 502.
  EXPECT_EQ(flight(vesk_json::Value::object(), "fails"), "502 it failed");
  // A padded or undecodable ct is no envelope: the text item is the answer.
  EXPECT_EQ(flight({{"ct", ct + "="}}), "200 not the envelope");
  // An envelope that decodes but does not open is a failure.
  EXPECT_EQ(flight({{"ct", brelk::codec::base64url_encode(Bytes{3, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})}}),
            "response decrypt: response decryption failed");
}

}  // namespace flight_mcp_test
}  // namespace vesk_assembler
