#include "ipc/framing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ipc/handshake.hpp"
#include "socket_pair.hpp"

namespace framing_test {

namespace asio = boost::asio;
using namespace vesk_ipc;
using namespace vesk_ipc::framing;
using ipc_test::be32;
using ipc_test::Bytes;
using ipc_test::concat;
using ipc_test::SocketPair;
using Kind = IpcError::Kind;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// A parse function as the records' readers provide: any JSON document.
std::expected<nlohmann::json, brelk::Error> parse_any(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(brelk::Error("not one JSON document"));
  return j;
}

TEST(TypedFrame, RoundTripsAtTheLengthBounds) {
  // N = 1 (empty payload), 2 and the largest N = 65536.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kMaxPayloadLen}) {
    SCOPED_TRACE(len);
    SocketPair p;
    const Bytes payload = pattern(len);
    auto reader = p.spawn(p.b, read_frame(p.b));
    auto written = p.run(p.a, write_frame(p.a, 0x2a, payload));
    ASSERT_TRUE(written) << written.error().message();
    auto frame = SocketPair::get(std::move(reader));
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->type, 0x2a);
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), payload);
  }
}

TEST(TypedFrame, EncodesHeaderTypeAndPayloadInOneBuffer) {
  auto empty = encode_frame(0x2a, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Bytes(empty->begin(), empty->end()), (Bytes{0, 0, 0, 1, 0x2a}));

  auto largest = encode_frame(0x01, pattern(65535));
  ASSERT_TRUE(largest);
  ASSERT_EQ(largest->size(), 65540u);
  EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 5), (Bytes{0, 1, 0, 0, 0x01}));

  auto too_large = encode_frame(0x01, pattern(65536));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "message too large: 65537 bytes (max 65536)");
}

TEST(TypedFrame, WriterRefusesAnOversizedPayloadWithoutWriting) {
  SocketPair p;
  auto r = p.run(p.a, write_frame(p.a, 0x01, pattern(65536)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::MessageTooLarge);
  EXPECT_EQ(r.error().size(), 65537u);
  // Nothing reached the peer: the next bytes it sees are a later frame's.
  ASSERT_TRUE(p.run(p.a, write_frame(p.a, 0x05, Bytes{9})));
  EXPECT_EQ(SocketPair::recv_raw(p.b, 6), (Bytes{0, 0, 0, 2, 0x05, 9}));
}

// A sender that checks its message before spending anything on it must be
// refused exactly what the writers would refuse, in the same words.
TEST(Frames, TheFitChecksRefuseWhatTheEncodersRefuse) {
  for (std::size_t len : {std::size_t{0}, kMaxPayloadLen, kMaxFrameLen, std::size_t{70000}}) {
    SCOPED_TRACE(len);
    auto fits = fits_frame(len);
    auto encoded = encode_frame(0x01, pattern(len));
    ASSERT_EQ(fits.has_value(), encoded.has_value());
    if (!fits) {
      EXPECT_EQ(fits.error().message(), encoded.error().message());
    }
  }
  for (std::size_t len : {std::size_t{1}, kMaxFrameLen, kMaxFrameLen + 1}) {
    SCOPED_TRACE(len);
    auto fits = fits_json_frame(len);
    auto encoded = encode_json_frame(std::string(len, ' '));
    ASSERT_EQ(fits.has_value(), encoded.has_value());
    if (!fits) {
      EXPECT_EQ(fits.error().message(), encoded.error().message());
    }
  }
  EXPECT_TRUE(fits_sized_frame(16, 16));
  ASSERT_FALSE(fits_sized_frame(17, 16));
  EXPECT_EQ(fits_sized_frame(17, 16).error().message(), "message too large: 17 bytes (max 16)");
}

TEST(TypedFrame, LargestFrameOnTheWireIsAccepted) {
  SocketPair p;
  auto reader = p.spawn(p.b, read_frame(p.b));
  SocketPair::send_raw(p.a, concat(concat(be32(65536), {0x07}), pattern(65535)));
  auto frame = SocketPair::get(std::move(reader));
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->type, 0x07);
  EXPECT_EQ(frame->payload.size(), 65535u);
}

