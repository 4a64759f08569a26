/*
 * Sends one proxy request to the RSV through the supervisor's socket and returns its reply.
 * relay_proxy_post checks the socket setting, encodes the payload, checks its size, and only then
 * starts the exchange, whose failures become RelayClientError kinds that message() puts into
 * words.
 */
#include "assembler/rsv_relay_client.hpp"

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/secret.hpp"

namespace vesk_assembler::rsv_relay {

namespace asio = boost::asio;

// Connect, Handshake and Io append the text that came with the failure; the other kinds have fixed
// wording, with TooLarge adding the sizes.
std::string RelayClientError::message() const {
  switch (kind_) {
    case Kind::NotConfigured: return "VESK_ASSEMBLER_SUPERVISOR_SOCK is not set, so there is no relay path to the RSV";
    case Kind::Connect: return "connect to supervisor for RSV relay: " + text_;
    case Kind::Handshake: return "RSV relay handshake: " + text_;
    case Kind::Io: return "RSV relay io: " + text_;
    case Kind::TooLarge:
      return fmt::format(
          "RSV relay refused: this request is {} bytes and one IPC frame carries at most {}. Refused whole rather than "
          "truncated — a short ProxyReq would surface at the RSV as an AEAD decrypt error",
          size_, kMaxPayload);
    case Kind::Refused:
      return "the supervisor refused this RSV relay request (see the supervisor log for the reason — a confined caller "
             "is not told which guard fired)";
    case Kind::BudgetSpent:
      return "the supervisor's per-connection relay budget is spent — one relayed call per connection; open a new "
             "connection";
  }
  return text_;
}

// A value made only of whitespace counts as not configured, just like an empty one.
bool relay_available(std::string_view supervisor_sock) { return !brelk::env::trim_whitespace(supervisor_sock).empty(); }

std::vector<std::uint8_t> encode_request(std::string_view path, std::optional<std::string_view> token,
                                         std::span<const std::uint8_t> body) {
  return vesk_ipc::relay::encode_request(path, token, body);
}

// The socket path, token and body are views, so their storage must outlive the awaited call. One
// call makes one exchange; nothing is retried here.
asio::awaitable<std::expected<RelayReply, RelayClientError>> relay_proxy_post(std::string_view supervisor_sock,
                                                                             std::optional<std::string_view> token,
                                                                             std::span<const std::uint8_t> body,
                                                                             std::chrono::steady_clock::duration deadline) {
  using K = RelayClientError::Kind;
  if (!relay_available(supervisor_sock)) co_return std::unexpected(RelayClientError(K::NotConfigured));
  auto payload = encode_request("/proxy", token, body);
  // The guard keeps the pointer and size taken here, so the payload must not be resized,
  // reassigned or moved from afterwards. Being a local object, it acts on each way out, including
  // the size refusal below.
  brelk::WipeGuard wipe_payload(payload.data(), payload.size());
  // The limit applies to the encoded payload, not to the body alone. A payload of exactly
  // kMaxPayload bytes passes; one byte more is refused, and its size goes into the error for the
  // message.
  if (payload.size() > kMaxPayload) co_return std::unexpected(RelayClientError(K::TooLarge, {}, payload.size()));
  auto reply = co_await vesk_ipc::relay::relay_exchange(std::string(supervisor_sock), payload,
                                                        vesk_ipc::handshake::IpcRole::Assembler, deadline);
  if (!reply) {
    using F = vesk_ipc::relay::RelayFailure::Kind;
    auto& f = reply.error();
    switch (f.kind) {
      case F::Connect: co_return std::unexpected(RelayClientError(K::Connect, std::move(f.text)));
      case F::Handshake: co_return std::unexpected(RelayClientError(K::Handshake, std::move(f.text)));
      case F::Io: co_return std::unexpected(RelayClientError(K::Io, std::move(f.text)));
      // Any text on these last two kinds is dropped, as their messages do not use it.
      case F::Refused: co_return std::unexpected(RelayClientError(K::Refused));
      case F::BudgetSpent: co_return std::unexpected(RelayClientError(K::BudgetSpent));
    }
  }
  // Reached with a reply in hand, since each failure kind listed above returns from the switch. A
  // new failure kind needs its own case there, or control would arrive here without a reply to
  // move.
  co_return std::move(*reply);
}

}  // namespace vesk_assembler::rsv_relay
