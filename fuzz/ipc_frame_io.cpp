// The frame reader's socket steps, with the bytes arriving in pieces. Input:
// a mode byte, a plan (a count byte, then that many piece sizes), then the
// stream.
//   mode 0, 1: typed or JSON frames read off a socket pair while the peer
//              sends the stream piece by piece; the frames and the error
//              that ends the read must be those of the stream sent at once.
//   mode 2:    the scattered receive into two buffers whose sizes are the
//              first two plan entries, resumed after each piece; the buffers
//              must hold the stream's first bytes and nothing else.
//   mode 3:    the gathered send of a head and a body (split at the first
//              plan entry) from an offset (the second): the peer must
//              receive exactly the rest of head ‖ body.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "frame_io.hpp"
#include "fuzz.hpp"
#include "ipc/framing.hpp"

namespace ipc_frame_io_fuzz {

namespace asio = boost::asio;
using vesk_ipc::IpcError;
using vesk_ipc::framing::Socket;
using vesk_ipc::detail::Step;
using Bytes = std::vector<std::uint8_t>;

struct Plan {
  std::vector<std::size_t> pieces;  // each 1 to 256
  brelk_fuzz::Input stream;
};

Plan plan_of(brelk_fuzz::Input in) {
  Plan p;
  if (in.empty()) return p;
  const std::size_t count = std::min<std::size_t>(in[0] % 8 + 1, in.size() - 1);
  for (std::size_t i = 0; i < count; ++i) p.pieces.push_back(std::size_t{in[1 + i]} + 1);
  p.stream = in.subspan(1 + count);
  // Bounded, so one input stays quick; the modes that send without reading
  // at once stop before a socket pair's buffer could fill.
  if (p.stream.size() > 64 * 1024) p.stream = p.stream.first(64 * 1024);
  return p;
}

// What a read of the whole stream produced: each frame's bytes as written
// again, then the error that ended it.
struct Reading {
  std::vector<Bytes> frames;
  std::optional<IpcError> end;
};

asio::awaitable<void> send_in_pieces(Socket& s, brelk_fuzz::Input stream, std::vector<std::size_t> pieces) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = pieces.empty() ? stream.size() : std::min(pieces[i % pieces.size()], stream.size() - at);
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(stream.data() + at, n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    at += written;
    // Lets the reader run against what has arrived so far.
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
  }
  boost::system::error_code ec;
  s.shutdown(Socket::shutdown_send, ec);
}

// Closes its end when the read stops, so a sender with bytes left is told
// instead of waiting for room.
asio::awaitable<void> receive(Socket& s, bool json, Reading& out) {
  struct Closer {
    Socket& s;
    ~Closer() {
      boost::system::error_code ec;
      s.close(ec);
    }
  } closer{s};
  for (;;) {
    if (json) {
      auto text = co_await vesk_ipc::framing::read_json_text(s);
      if (!text) {
        out.end = text.error();
        co_return;
      }
      out.frames.emplace_back(text->span().begin(), text->span().end());
    } else {
      auto frame = co_await vesk_ipc::framing::read_frame(s);
      if (!frame) {
        out.end = frame.error();
        co_return;
      }
      Bytes bytes(1 + frame->payload.size());
      bytes[0] = frame->type;
      std::copy(frame->payload.span().begin(), frame->payload.span().end(), bytes.begin() + 1);
      out.frames.push_back(std::move(bytes));
    }
  }
}

Reading read_stream(brelk_fuzz::Input stream, std::vector<std::size_t> pieces, bool json) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Reading r;
  asio::co_spawn(io, send_in_pieces(a, stream, std::move(pieces)), asio::detached);
  asio::co_spawn(io, receive(b, json, r), asio::detached);
  io.run();
  return r;
}

