// The `mcp` role: reads its options and environment, loads the route table
// (the signed class manifest, or in developer mode a route file), applies the
// hardened/developer gates and runs the seat or the standard-stream transport.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vesk_mcp_attach_proxy::server {

// `args` may start with "mcp"; words other than the six options are skipped.
std::expected<void, brelk::Error> run_attach_proxy(const std::vector<std::string>& args);

}  // namespace vesk_mcp_attach_proxy::server
