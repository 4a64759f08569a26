/*
 * Derives the EIB's state key from a master key and the authenticator's UUID and sends it as one
 * JSON frame over a Unix socket, retrying while the EIB may still be starting.
 * local_eib_master_key reads the master key from the environment at start-up, and run_handoff then
 * owns it in a spawned task. That task calls handoff_eib_state_key once per try and looks at the
 * returned error to decide whether the try uses up an attempt. Failures are logged and end there:
 * none of them stops the daemon.
 */
#include "auth_bin/eib_handoff.hpp"

#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async_select.hpp"
#include "common/async_sleep.hpp"
#include "common/env.hpp"
#include "common/env_names.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/quote.hpp"
#include "common/unix_connect.hpp"
#include "eib/ipc.hpp"
#include "ipc/framing.hpp"
#include "ipc/peer_auth.hpp"
#include "proc_hardening/env.hpp"
#include "unseal_orch/state_key.hpp"

namespace vesk_auth_bin::eib_handoff {

namespace asio = boost::asio;
namespace log = brelk::log;
using Socket = asio::local::stream_protocol::socket;

// Each kind prints only the fields its failure site fills in, so a new kind needs both a case here
// and matching assignments where it is raised. The text after the switch covers a value outside
// the enumeration.
std::string HandoffError::debug() const {
  switch (kind) {
    case Kind::Derive: return fmt::format("Derive({})", text);
    case Kind::Connect: return fmt::format("Connect {{ path: {}, source: {} }}", brelk::quoted(path), text);
    case Kind::ConnectTimeout:
      return fmt::format("ConnectTimeout {{ path: {}, timeout_ms: {} }}", brelk::quoted(path), timeout_ms);
    case Kind::Send: return fmt::format("Send({})", brelk::quoted(text));
    case Kind::PeerRejected:
      return fmt::format("PeerRejected {{ path: {}, peer_uid: {}, expected_uid: {} }}", brelk::quoted(path), peer_uid,
                         expected_uid);
  }
  return "Unknown";
}

// The master key is taken by reference and must outlive the awaited call; run_handoff keeps it in
// its own frame across all tries.
asio::awaitable<std::expected<void, HandoffError>> handoff_eib_state_key(std::string path,
                                                                         std::array<std::uint8_t, 16> auth_uuid,
                                                                         const brelk::Secret<32>& master_key,
                                                                         Limits limits) {
  using Kind = HandoffError::Kind;
  // Derived before the socket is opened, so a derivation failure never contacts the peer. Every
  // try derives afresh, because the key is moved into the record further down.
  auto state_key = vesk_unseal_orch::state::derive_eib_state_key(master_key.span(), auth_uuid);
  if (!state_key) co_return std::unexpected(HandoffError{Kind::Derive, {}, std::string(state_key.error().message())});

  Socket socket(co_await asio::this_coro::executor);
  // The connection carries the state key: it is opened close-on-exec, so no
  // child spawned meanwhile inherits it. A path no socket address holds is a
  // Connect failure like any other.
  auto connected = co_await brelk::async::with_timeout(brelk::connect_unix(socket, path), limits.connect);
  // Two layers of result: an empty outer value means the time limit ran out, while a present one
  // holds the connect's own error code, which is falsy on success.
  if (!connected) {
    HandoffError e{Kind::ConnectTimeout, path, {}};
    e.timeout_ms = static_cast<std::uint64_t>(limits.connect.count());
    co_return std::unexpected(e);
  }
  if (const auto ec = *connected) {
    HandoffError e{Kind::Connect, path, brelk::os_error_text(ec)};
    // Either no socket file exists yet or nothing accepts on it, as when the EIB has not started.
    // run_handoff does not charge such tries while its listener wait lasts.
    e.no_listener = ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::connection_refused;
    co_return std::unexpected(e);
  }

  // The EIB runs as this authenticator's own principal; a listener of any
  // other uid at that path gets nothing.
  const std::uint32_t own = static_cast<std::uint32_t>(::geteuid());
  auto peer = vesk_ipc::peer_auth::read_peer_credentials(socket);
  if (!peer) co_return std::unexpected(HandoffError{Kind::Connect, path, peer.error().message()});
  // Checked before the first byte is written, since the frame itself carries the key.
  if (peer->uid != own) {
    log::warn(log::kAuditTarget,
              fmt::format("EIB state-key handoff REFUSED: auth-to-eib peer uid {} is not this authenticator's uid {}",
                          peer->uid, own),
              {log::field("event", "auth.eib_handoff.peer_rejected"), log::field("path", path)});
    HandoffError e{Kind::PeerRejected, path, {}};
    e.peer_uid = peer->uid;
    e.expected_uid = own;
    co_return std::unexpected(e);
  }

  {
    // The enclosing block ends the life of the record and its JSON text before the wait for the
    // peer begins.
    vesk_eib::ipc::ProvideStateEncryptionKey record{std::move(*state_key)};
    brelk::SecretBytes json = record.to_json();
    auto written = co_await vesk_ipc::framing::write_json_frame(socket, json.view());
    if (!written) co_return std::unexpected(HandoffError{Kind::Send, {}, written.error().message()});
  }
  // Finishes when the peer sends a byte, closes or fails, holding our end open until then or until
  // limits.peer_wait passes. The outcome is ignored: once the frame is written, the handoff counts
  // as delivered.
  auto wait_peer = [](Socket& s) -> asio::awaitable<void> {
    std::uint8_t b = 0;
    boost::system::error_code ec;
    co_await s.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
  };
  (void)co_await brelk::async::with_timeout(wait_peer(socket), limits.peer_wait);
  log::info("vesk_auth_bin::eib_handoff", "delivered ProvideStateEncryptionKey to EIB over auth-to-eib.sock",
            {log::field("path", path)});
  co_return std::expected<void, HandoffError>{};
}

// Path and key are taken by value because the spawned task outlives its caller. The key is wiped
// both on success and on giving up.
asio::awaitable<void> run_handoff(std::string path, std::array<std::uint8_t, 16> auth_uuid, brelk::Secret<32> master_key,
                                  Limits limits) {
  std::optional<HandoffError> last;
  const auto waiting_ends = std::chrono::steady_clock::now() + limits.listener_wait;
  // The header has no increment because the body decides which failures count.
  for (int attempt = 0; attempt < limits.attempts;) {
    auto done = co_await handoff_eib_state_key(path, auth_uuid, master_key, limits);
    if (done) {
      log::info("vesk_auth_bin::runtime", "§45.4 EIB state-encryption key handoff complete");
      master_key.wipe();
      co_return;
    }
    // With attempts at 3 and a listener wait of 10 s, refused connections in the first 10 s cost
    // nothing, and three failures after that end the loop. Any other failure, such as a rejected
    // peer, counts at once. The flag must be read before the error is moved out on the next line.
    if (!done.error().no_listener || std::chrono::steady_clock::now() >= waiting_ends) ++attempt;
    last = std::move(done.error());
    co_await brelk::async::sleep_for(limits.pause);
  }
  log::warn("vesk_auth_bin::runtime",
            "§45.4 EIB state-key handoff failed after retries: Some(" + (last ? last->debug() : std::string()) + ")");
  master_key.wipe();
}

}  // namespace vesk_auth_bin::eib_handoff