void frames_in_pieces(const Plan& p, bool json) {
  const Reading whole = read_stream(p.stream, {}, json);
  const Reading pieces = read_stream(p.stream, p.pieces, json);
  BRELK_FUZZ_CHECK(whole.end.has_value() && pieces.end.has_value());
  BRELK_FUZZ_CHECK(whole.frames == pieces.frames);
  BRELK_FUZZ_CHECK(*whole.end == *pieces.end);
}

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { BRELK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

void scattered_receive(const Plan& p) {
  if (p.pieces.size() < 2) return;
  Bytes first(p.pieces[0] - 1), second(p.pieces[1] * 3);
  const std::size_t want = first.size() + second.size();
  Pair pair;
  std::size_t done = 0, at = 0;
  auto drain = [&] {
    for (;;) {
      const Step step = vesk_ipc::detail::recv_scattered(pair.fd[1], first, second, done);
      if (step.kind != Step::Kind::Progress) return step;
      if (done == want) {
        BRELK_FUZZ_CHECK(step.bytes == 0);  // nothing asked, nothing read
        return step;
      }
      BRELK_FUZZ_CHECK(step.bytes > 0 && step.bytes <= want - done);
      done += step.bytes;
    }
  };
  // Once the buffers are full nothing reads the pair any more: more pieces
  // would only fill its socket buffer (a few hundred small sends do, as each
  // costs far more than its bytes) and then block the sender for good.
  for (std::size_t i = 0; at < p.stream.size() && done < want; ++i) {
    const std::size_t n = std::min(p.pieces[i % p.pieces.size()], p.stream.size() - at);
    BRELK_FUZZ_CHECK(::send(pair.fd[0], p.stream.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                     static_cast<ssize_t>(n));
    at += n;
    const Step step = drain();
    if (done < want) BRELK_FUZZ_CHECK(step.kind == Step::Kind::WouldBlock);
  }
  ::shutdown(pair.fd[0], SHUT_WR);
  const Step last = drain();
  const std::size_t expect = std::min(want, p.stream.size());
  BRELK_FUZZ_CHECK(done == expect);
  if (done < want)
    BRELK_FUZZ_CHECK(last.kind == Step::Kind::Failed && last.error.kind() == IpcError::Kind::ConnectionClosed);
  Bytes got(first);
  got.insert(got.end(), second.begin(), second.end());
  BRELK_FUZZ_CHECK(std::equal(p.stream.begin(), p.stream.begin() + static_cast<std::ptrdiff_t>(expect), got.begin()));
}

void gathered_send(const Plan& p) {
  if (p.pieces.size() < 2) return;
  const std::size_t split = std::min(p.pieces[0] - 1, p.stream.size());
  const auto head = p.stream.first(split);
  const auto body = p.stream.subspan(split);
  const std::size_t start = std::min(p.pieces[1] - 1, p.stream.size());
  Pair pair;
  std::size_t done = start;
  while (done < p.stream.size()) {
    const Step step = vesk_ipc::detail::send_gathered(pair.fd[0], head, body, done);
    BRELK_FUZZ_CHECK(step.kind == Step::Kind::Progress && step.bytes > 0);
    done += step.bytes;
  }
  BRELK_FUZZ_CHECK(done == p.stream.size());
  ::shutdown(pair.fd[0], SHUT_WR);
  Bytes got;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(pair.fd[1], buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  BRELK_FUZZ_CHECK(std::equal(got.begin(), got.end(), p.stream.begin() + static_cast<std::ptrdiff_t>(start),
                              p.stream.end()));
}

}  // namespace ipc_frame_io_fuzz

BRELK_FUZZ_ENTRY(ipc_frame_io)(const std::uint8_t* data, std::size_t size) {
  auto [mode, rest] = brelk_fuzz::select({data, size});
  const Plan p = plan_of(rest);
  switch (mode % 4) {
    case 0: frames_in_pieces(p, false); break;
    case 1: frames_in_pieces(p, true); break;
    case 2: scattered_receive(p); break;
    default: gathered_send(p); break;
  }
  return 0;
}
