/*
 * Runs the hello exchange that opens an IPC connection: each side sends one fixed-size frame with
 * its protocol, version numbers and role, reads the other's, and goes on only when the major
 * versions agree. perform_handshake chooses the path with or without a deadline, and both end in
 * exchange, which encodes, writes, reads, decodes and validates in that order. Failures come back
 * as IpcError values, except a cancellation, which is thrown on. The peer's role is decoded but
 * not compared with what the caller expects; require_peer_role is a separate step on the returned
 * hello.
 */
#include "ipc/handshake.hpp"

#include <exception>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_select.hpp"
#include "common/log.hpp"
#include "ipc/framing.hpp"
#include "io_failure.hpp"

namespace vesk_ipc::handshake {
namespace {

namespace asio = boost::asio;
using framing::Socket;
using HelloResult = std::expected<IpcHandshake, IpcError>;

constexpr std::string_view kLogTarget = "vesk_ipc::handshake";

// Big-endian, so bytes 0x01 0x02 give 0x0102 (258). Nothing is checked here: the caller must know
// that at + 1 lies inside the span, as decode does through its length test.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// The counterpart of be16; out must have room for two bytes.
void put_be16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

// Whole seconds print as seconds and the rest as milliseconds: 5000 ms gives "5 s", 1500 ms gives
// "1500 ms". Parts below a millisecond are cut off.
std::string render_duration(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == d.zero()) return fmt::format("{} s", duration_cast<seconds>(d).count());
  return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
}

asio::awaitable<HelloResult> exchange(Socket& socket, IpcRole own_role) {
  const IpcHandshake local = IpcHandshake::local(own_role);
  // A named local, so the bytes stay alive in the coroutine frame while the write is suspended.
  const auto hello = local.encode();
  // Write before reading: two peers that start at once must not wait on
  // each other.
  if (auto w = co_await framing::write_frame(socket, kHandshakeType, hello); !w) {
    co_return std::unexpected(std::move(w.error()));
  }
  auto frame = co_await framing::read_frame(socket);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // Checked before decoding, because the payload of another message type could be long enough to
  // pass for a hello.
  if (frame->type != kHandshakeType) {
    co_return std::unexpected(
        IpcError::handshake_failed(fmt::format("expected handshake (0x00), got 0x{:02x}", frame->type)));
  }
  auto peer = IpcHandshake::decode(frame->payload);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (auto v = IpcHandshake::validate(local, *peer); !v) co_return std::unexpected(std::move(v.error()));
  // A differing minor version is only logged and the handshake still succeeds; a differing major
  // has already ended it in validate.
  if (peer->minor != local.minor) {
    brelk::log::warn(kLogTarget,
                     fmt::format("minor version difference with peer (role={})", role_name(peer->role)),
                     {brelk::log::field("local_minor", unsigned{local.minor}),
                      brelk::log::field("remote_minor", unsigned{peer->minor})});
  }
  co_return *peer;
}

asio::awaitable<HelloResult> exchange_within(Socket& socket, IpcRole own_role,
                                             std::chrono::steady_clock::duration deadline) {
  // On expiry the exchange is cancelled and awaited, so the pending read is
  // gone (and its buffer wiped) before this returns. Cut short, it reports
  // its own cancellation: past the deadline, that is the deadline.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = co_await brelk::async::with_timeout(exchange(socket, own_role), deadline);
  // A success is passed on even if it came late, but an error only if it came before the deadline.
  // With 5 s, a refusal after 2 s goes out unchanged, while an error at 5 s or later becomes "no
  // hello from peer within 5 s".
  if (outcome && (*outcome || std::chrono::steady_clock::now() - started < deadline)) co_return std::move(*outcome);
  co_return std::unexpected(
      IpcError::handshake_failed(fmt::format("no hello from peer within {}", render_duration(deadline))));
}

}  // namespace

std::string_view role_name(IpcRole role) {
  switch (role) {
    case IpcRole::Supervisor: return "Supervisor";
    case IpcRole::Authenticator: return "Authenticator";
    case IpcRole::Tqs: return "Tqs";
    case IpcRole::Agent: return "Agent";
    case IpcRole::Assembler: return "Assembler";
  }
  // Reached when the value matches no case above, which an enum can hold after a cast.
  return "Unknown";
}

// Sets the role alone; the other fields keep their defaults. exchange both sends this value and
// validates the peer against it.
IpcHandshake IpcHandshake::local(IpcRole role) {
  IpcHandshake h;
  h.role = role;
  return h;
}

// Offsets 0, 2, 4 and 6 hold the 16-bit numbers and offset 8 the role. decode reads the same
// offsets, so the two must change together.
std::array<std::uint8_t, kHelloLen> IpcHandshake::encode() const {
  std::array<std::uint8_t, kHelloLen> out{};
  put_be16(&out[0], protocol);
  put_be16(&out[2], major);
  put_be16(&out[4], minor);
  put_be16(&out[6], patch);
  out[8] = static_cast<std::uint8_t>(role);
  return out;
}

std::expected<IpcHandshake, IpcError> IpcHandshake::decode(std::span<const std::uint8_t> payload) {
  // Makes the fixed offsets below valid. A longer payload is accepted and its extra bytes are not
  // looked at.
  if (payload.size() < kHelloLen) return std::unexpected(IpcError::message_too_short(kHelloLen));
  const std::uint8_t role = payload[8];
  // Tested on the raw byte, before the cast, so that an IpcRole is never made from 0x00 or from
  // 0x06 and above.
  if (role < 1 || role > 5) {
    return std::unexpected(IpcError::invalid_payload(fmt::format("unknown IPC role: 0x{:02x}", role)));
  }
  IpcHandshake h;
  h.protocol = be16(payload, 0);
  h.major = be16(payload, 2);
  h.minor = be16(payload, 4);
  h.patch = be16(payload, 6);
  h.role = static_cast<IpcRole>(role);
  return h;
}

std::expected<void, IpcError> IpcHandshake::validate(const IpcHandshake& local, const IpcHandshake& peer) {
  if (local.major != peer.major) return std::unexpected(IpcError::version_mismatch(local.major, peer.major));
  return {};
}

std::expected<void, IpcError> require_peer_role(const IpcHandshake& hello, IpcRole expected) {
  if (hello.role == expected) return {};
  return std::unexpected(IpcError::handshake_failed(
      fmt::format("peer role {}, expected {}", role_name(hello.role), role_name(expected))));
}

// Without a deadline the exchange has no time limit of its own. The socket is held by reference
// and must outlive the awaited call.
asio::awaitable<std::expected<IpcHandshake, IpcError>> perform_handshake(
    Socket& socket, IpcRole own_role, std::optional<std::chrono::steady_clock::duration> deadline) {
  std::exception_ptr failure;
  try {
    if (deadline) co_return co_await exchange_within(socket, own_role, *deadline);
    co_return co_await exchange(socket, own_role);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the machinery itself can throw here: an allocation, or the
  // caller's cancellation, which io_failure passes on.
  co_return std::unexpected(detail::io_failure(failure));
}

}  // namespace vesk_ipc::handshake
