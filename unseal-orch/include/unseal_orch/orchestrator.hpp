// The host's one master key and the requests waiting for it: the WAITING,
// ACTIVE and COOLDOWN states, the derivation of each agent's K_unseal, and
// the idle rules that wipe the key again. One owner (the main loop) touches
// the record; nothing here suspends or locks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/async_oneshot.hpp"
#include "common/secret.hpp"
#include "crypto_core/kdf.hpp"
#include "unseal_orch/paths.hpp"

namespace vesk_unseal_orch::orchestrator {

using paths::AuthUuid;

enum class OrchestratorState : std::uint8_t { Waiting = 0, Active = 1, Cooldown = 2 };

// The answer on a request's reply channel. A reply channel closed without a
// value is the third outcome.
struct UnsealResponse {
  enum class Kind : std::uint8_t { Key, Pending };
  Kind kind = Kind::Pending;
  brelk::Secret<32> key;  // Key only
};

using ReplySender = brelk::async::OneshotSender<UnsealResponse>;

struct UnsealRequest {
  AuthUuid auth_uuid{};
  std::optional<ReplySender> reply;
};

// What a listener task sends to the main loop.
struct OrchestratorCommand {
  UnsealRequest request;
};

inline constexpr std::string_view kUnsealLabel = "brelk-agent-unseal-v1";

// HKDF-SHA256, salt 32 zero bytes, keying material the master key, info the
// 16 UUID bytes followed by the label (37 bytes), 32 bytes out.
std::expected<brelk::Secret<32>, qk_crypto_core::kdf::KdfError> derive_k_unseal(
    std::span<const std::uint8_t, 32> master_key, std::span<const std::uint8_t, 16> auth_uuid) noexcept;

class Orchestrator {
 public:
  explicit Orchestrator(std::uint64_t zeroize_timer_secs) : zeroize_timer_secs_(zeroize_timer_secs) {}

  OrchestratorState state() const { return state_; }
  std::optional<std::uint64_t> cooldown_since() const { return cooldown_since_; }
  std::size_t pending_count() const { return pending_.size(); }
  bool has_master_key() const { return master_key_ != nullptr; }
  std::uint64_t zeroize_timer_secs() const { return zeroize_timer_secs_; }

  // One request as the main loop takes it: in COOLDOWN the state returns to
  // ACTIVE; with a key it is answered at once. In WAITING it is queued (after
  // dropping queued requests whose requester stopped waiting) and the result
  // is true: the caller must now ask for a master key.
  bool take_request(UnsealRequest request);

  // Answers one request with `master_key`: the key, "pending" when the
  // derivation fails, or no value at all without a key.
  static void derive_and_respond(const brelk::Secret<32>* master_key, UnsealRequest request);

  // Stores the key, enters ACTIVE and answers the queue oldest first.
  void receive_master_key(std::span<const std::uint8_t, 32> key);

  // Wipes and drops the key; WAITING. Logs every time.
  void zeroize();

  // The idle rules: ACTIVE idle for `idle_timeout` enters COOLDOWN; COOLDOWN
  // for the zeroize timer wipes the key (both in one call when both hold).
  void handle_tick(std::uint64_t now, std::uint64_t last_activity, std::uint64_t idle_timeout);

 private:
  OrchestratorState state_ = OrchestratorState::Waiting;
  std::optional<std::uint64_t> cooldown_since_;
  std::vector<UnsealRequest> pending_;
  // In an allocation of its own, so moving the record never copies the key.
  std::unique_ptr<brelk::Secret<32>> master_key_;
  std::uint64_t zeroize_timer_secs_;
};

}  // namespace vesk_unseal_orch::orchestrator
