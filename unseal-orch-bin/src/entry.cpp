#include "unseal_orch_bin/entry.hpp"

#include "unseal_orch/runtime.hpp"

namespace vesk_unseal_orch_bin {

std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args) {
  return vesk_unseal_orch::runtime::run_unseal_orch(std::move(args));
}

}  // namespace vesk_unseal_orch_bin
