#include "mcp_attach_proxy/ipc_client.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ipc/framing.hpp"
#include "ipc/handshake.hpp"
#include "ipc/messages/assembler.hpp"

namespace vesk_mcp_attach_proxy::ipc_client {

namespace asio = boost::asio;
namespace hs = vesk_ipc::handshake;
using vesk_sdk_ipc::ConnectionError;
using vesk_sdk_ipc::IpcConnection;

std::string AttachError::message() const {
  switch (kind_) {
    case Kind::Routing: return "route derivation failed (fail-closed): " + detail_;
    case Kind::Ipc: return "assembler IPC transport error: " + detail_;
    case Kind::Rejected: return "assembler rejected the request: " + detail_;
    case Kind::Protocol: return "assembler IPC protocol violation: " + detail_;
  }
  return detail_;
}

AttachError AttachError::too_large_for_assembler(ConnectionError e) {
  std::string text = fmt::format("request too large for the assembler: {} bytes (max {} bytes)", e.frame_len(), e.frame_max());
  return AttachError(Kind::Ipc, std::move(text), std::move(e));
}

std::expected<brelk::SecretBytes, AttachError> frame_message(const ToolCallRequest& request) {
  auto enc = request.encode();
  if (!enc) return std::unexpected(AttachError::protocol(enc.error().message()));
  brelk::SecretBytes frame(enc->body.size() + 1);
  frame.data()[0] = enc->type;
  if (enc->body.size() > 0) std::memcpy(frame.data() + 1, enc->body.data(), enc->body.size());
  return frame;
}

std::expected<ToolCallResponse, AttachError> decode_reply(std::span<const std::uint8_t> frame) {
  namespace type = vesk_ipc::messages::assembler::type;
  if (frame.empty()) return std::unexpected(AttachError::protocol("empty assembler response frame"));
  const auto body = frame.subspan(1);
  switch (frame[0]) {
    case type::kToolCallResponse: {
      auto r = ToolCallResponse::from_json(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!r) return std::unexpected(AttachError::protocol("ToolCallResponse decode: " + r.error().message()));
      return std::move(*r);
    }
    case type::kRequestRejected: {
      auto r = vesk_ipc::messages::assembler::RequestRejected::decode(body);
      if (!r) return std::unexpected(AttachError::protocol("RequestRejected decode: " + r.error().message()));
      return std::unexpected(AttachError::rejected(std::move(r->reason)));
    }
    case type::kPendingNotification: return std::unexpected(AttachError::rejected(std::string(kPendingText)));
    default: return std::unexpected(AttachError::protocol(fmt::format("unexpected assembler message type 0x{:02x}", frame[0])));
  }
}

namespace {

// The hello on a fresh connection: ours as Agent, the assembler's as
// Assembler, within `limit` (an assembler that took the connection but never
// answers would otherwise hold every call behind this one). Failures to read
// or write are I/O; a hello that does not come in time, or comes in the
// wrong shape, breaks the protocol.
asio::awaitable<std::expected<void, AttachError>> hello(IpcConnection& conn, std::chrono::steady_clock::duration limit) {
  auto peer = co_await hs::perform_handshake(conn.socket, hs::IpcRole::Agent, limit);
  if (!peer) {
    const auto& e = peer.error();
    using K = vesk_ipc::IpcError::Kind;
    if (e.kind() == K::Io || e.kind() == K::ConnectionClosed)
      co_return std::unexpected(AttachError::ipc(ConnectionError::from_codec(e)));
    co_return std::unexpected(AttachError::protocol("handshake: " + e.message()));
  }
  if (peer->role != hs::IpcRole::Assembler) {
    co_return std::unexpected(
        AttachError::protocol(fmt::format("handshake: peer role {} is not Assembler", hs::role_name(peer->role))));
  }
  co_return std::expected<void, AttachError>{};
}

// One connection: connect and check, hello, the request, the reply, close.
asio::awaitable<std::expected<brelk::SecretBytes, AttachError>> one_exchange(std::string path,
                                                                            std::optional<std::string> expected_uid,
                                                                            std::chrono::steady_clock::duration hello_limit,
                                                                            std::span<const std::uint8_t> frame) {
  auto conn = co_await IpcConnection::connect(std::move(path), std::move(expected_uid));
  if (!conn) co_return std::unexpected(AttachError::ipc(std::move(conn.error())));
  auto greeted = co_await hello(*conn, hello_limit);
  if (!greeted) co_return std::unexpected(std::move(greeted.error()));
  auto sent = co_await conn->send_bytes(frame);
  if (!sent) co_return std::unexpected(AttachError::ipc(std::move(sent.error())));
  auto got = co_await conn->recv_bytes();
  if (!got) co_return std::unexpected(AttachError::ipc(std::move(got.error())));
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<AssemblerIpcClient>, AttachError>> AssemblerIpcClient::connect(
    std::string socket_path, std::optional<std::string> expected_uid) {
  // The assembler serves one request per connection, so this one carries
  // none: it only shows who answers. The assembler warns of it as a failed
  // handshake (it never sees our hello), and on a lazy seat it starts the
  // seat's pair, which the first call would do anyway.
  {
    auto checked = co_await IpcConnection::connect(socket_path, expected_uid);
    if (!checked) co_return std::unexpected(AttachError::ipc(std::move(checked.error())));
  }
  co_return std::make_shared<AssemblerIpcClient>(std::move(socket_path), std::move(expected_uid));
}

asio::awaitable<std::expected<ToolCallResponse, AttachError>> AssemblerIpcClient::exchange(
    const ToolCallRequest& request) {
  auto frame = frame_message(request);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // The assembler reads one typed frame of at most 65,536 bytes (type byte
  // and body) and drops the connection on a longer one without a word, which
  // would come back as a broken stream. Such a request is refused here,
  // before a connection is opened or a hello awaited: nothing is written and
  // no other call waits for it. (The 16 MiB limit of the connection layer
  // lies beyond this one.)
  if (auto fits = vesk_ipc::framing::fits_frame(frame->size() - 1); !fits)
    co_return std::unexpected(AttachError::too_large_for_assembler(ConnectionError::from_codec(fits.error())));
  std::expected<brelk::SecretBytes, AttachError> reply = std::unexpected(AttachError::protocol(""));
  {
    auto guard = co_await lock_.lock();
    auto op = one_exchange(path_, expected_uid_, hello_limit_, frame->span());
    reply = co_await std::move(op);
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_reply(reply->span());
}

}  // namespace vesk_mcp_attach_proxy::ipc_client
