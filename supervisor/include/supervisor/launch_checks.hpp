// The checks the graph launch makes before it starts anything: principal
// uids the configuration loader cannot judge (they need the passwd database
// and the whole agent list) and the registration settings.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/config.hpp"
#include "supervisor/error.hpp"

namespace vesk_supervisor::graph {

// The per-agent principal band (inclusive).
inline constexpr std::uint32_t kBandFirst = 60000;
inline constexpr std::uint32_t kBandLast = 64999;

// The login name of the control-plane uid, or why it is refused.
std::expected<std::string, error::SupervisorError> validate_control_plane_uid(std::uint32_t uid);
// No uid configured for two principals (of two agents, or of one agent).
std::expected<void, error::SupervisorError> validate_uid_distinctness(const std::vector<config::AgentConfig>& agents);
// The ids of the agents that wait for a manager to enroll them.
std::vector<std::string> manager_enrollment_unreachable(const std::vector<std::pair<std::string, bool>>& agents);
// The [registration] table and the agents' subjects it needs.
std::expected<void, error::SupervisorError> validate_registration(const config::RegistrationConfig& registration,
                                                                  const std::vector<config::AgentConfig>& agents);
// "<32 hex digits>:<uid>".
std::string orch_peer_uid_pair(const brelk::Uuid& auth_uuid, std::uint32_t uid);
// As root, mode 0711 (others may traverse, not list); otherwise nothing.
std::expected<void, int> grant_traverse_if_root(const std::string& path);

}  // namespace vesk_supervisor::graph
