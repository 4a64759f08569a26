/*
 * Runs the handshake over a socket pair and checks the hello that goes out, the verdict on good
 * and bad peer hellos, and the outcome when the peer closes or stays silent. One end runs
 * perform_handshake; the other runs a second handshake or plays the peer by hand with hello()
 * payloads, raw reads and closes. The exchange is spawned first and its result collected after the
 * peer has acted, because it cannot finish before that. The silent-peer test instead lets the
 * deadline end it.
 */
#include "ipc/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "ipc/framing.hpp"
#include "socket_pair.hpp"

namespace handshake_test {

using namespace vesk_ipc;
using namespace vesk_ipc::handshake;
using ipc_test::Bytes;
using ipc_test::SocketPair;
using Kind = IpcError::Kind;
using namespace std::chrono_literals;

// A hello payload with the given fields, as a peer might send it.
Bytes hello(std::uint16_t protocol, std::uint16_t major, std::uint16_t minor, std::uint16_t patch,
            std::uint8_t role) {
  // High byte first, then the low byte that the cast keeps: minor 5 becomes 00 05.
  auto be = [](std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; };
  Bytes out;
  // The order of this list is the order on the wire. Four two-byte fields put the role at index 8
  // of a 9-byte payload.
  for (auto v : {protocol, major, minor, patch}) out = ipc_test::concat(out, be(v));
  out.push_back(role);
  return out;
}

TEST(Handshake, TwoPeersCompleteAndLearnEachOthersRole) {
  SocketPair p;
  // One side with a deadline, as a server runs it; the other without.
  auto left = p.spawn(p.a, perform_handshake(p.a, IpcRole::Authenticator, 5s));
  auto right = p.spawn(p.b, perform_handshake(p.b, IpcRole::Tqs));
  // Both sides are already spawned here, since each needs the other's hello before it can finish.
  auto l = SocketPair::get(std::move(left));
  auto r = SocketPair::get(std::move(right));
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(l->role, IpcRole::Tqs);
  EXPECT_EQ(r->role, IpcRole::Authenticator);
  EXPECT_EQ(l->major, 0);
  EXPECT_EQ(l->minor, 5);
}

TEST(Handshake, HelloOnTheWire) {
  SocketPair p;
  auto ours = p.spawn(p.a, perform_handshake(p.a, IpcRole::Tqs));
  // The length prefix 0x0A counts the type byte and the 9-byte payload but not itself, so the
  // whole frame is 4 + 10 = 14 bytes.
  EXPECT_EQ(SocketPair::recv_raw(p.b, 14),
            (Bytes{0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x03}));
  // This exchange was given no deadline, so the close is what ends its wait for a hello.
  p.b.close();
  EXPECT_EQ(SocketPair::get(std::move(ours)).error().kind(), Kind::ConnectionClosed);
}

// What the exchange makes of the peer's first frame.
TEST(Handshake, PeerHellos) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    std::string error;  // empty: accepted
    std::size_t warnings;
  };
  // The major must match; a different minor passes with a warning, and other protocol or patch
  // numbers pass without one. The payload length is a minimum: 8 bytes fail, while 12 pass with
  // the last three ignored.
  const std::vector<Case> cases = {
      {"major 1", 0x00, hello(1, 1, 5, 0, 3), "version mismatch: local 0, remote 1", 0},
      {"minor 4", 0x00, hello(1, 0, 4, 0, 3), "", 1},
      {"protocol 7, patch 9", 0x00, hello(7, 0, 5, 9, 5), "", 0},
      {"type 7", 0x07, hello(1, 0, 5, 0, 3), "handshake failed: expected handshake (0x00), got 0x07", 0},
      {"8 bytes", 0x00, Bytes(8, 0), "message too short: expected at least 9 bytes", 0},
      {"role 0", 0x00, hello(1, 0, 5, 0, 0), "invalid payload: unknown IPC role: 0x00", 0},
      {"role 6", 0x00, hello(1, 0, 5, 0, 6), "invalid payload: unknown IPC role: 0x06", 0},
      {"12 bytes", 0x00, ipc_test::concat(hello(1, 0, 5, 0, 4), {0xff, 0xff, 0xff}), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    // A new capture for each case, in place before the exchange starts, keeps one case's warnings
    // out of the next count.
    brelk::log::Capture log;
    auto ours = p.spawn(p.a, perform_handshake(p.a, IpcRole::Authenticator));
    ASSERT_TRUE(p.run(p.b, framing::write_frame(p.b, c.type, c.payload)));
    auto r = SocketPair::get(std::move(ours));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->role, static_cast<IpcRole>(c.payload[8]));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Checked on both paths, so a refused hello that also logged a warning would fail here.
    EXPECT_EQ(log.count(brelk::log::Level::Warn), c.warnings);
  }
}

