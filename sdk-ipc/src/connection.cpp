/*
 * Opens a connection over a Unix socket and lets it carry frames only once the process at the
 * other end has proved to run under the expected uid. The uid is settled first, from an explicit
 * value or from who owns the socket file and its directory; then comes the connect, then the
 * comparison with the peer's credentials. Sending and receiving hand the work to the shared
 * framing code with one size limit. Failures of these steps come back as a ConnectionError value,
 * whose two numeric slots mean different things for each kind.
 */
#include "sdk_ipc/connection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/peer_cred.hpp"
#include "common/unix_connect.hpp"
#include "ipc/framing.hpp"

namespace vesk_sdk_ipc {

namespace asio = boost::asio;

ConnectionError ConnectionError::io(std::error_code code, std::string text) {
  ConnectionError e(Kind::Io);
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}
ConnectionError ConnectionError::frame_too_large(std::uint32_t len, std::uint32_t max) {
  ConnectionError e(Kind::FrameTooLarge);
  e.a_ = len;
  e.b_ = max;
  return e;
}
ConnectionError ConnectionError::peer_cred_mismatch(std::uint32_t peer_uid, std::uint32_t expected_uid) {
  ConnectionError e(Kind::PeerCredMismatch);
  e.a_ = peer_uid;
  e.b_ = expected_uid;
  return e;
}
ConnectionError ConnectionError::peer_cred_unsupported() { return ConnectionError(Kind::PeerCredUnsupported); }
// The errno goes into the unsigned slot a_ and is cast back to int in message(), so the value
// survives the round trip.
ConnectionError ConnectionError::errno_error(int err) {
  ConnectionError e(Kind::Errno);
  e.a_ = static_cast<std::uint32_t>(err);
  return e;
}

// Folds the codec's many error kinds into two: an oversized message keeps its numbers as
// FrameTooLarge, and the rest become Io with an error code a caller can compare.
ConnectionError ConnectionError::from_codec(const vesk_ipc::IpcError& e) {
  using K = vesk_ipc::IpcError::Kind;
  switch (e.kind()) {
    case K::MessageTooLarge: {
      // Saturates instead of truncating. With a 64-bit size_t, a plain cast would report
      // 4294967297 bytes as 1; here it shows as 4294967295.
      auto u32 = [](std::size_t n) {
        return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
      };
      return frame_too_large(u32(e.size()), u32(e.max()));
    }
    case K::ConnectionClosed:
      return io(std::make_error_code(std::errc::connection_reset), vesk_ipc::framing::io_failure_text(e));
    case K::Io: return io(e.io_error(), vesk_ipc::framing::io_failure_text(e));
    // Kinds without a case of their own count as a broken protocol and keep the codec's own text.
    default: return io(std::make_error_code(std::errc::protocol_error), e.message());
  }
}

std::string ConnectionError::message() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + text_;
    case Kind::FrameTooLarge: return fmt::format("frame too large: {} bytes (max {} bytes)", a_, b_);
    case Kind::PeerCredMismatch:
      return fmt::format("peer credentials check failed: peer uid {} != expected uid {}", a_, b_);
    case Kind::PeerCredUnsupported: return "peer credentials unsupported on this platform";
    case Kind::Errno: {
      const int err = static_cast<int>(a_);
      // Gives null for a number glibc has no name for; the decimal number is printed instead.
      const char* name = ::strerrorname_np(err);
      return fmt::format("os error: {} ({})", name != nullptr ? name : std::to_string(err), std::strerror(err));
    }
  }
  // Reached only if kind_ holds none of the values handled above.
  return {};
}

namespace {

ConnectionError io_errno(int err) { return ConnectionError::io(std::error_code(err, std::generic_category()), brelk::os_error_text(err)); }

ConnectionError io_refusal(std::errc kind, std::string text) { return ConnectionError::io(std::make_error_code(kind), std::move(text)); }

// A failed connect, in the system's words.
ConnectionError io_of(const boost::system::error_code& ec) {
  // Only the number is carried over from the Boost code; under the generic category it compares
  // equal to std::errc values.
  return ConnectionError::io(std::error_code(ec.value(), std::generic_category()), brelk::os_error_text(ec.value()));
}

// The path with its last component removed, as text: "/a/b" -> "/a",
// "/a" -> "/", "b" -> "", "/" -> none.
std::optional<std::string> lexical_parent(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Slashes alone, such as "///", have been trimmed to "/" by now and have no parent either.
  if (p == "/" || p.empty()) return std::nullopt;
  auto slash = p.rfind('/');
  // An empty string is not the same as none: the caller goes on to stat it, which fails with
  // ENOENT.
  if (slash == std::string::npos) return std::string();
  // Doubled separators leave a slash behind, which the loop below trims: "/a//b" is cut to "/a/"
  // and ends as "/a".
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return std::string("/");
  return parent;
}

}  // namespace

