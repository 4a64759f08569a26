// The version and role hello that opens every typed-frame channel between two
// daemons. Both ends run the same exchange: write the own hello, then read the
// peer's, so two peers starting at once never wait on each other.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/error.hpp"

namespace vesk_ipc::handshake {

// The role a peer claims; one byte on the wire.
enum class IpcRole : std::uint8_t {
  Supervisor = 1,
  Authenticator = 2,
  Tqs = 3,
  Agent = 4,
  Assembler = 5,
};

// Diagnostic rendering: the bare variant name ("Tqs").
std::string_view role_name(IpcRole role);

// The message type of the hello frame.
inline constexpr std::uint8_t kHandshakeType = 0x00;
// Length of the hello payload.
inline constexpr std::size_t kHelloLen = 9;

struct IpcHandshake {
  std::uint16_t protocol = 1;
  std::uint16_t major = 0;
  std::uint16_t minor = 5;
  std::uint16_t patch = 0;
  IpcRole role = IpcRole::Supervisor;

  // The hello this program sends for `role`.
  static IpcHandshake local(IpcRole role);

  // The 9-byte payload: four big-endian u16 fields and the role byte.
  std::array<std::uint8_t, kHelloLen> encode() const;

  // Fewer than 9 bytes gives MessageTooShort(9); a role byte outside 1..5
  // gives InvalidPayload "unknown IPC role: 0x{:02x}". Bytes after the ninth
  // are ignored.
  static std::expected<IpcHandshake, IpcError> decode(std::span<const std::uint8_t> payload);

  // VersionMismatch(local.major, peer.major) when the majors differ; the
  // other fields are not compared here.
  static std::expected<void, IpcError> validate(const IpcHandshake& local, const IpcHandshake& peer);
};

// Runs the exchange on a connected socket and returns the peer's hello;
// whether the peer's role is acceptable is the caller's decision. A minor
// version difference is logged as a warning and accepted. Read and write
// failures are returned unchanged; a first frame of another type gives
// HandshakeFailed.
//
// With a deadline, a peer that has not completed its hello in time gives
// HandshakeFailed "no hello from peer within {deadline}"; the pending read is
// cancelled and the connection is of no further use. Servers pass one so a
// silent peer cannot stall their accept loop. A cancelled caller gets
// operation_aborted thrown, as from the frame codec.
boost::asio::awaitable<std::expected<IpcHandshake, IpcError>> perform_handshake(
    boost::asio::local::stream_protocol::socket& socket, IpcRole own_role,
    std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);

// Refuses a hello whose role is not `expected`: HandshakeFailed "peer role
// {actual}, expected {expected}" (the roles by name). A peer that may claim any
// role needs no such check; one that receives secrets or commands does.
std::expected<void, IpcError> require_peer_role(const IpcHandshake& hello, IpcRole expected);

}  // namespace vesk_ipc::handshake
