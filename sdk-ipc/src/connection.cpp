#include "sdk_ipc/connection.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/cloexec.hpp"
#include "common/env.hpp"
#include "common/os_error.hpp"
#include "common/parse_int.hpp"
#include "common/peer_cred.hpp"

namespace vesk_sdk_ipc {

namespace asio = boost::asio;

IpcError IpcError::io(std::error_code code, std::string text) {
  IpcError e(Kind::Io);
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}
IpcError IpcError::frame_too_large(std::uint32_t len) {
  IpcError e(Kind::FrameTooLarge);
  e.a_ = len;
  return e;
}
IpcError IpcError::peer_cred_mismatch(std::uint32_t peer_uid, std::uint32_t expected_uid) {
  IpcError e(Kind::PeerCredMismatch);
  e.a_ = peer_uid;
  e.b_ = expected_uid;
  return e;
}
IpcError IpcError::peer_cred_unsupported() { return IpcError(Kind::PeerCredUnsupported); }
IpcError IpcError::errno_error(int err) {
  IpcError e(Kind::Errno);
  e.a_ = static_cast<std::uint32_t>(err);
  return e;
}

std::string IpcError::message() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + text_;
    case Kind::FrameTooLarge: return fmt::format("frame too large: {} bytes (max {} bytes)", a_, kMaxFrameLen);
    case Kind::PeerCredMismatch:
      return fmt::format("peer credentials check failed: peer uid {} != expected uid {}", a_, b_);
    case Kind::PeerCredUnsupported: return "peer credentials unsupported on this platform";
    case Kind::Errno: {
      const int err = static_cast<int>(a_);
      const char* name = ::strerrorname_np(err);
      return fmt::format("os error: {} ({})", name != nullptr ? name : std::to_string(err), std::strerror(err));
    }
  }
  return {};
}

namespace {

IpcError io_errno(int err) { return IpcError::io(std::error_code(err, std::generic_category()), brelk::os_error_text(err)); }

IpcError io_refusal(std::errc kind, std::string text) { return IpcError::io(std::make_error_code(kind), std::move(text)); }

IpcError io_of(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return IpcError::io(std::make_error_code(std::errc::connection_reset), "failed to fill whole buffer");
  return IpcError::io(std::error_code(ec.value(), std::generic_category()), brelk::os_error_text(ec.value()));
}

// The path with its last component removed, as text: "/a/b" -> "/a",
// "/a" -> "/", "b" -> "", "/" -> none.
std::optional<std::string> lexical_parent(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/" || p.empty()) return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return std::string("/");
  return parent;
}

}  // namespace

std::expected<std::uint32_t, IpcError> resolve_expected_peer_uid(std::string_view path,
                                                                 const std::optional<std::string>& expected_uid) {
  if (const auto& v = expected_uid) {
    auto n = brelk::parse_int<std::uint32_t>(*v);
    if (n) return *n;
    return std::unexpected(io_refusal(std::errc::invalid_argument,
                                      fmt::format("{}={} could not be parsed as u32: {}", kExpectedUidVar,
                                                  brelk::env::quote_escaped(*v), n.error().message())));
  }
  const std::string p(path);
  struct stat sock{};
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
  if ((dir.st_mode & 022) != 0) {
    return std::unexpected(io_refusal(
        std::errc::permission_denied,
        fmt::format("refusing inode-owner inference: parent directory {} is group/other-writable (mode 0o{:o}); set "
                    "VESK_SDK_EXPECTED_PEER_UID",
                    *parent, dir.st_mode & 07777)));
  }
  return sock.st_uid;
}

std::expected<PeerCredentials, IpcError> peer_identity(const Socket& socket) {
  auto cred = brelk::read_peer_cred(const_cast<Socket&>(socket).native_handle());
  if (!cred) return std::unexpected(IpcError::errno_error(cred.error()));
  return PeerCredentials{cred->pid, cred->uid, cred->gid};
}

asio::awaitable<std::expected<IpcConnection, IpcError>> IpcConnection::connect(std::string path,
                                                                                 std::optional<std::string> expected_uid) {
  auto expected = resolve_expected_peer_uid(path, expected_uid);
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  Socket socket(co_await asio::this_coro::executor);
  // Not handed on to a process spawned while the connection lives.
  boost::system::error_code ec = brelk::open_cloexec(socket, asio::local::stream_protocol());
  if (ec) co_return std::unexpected(io_of(ec));
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_of(ec));
  auto peer = peer_identity(socket);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (peer->uid != *expected) co_return std::unexpected(IpcError::peer_cred_mismatch(peer->uid, *expected));
  co_return IpcConnection{std::move(socket), *peer};
}

asio::awaitable<std::expected<void, IpcError>> IpcConnection::send_bytes(std::span<const std::uint8_t> frame) {
  if (frame.size() > kMaxFrameLen) {
    const auto shown = frame.size() > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                                : static_cast<std::uint32_t>(frame.size());
    co_return std::unexpected(IpcError::frame_too_large(shown));
  }
  const auto n = static_cast<std::uint32_t>(frame.size());
  const std::array<std::uint8_t, 4> len = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<asio::const_buffer, 2> bufs = {asio::buffer(len), asio::buffer(frame.data(), frame.size())};
  boost::system::error_code ec;
  co_await asio::async_write(socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_of(ec));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<brelk::SecretBytes, IpcError>> IpcConnection::recv_bytes() {
  std::array<std::uint8_t, 4> len{};
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_of(ec));
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                          (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  if (n > kMaxFrameLen) co_return std::unexpected(IpcError::frame_too_large(n));
  brelk::SecretBytes body(n);
  if (n > 0) {
    co_await asio::async_read(socket, asio::buffer(body.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_of(ec));
  }
  co_return body;
}

}  // namespace vesk_sdk_ipc
