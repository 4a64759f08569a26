// Proof, before the agent starts, that the workload about to run is one the
// agent class's signed manifest allows. In heavy mode the agent executable
// is hashed through a descriptor that stays open, and the agent is later
// executed from that descriptor ("/proc/self/fd/N"), so the bytes measured
// are the bytes that run; replacing the file at its path changes nothing.
// In light (pod) mode, marked by a configured llm_uid, the container
// runtime's declared image digest is checked instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/class_manifest.hpp"
#include "supervisor/config.hpp"
#include "supervisor/error.hpp"

namespace vesk_supervisor::graph {

// The largest workload artifact hashed (512 MiB).
inline constexpr std::uint64_t kMaxWorkloadBytes = 536870912;

// The agent executable as it was hashed: its configured path and the open,
// read-only, close-on-exec descriptor (numbered above 3, so the agent's
// descriptor-3 step can never replace it). Closed when dropped. Executing
// "/proc/self/fd/N" through a close-on-exec descriptor works for a compiled
// program; a "#!" script would find its descriptor gone, which is why the
// agent must be one directly executable bundle.
class MeasuredExec {
 public:
  MeasuredExec(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  MeasuredExec(MeasuredExec&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  MeasuredExec& operator=(MeasuredExec&& other) noexcept;
  MeasuredExec(const MeasuredExec&) = delete;
  MeasuredExec& operator=(const MeasuredExec&) = delete;
  ~MeasuredExec();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // "/proc/self/fd/{fd}": the program to execute (also the agent's argv[0]).
  std::string exec_path() const;

 private:
  std::filesystem::path path_;
  int fd_;
};

struct Measurement {
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  MeasuredExec exec;
};

// Opens `path` read-only and hashes its whole content (1 to 512 MiB). The
// error names the step and the path.
std::expected<Measurement, std::string> open_and_measure(const std::filesystem::path& path);

struct WorkloadIdentity {
  std::optional<MeasuredExec> measured;  // heavy mode with a verified manifest
  std::map<std::string, vesk_core::class_manifest::EgressLane> egress_lanes;
};

// Loads and verifies the class manifest and checks the workload's digest
// against its allowed selectors. Without a manifest or key, or under the
// unsigned-manifest opt-out in light mode without a digest, the check is
// skipped with a warning where the opt-out allows it and refused otherwise.
std::expected<WorkloadIdentity, error::SupervisorError> verify_workload_code_identity(
    const config::AgentConfig& agent, std::string_view org_id, const std::optional<std::string>& admin_key_hex,
    const std::optional<std::filesystem::path>& manifest_dir);

}  // namespace vesk_supervisor::graph
