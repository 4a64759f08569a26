// The agent side of a per-agent daemon's Unix socket: which uid the server
// must run as, the kernel's word on who actually answered, and length-prefixed
// frames of up to 16 MiB (the local-IPC frame codec under that limit).
// Nothing is written on a connection before the peer's uid has been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/env_names.hpp"
#include "common/secret.hpp"
#include "ipc/error.hpp"

namespace vesk_sdk_ipc {

using Socket = boost::asio::local::stream_protocol::socket;

// The largest frame (type byte and body) sent or accepted.
inline constexpr std::size_t kMaxFrameLen = 16u * 1024 * 1024;

inline constexpr std::string_view kExpectedUidVar = brelk::vars::VESK_SDK_EXPECTED_PEER_UID;

// The error of the agent-side connection, in its own words: the frame
// codec's errors are wrapped once, where they leave the codec.
class ConnectionError {
 public:
  enum class Kind { Io, FrameTooLarge, PeerCredMismatch, PeerCredUnsupported, Errno };
  // An I/O failure; `text` is shown after "io error: ".
  static ConnectionError io(std::error_code code, std::string text);
  // A frame of `len` bytes past the limit `max` it was held to.
  static ConnectionError frame_too_large(std::uint32_t len, std::uint32_t max = kMaxFrameLen);
  static ConnectionError peer_cred_mismatch(std::uint32_t peer_uid, std::uint32_t expected_uid);
  static ConnectionError peer_cred_unsupported();
  static ConnectionError errno_error(int err);
  // A frame codec error: a frame over its limit is FrameTooLarge with that
  // limit (a length past 32 bits shown as 4294967295); an end of stream is
  // Io "failed to fill whole buffer"; any other failure is Io with the
  // system's text.
  static ConnectionError from_codec(const vesk_ipc::IpcError& e);

  Kind kind() const { return kind_; }
  // "io error: …", "frame too large: N bytes (max M bytes)", "peer
  // credentials check failed: peer uid P != expected uid E", "peer
  // credentials unsupported on this platform", "os error: ENOTCONN
  // (Transport endpoint is not connected)".
  std::string message() const;
  std::error_code io_code() const { return code_; }
  std::uint32_t frame_len() const { return a_; }
  std::uint32_t frame_max() const { return b_; }
  std::uint32_t peer_uid() const { return a_; }
  std::uint32_t expected_uid() const { return b_; }
  int errno_value() const { return static_cast<int>(a_); }

 private:
  explicit ConnectionError(Kind k) : kind_(k) {}
  Kind kind_;
  std::error_code code_;
  std::string text_;
  std::uint32_t a_ = 0;
  std::uint32_t b_ = 0;
};

struct PeerCredentials {
  std::int32_t pid = -1;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The uid the server behind `path` must run as: `expected_uid` (the value of
// VESK_SDK_EXPECTED_PEER_UID as the entry read it) when set, parsed
// strictly, else the owner of the socket when its parent directory has the
// same owner and is not group- or other-writable. Reads only file metadata.
// Failures are of the Io kind.
std::expected<std::uint32_t, ConnectionError> resolve_expected_peer_uid(std::string_view path,
                                                                 const std::optional<std::string>& expected_uid);

// SO_PEERCRED of a connected socket; Errno when the kernel refuses.
std::expected<PeerCredentials, ConnectionError> peer_identity(const Socket& socket);

// A connection whose peer passed the uid check.
struct IpcConnection {
  Socket socket;
  PeerCredentials peer;

  // Opens a connection to `path` and checks the peer's uid against the
  // resolved expectation (resolve_expected_peer_uid), before anything is
  // written; a mismatch closes it.
  static boost::asio::awaitable<std::expected<IpcConnection, ConnectionError>> connect(
      std::string path, std::optional<std::string> expected_uid);

  // One frame: the 4-byte big-endian length, then `frame`. Over the limit:
  // FrameTooLarge, nothing written.
  boost::asio::awaitable<std::expected<void, ConnectionError>> send_bytes(std::span<const std::uint8_t> frame);
  // One frame's bytes into zeroizing storage; a length over the limit is
  // refused (FrameTooLarge) before anything is allocated or read.
  boost::asio::awaitable<std::expected<brelk::SecretBytes, ConnectionError>> recv_bytes();
};

}  // namespace vesk_sdk_ipc
