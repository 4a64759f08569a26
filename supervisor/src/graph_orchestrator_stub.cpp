/*
 * Defines the same spawn_orchestrator signature for a build without the orchestrator: it ignores
 * every argument, starts nothing and returns a spawn failure carrying ENOSYS, so callers take
 * their ordinary error path.
 */
#include <cerrno>
#include "supervisor/graph.hpp"
namespace vesk_supervisor::graph {
std::expected<SpawnedChild, SupervisorError> spawn_orchestrator(const config::OrchestratorConfig&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&, std::optional<std::uint32_t>,
                                                                const std::vector<UnsealListener>&) {
  return std::unexpected(SupervisorError::spawn_failed("orchestrator", ENOSYS));
}
}  // namespace vesk_supervisor::graph
