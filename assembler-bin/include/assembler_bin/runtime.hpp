// The assembler daemon: start-up, its links to the supervisor and the TQS
// JIT, the agent socket (one tool call per connection) and the main loop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace vesk_assembler_bin::runtime {

// The role entry: builds the runtime, runs run_inner on it and returns its
// exit status (0 an orderly end, 1 a refused start).
std::expected<std::uint8_t, brelk::Error> run(std::vector<std::string> args);

boost::asio::awaitable<std::uint8_t> run_inner(std::vector<std::string> args);

}  // namespace vesk_assembler_bin::runtime
