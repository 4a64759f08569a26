// The autonomous renewal loop: one task per authenticator that re-runs the
// re-X3DH exchange for the registered identity key at a fixed interval and
// hands every new session to the TQS. It idles while the renewal cell is
// empty (before registration, and after the agent was revoked).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "as_client/renewal.hpp"
#include "auth/channel.hpp"
#include "auth/renewal_cell.hpp"
#include "common/async_task_group.hpp"
#include "common/error.hpp"
#include "http/client.hpp"
#include "keystore/key_store.hpp"

namespace vesk_auth::renewal_loop {

using vesk_auth::renewal_client::InstalledSession;

struct RenewalLoopConfig {
  std::string auth_server_url;
  // The supervisor's AS relay when the settings name one: every renewal
  // request goes through it instead of to auth_server_url.
  std::optional<std::string> relay_socket;
  // Whole seconds as configured, at least 1 (any u64: the loop's timer
  // saturates what the clock cannot hold).
  std::chrono::duration<std::uint64_t> interval{45};
  std::shared_ptr<vesk_keystore::KeyStore> keystore;
  // The source of the key id and the revocation rule the renewal commits
  // under: the agent service's own cell.
  std::shared_ptr<RenewalCell> renewal_cell;
  std::shared_ptr<channel::TqsIpc> tqs;
  // Where the session context a restart hands over again is kept; each
  // acknowledged renewal replaces it. Null: nothing persisted.
  std::shared_ptr<vesk_keystore::SecureKeyStore> metadata;
  std::array<std::uint8_t, 32> pinned_ik_sp{};
  std::array<std::uint8_t, 16> rex3dh_kid{};
  std::array<std::uint8_t, 16> org_id{};
  std::array<std::uint8_t, 16> agent_instance_id{};
  // Trust roots of the renewal's HTTP client (tests add their CA).
  vesk_http::ClientOptions tls;
  // Where a renewal the authorization server has answered finishes
  // (installed, stored, handed over): a group the daemon's stop does not
  // cancel with the loop but awaits, within its grace. The daemon owns it
  // and outlives the loop. Null: the renewal finishes in the loop itself.
  brelk::async::TaskGroup* finishing = nullptr;
};

// Why one renewal ended without a session: one line naming the failed step
// ("fetch_prekey: …", "send_session_context: …"), and whether the renewal
// was superseded: the agent was revoked, or registered again under another
// key, while it was under way. A superseded renewal hands nothing to the TQS
// and keeps nothing, and is no failure of the renewal.
struct RenewFailure {
  RenewFailure(brelk::Error e, bool was_superseded = false) : error(std::move(e)), superseded(was_superseded) {}
  brelk::Error error;
  bool superseded = false;
  const std::string& message() const { return error.message(); }
};

// One renewal for the identity key under `key_id`: prekey, proof of
// possession, re-X3DH, installation, then, only while no revoke has landed
// since it began and the renewal cell still names `key_id`, the stored
// session context and the hand-over to the TQS. Once the server has
// answered, the rest runs in `config.finishing` when set, so cancelling the
// caller (the daemon's stop) does not abandon a session the server already
// holds. A renewal whose key the cell no longer names when it fails was
// superseded.
boost::asio::awaitable<std::expected<InstalledSession, RenewFailure>> renew_once(const vesk_http::Client& client,
                                                                                 const RenewalLoopConfig& config,
                                                                                 std::string key_id);

// The parts of the loop a test replaces: the interval, the monotonic clock
// of the gate, and the renewal itself.
struct LoopParts {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(45);
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  std::function<boost::asio::awaitable<std::expected<InstalledSession, RenewFailure>>(std::string key_id)> renew;
};

// The loop body: a periodic timer whose first tick does nothing and whose
// late ticks are never bunched, and a gate of 4/5 of the interval measured
// on the monotonic clock from the end of the previous attempt, so a renewal
// longer than a fifth of the interval skips one tick and a wall clock set
// back never stops renewal. Runs until cancelled.
boost::asio::awaitable<void> run_loop(std::shared_ptr<RenewalCell> cell, LoopParts parts);

// Starts the loop in `group`, whose cancel_all() stops it quietly at
// shutdown; any other end is logged as ERROR "renewal loop stopped".
void spawn_renewal_loop(brelk::async::TaskGroup& group, RenewalLoopConfig config);

}  // namespace vesk_auth::renewal_loop