TEST(TypedFrame, RefusesBadLengthsBeforeReadingTheBody) {
  struct Case {
    std::uint32_t n;
    std::string text;
  };
  for (const Case& c : {Case{0, "message too short: expected at least 1 bytes"},
                        Case{65537, "message too large: 65537 bytes (max 65536)"},
                        Case{0xffffffff, "message too large: 4294967295 bytes (max 65536)"}}) {
    SCOPED_TRACE(c.n);
    SocketPair p;
    SocketPair::send_raw(p.a, concat(be32(c.n), {'a', 'b', 'c'}));
    auto r = p.run(p.b, read_frame(p.b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // The body was left in the stream, unread.
    EXPECT_EQ(SocketPair::recv_raw(p.b, 3), (Bytes{'a', 'b', 'c'}));
  }
}

// End of stream anywhere in a frame, before its first byte included.
TEST(Frames, EndOfStreamIsConnectionClosed) {
  const std::vector<Bytes> prefixes = {{}, {0, 0}, concat(be32(10), {0x01, 'x', 'y'})};
  for (bool json : {false, true}) {
    for (const Bytes& prefix : prefixes) {
      SCOPED_TRACE(testing::Message() << "json=" << json << " prefix=" << prefix.size());
      SocketPair p;
      SocketPair::send_raw(p.a, prefix);
      p.a.close();
      auto err = json ? p.run(p.b, read_json_text(p.b)).error() : p.run(p.b, read_frame(p.b)).error();
      EXPECT_EQ(err.kind(), Kind::ConnectionClosed) << err.message();
    }
  }
}

// A peer that closes without reading what we sent it: the kernel reports the
// close to our next read as a reset, not as end of stream. It is still the
// peer hanging up, before or inside a frame.
TEST(Frames, PeerClosingWithOurBytesUnreadIsConnectionClosed) {
  const std::vector<Bytes> prefixes = {{}, concat(be32(10), {0x01, 'x'})};
  for (bool json : {false, true}) {
    for (const Bytes& prefix : prefixes) {
      SCOPED_TRACE(testing::Message() << "json=" << json << " prefix=" << prefix.size());
      SocketPair p;
      SocketPair::send_raw(p.a, {0, 0, 0, 2, 0x05, 9});  // left unread by b
      SocketPair::send_raw(p.b, prefix);
      p.b.close();
      auto err = json ? p.run(p.a, read_json_text(p.a)).error() : p.run(p.a, read_frame(p.a)).error();
      EXPECT_EQ(err.kind(), Kind::ConnectionClosed) << err.message();
    }
  }
}

// Deadlines: a silent peer is dropped at the idle limit, one that stalls
// inside a frame at the frame limit counted from the frame's first byte, and
// a frame that starts late but comes within its limit is read whole.
TEST(Frames, ReadsUnderDeadlines) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    Bytes sent;
    std::optional<std::chrono::milliseconds> idle;
    std::string error;  // empty: the frame is read
  } cases[] = {
      {"silent", {}, 150ms, "io: idle past the 150 ms limit"},
      {"half a frame", concat(be32(4), {0x01, 'a'}), std::nullopt, "io: stalled mid-frame past the 200 ms limit"},
      {"one length byte", {0}, 5000ms, "io: stalled mid-frame past the 200 ms limit"},
      {"whole frame", concat(be32(3), {0x01, 'a', 'b'}), 150ms, ""},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.name + (json ? " (json)" : ""));
      SocketPair p;
      SocketPair::send_raw(p.a, c.sent);
      const ReadDeadlines d{c.idle, 200ms};
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<IpcError> err;
      if (json) {
        if (auto r = p.run(p.b, read_json_text(p.b, d)); !r) err = r.error();
      } else {
        if (auto r = p.run(p.b, read_frame(p.b, d)); !r) err = r.error();
      }
      if (c.error.empty()) {
        EXPECT_FALSE(err) << err->message();
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.error);
      EXPECT_TRUE(missed_deadline(*err));
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    }
  }
  // The frame limit runs from the first byte: a frame that starts later
  // than the limit after the read began is still read. It comes in one
  // write, so no pause of this thread can stretch it past its own limit.
  SocketPair p;
  auto read = p.spawn(p.b, read_frame(p.b, ReadDeadlines{std::nullopt, 300ms}));
  std::this_thread::sleep_for(400ms);
  SocketPair::send_raw(p.a, concat(be32(3), {0x07, 'o', 'k'}));
  auto got = SocketPair::get(std::move(read));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, 0x07);
}

