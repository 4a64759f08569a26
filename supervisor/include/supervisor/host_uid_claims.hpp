// Which band uids a supervisor of this host holds, whatever IPC directory
// its band table is in.
//
// Each table sees only its own supervisors, and a supervisor beside another
// (an ipc_dir of its own) starts from the same lowest free uid: two bands
// could give one uid to two principals in the moment before either has a
// process under it, and each principal would then pass the other's peer
// checks, and a stop that ends everything under its group's uids would end
// the other's processes. So, as root, a band uid is handed out only with an
// exclusive lock on a file of its own in kHostClaimDir, held until the uid
// is given back or the process ends (the kernel lets it go with the
// process; what such a process left running still keeps the uid from the
// band through the look at the process table).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace vesk_supervisor::uid_band {

// Root's alone (0700): no principal can make or hold a claim there.
inline constexpr std::string_view kHostClaimDir = "/run/brelk-uid-band";

class HostClaims {
 public:
  virtual ~HostClaims() = default;
  // Takes `uid` for this process: true when taken now; false when a
  // supervisor of this host (this process included, for another table)
  // holds it. The error says why it cannot be told (the directory is not
  // root's alone, a lock file cannot be opened).
  virtual std::expected<bool, brelk::Error> take(std::uint32_t uid) = 0;
  // Lets a claim this process took go; nothing for one it does not hold.
  virtual void give_back(std::uint32_t uid) noexcept = 0;
};

// The process's claims: lock files in kHostClaimDir as root; as any other
// user nothing is claimed (every take succeeds): its children never take a
// band uid, and it ends no process under one.
std::shared_ptr<HostClaims> host_claims();

// Claims in `dir` (tests).
std::shared_ptr<HostClaims> host_claims_in(std::filesystem::path dir);

// No claims at all: every take succeeds (tests of one table's rules).
std::shared_ptr<HostClaims> no_host_claims();

}  // namespace vesk_supervisor::uid_band
