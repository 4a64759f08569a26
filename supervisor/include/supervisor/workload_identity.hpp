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

#include "common/error.hpp"
#include "core/class_manifest.hpp"
#include "supervisor/config.hpp"
#include "supervisor/error.hpp"

namespace vesk_supervisor::graph {

// The largest workload artifact hashed (512 MiB).
inline constexpr std::uint64_t kMaxWorkloadBytes = 536870912;

// The agent executable as it was hashed: its configured path and the open,
// read-only, close-on-exec descriptor (numbered above 3, so the agent's
// descriptor-3 step can never replace it). Closed when dropped.
//
// A compiled program is executed through "/proc/self/fd/N" and the kernel
// has it mapped before the exec closes the descriptor. A "#!" script is
// different: the kernel starts its interpreter with "/proc/self/fd/N" as the
// script's name, and the interpreter opens that name after the exec. So for
// a script the descriptor is kept open across the exec (see
// spawn_agent_process): the name then still leads to the measured file, not
// to whatever sits at the path by now. An interpreter that resolves its
// script's name to the file's path before reading it (Node without
// --preserve-symlinks-main) reads the path instead; such a script's "#!"
// line must carry that option.
class MeasuredExec {
 public:
  MeasuredExec(std::filesystem::path path, int fd, std::optional<std::string> interpreter = std::nullopt) noexcept
      : path_(std::move(path)), fd_(fd), interpreter_(std::move(interpreter)) {}
  MeasuredExec(MeasuredExec&& other) noexcept
      : path_(std::move(other.path_)), fd_(other.fd_), interpreter_(std::move(other.interpreter_)) {
    other.fd_ = -1;
  }
  MeasuredExec& operator=(MeasuredExec&& other) noexcept;
  MeasuredExec(const MeasuredExec&) = delete;
  MeasuredExec& operator=(const MeasuredExec&) = delete;
  ~MeasuredExec();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // "/proc/self/fd/{fd}": the program to execute (also the agent's argv[0]).
  std::string exec_path() const;
  // For a file that begins with "#!": the interpreter named on that line.
  const std::optional<std::string>& interpreter() const { return interpreter_; }
  bool is_script() const { return interpreter_.has_value(); }

 private:
  std::filesystem::path path_;
  int fd_;
  std::optional<std::string> interpreter_;
};

struct Measurement {
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  MeasuredExec exec;
};

// Opens `path` read-only and hashes its whole content (1 to 512 MiB). The
// error names the step and the path.
std::expected<Measurement, brelk::Error> open_and_measure(const std::filesystem::path& path);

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
