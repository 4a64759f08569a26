// The proxy flight's relay through the supervisor, against a scripted
// supervisor on a real Unix socket.
#include <gtest/gtest.h>

#include "assembler/rsv_relay_client.hpp"
#include "fake_as.hpp"
#include "socket_root.hpp"
#include "flight_token.hpp"
#include "shared_runtime.hpp"

namespace vesk_assembler::rsv_relay {
namespace {

using test_support::run;
using test_support::Bytes;
using test_support::FakeRelay;

// Gives a reply as "ok", status and body, and a failure as its message, so each case is one string
// comparison. An empty body leaves a trailing space, as in "ok 201 ".
std::string text(const std::expected<RelayReply, RelayClientError>& r) {
  if (r) return "ok " + std::to_string(r->status) + " " + std::string(r->body.begin(), r->body.end());
  return r.error().message();
}

TEST(RsvRelay, AvailabilityAndTheRequestFrame) {
  std::string sock;  // the supervisor socket as the settings hold it
  // A setting of nothing but whitespace counts as unset, so the post fails with a configuration
  // message and not with a connect error.
  sock = " \t ";
  EXPECT_FALSE(relay_available(sock));
  EXPECT_FALSE(relay_preferred(sock));
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes{1}))),
            "VESK_ASSEMBLER_SUPERVISOR_SOCK is not set, so there is no relay path to the RSV");

  test_support::SocketRoot dir;
  FakeRelay relay(dir / "sup.sock", [](const FakeRelay::Request&) { return FakeRelay::status(200, {'o', 'k'}); });
  sock = dir / "sup.sock";
  EXPECT_TRUE(relay_available(sock));
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes{'{', '}'}))), "ok 200 ok");
  // The same call with a bearer, so that the two recorded payloads differ in the bearer field and
  // the body.
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::string_view("bearer-1"), Bytes{'x'}))), "ok 200 ok");
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The hello as the assembler, then one frame of type 0x7E.
  EXPECT_EQ(seen[0].hello, (Bytes{0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 5, 0, 0, 5}));
  EXPECT_EQ(seen[0].type, 0x7E);
  // The payload is a two-byte big-endian length and the path, then a two-byte length and the
  // bearer, then the body, which has no length and runs to the end. A missing bearer is sent as
  // length 0.
  EXPECT_EQ(seen[0].payload, (Bytes{0, 6, '/', 'p', 'r', 'o', 'x', 'y', 0, 0, '{', '}'}));
  // Here the length 8 covers bearer-1, and the final x is the body.
  EXPECT_EQ(seen[1].payload, (Bytes{0, 6, '/', 'p', 'r', 'o', 'x', 'y', 0, 8, 'b', 'e', 'a', 'r', 'e', 'r', '-', '1', 'x'}));
}

TEST(RsvRelay, SizeLimitIsCheckedBeforeConnecting) {
  std::string sock;  // the supervisor socket as the settings hold it
  test_support::SocketRoot dir;
  FakeRelay relay(dir / "sup.sock", [](const FakeRelay::Request&) { return FakeRelay::status(201); });
  sock = dir / "sup.sock";
  // 2 + 6 + 2 = 10 bytes of header: a body of 65,525 makes exactly 65,535.
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes(65525, 'a')))), "ok 201 ");
  // The largest request that fits must arrive whole, which fixes the limit at exactly 65,535 bytes
  // of payload.
  EXPECT_EQ(relay.requests().back().payload.size(), 65535u);
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes(65526, 'a')))),
            "RSV relay refused: this request is 65536 bytes and one IPC frame carries at most 65535. Refused whole "
            "rather than truncated — a short ProxyReq would surface at the RSV as an AEAD decrypt error");
  // Two posts were made but only one connection was seen, so the oversized one was refused without
  // reaching the supervisor.
  EXPECT_EQ(relay.connections(), 1u);
}

TEST(RsvRelay, RepliesAndFailures) {
  std::string sock;  // the supervisor socket as the settings hold it
  test_support::SocketRoot dir;
  // Builds replies with a chosen type and raw payload, for the malformed cases that the status
  // helper is not used for.
  auto reply = [](std::uint8_t type, Bytes payload) {
    FakeRelay::Reply r;
    r.type = type;
    r.payload = std::move(payload);
    return r;
  };
  // Statuses below 100 are the supervisor's own answers and become errors: 1 means the budget is
  // spent, while 0 and 99 read as a refusal. From 100 up the status is passed through as the
  // RSV's, so 99 and 100 test both sides of the boundary.
  struct Case {
    FakeRelay::Reply reply;
    std::string want;
  } cases[] = {
      {FakeRelay::status(0), "the supervisor refused this RSV relay request (see the supervisor log for the reason — a "
                             "confined caller is not told which guard fired)"},
      {FakeRelay::status(99), "the supervisor refused this RSV relay request (see the supervisor log for the reason — a "
                              "confined caller is not told which guard fired)"},
      {FakeRelay::status(1), "the supervisor's per-connection relay budget is spent — one relayed call per connection; "
                             "open a new connection"},
      {FakeRelay::status(100), "ok 100 "},
      {reply(0x85, {0}), "RSV relay io: truncated relay reply"},
      {reply(0x84, {0, 200}), "RSV relay io: unexpected relay reply type 0x84"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own socket path, so no relay binds where an earlier one was listening.
    const auto path = dir / ("s" + std::to_string(n++) + ".sock");
    FakeRelay relay(path, [&](const FakeRelay::Request&) { return c.reply; });
    sock = path;
    EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes{}))), c.want);
  }

  // Only the supervisor may read the bearer.
  FakeRelay impostor(dir / "tqs.sock", [](const FakeRelay::Request&) { return FakeRelay::status(200); }, 3);
  sock = dir / "tqs.sock";
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::string_view("secret"), Bytes{}))),
            "RSV relay handshake: handshake failed: peer role Tqs, expected Supervisor");
  // The role is checked before the request is sent, so the bearer never reached this peer.
  EXPECT_TRUE(impostor.requests().empty());

  // Nothing has been bound at this path, so the connect itself fails and the system's error text
  // is passed on.
  sock = dir / "absent.sock";
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes{}))),
            "connect to supervisor for RSV relay: No such file or directory (os error 2)");

  // This relay accepts the request but never answers, so only the caller's deadline can end the
  // wait.
  FakeRelay silent(dir / "silent.sock", [](const FakeRelay::Request&) {
    FakeRelay::Reply r;
    r.hang = true;
    return r;
  });
  sock = dir / "silent.sock";
  // The short deadline of 300 ms is passed explicitly to keep the test quick.
  EXPECT_EQ(text(run(relay_proxy_post(sock, std::nullopt, Bytes{}, std::chrono::milliseconds(300)))),
            "RSV relay io: relay deadline exceeded");
}

}  // namespace
}  // namespace vesk_assembler::rsv_relay
