#include "ipc/timed_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ipc/framing.hpp"
#include "socket_pair.hpp"

namespace timed_write_test {

using namespace std::chrono_literals;
using namespace vesk_ipc;
using namespace vesk_ipc::timed_write;
using ipc_test::Bytes;
using ipc_test::SocketPair;
using Kind = IpcError::Kind;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// Writes maximal frames until one fails; returns that failure, the number
// written in full, and how long the failing write took.
struct Stalled {
  WriteError error;
  int written = 0;
  Clock::duration took{};
};
boost::asio::awaitable<Stalled> write_until_stalled(TimedWriter& writer, const Bytes& payload) {
  for (int i = 0;; ++i) {
    const auto start = Clock::now();
    auto r = co_await writer.write_frame(0x42, payload);
    if (!r) co_return Stalled{std::move(r.error()), i, Clock::now() - start};
  }
}

TEST(TimedWrite, FramesWithinTheLimitArriveWhole) {
  SocketPair p;
  TimedWriter writer(p.a, 2s, OnExpiry::ShutdownWrite);
  const Bytes payload = pattern(framing::kMaxPayloadLen, 1);
  auto reader = p.spawn(p.b, [](ipc_test::Socket& s) -> boost::asio::awaitable<bool> {
    // More than the socket buffer holds, so some writes must wait for room.
    for (int i = 0; i < 16; ++i) {
      auto f = co_await framing::read_frame(s);
      if (!f || f->type != 0x42 || f->payload.size() != framing::kMaxPayloadLen) co_return false;
    }
    auto j = co_await framing::read_json_text(s);
    co_return j && j->view() == R"({"k":1})";
  }(p.b));
  for (int i = 0; i < 16; ++i) {
    auto w = p.run(p.a, writer.write_frame(0x42, payload));
    ASSERT_TRUE(w) << w.error().error.message();
  }
  ASSERT_TRUE(p.run(p.a, writer.write_json_frame(R"({"k":1})")));
  EXPECT_TRUE(SocketPair::get(std::move(reader)));
  EXPECT_FALSE(writer.expired());

  // Refused before anything is written.
  auto big = p.run(p.a, writer.write_frame(0x01, Bytes(framing::kMaxFrameLen)));
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().timed_out);
  EXPECT_EQ(big.error().error.message(), "message too large: 65537 bytes (max 65536)");
  auto empty = p.run(p.a, writer.write_json_frame(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error.kind(), Kind::InvalidPayload);
}

// The peer stops reading: the write that finds no room times out after the
// limit, the peer sees the stream end after the frames it was sent, and
// our reader of the same socket goes on.
TEST(TimedWrite, PeerThatStopsReadingTimesOutAndOnlyTheWriteSideEnds) {
  SocketPair p;
  TimedWriter writer(p.a, 300ms, OnExpiry::ShutdownWrite);
  auto pending_read = p.spawn(p.a, framing::read_frame(p.a));

  const Bytes payload = pattern(framing::kMaxPayloadLen, 7);
  auto stalled = p.run(p.a, write_until_stalled(writer, payload));
  EXPECT_TRUE(stalled.error.timed_out);
  EXPECT_EQ(stalled.error.error.io_error(), std::make_error_code(std::errc::timed_out));
  EXPECT_GE(stalled.took, 300ms);
  EXPECT_LT(stalled.took, 10s);
  EXPECT_TRUE(writer.expired());
  EXPECT_GT(stalled.written, 0);

  // The reader was not disturbed: a frame the peer sends now reaches it.
  ASSERT_TRUE(p.run(p.b, framing::write_frame(p.b, 0x07, Bytes{1, 2, 3})));
  auto got = SocketPair::get(std::move(pending_read));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, 0x07);

  // The peer reads every whole frame, then the stream ends inside the cut-off one.
  auto drained = p.run(p.b, [](ipc_test::Socket& s, int whole) -> boost::asio::awaitable<Kind> {
    for (int i = 0; i < whole; ++i) {
      auto f = co_await framing::read_frame(s);
      if (!f) co_return Kind::Io;
    }
    auto last = co_await framing::read_frame(s);
    co_return last ? Kind::UnknownMessageType : last.error().kind();
  }(p.b, stalled.written));
  EXPECT_EQ(drained, Kind::ConnectionClosed);

  // Later writes fail at once instead of waiting again.
  auto after = p.run(p.a, writer.write_frame(0x01, Bytes{1}));
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().timed_out);
}

TEST(TimedWrite, CloseOnExpiryEndsEveryOperationOnTheSocket) {
  SocketPair p;
  TimedWriter writer(p.a, 200ms, OnExpiry::Close);
  auto pending_read = p.spawn(p.a, framing::read_frame(p.a));
  auto stalled = p.run(p.a, write_until_stalled(writer, pattern(framing::kMaxPayloadLen, 3)));
  EXPECT_TRUE(stalled.error.timed_out);
  EXPECT_FALSE(p.a.is_open());
  auto got = SocketPair::get(std::move(pending_read));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Io);
}

// The shared writer of a connection that several tasks write to: their
// frames arrive whole and in one piece each, and a peer that stops reading
// costs a write no more than the limit, worded as the codec's I/O error.
TEST(TimedWrite, SharedWriterKeepsTasksFramesWholeAndWordsTheTimeOut) {
  // The sockets belong to the pair; the writer only borrows them.
  auto borrowed = [](ipc_test::Socket& s) { return std::shared_ptr<ipc_test::Socket>(std::shared_ptr<void>(), &s); };
  SocketPair p;
  SharedTimedWriter writer(borrowed(p.a), 2s, OnExpiry::ShutdownWrite);
  auto reader = p.spawn(p.b, [](ipc_test::Socket& s) -> boost::asio::awaitable<bool> {
    for (int i = 0; i < 12; ++i) {
      auto f = co_await framing::read_frame(s);
      if (!f || f->payload.size() != framing::kMaxPayloadLen) co_return false;
      const Bytes expected = pattern(framing::kMaxPayloadLen, f->type);
      if (!std::equal(expected.begin(), expected.end(), f->payload.span().begin())) co_return false;
    }
    co_return true;
  }(p.b));
  std::vector<std::future<bool>> tasks;
  for (std::uint8_t type = 1; type <= 3; ++type) {
    tasks.push_back(p.spawn(p.a, [](SharedTimedWriter& w, std::uint8_t t) -> boost::asio::awaitable<bool> {
      const Bytes payload = pattern(framing::kMaxPayloadLen, t);
      for (int i = 0; i < 4; ++i)
        if (!co_await w.write_frame(t, payload)) co_return false;
      co_return true;
    }(writer, type)));
  }
  for (auto& t : tasks) EXPECT_TRUE(SocketPair::get(std::move(t)));
  EXPECT_TRUE(SocketPair::get(std::move(reader)));

  SocketPair q;
  SharedTimedWriter stalled(borrowed(q.a), 250ms, OnExpiry::ShutdownWrite);
  auto failed = q.run(q.a, [](SharedTimedWriter& w) -> boost::asio::awaitable<std::expected<void, IpcError>> {
    const Bytes payload = pattern(framing::kMaxPayloadLen, 9);
    for (;;) {
      auto r = co_await w.write_frame(0x42, payload);
      if (!r) co_return r;
    }
  }(stalled));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "io: write timed out after 250 ms");
  EXPECT_TRUE(framing::missed_deadline(failed.error()));
  EXPECT_TRUE(stalled.expired());
}

}  // namespace timed_write_test
