// The authenticator role: the per-agent daemon the supervisor starts, which
// holds the agent's identity key, resumes the agent it served before a
// restart, serves its control socket and answers the supervisor until it is
// told to stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/renewal_loop.hpp"
#include "auth_bin/startup.hpp"
#include "common/error.hpp"
#include "policy_api/policy.hpp"

namespace vesk_auth_bin::runtime {

// The role's entry: builds the async runtime and runs the daemon. 0 after an
// orderly shutdown, 1 after a start-up refusal (one ERROR line); an error
// only when the runtime itself cannot be built.
std::expected<std::uint8_t, brelk::Error> run_authenticator(std::vector<std::string> args);

// The renewal loop's settings from the daemon's values (the interval from
// VESK_RENEWAL_INTERVAL_SECS); a refusal text names the variable at fault.
struct RenewalInputs {
  std::string auth_server_url;
  std::string rex3dh_kid;
  std::string org_id;
  std::string agent_instance_id;
  std::vector<Pin> pins;
  std::shared_ptr<vesk_auth::renewal_loop::RenewalCell> cell;
  std::shared_ptr<vesk_keystore::KeyStore> keystore;
  std::shared_ptr<vesk_auth::channel::TqsIpc> tqs;
  std::shared_ptr<vesk_keystore::SecureKeyStore> metadata;
  // The supervisor's AS relay, when the settings name one.
  std::optional<std::string> relay_socket;
};
std::expected<vesk_auth::renewal_loop::RenewalLoopConfig, brelk::Error> build_renewal_loop_config(RenewalInputs in);

// The policy engine the agent service checks registrations with, or none,
// from VESK_POLICY_BUNDLE_PATH, VESK_POLICY_VERIFY_KEY_HEX and the
// development switch VESK_DEV_NO_POLICY; `registration` is whether
// VESK_AS_URL is set. A refusal has been logged (one ERROR) when it is set.
struct EngineChoice {
  std::shared_ptr<vesk_auth::policy::PolicyEngine> engine;
  std::optional<std::string> refusal;
};
// Under `production` (VESK_PRODUCTION_MODE) an unsigned bundle is refused
// whether or not registration is enabled.
boost::asio::awaitable<EngineChoice> choose_policy_engine(bool registration, bool production);

}  // namespace vesk_auth_bin::runtime