TEST(Frames, WriteToAGonePeerIsAnIoError) {
  SocketPair p;
  p.b.close();
  auto r = p.run(p.a, write_frame(p.a, 0x01, Bytes{1, 2, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_EQ(r.error().message(), "io: Broken pipe (os error 32)");
  auto j = p.run(p.a, write_json_frame(p.a, "{}"));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), Kind::Io);
}

// How a codec call on `on` ends when its caller is cancelled (terminal, on
// the socket's strand, as a task group cancels) while it waits on a silent
// peer: "cancelled" when operation_aborted was thrown, else what it
// returned.
template <class T>
std::string outcome_when_cancelled(Socket& on, asio::awaitable<T> call) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto done = asio::co_spawn(on.get_executor(), std::move(call), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  // Room to reach its wait; cancelled earlier, it ends at its first await.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::post(on.get_executor(), [signal] { signal->emit(asio::cancellation_type::terminal); });
  try {
    auto r = SocketPair::get(std::move(done));
    return r ? "completed" : "error: " + r.error().message();
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "cancelled" : std::string("threw ") + e.what();
  }
}

// A caller cancelled while it reads, writes or says hello gets the
// cancellation thrown, the way every cancelled wait ends, never an Io error
// "Operation canceled" that its task would report as the peer's fault.
TEST(Frames, ACancelledCallerGetsTheCancellationNotAnIoError) {
  using namespace std::chrono_literals;
  using handshake::IpcRole;
  struct Case {
    const char* name;
    std::function<std::string(SocketPair&)> run;
  } cases[] = {
      {"frame read", [](SocketPair& p) { return outcome_when_cancelled(p.b, read_frame(p.b)); }},
      {"frame read under deadlines",
       [](SocketPair& p) { return outcome_when_cancelled(p.b, read_frame(p.b, ReadDeadlines{10s, 10s})); }},
      {"JSON read inside a frame",
       [](SocketPair& p) {
         SocketPair::send_raw(p.a, concat(be32(8), {'{'}));
         return outcome_when_cancelled(p.b, read_json_text(p.b, ReadDeadlines{10s, 10s}));
       }},
      {"write to a peer that reads nothing",
       [](SocketPair& p) {
         // The socket's buffer filled first, so the frame waits for room.
         const Bytes chunk(4096, 0x55);
         while (::send(p.a.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
         }
         static const Bytes body(60000, 0x33);
         return outcome_when_cancelled(p.a, write_frame(p.a, 0x01, body));
       }},
      {"hello", [](SocketPair& p) { return outcome_when_cancelled(p.b, handshake::perform_handshake(p.b, IpcRole::Tqs)); }},
      {"hello under a deadline",
       [](SocketPair& p) {
         return outcome_when_cancelled(p.b, handshake::perform_handshake(p.b, IpcRole::Tqs, 10s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    EXPECT_EQ(c.run(p), "cancelled");
  }
}

TEST(JsonFrame, TextOfTheMaximumLengthRoundTrips) {
  SocketPair p;
  const std::string text = "\"" + std::string(65534, 'k') + "\"";
  ASSERT_EQ(text.size(), 65536u);
  auto reader = p.spawn(p.b, read_json_frame(p.b, parse_any));
  ASSERT_TRUE(p.run(p.a, write_json_frame(p.a, text)));
  auto value = SocketPair::get(std::move(reader));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->get<std::string>().size(), 65534u);
}

TEST(JsonFrame, OverlongTextIsRefusedOnBothSides) {
  const std::string text(65537, ' ');
  auto encoded = encode_json_frame(text);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "message too large: 65537 bytes (max 65536)");

  SocketPair p;
  SocketPair::send_raw(p.a, be32(65537));
  auto r = p.run(p.b, read_json_frame(p.b, parse_any));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message too large: 65537 bytes (max 65536)");
}

TEST(JsonFrame, ParseFailuresBecomeInvalidPayload) {
  // L = 0 reaches the parser as the empty text, which it refuses; so does
  // trailing garbage.
  for (const Bytes& frame : {be32(0), concat(be32(4), {'{', '}', ' ', 'x'})}) {
    SocketPair p;
    SocketPair::send_raw(p.a, frame);
    auto r = p.run(p.b, read_json_frame(p.b, parse_any));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid payload: not one JSON document");
  }
}

TEST(JsonFrame, WriterCallbackAndItsFailures) {
  auto ok = encode_json_frame([](brelk::SecretBytes& out) -> std::expected<void, brelk::Error> {
    out.append(std::string_view(R"({"type":"SessionHeartbeat"})"));
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->view()), std::string("\0\0\0\x1b", 4) + R"({"type":"SessionHeartbeat"})");

  auto refused = encode_json_frame([](brelk::SecretBytes&) -> std::expected<void, brelk::Error> {
    return std::unexpected(brelk::Error("key must be a string"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid payload: key must be a string");

  // A frame always carries one document, so an empty text is never framed.
  auto empty = encode_json_frame(std::string_view{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::InvalidPayload);
}

// One task reads while another writes the same socket, on both ends at once,
// on a multi-threaded pool. The volume is well above the socket buffers, so
// a codec that serialised reads and writes on one socket would dead-lock.
TEST(Frames, OneReaderAndOneWriterShareEachSocket) {
  SocketPair p;
  constexpr int kFrames = 48;
  auto writer = [](Socket& s, std::uint8_t tag) -> boost::asio::awaitable<bool> {
    for (int i = 0; i < kFrames; ++i) {
      Bytes payload = pattern(kMaxPayloadLen);
      payload[0] = static_cast<std::uint8_t>(i);
      if (!co_await write_frame(s, tag, payload)) co_return false;
    }
    co_return true;
  };
  auto reader = [](Socket& s, std::uint8_t tag) -> boost::asio::awaitable<bool> {
    const Bytes expected = pattern(kMaxPayloadLen);
    for (int i = 0; i < kFrames; ++i) {
      auto f = co_await read_frame(s);
      if (!f || f->type != tag || f->payload.size() != kMaxPayloadLen) co_return false;
      if (f->payload[0] != i || !std::equal(f->payload.begin() + 1, f->payload.end(), expected.begin() + 1))
        co_return false;
    }
    co_return true;
  };
  auto w_a = p.spawn(p.a, writer(p.a, 0xa0));
  auto w_b = p.spawn(p.b, writer(p.b, 0xb0));
  auto r_a = p.spawn(p.a, reader(p.a, 0xb0));
  auto r_b = p.spawn(p.b, reader(p.b, 0xa0));
  EXPECT_TRUE(SocketPair::get(std::move(w_a)));
  EXPECT_TRUE(SocketPair::get(std::move(w_b)));
  EXPECT_TRUE(SocketPair::get(std::move(r_a)));
  EXPECT_TRUE(SocketPair::get(std::move(r_b)));
}

}  // namespace framing_test
