#include "unseal_orch/orchestrator.hpp"

#include <algorithm>
#include <array>

#include "common/log.hpp"

namespace vesk_unseal_orch::orchestrator {

namespace {

constexpr std::string_view kTarget = "vesk_unseal_orch::orchestrator";

// a − b, or 0 when the clock stands before b.
std::uint64_t since(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

}  // namespace

std::expected<brelk::Secret<32>, qk_crypto_core::kdf::KdfError> derive_k_unseal(
    std::span<const std::uint8_t, 32> master_key, std::span<const std::uint8_t, 16> auth_uuid) noexcept {
  std::array<std::uint8_t, 16 + kUnsealLabel.size()> info{};
  std::copy(auth_uuid.begin(), auth_uuid.end(), info.begin());
  std::copy(kUnsealLabel.begin(), kUnsealLabel.end(), info.begin() + 16);
  return qk_crypto_core::kdf::derive_key(std::nullopt, master_key, info);
}

void Orchestrator::derive_and_respond(const brelk::Secret<32>* master_key, UnsealRequest request) {
  if (!request.reply) return;
  if (master_key == nullptr) return;  // the reply closes unanswered as the request goes
  UnsealResponse response;
  if (auto key = derive_k_unseal(master_key->span(), request.auth_uuid)) {
    response.kind = UnsealResponse::Kind::Key;
    response.key = std::move(*key);
  }
  // A requester that stopped waiting just misses the value; it is wiped as
  // the response goes.
  request.reply->send(std::move(response));
}

bool Orchestrator::take_request(UnsealRequest request) {
  if (state_ == OrchestratorState::Cooldown) {
    state_ = OrchestratorState::Active;
    cooldown_since_.reset();
  }
  if (state_ == OrchestratorState::Active) {
    derive_and_respond(master_key_.get(), std::move(request));
    return false;
  }
  // A requester that gave up (its connection timed out or went) needs no
  // answer: without this a long outage of the identity provider would keep
  // every abandoned request until a key finally arrives.
  std::erase_if(pending_, [](const UnsealRequest& r) { return !r.reply || !r.reply->receiver_alive(); });
  pending_.push_back(std::move(request));
  return true;
}

void Orchestrator::receive_master_key(std::span<const std::uint8_t, 32> key) {
  if (master_key_) master_key_->wipe();
  master_key_ = std::make_unique<brelk::Secret<32>>(key);
  state_ = OrchestratorState::Active;
  cooldown_since_.reset();
  auto queued = std::exchange(pending_, {});
  for (auto& request : queued) derive_and_respond(master_key_.get(), std::move(request));
}

void Orchestrator::zeroize() {
  if (master_key_) {
    master_key_->wipe();
    master_key_.reset();
  }
  state_ = OrchestratorState::Waiting;
  cooldown_since_.reset();
  brelk::log::info(kTarget, "master key zeroized, state → WAITING");
}

void Orchestrator::handle_tick(std::uint64_t now, std::uint64_t last_activity, std::uint64_t idle_timeout) {
  if (state_ == OrchestratorState::Active && since(now, last_activity) >= idle_timeout) {
    brelk::log::info(kTarget, "idle past the zeroize deadline, state → COOLDOWN");
    state_ = OrchestratorState::Cooldown;
    cooldown_since_ = now;
  }
  if (state_ == OrchestratorState::Cooldown && cooldown_since_ && since(now, *cooldown_since_) >= zeroize_timer_secs_)
    zeroize();
}

}  // namespace vesk_unseal_orch::orchestrator
