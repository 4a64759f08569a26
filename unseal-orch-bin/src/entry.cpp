#include "unseal_orch_bin/entry.hpp"

#include "common/env_snapshot.hpp"
#include "unseal_orch/runtime.hpp"

namespace vesk_unseal_orch_bin {

std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args) {
  // Every setting of the role is read here, once, and handed down.
  return vesk_unseal_orch::runtime::run_unseal_orch(std::move(args), brelk::env::Snapshot::capture());
}

}  // namespace vesk_unseal_orch_bin