// An explicit uid wins and touches no file. Without one the socket's owner is taken, but only if
// its directory has the same owner and nobody else may write there, since whoever can write to the
// directory could put another socket at that path.
std::expected<std::uint32_t, ConnectionError> resolve_expected_peer_uid(std::string_view path,
                                                                 const std::optional<std::string>& expected_uid) {
  // A value that is present but malformed, the empty string included, is an error and never falls
  // back to inference.
  if (const auto& v = expected_uid) {
    auto n = brelk::parse_int<std::uint32_t>(*v);
    if (n) return *n;
    return std::unexpected(io_refusal(std::errc::invalid_argument,
                                      fmt::format("{}={} could not be parsed as u32: {}", kExpectedUidVar,
                                                  brelk::env::quote_escaped(*v), n.error().message())));
  }
  const std::string p(path);
  struct stat sock{};
  // stat follows symbolic links, so for a link this is the owner of its target, while the parent
  // below is taken from the path as written.
  if (::stat(p.c_str(), &sock) != 0) return std::unexpected(io_errno(errno));
  auto parent = lexical_parent(path);
  if (!parent) {
    return std::unexpected(io_refusal(std::errc::invalid_argument,
                                      "socket path has no parent directory; set VESK_SDK_EXPECTED_PEER_UID"));
  }
  struct stat dir{};
  if (::stat(parent->c_str(), &dir) != 0) return std::unexpected(io_errno(errno));
  if (dir.st_uid != sock.st_uid) {
    return std::unexpected(io_refusal(
        std::errc::permission_denied,
        fmt::format("refusing inode-owner inference: socket {} is owned by uid {} but its parent directory is owned "
                    "by uid {}; set VESK_SDK_EXPECTED_PEER_UID",
                    p, sock.st_uid, dir.st_uid)));
  }
  // 022 is the write bit for group and for others: 0755 passes, 0775 leaves 020 and is refused.
  // The sticky bit is no excuse, so 01777 is refused too.
  if ((dir.st_mode & 022) != 0) {
    return std::unexpected(io_refusal(
        std::errc::permission_denied,
        fmt::format("refusing inode-owner inference: parent directory {} is group/other-writable (mode 0o{:o}); set "
                    "VESK_SDK_EXPECTED_PEER_UID",
                    *parent, dir.st_mode & 07777)));
  }
  return sock.st_uid;
}

std::expected<PeerCredentials, ConnectionError> peer_identity(const Socket& socket) {
  // Asio's native_handle() is not a const member, hence the cast; the call only fetches the
  // descriptor.
  auto cred = brelk::read_peer_cred(const_cast<Socket&>(socket).native_handle());
  if (!cred) return std::unexpected(ConnectionError::errno_error(cred.error()));
  return PeerCredentials{cred->pid, cred->uid, cred->gid};
}

// Both arguments are taken by value because the coroutine starts only when awaited and must own
// what it reads after a suspension. An unusable uid ends it before a socket is opened.
asio::awaitable<std::expected<IpcConnection, ConnectionError>> IpcConnection::connect(std::string path,
                                                                                 std::optional<std::string> expected_uid) {
  auto expected = resolve_expected_peer_uid(path, expected_uid);
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  Socket socket(co_await asio::this_coro::executor);
  // Close-on-exec, so not handed on to a process spawned while the
  // connection lives; a path no socket address holds is an Io error.
  if (auto ec = co_await brelk::connect_unix(socket, path); ec) co_return std::unexpected(io_of(ec));
  auto peer = peer_identity(socket);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  // Returning here destroys the local socket and so closes it, before a frame has passed in either
  // direction.
  if (peer->uid != *expected) co_return std::unexpected(ConnectionError::peer_cred_mismatch(peer->uid, *expected));
  co_return IpcConnection{std::move(socket), *peer};
}

// The span is not copied here, so the caller must keep its bytes alive until the awaited result
// arrives.
asio::awaitable<std::expected<void, ConnectionError>> IpcConnection::send_bytes(std::span<const std::uint8_t> frame) {
  auto sent = co_await vesk_ipc::framing::write_sized_frame(socket, frame, kMaxFrameLen);
  if (!sent) co_return std::unexpected(ConnectionError::from_codec(sent.error()));
  co_return std::expected<void, ConnectionError>{};
}

// The end of the stream has no result of its own: it arrives as an Io error, and a reading loop
// must treat it as the way out.
asio::awaitable<std::expected<brelk::SecretBytes, ConnectionError>> IpcConnection::recv_bytes() {
  auto got = co_await vesk_ipc::framing::read_sized_frame(socket, kMaxFrameLen);
  if (!got) co_return std::unexpected(ConnectionError::from_codec(got.error()));
  co_return std::move(*got);
}

}  // namespace vesk_sdk_ipc