namespace vesk_auth_bin::runtime {

namespace log = brelk::log;

// Every failure yields nullopt, upon which start_eib_handoff skips the handoff with a warning.
std::optional<brelk::Secret<32>> local_eib_master_key() {
  constexpr std::string_view kName = brelk::vars::VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX;
  auto raw = brelk::env::read_utf8(kName);
  if (!raw) return std::nullopt;
  const std::string_view text = brelk::env::trim_whitespace(*raw);
  if (text.empty()) return std::nullopt;
  // Comes after the blank test, so an unset or blank variable passes quietly even in production;
  // only a real value is refused there.
  if (auto allowed = vesk_proc_hardening::refuse_in_production(kName); !allowed) {
    log::error(log::kAuditTarget, allowed.error().message());
    return std::nullopt;
  }
  auto bytes = brelk::hex_text_decode(text);
  if (!bytes) {
    log::error("vesk_auth_bin::runtime", "VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX is not valid hex: " + bytes.error().message());
    return std::nullopt;
  }
  // The fixed-size span built at the end requires exactly 32 bytes, so this test must stay ahead
  // of it.
  if (bytes->size() != 32) {
    log::error("vesk_auth_bin::runtime", "VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX must be exactly 32 bytes (64 hex chars)",
               {log::field("len", static_cast<std::uint64_t>(bytes->size()))});
    return std::nullopt;
  }
  log::warn("vesk_auth_bin::runtime",
            "VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX set — using a LOCAL/DEV master key for the §45.4 EIB state-encryption "
            "key derivation (DEV/DEMO ONLY; never for production)");
  return brelk::Secret<32>(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

}  // namespace vesk_auth_bin::runtime