TEST(Handshake, MinorDifferenceWarningNamesRoleAndBothMinors) {
  SocketPair p;
  brelk::log::Capture log;
  auto ours = p.spawn(p.a, perform_handshake(p.a, IpcRole::Authenticator));
  ASSERT_TRUE(p.run(p.b, framing::write_frame(p.b, 0x00, hello(1, 0, 4, 0, 3))));
  // The exchange has to be over before the log is searched, or the warning might not be there yet.
  ASSERT_TRUE(SocketPair::get(std::move(ours)));
  auto events = log.find("minor version difference with peer (role=Tqs)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, brelk::log::Level::Warn);
  EXPECT_EQ(events[0].target, "vesk_ipc::handshake");
  EXPECT_EQ(events[0].get("local_minor"), "5");
  EXPECT_EQ(events[0].get("remote_minor"), "4");
}

TEST(Handshake, PeerThatClosesWithoutAHelloIsConnectionClosed) {
  SocketPair p;
  auto ours = p.spawn(p.a, perform_handshake(p.a, IpcRole::Assembler, 5s));
  // Taking our whole hello first leaves nothing unread, so the peer's end of stream is an orderly
  // one, unlike in the next test.
  SocketPair::recv_raw(p.b, 14);
  p.b.shutdown(ipc_test::Socket::shutdown_send);
  auto r = SocketPair::get(std::move(ours));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection closed");
}

// A peer that hangs up without reading our hello leaves it unread in its
// socket; that close is still the peer going away, not an I/O failure.
TEST(Handshake, PeerThatClosesWithOurHelloUnreadIsConnectionClosed) {
  SocketPair p;
  auto ours = p.spawn(p.a, perform_handshake(p.a, IpcRole::Assembler, 5s));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (p.b.available() < 14 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // The loop also ends at its time limit, so this separates a hello that never arrived from a
  // wrong result after the close.
  ASSERT_EQ(p.b.available(), 14u);
  p.b.close();
  auto r = SocketPair::get(std::move(ours));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ConnectionClosed) << r.error().message();
}

// A silent peer must not hold the caller past its deadline, and the pending
// read must really be gone: a hello that arrives later stays in the socket.
TEST(Handshake, SilentPeerRunsIntoTheDeadline) {
  SocketPair p;
  const auto start = std::chrono::steady_clock::now();
  auto r = p.run(p.a, perform_handshake(p.a, IpcRole::Supervisor, 100ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::HandshakeFailed);
  EXPECT_EQ(r.error().message(), "handshake failed: no hello from peer within 100 ms");
  // The lower bound catches giving up early; the upper one leaves room for a slow machine.
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 2s);

  // A read still pending from the timed-out exchange could take bytes of this frame, and
  // read_frame would then not get it whole.
  ASSERT_TRUE(p.run(p.b, framing::write_frame(p.b, 0x00, hello(1, 0, 5, 0, 2))));
  auto late = p.run(p.a, framing::read_frame(p.a));
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->payload.size(), 9u);
}

}  // namespace handshake_test
