/*
 * Checks the client that sends AS requests through the supervisor's socket: the layout of a
 * request, when a relay counts as available, and how a reply becomes an HTTP status with a body or
 * an error. FakeRelay plays the supervisor, recording the hello and the request frame and
 * answering with what its handler returns. relay_post takes an optional socket path and fails
 * without one, while relay_call is given a path directly. Several tests end by checking that the
 * relay recorded no request, which proves that the client stopped before sending it.
 */
#include <gtest/gtest.h>

#include <string>

#include "as_client/relay.hpp"
#include "support.hpp"

namespace vesk_auth::as_relay_client {
namespace {

using as_client_test::Bytes;
using as_client_test::FakeRelay;
using as_client_test::run;
using as_client_test::TempDir;

const Bytes kNoBody;

// A success becomes "ok", the status and the body, so a reply of 100 without a body reads "ok 100
// " with a space at the end.
std::string outcome_text(const std::expected<RelayReply, RelayClientError>& r) {
  if (r) return "ok " + std::to_string(r->status) + " " + std::string(r->body.begin(), r->body.end());
  return r.error().message();
}

TEST(RelayRequest, EncodesPathEmptyBearerAndBody) {
  // 0x000e is 14, the length of the path in big-endian order. Two length bytes, 14 characters and
  // two zero bytes for the empty bearer make the 18 bytes checked below.
  Bytes expected = {0x00, 0x0e};
  std::string path = "/v1/agent/x3dh";
  expected.insert(expected.end(), path.begin(), path.end());
  expected.insert(expected.end(), {0x00, 0x00});
  EXPECT_EQ(encode_request(path, kNoBody), expected);
  EXPECT_EQ(encode_request(path, kNoBody).size(), 18u);

  // The assembler's form: a bearer, then the body.
  Bytes body = {0xAA, 0xBB};
  // The bearer carries its own length, 00 03 for "tok". The body has none and simply runs to the
  // end of the payload.
  auto with_bearer = encode_request("/p", body, "tok");
  EXPECT_EQ(with_bearer, (Bytes{0x00, 0x02, '/', 'p', 0x00, 0x03, 't', 'o', 'k', 0xAA, 0xBB}));
}

// A value made only of spaces and tabs, or one that is not UTF-8, counts as no relay. Blankness is
// judged without changing the value, so a path with a leading space is returned with that space.
TEST(RelayAvailability, NeedsASetNonBlankUtf8Value) {
  struct Case {
    std::optional<std::string> value;
    bool available;
  } cases[] = {{std::nullopt, false}, {"", false}, {" \t ", false}, {"\xff\xfe", false}, {" /run/x.sock", true}};
  for (const auto& c : cases) {
    brelk::env::Snapshot env;
    if (c.value) env.set("VESK_AUTH_SUPERVISOR_SOCK", *c.value);
    const auto socket = relay_socket(env);
    EXPECT_EQ(socket.has_value(), c.available) << c.value.value_or("<unset>");
    if (socket) {
      EXPECT_EQ(*socket, *c.value);  // untrimmed
    }
  }
  // With no socket the call fails with this message; it does not look for another way to the AS.
  auto r = run(relay_post(std::nullopt, "/v3/register_agent", kNoBody));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VESK_AUTH_SUPERVISOR_SOCK is not set, so there is no relay path to the AS");
}

TEST(RelayCall, SendsHelloAndOneRequestFrameAndReadsTheReply) {
  TempDir dir;
  FakeRelay relay(dir.file("sup.sock"), [](const FakeRelay::Request&) {
    return FakeRelay::status(200, {'h', 'i'});
  });
  Bytes body = {1, 2, 3};
  auto r = run(relay_post(dir.file("sup.sock"), "/v1/agent/x3dh", body));
  EXPECT_EQ(outcome_text(r), "ok 200 hi");
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The first four bytes are 10 in big-endian order, and ten bytes follow them.
  EXPECT_EQ(seen[0].hello, (Bytes{0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02}));
  EXPECT_EQ(seen[0].type, 0x7E);
  // The count includes the type byte: 1, then 18 for the path and bearer fields, then 3 for the
  // body, so 22 against a payload of 21.
  EXPECT_EQ(seen[0].count, 1u + 18u + 3u);
  EXPECT_EQ(seen[0].payload, encode_request("/v1/agent/x3dh", body));
}

// The reply payload starts with a two-byte status, 00 C8 being 200, so a single byte is a
// truncated reply. Values below 100 are the supervisor's own answers: 1 means the budget is spent,
// while 0 and 99 are refusals. From 100 on, the status and body are passed to the caller, even for
// a 404. A frame of the request type 0x7e is not accepted as a reply.
TEST(RelayCall, ReplyStatusAndFrameTable) {
  struct Case {
    const char* name;
    FakeRelay::Reply reply;
    std::string expected;
  } cases[] = {
      {"status 0", FakeRelay::status(0), RelayClientError::refused().message()},
      {"status 1", FakeRelay::status(1),
       "the supervisor's per-connection AS relay budget is spent — one relayed call per connection; open a new "
       "connection"},
      {"status 99", FakeRelay::status(99),
       "the supervisor refused this AS relay request (see the supervisor log for the reason — a confined caller is "
       "not told which guard fired)"},
      {"status 100 empty", FakeRelay::status(100), "ok 100 "},
      {"status 404 body", FakeRelay::status(404, {'n', 'o'}), "ok 404 no"},
      {"one byte", FakeRelay::Reply{0x85, {0x00}}, "AS relay io: truncated relay reply"},
      {"type 0x86", FakeRelay::Reply{0x86, {0x00, 0xC8}}, "AS relay io: unexpected relay reply type 0x86"},
      {"type 0x7e", FakeRelay::Reply{0x7E, {0x00, 0xC8}}, "AS relay io: unexpected relay reply type 0x7e"},
      {"closed", FakeRelay::Reply{0x85, {}, true}, "AS relay io: connection closed"},
  };
  for (const auto& c : cases) {
    // A new directory for each case gives each relay an unused socket path.
    TempDir dir;
    FakeRelay relay(dir.file("sup.sock"), [&](const FakeRelay::Request&) { return c.reply; });
    auto r = run(relay_call(dir.file("sup.sock"), "/v3/register_agent", kNoBody));
    EXPECT_EQ(outcome_text(r), c.expected) << c.name;
  }
}

// The peer's role is learned in the handshake, ahead of the request frame, so a request body does
// not reach a process with the wrong role.
TEST(RelayCall, RefusesAPeerThatIsNotTheSupervisorBeforeSendingAnything) {
  TempDir dir;
  FakeRelay relay(dir.file("sup.sock"), [](const FakeRelay::Request&) { return FakeRelay::status(200); },
                  /*role=*/3);
  auto r = run(relay_call(dir.file("sup.sock"), "/v3/register_agent", Bytes{9, 9}));
  EXPECT_EQ(outcome_text(r), "AS relay handshake: handshake failed: peer role Tqs, expected Supervisor");
  EXPECT_TRUE(relay.requests().empty());
}

TEST(RelayCall, ConnectFailureDeadlineAndOversizedRequest) {
  TempDir dir;
  auto missing = run(relay_call(dir.file("absent.sock"), "/v3/register_agent", kNoBody));
  EXPECT_EQ(outcome_text(missing), "connect to supervisor for AS relay: No such file or directory (os error 2)");

  FakeRelay silent(dir.file("sup.sock"), [](const FakeRelay::Request&) {
    FakeRelay::Reply r;
    // The relay takes the request but does not answer, so the 200 ms limit passed below is what
    // ends the call.
    r.hang = true;
    return r;
  });
  auto late = run(relay_call(dir.file("sup.sock"), "/v3/register_agent", kNoBody, std::nullopt,
                             std::chrono::milliseconds(200)));
  EXPECT_EQ(outcome_text(late), "AS relay io: relay deadline exceeded");

  // 4 + 18 + 65,514 = 65,536 payload bytes: refused before anything is written.
  FakeRelay relay(dir.file("other.sock"), [](const FakeRelay::Request&) { return FakeRelay::status(200); });
  Bytes big(65514, 0x41);
  // The type byte is counted as well, which gives 65,537, one over the limit. With this path, a
  // body of 65,513 bytes would be the largest that fits.
  auto too_big = run(relay_call(dir.file("other.sock"), "/v3/register_agent", big));
  EXPECT_EQ(outcome_text(too_big), "AS relay io: message too large: 65537 bytes (max 65536)");
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace vesk_auth::as_relay_client
