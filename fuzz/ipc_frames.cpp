// Typed and JSON frames read off a real socket pair, and the hello of the
// handshake. The first byte picks which; the rest is what the peer sends.
// Every frame read must re-encode to exactly the bytes it came from, so the
// frames read so far always form a prefix of the stream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "fuzz.hpp"
#include "ipc/framing.hpp"
#include "ipc/handshake.hpp"

namespace ipc_frames_fuzz {

namespace asio = boost::asio;
using vesk_ipc::framing::Socket;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<void> send(Socket& s, Bytes bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  s.shutdown(Socket::shutdown_send, ec);
}

asio::awaitable<void> receive(Socket& s, bool json, Bytes& reencoded) {
  for (;;) {
    if (json) {
      auto text = co_await vesk_ipc::framing::read_json_text(s);
      if (!text) co_return;
      auto frame = vesk_ipc::framing::encode_json_frame(text->view());
      // The empty text is read but never written.
      if (!frame) co_return;
      reencoded.insert(reencoded.end(), frame->span().begin(), frame->span().end());
    } else {
      auto frame = co_await vesk_ipc::framing::read_frame(s);
      if (!frame) co_return;
      auto again = vesk_ipc::framing::encode_frame(frame->type, frame->payload.span());
      BRELK_FUZZ_CHECK(again.has_value());
      reencoded.insert(reencoded.end(), again->span().begin(), again->span().end());
    }
  }
}

}  // namespace ipc_frames_fuzz

BRELK_FUZZ_ENTRY(ipc_frames)(const std::uint8_t* data, std::size_t size) {
  auto [mode, rest] = brelk_fuzz::select({data, size});
  if (mode % 3 == 2) {
    auto hello = vesk_ipc::handshake::IpcHandshake::decode(rest);
    if (hello) {
      auto bytes = hello->encode();
      BRELK_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), rest.begin()));
    }
    return 0;
  }
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Bytes sent(rest.begin(), rest.end());
  Bytes reencoded;
  asio::co_spawn(io, send(a, sent), asio::detached);
  asio::co_spawn(io, receive(b, mode % 3 == 1, reencoded), asio::detached);
  io.run();
  BRELK_FUZZ_CHECK(reencoded.size() <= sent.size() && std::equal(reencoded.begin(), reencoded.end(), sent.begin()));
  return 0;
}
