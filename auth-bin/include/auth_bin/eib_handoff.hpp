// The one hand-over of the EIB's state-encryption key: derived from the
// master key and the agent's auth UUID, written as one JSON frame to the
// EIB's one-shot socket, only to a peer running as this authenticator's own
// uid.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/secret.hpp"

namespace vesk_auth_bin::eib_handoff {

struct HandoffError {
  enum class Kind : std::uint8_t { Derive, Connect, ConnectTimeout, Send, PeerRejected };
  Kind kind = Kind::Connect;
  std::string path;          // Connect, ConnectTimeout, PeerRejected
  std::string text;          // Derive, Connect (the OS error), Send
  std::uint64_t timeout_ms = 0;
  std::uint32_t peer_uid = 0;
  std::uint32_t expected_uid = 0;
  // Connect: the EIB is not listening yet (no socket file, or one nobody
  // listens on).
  bool no_listener = false;

  // The variant's name with its fields, e.g. Connect { path: "…", source: "…" }.
  std::string debug() const;
};

struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds peer_wait{5000};
  std::chrono::milliseconds pause{500};
  int attempts = 20;
  // How long attempts that find no EIB listening yet are not counted. The
  // supervisor starts the EIB last in the agent's group, after a
  // registration that may take up to two minutes, the seats and the agent
  // process; on a loaded machine that is well past the ~10 s the counted
  // attempts last, and an EIB that never gets its key gives up on its own
  // and leaves the host without its broker.
  std::chrono::milliseconds listener_wait{std::chrono::minutes(3)};
};

// One attempt.
boost::asio::awaitable<std::expected<void, HandoffError>> handoff_eib_state_key(
    std::string path, std::array<std::uint8_t, 16> auth_uuid, const brelk::Secret<32>& master_key,
    Limits limits = {});

// Up to `attempts` attempts `pause` apart, not counting those that find no
// EIB listening yet within `listener_wait`; logs the outcome; the master key
// is wiped when it ends.
boost::asio::awaitable<void> run_handoff(std::string path, std::array<std::uint8_t, 16> auth_uuid,
                                         brelk::Secret<32> master_key, Limits limits = {});

}  // namespace vesk_auth_bin::eib_handoff

namespace vesk_auth_bin::runtime {
// The development master key of VESK_AUTH_EIB_LOCAL_MASTER_KEY_HEX (refused
// under production mode), or none; every refusal is logged here.
std::optional<brelk::Secret<32>> local_eib_master_key();
}  // namespace vesk_auth_bin::runtime
